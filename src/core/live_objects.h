// The environments and handles that exist now. Every exported call that is given an environment or a
// handle asks here before it reads anything through the pointer, so that a freed environment, a closed
// handle or a value that never was one is refused like a null pointer instead of being read. The
// lookup compares pointer values only; it never dereferences what it is asked about.
//
// An environment is registered while it is in the library's list; a handle while it is linked into its
// environment's list (a handle closed inside a transaction stays linked, and alive, until the
// transaction ends). The set has its own lock, taken last: nothing else is locked while it is held.
#pragma once

#include "core/records.h"

namespace qln {

// Registers `env`; false when memory ran out (the environment is then not usable by callers).
bool RegisterEnvironment(const Environment* env) noexcept;
// Forgets `env` and every handle registered under it.
void ForgetEnvironment(const Environment* env) noexcept;
bool IsLiveEnvironment(const Environment* env) noexcept;

// Registers `handle` as a handle of `env`; false when memory ran out.
bool RegisterHandle(const FileHandle* handle, const Environment* env) noexcept;
void ForgetHandle(const FileHandle* handle) noexcept;
// False for null, for the failed-open value and for anything not registered.
bool IsLiveHandle(const FileHandle* handle) noexcept;

}  // namespace qln
