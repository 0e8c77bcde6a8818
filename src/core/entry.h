// The standard entry of the exported calls on a handle: the handle must be alive (a closed, freed or
// made-up one fails like a null handle, without being read) and not closed inside a transaction, the
// record-lock request of the previous call is forgotten, and the call's body runs inside the catch
// boundary (a raised error gives -1 with the number in the handle).
#pragma once

#include "core/errors.h"
#include "core/live_objects.h"
#include "core/records.h"
#include "qlnio.h"

namespace qln {

inline void ArmCall(FileHandle* h) {
  if ((h->flags & kHandleClosedInTransaction) != 0) RaiseError(h, RMK_E_BAD_HANDLE);
  h->flags &= ~kHandleRecordLockAsked;
}

template <typename Body>
int32_t StandardEntry(FileHandle* h, Body&& body) noexcept {
  if (!IsLiveHandle(h)) return -1;
  return CatchRaised(h, -1, [&] {
    ArmCall(h);
    return body();
  });
}

// A caller's bytes given as a pointer and a length: a null pointer with a positive length can be
// neither read nor written, and fails with `error` before the slot runs.
inline void RequireBytes(FileHandle* h, const void* bytes, int32_t length, int32_t error) {
  if (bytes == nullptr && length > 0) RaiseError(h, error);
}

// Writes and deletes need a handle that was opened for writing and that no password made read-only.
inline void CheckWritable(FileHandle* h) {
  if (!h->writable) RaiseError(h, RMK_E_READ_ONLY);
  if ((h->flags & kHandleReadOnly) != 0) RaiseError(h, RMK_E_WRITE);
}

}  // namespace qln
