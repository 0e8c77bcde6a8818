// Reading a file design (the description `qlnio create` makes a new keyed file from) out of JSON.
// The format is documented in docs/design-format.md; scripts/sample-design.json is an example.
#pragma once

#include <string>

#include "create/keyed_create.h"

namespace qln::tools {

// Parses `text` into `design`. Returns "" or what is wrong, naming the field.
std::string ParseKeyedFileDesign(const std::string& text, KeyedFileDesign* design);

}  // namespace qln::tools
