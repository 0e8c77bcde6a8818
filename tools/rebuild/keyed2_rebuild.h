// Rebuilding a file of the second keyed format: its indexes are built again from the records in its
// data blocks in one operation of the file, which its copy-on-write commit makes whole or nothing, so
// the file is rebuilt where it is (or in a copy, when an output is named).
#pragma once

#include <string>

#include "rebuild/keyed_rebuild.h"

namespace qln::tools {

RebuildReport RebuildKeyed2File(const RebuildOptions& options);

}  // namespace qln::tools
