// The library-wide list of environments, the object counters, the two recursive locks, and the
// services that every driver uses to allocate, link and find handles.
//
// Lock order, when more than one is held: the list lock, an environment lock, a FileControl lock, the
// header byte range, record byte ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "core/records.h"

namespace qln {

// ---- Recursive locks ------------------------------------------------------------------------------

// The environment lock: recursive per thread through lockOwner/lockDepth.
void EnterEnv(Environment* env);
void LeaveEnv(Environment* env);

// Holds the environment lock for a scope.
class EnvironmentScope {
 public:
  explicit EnvironmentScope(Environment* env) : env_(env) { EnterEnv(env_); }
  ~EnvironmentScope() { LeaveEnv(env_); }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  Environment* env_;
};

// The FileControl lock, taken through a handle: the handle counts its own depth, the FileControl the
// total over all handles. A thread entering through two handles of one file enters the lock twice.
void EnterFile(FileHandle* handle);
void LeaveFile(FileHandle* handle);

// ---- Memory ---------------------------------------------------------------------------------------

// Zero-filled bytes; raises error 8 on the handle when memory runs out. Release with FreeZeroed.
void* AllocZeroed(FileHandle* handle, size_t size);
// Zero-filled bytes for code that has no handle yet (environment allocation, open routines): returns
// null when memory runs out, and the caller fails as its own contract says.
void* AllocZeroedOr(size_t size);
void FreeZeroed(void* block);

// A zero-initialised record (Environment, FileHandle, FileControl or a kind's own part), or null when
// memory runs out. Release with delete.
template <typename Record>
Record* NewRecordOr() {
  return new (std::nothrow) Record();
}

// ---- Handles ---------------------------------------------------------------------------------------

// Links a handle at the head of its environment's list (the caller holds the environment lock).
void LinkHandle(Environment* env, FileHandle* handle);
// Removes a handle from its environment's list; a handle not in the list is left alone.
void UnlinkHandle(FileHandle* handle);

// The library-wide handle counter: whether it is used up, and the value a successful open stamps
// (false when another environment's open took the last one since the check).
bool HandleCounterExhausted();
bool TakeHandleId(uint32_t* id);
// The catalog-handle counter, with the same rules.
bool CatalogCounterExhausted();
bool TakeCatalogId(uint32_t* id);

// The environment at the head of the list (the newest), or null.
Environment* NewestEnvironment();

// The FileControl of an open handle of `env` with the given kind, path and file identity, or null.
// Only the keyed kinds (2 and 21) share FileControls; another kind throws RaisedError{5}.
FileControl* FindSharedFile(Environment* env, int32_t kind, const char* path, uint32_t fileId);

// True when no other handle of the handle's environment and kind points to its FileControl.
bool IsLastUser(const FileHandle* handle);

// Takes a keyed handle out of its environment's list and count and frees it with `freeHandle`, and its
// FileControl with `freeFile` when no other handle of the environment uses it. The caller holds the
// environment lock.
void ReleaseKeyedHandle(FileHandle* handle, void (*freeHandle)(FileHandle*), void (*freeFile)(FileControl*));

// Releases the header locks that the environment's handles keep idle (so that the environment does not
// wait on itself for a header lock).
void ReleaseIdleHeaders(Environment* env);

// ---- Environments -----------------------------------------------------------------------------------

// A new environment linked at the head of the list, or null when the environment counter is used up or
// memory runs out.
Environment* AllocateEnvironment();
// Tears `env` down, unlinks and frees it; an environment not in the list is ignored. The counters start
// again at 1 when the list becomes empty.
void FreeEnvironment(Environment* env);
// Releases the environment's external security library (if loaded) and clears its state area.
void ReleaseSecurityHooks(Environment* env);
// Frees every environment whose connectionTag equals `tag` (0 frees none).
void FreeEnvironmentsTagged(uint64_t tag);

// ---- Teardown hooks ----------------------------------------------------------------------------------

// Rolls back the environment's open transaction, closes its handles, frees its catalog handles and
// drops its server connection; the record itself stays allocated. Returns the tag of the server
// connection it closed (0 when none), whose tagged environments the caller frees.
uint64_t TearDownEnvironment(Environment* env);

}  // namespace qln
