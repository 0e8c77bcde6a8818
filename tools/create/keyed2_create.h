// Creating new, empty files of the second keyed format from the design the first format's creation
// takes (KeyedFileDesign with secondFormat set). The file's key definitions are added through the
// format's block store in one committed operation (keyed2/keyed2_format.h, "A freshly created file").
#pragma once

#include <string>

#include "create/keyed_create.h"

namespace qln::tools {

// Writes a new file; fails when the file exists. Returns "" or the reason.
std::string CreateKeyed2File(const std::string& path, const KeyedFileDesign& design);

}  // namespace qln::tools
