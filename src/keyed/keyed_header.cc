// The header of a keyed file: its byte-range lock, refreshing the image when another process may have
// changed the file, writing it with a new update counter before any block of a change, and validating
// reads done without the lock. (The thread that lets go of header locks kept idle is the frame's: it
// calls LockHeader and UnlockHeader through the driver table.)
//
// Between processes, consistency rests on the header lock and the update counter: every change
// happens under the header lock; the header with an incremented counter reaches the disk before the
// first block of a header period; a process that takes the lock and finds another counter empties its
// cache; a reader without the lock compares the counter afterwards and repeats the read under the lock
// when it moved.
#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "core/registry.h"
#include "keyed/keyed_file.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

constexpr uint32_t kHeaderRetryMilliseconds = 10;

bool HeaderHeldAcrossCalls(const FileControl* file) {
  return (file->flags & (kFileHeaderKeptAcrossCalls | kFileHeaderKeptByExclusiveOpen | kFileHeaderHeldTx)) != 0;
}

int32_t RetentionCountdownFor(const Environment* env) { return env->headerRetention == 1 ? kHeaderRetentionCountdown : 0; }

}  // namespace

// The check bytes as the file keeps them: maintained, or cleared together with the flag that asks for
// them.
static void StampCheckBytes(const KeyedFileState& state, uint8_t* header) {
  if (state.maintainCheckBytes) {
    StoreCheckBytes(header);
  } else {
    header[kHeaderFormatFlags] &= static_cast<uint8_t>(~kFormatRebuiltTogether);
    header[kHeaderCheckByte1] = 0;
    header[kHeaderCheckByte2] = 0;
  }
}

void ReadHeaderFromDisk(FileHandle* h, uint8_t* out) {
  const int64_t got = platform::ReadAt(h->file->fd, 0, out, kHeaderSize);
  if (got < 0) RaiseError(h, RMK_E_SEEK);
  if (got != kHeaderSize) RaiseError(h, RMK_E_READ);
}

void LoadHeaderCounters(KeyedFileState& state) { state.serialCounter = SerialCounter(state.header); }

void ComposeCompletedHeader(const KeyedFileState& state, uint8_t* out) {
  std::memcpy(out, state.header, kHeaderSize);
  SetUpdateCounter(out, UpdateCounter(state.header) + 1);
  PutBE32(out + kHeaderSerialCounter, state.serialCounter);
  out[kHeaderRecordFlags] &= static_cast<uint8_t>(~kRecordCommitInProgress);
  StampCheckBytes(state, out);
}

void WriteHeaderNow(FileHandle* h, bool complete) {
  KeyedFileState& state = FileState(h);
  if (state.headerWrittenThisPeriod) return;
  SetUpdateCounter(state.header, UpdateCounter(state.header) + 1);
  PutBE32(state.header + kHeaderSerialCounter, state.serialCounter);
  StampCheckBytes(state, state.header);
  state.headerWrittenThisPeriod = true;
  h->file->flags |= kFileHeaderDirty;
  if (complete) {
    if (platform::WriteAt(h->file->fd, 0, state.header, kHeaderSize) != kHeaderSize) RaiseError(h, RMK_E_WRITE);
    h->file->flags &= ~kFileHeaderDirty;
    std::memcpy(state.periodHeader, state.header, kHeaderSize);
    ClearJournal(h);  // the period's blocks and header are on disk
    return;
  }
  uint8_t announced[kHeaderSize];
  std::memcpy(announced, state.periodHeader, kHeaderSize);
  SetUpdateCounter(announced, UpdateCounter(state.header));
  announced[kHeaderRecordFlags] = static_cast<uint8_t>((announced[kHeaderRecordFlags] & ~kRecordCommitInProgress) |
                                                       (state.header[kHeaderRecordFlags] & kRecordCommitInProgress));
  StampCheckBytes(state, announced);
  if (platform::WriteAt(h->file->fd, 0, announced, kHeaderSize) != kHeaderSize) RaiseError(h, RMK_E_WRITE);
}

void RefreshHeaderImage(FileHandle* h) {
  FileControl* file = h->file;
  KeyedFileState& state = FileState(h);
  state.headerWrittenThisPeriod = false;
  if (state.refreshDue) {
    ForgetAllBlocks(&state.cache);
    state.journal.checkDue = true;
  }
  file->flags &= ~kFileHeaderDirty;
  const uint32_t remembered = UpdateCounter(state.header);
  const uint8_t extentMode = state.header[kHeaderExtentMode];
  ReadHeaderFromDisk(h, state.header);
  // A process that died inside a batch of block writes left torn blocks and its journal behind; a
  // changed counter (or a first lock since the open) is when to look.
  if (UpdateCounter(state.header) != remembered) state.journal.checkDue = true;
  const bool journalApplied = ApplyJournal(h);
  // Whoever holds the header lock is not in the middle of a commit, so a commit-in-progress mark
  // found now was left by a commit that was interrupted; the next header write clears it on disk.
  // (The update counter stays as found: lowering it could make another process's cache look current.)
  state.header[kHeaderRecordFlags] &= static_cast<uint8_t>(~kRecordCommitInProgress);
  std::memcpy(state.periodHeader, state.header, kHeaderSize);
  LoadHeaderCounters(state);
  if (state.header[kHeaderExtentMode] != extentMode && state.header[kHeaderExtentMode] == kExtentModeLarge) {
    state.extentSize = ExtentSize(state.blockSize, IsBlockFormat(state.header));
  }
  if (journalApplied || UpdateCounter(state.header) != remembered) ForgetAllBlocks(&state.cache);
  state.epochSeen = h->env->epoch;
  state.refreshDue = false;
}

