// Second-format files with records for the reading tests, while the format has no writer of its own:
// each record is placed in a data block through the driver's block store and entered in every key
// through the shared index upkeep, one committed operation per record. Data longer than the maximum
// record length goes on in continuation pieces; a compressed file gets each piece's code.
#pragma once

#include <string>
#include <vector>

#include "create/keyed_create.h"
#include "qlnio.h"
#include "support/keyed_builder.h"

namespace qln::testing {

// Creates `path` with `design` (secondFormat set by the caller) and stores `records` in their order,
// their serials 1, 2, ... Returns "" or what went wrong.
std::string BuildKeyed2File(Environment* env, const std::string& path, const tools::KeyedFileDesign& design,
                            const std::vector<BuiltRecord>& records);

}  // namespace qln::testing
