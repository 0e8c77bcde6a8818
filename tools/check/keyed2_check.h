// A verifier for files of the second keyed format. It reads the file's bytes itself (never through the
// driver or its block store) and reports every rule of keyed2/keyed2_format.h that the file breaks:
// the header, the group maps (states, every physical block named once, the group bytes' promises), the
// blocks each map names (type, own number, free-space class), slotted blocks, the key definition and
// dictionary chains, the record count.
//
// Not yet checked: the index trees beyond their roots' blocks, and records reached through key 0.
#pragma once

#include <string>

#include "check/keyed_check.h"

namespace qln::tools {

// True when the file at `path` starts with the second format's magic.
bool IsKeyed2File(const std::string& path);

CheckReport CheckKeyed2File(const std::string& path);

}  // namespace qln::tools
