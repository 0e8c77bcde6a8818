// The optimistic read frame (a template, so the read steps inline into it).
#pragma once

#include "core/errors.h"
#include "core/locking.h"
#include "core/registry.h"

namespace qln::keyed {

// A read may run without the header lock only while nobody holds it across calls, the call does not
// lock records, and the file has no continuation pieces.
constexpr uint32_t kNeedsHeaderLock =
    kFileHeaderKeptAcrossCalls | kFileHeaderLocked | kFileHeaderKeptByExclusiveOpen | kFileLongRecords;

template <typename Body>
int32_t RunOptimistic(FileHandle* h, Body&& body) {
  if ((h->file->flags & kNeedsHeaderLock) == 0 && (h->flags & kHandleRecordLockAsked) == 0) {
    EnterFile(h);
    const HandlePosition before = SavePosition(h);
    const int32_t errorBefore = h->errorNumber;
    bool valid = false;
    int32_t result = 0;
    try {
      result = body();
      valid = ReadStillValid(h);
    } catch (const RaisedError&) {
      // The raise released the locks; the read is repeated under the header lock, where the error
      // comes back if it was not caused by a concurrent change.
      RestorePosition(h, before);
      h->errorNumber = errorBefore;
      LockHeader(h);
      result = body();
      UnlockHeader(h, 0, 0);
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
  LockHeader(h);
  const int32_t result = body();
  UnlockHeader(h, 0, 0);
  return result;
}

}  // namespace qln::keyed
