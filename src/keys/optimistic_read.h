// The optimistic read frame both keyed formats share (a template, so the read steps inline into it): a
// read runs without the header lock when the file allows it and is validated afterwards against the
// file's change counter; it runs under the header lock otherwise, or again when the validation fails.
#pragma once

#include "core/errors.h"
#include "core/locking.h"
#include "core/registry.h"
#include "keys/key_cursor.h"

namespace qln {

// A read may run without the header lock only while nobody holds it across calls, the call does not
// lock records, and the file has no continuation pieces.
constexpr uint32_t kNeedsHeaderLock =
    kFileHeaderKeptAcrossCalls | kFileHeaderLocked | kFileHeaderKeptByExclusiveOpen | kFileLongRecords;

// `Header` is the format's header lock: static Lock(h), Unlock(h) and StillValid(h), the last telling
// whether a read made without the lock still holds.
template <typename Header, typename Body>
int32_t RunOptimisticRead(FileHandle* h, Body&& body) {
  if ((h->file->flags & kNeedsHeaderLock) == 0 && (h->flags & kHandleRecordLockAsked) == 0) {
    EnterFile(h);
    const HandlePosition before = SavePosition(h);
    const int32_t errorBefore = h->errorNumber;
    bool valid = false;
    int32_t result = 0;
    try {
      result = body();
      valid = Header::StillValid(h);
    } catch (const RaisedError&) {
      // The raise released the locks; the read is repeated under the header lock, where the error
      // comes back if it was not caused by a concurrent change.
      RestorePosition(h, before);
      h->errorNumber = errorBefore;
      Header::Lock(h);
      result = body();
      Header::Unlock(h);
      return result;
    }
    ReleaseRecordLock(h);
    if (valid) {
      LeaveFile(h);
      return result;
    }
    RestorePosition(h, before);
    h->errorNumber = errorBefore;
    LeaveFile(h);
  }
  Header::Lock(h);
  const int32_t result = body();
  Header::Unlock(h);
  return result;
}

}  // namespace qln
