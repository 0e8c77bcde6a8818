// Keeping a client's file names inside the served root directory.
#pragma once

#include <cstdint>
#include <string>

namespace qln::serve {

// Whether a client's relative name may be looked up under the root at all: not empty, no NUL, not
// absolute (a leading '/' or '\'), no drive letter ("C:"), no ".." component (with '/' or '\' as
// separators, since the library reads '\' in a local name as '/'), and no name the library would
// send elsewhere: a remote name ("[rmt:") or a view name (one with '@').
bool IsAcceptableName(const std::string& name);

// The canonical name of the existing file `name` inside `canonicalRoot` (itself canonical), or "" with
// the error number in *error: RMK_E_CANT_OPEN (1) for a name refused by IsAcceptableName or one whose
// canonical form lies outside the root (a symbolic link leading out), RMK_E_NO_SUCH_FILE (33) for a
// name that names nothing.
std::string ConfinedPath(const std::string& canonicalRoot, const std::string& name, int32_t* error);

// Whether an existing file's canonical name lies inside `canonicalRoot`; true for a name that names
// nothing (opening it fails on its own).
bool IsUnderRoot(const std::string& canonicalRoot, const std::string& path);

}  // namespace qln::serve
