// The standard entry of the exported calls on a handle: the handle must be usable and not closed
// inside a transaction, the record-lock request of the previous call is forgotten, and the call's body
// runs inside the catch boundary (a raised error gives -1 with the number in the handle).
#pragma once

#include "core/errors.h"
#include "core/records.h"
#include "qlnio.h"

namespace qln {

inline void ArmCall(FileHandle* h) {
  if ((h->flags & kHandleClosedInTransaction) != 0) RaiseError(h, RMK_E_BAD_HANDLE);
  if (h->file != nullptr) h->file->flags &= ~kFileRecordLockAsked;
}

template <typename Body>
int32_t StandardEntry(FileHandle* h, Body&& body) noexcept {
  if (!IsUsableHandle(h)) return -1;
  return CatchRaised(h, -1, [&] {
    ArmCall(h);
    return body();
  });
}

// Writes and deletes need a handle that was opened for writing and that no password made read-only.
inline void CheckWritable(FileHandle* h) {
  if (!h->writable) RaiseError(h, RMK_E_READ_ONLY);
  if ((h->flags & kHandleReadOnly) != 0) RaiseError(h, RMK_E_WRITE);
}

}  // namespace qln
