// A verifier for files of the second keyed format. It reads the file's bytes itself (never through the
// driver or its block store) and reports every rule of keyed2/keyed2_format.h that the file breaks:
// the header, the group maps (states, every physical block named once, the group bytes' promises), the
// blocks each map names (type, own number, free-space class), slotted blocks, the key definition and
// dictionary chains, the continuation pieces of long records, every key's tree (each node an index
// block reached once), every record reached from every key by exactly one entry of its value, and the
// record count. Enciphered blocks (a file with a password in force) show up as damaged.
#pragma once

#include <string>

#include "check/keyed_check.h"

namespace qln::tools {

// True when the file at `path` starts with the second format's magic.
bool IsKeyed2File(const std::string& path);

CheckReport CheckKeyed2File(const std::string& path);

}  // namespace qln::tools