void BeginChange(FileHandle* h) { FileState(h).changeUnderway = true; }
void EndChange(FileHandle* h) { FileState(h).changeUnderway = false; }

namespace {

// Drops what a change raised part-way left in memory (see BeginChange). Nothing here may raise: it
// runs inside the unlock of a raise. The header image goes back to the period's start, keeping the
// update counter (another process may have seen the announced one, and a counter that went back could
// make its cache look current); the refresh that the next call makes reads it from the disk, finishes
// a batch that reached the journal whole, and forgets the cache again.
void DiscardUnfinishedChange(FileHandle* h) {
  FileControl* file = h->file;
  KeyedFileState& state = FileState(h);
  state.changeUnderway = false;
  ShrinkToStartingSize(&state.cache);
  ForgetAllBlocks(&state.cache);
  const uint32_t counter = UpdateCounter(state.header);
  std::memcpy(state.header, state.periodHeader, kHeaderSize);
  SetUpdateCounter(state.header, counter);
  LoadHeaderCounters(state);
  state.headerWrittenThisPeriod = false;
  state.continuationAddress = 0;
  state.dataBlockHint = 0;
  state.lastRecordAddress = 0;
  state.refreshDue = true;
  state.journal.checkDue = true;
  file->flags &= ~kFileHeaderDirty;
  CursorOf(h).path.depth = 0;
  if (h->env->inTransaction != 0) {
    // The transaction's earlier changes of this file went with the cache: it cannot commit. Its header
    // lock stays held until it ends.
    h->env->transactionBroken = true;
  } else if ((file->flags & kFileHeaderHeldTx) != 0) {
    // A commit that failed: the transaction is over, and so is its hold on the header.
    file->flags &= ~kFileHeaderHeldTx;
    file->flags |= kFileHeaderLocked;
  }
}

}  // namespace

void LockHeader(FileHandle* h) {
  FileControl* file = h->file;
  EnterFile(h);
  if ((file->flags & (kFileHeaderKeptAcrossCalls | kFileHeaderLocked | kFileHeaderKeptByExclusiveOpen | kFileHeaderHeldTx)) != 0) {
    if (FileState(h).refreshDue) RefreshHeaderImage(h);
    return;
  }
  TakeHeaderLock(h, kHeaderLockPosition);
  RefreshHeaderImage(h);
  file->flags |= kFileHeaderLocked;
}

void UnlockHeader(FileHandle* h, int32_t force, int32_t /*writeHeader*/) {
  FileControl* file = h->file;
  KeyedFileState& state = FileState(h);
  ReleaseRecordLock(h);
  if (state.changeUnderway) DiscardUnfinishedChange(h);
  if ((file->flags & kFileHeaderLocked) == 0 || HeaderHeldAcrossCalls(file)) {
    LeaveFile(h);
    return;
  }
  const bool wasIdle = (file->flags & kFileIdle) != 0;
  bool forced = force != 0 || wasIdle;
  file->flags &= ~kFileIdle;
  state.retentionCountdown -= 1;
  if (h->env->headerRetention == 0 || state.retentionCountdown < 0) forced = true;

  const bool inTransaction = h->env->inTransaction != 0;
  if (!inTransaction) {
    // A write that fails here discards the change (the raise comes back into this function).
    BeginChange(h);
    WriteDirtyBlocks(h);
    if ((file->flags & kFileHeaderDirty) != 0) {
      state.headerWrittenThisPeriod = false;
      WriteHeaderNow(h);  // complete: this call's changes are on disk, and other readers see the counter move
    }
    EndChange(h);
  }
  if (!forced) {
    // The header lock stays held for the next call, which announces its own changes again.
    state.headerWrittenThisPeriod = false;
    LeaveFile(h);
    return;
  }
  UnlockRange(h, kHeaderLockPosition, 1, true);
  file->flags &= ~kFileHeaderLocked;
  state.retentionCountdown = RetentionCountdownFor(h->env);
  LeaveFile(h);
  if (wasIdle) {
    ReleaseIdleHeaders(h->env);
    platform::SleepMilliseconds(kHeaderRetryMilliseconds);
  }
}

bool ReadStillValid(FileHandle* h) {
  KeyedFileState& state = FileState(h);
  if (state.refreshDue) return false;
  if (HeaderHeld(h->file)) return true;
  if (h->env->headerRetention == 1 && h->env->epoch == state.epochSeen) return true;
  // Only the update counter matters here: read its four bytes, not the whole header.
  uint8_t counter[4];
  const int64_t got = platform::ReadAt(h->file->fd, kHeaderUpdateCounter, counter, sizeof counter);
  if (got < 0) RaiseError(h, RMK_E_SEEK);
  if (got != static_cast<int64_t>(sizeof counter)) RaiseError(h, RMK_E_READ);
  if (GetLE32(counter) != UpdateCounter(state.header)) return false;
  state.epochSeen = h->env->epoch;
  return true;
}

}  // namespace qln::keyed
