/*
 * Record and header locking over platform byte-range locks. LockRange and UnlockRange are the
 * primitives. TakeHeaderLock and LockRecord retry LockRange until it succeeds: the header wait
 * sleeps directly, the record wait goes through the replaceable clock. A FileControl holds at most
 * one current record lock (lockedOffset, lockedLength); KeepRecordLock moves it into the kept-lock
 * node list and keptPositions, and UnlockRecords or ReleaseAllKept later release those entries,
 * keeping the list and the set in step.
 */
#include "core/locking.h"

#include <new>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "qlnio.h"

namespace qln {

namespace {

constexpr uint32_t kRecordLockBit = 0x80000000u;
constexpr int64_t kRecordWaitLimitSeconds = 60;
constexpr uint32_t kFirstRetryMilliseconds = 10;
constexpr uint32_t kLongestRetryMilliseconds = 80;
constexpr int kHeaderLockTries = 3000;
constexpr uint32_t kHeaderRetryMilliseconds = 10;

// Only LockRecord's waiting reads this clock; TakeHeaderLock sleeps through the platform directly,
// so installing another clock leaves header waits unchanged.
LockWaitClock g_clock{platform::WallClockSeconds, platform::SleepMilliseconds};

// The kept-lock list of the handle's file; only the local kinds that lock records have one.
KeptLockNode& KeptLocksOf(FileHandle* handle) {
  switch (handle->fileKind) {
    case RMK_KIND_KEYED:
    case RMK_KIND_KEYED2:
    case RMK_KIND_INDEXED:
      return handle->file->keptLocks;
    default:
      RaiseError(handle, RMK_E_BAD_FILE_TYPE);
  }
}

// The header flag is false, so the FileControl's header-state bits are neither consulted nor
// changed.
bool TryRecordLock(FileHandle* handle, uint32_t position, uint32_t length) {
  return LockRange(handle, position, length, false) == 0;
}

// Removes entry `i` of a node by moving the node's last entry into its place.
void RemoveKeptEntry(KeptLockNode* node, int i) {
  // Entry order is not kept, and the vacated last slot is zeroed. Example: with count 3, removing
  // i=0 moves entry 2 into slot 0 and sets count to 2.
  const int last = node->count - 1;
  node->offsets[i] = node->offsets[last];
  node->lengths[i] = node->lengths[last];
  node->offsets[last] = 0;
  node->lengths[last] = 0;
  node->count = last;
}

// Releases every kept lock of the file and empties its list, in one batch: on a system that keeps a
// process's locks sorted, releasing them in order stops a commit from costing time in the square of
// its record count. The bytes released are exactly the kept ones.
void ReleaseAllKept(FileHandle* handle) {
  FileControl* file = handle->file;
  KeptLockNode* first = &KeptLocksOf(handle);
  std::vector<platform::LockedRange> ranges;
  for (KeptLockNode* node = first; node != nullptr; node = node->next) {
    for (int i = 0; i < node->count; ++i) ranges.emplace_back(LockOffset(file, node->offsets[i]), node->lengths[i]);
  }
  platform::UnlockRanges(file->osHandle, std::move(ranges));
  // This frees the nodes after the first and clears keptPositions; the first node is embedded in
  // the FileControl and is only reset, on the next line.
  FreeKeptLockNodes(file);
  *first = KeptLockNode();
}

}  // namespace

uint64_t LockOffset(const FileControl* file, uint32_t position) {
  // Example: position 0x1234 becomes offset 0x80001234, or 0x8000000000001234 under the large
  // placement.
  if (file->largeLockPlacement) return (static_cast<uint64_t>(kRecordLockBit) << 32) | position;
  return static_cast<uint64_t>(position | kRecordLockBit);
}

int32_t LockRange(FileHandle* handle, uint32_t position, uint32_t length, bool header) {
  FileControl* file = handle->file;
  const bool readOnlyHandle = (handle->flags & kHandleReadOnly) != 0;
  if (header) {
    // A read-only handle takes no new lock when either handle kind already holds the header
    // through this FileControl.
    if (readOnlyHandle && (file->flags & (kFileHeaderRangeRO | kFileHeaderRangeRW)) != 0) return 0;
    if (!readOnlyHandle) {
      if ((file->flags & kFileHeaderRangeRW) != 0) return 0;
      // A writable handle drops a read-only header lock first (this also clears both header bits);
      // if the exclusive try below is refused, the header is left unlocked and 1 is returned.
      if ((file->flags & kFileHeaderRangeRO) != 0) UnlockRange(handle, position, length, true);
    }
  }
  // The lock mode is decided once per FileControl: exclusive locks are used only when the
  // descriptor was opened for writing.
  if (file->lockMode == 0) file->lockMode = platform::OpenForWriting(file->osHandle) ? 2 : 1;
  if (!platform::TryLockRange(file->osHandle, LockOffset(file, position), length, file->lockMode == 2)) return 1;
  if (header) file->flags |= readOnlyHandle ? kFileHeaderRangeRO : kFileHeaderRangeRW;
  return 0;
}

int32_t UnlockRange(FileHandle* handle, uint32_t position, uint32_t length, bool header) {
  FileControl* file = handle->file;
  if (header) {
    // The header bits are cleared before the platform unlock, so the FileControl counts the header
    // as unlocked even when that unlock fails.
    if ((file->flags & (kFileHeaderRangeRO | kFileHeaderRangeRW)) == 0) return 0;
    file->flags &= ~(kFileHeaderRangeRO | kFileHeaderRangeRW);
  }
  return platform::UnlockRange(file->osHandle, LockOffset(file, position), length) ? 0 : 1;
}

void TakeHeaderLock(FileHandle* handle, uint32_t position) {
  if (LockRange(handle, position, 1, true) == 0) return;
  if ((handle->env->lockOptions & kLockNoWaitHeader) != 0) RaiseError(handle, RMK_E_HEADER_BUSY);
  // After one refused try, up to 3000 more tries are made 10 ms apart (about 30 seconds of
  // sleeping) before the error is raised.
  for (int attempt = 0; attempt < kHeaderLockTries; ++attempt) {
    platform::SleepMilliseconds(kHeaderRetryMilliseconds);
    if (LockRange(handle, position, 1, true) == 0) return;
  }
  RaiseError(handle, RMK_E_HEADER_BUSY);
}

int32_t LockRecord(FileHandle* handle, uint32_t position, uint32_t length) {
  FileControl* file = handle->file;
  // Asking again for the position already held returns at once; the length is not compared.
  if (file->lockedOffset == position && file->lockedLength != 0) return 0;
  // Any other current lock is dropped first, so the file never holds two current record locks.
  ReleaseRecordLock(handle);
  const int32_t options = handle->env->lockOptions;
  // The previous lock is already released here, so this path returns 0 with no record lock held.
  if ((options & kLockOnlyWhenAsked) != 0 && (handle->flags & kHandleRecordLockAsked) == 0) return 0;
  KeptLocksOf(handle);  // only kinds with a kept-lock list lock records
  // A kept position is already locked for the transaction; it does not become the current lock.
  if (IsKept(file, position)) return 0;

  bool taken = TryRecordLock(handle, position, length);
  if (!taken) {
    if ((options & kLockNoWaitRecord) != 0) return RMK_E_BUSY;
    const int64_t started = g_clock.nowSeconds();
    g_clock.sleepMilliseconds(kFirstRetryMilliseconds);
    taken = TryRecordLock(handle, position, length);
    uint32_t delay = kFirstRetryMilliseconds;
    while (!taken) {
      // Sleeps run 10, 20, 40, 80, 80 ... ms. The time limit is checked before each sleep, so the
      // wait ends at the first check more than 60 seconds after the start.
      if (delay < kLongestRetryMilliseconds) delay *= 2;
      if (g_clock.nowSeconds() - started > kRecordWaitLimitSeconds) return RMK_E_BUSY;
      g_clock.sleepMilliseconds(delay);
      taken = TryRecordLock(handle, position, length);
    }
  }
  file->lockedOffset = position;
  file->lockedLength = length;
  return 0;
}

void LockRecordOrRaise(FileHandle* handle, uint32_t position) {
  const int32_t result = LockRecord(handle, position, 1);
  if (result != 0) RaiseError(handle, result);
}

void ReleaseRecordLock(FileHandle* handle) {
  FileControl* file = handle->file;
  if (file->lockedLength == 0) return;
  // The unlock result is ignored; the fields are cleared either way.
  UnlockRange(handle, file->lockedOffset, file->lockedLength, false);
  file->lockedOffset = 0;
  file->lockedLength = 0;
}

void KeepRecordLock(FileHandle* handle) {
  FileControl* file = handle->file;
  if (file->lockedLength == 0) return;
  KeptLockNode* node = &KeptLocksOf(handle);
  // The epoch is advanced before the append.
  handle->env->epoch += 1;
  // The walk stops at the first node with room, which may be an earlier node that UnlockRecords
  // left partly empty.
  while (node->count == kKeptLocksPerNode) {
    if (node->next == nullptr) {
      node->next = new (std::nothrow) KeptLockNode();
      if (node->next == nullptr) RaiseError(handle, RMK_E_NO_MEMORY);
    }
    node = node->next;
  }
  node->offsets[node->count] = file->lockedOffset;
  node->lengths[node->count] = file->lockedLength;
  node->count += 1;
  // Clearing the current-lock fields hands the OS lock to the kept list alone, so a later
  // ReleaseRecordLock will not release it.
  file->keptPositions.insert(file->lockedOffset);
  file->lockedOffset = 0;
  file->lockedLength = 0;
}

bool IsKept(const FileControl* file, uint32_t position) { return file->keptPositions.count(position) != 0; }

void UnlockRecords(FileHandle* handle, uint32_t position) {
  FileControl* file = handle->file;
  if (position == 0) position = handle->currentRecord;
  // The current record lock is not a kept one, so asking for its position releases nothing.
  if (position == 0 || position == file->lockedOffset) return;
  if (position == RMK_ALL_RECORDS) {
    ReleaseAllKept(handle);
    return;
  }
  KeptLockNode* first = &KeptLocksOf(handle);
  // ReleaseRecordLock is reused by loading each matching entry into the current-lock fields, so
  // the real current lock is saved here and restored at the end.
  const uint32_t savedOffset = file->lockedOffset;
  const uint32_t savedLength = file->lockedLength;

  KeptLockNode* previous = nullptr;
  for (KeptLockNode* node = first; node != nullptr;) {
    for (int i = 0; i < node->count;) {
      if (node->offsets[i] != position) {
        ++i;
        continue;
      }
      file->lockedOffset = node->offsets[i];
      file->lockedLength = node->lengths[i];
      file->keptPositions.erase(node->offsets[i]);
      ReleaseRecordLock(handle);
      RemoveKeptEntry(node, i);
      // At most one entry is removed per node, but the walk continues through the later nodes.
      break;
    }
    KeptLockNode* next = node->next;
    // Only nodes after the embedded first one are deleted; previous is set by then because the
    // first node is never removed.
    if (node != first && node->count == 0) {
      previous->next = next;
      delete node;
    } else {
      previous = node;
    }
    node = next;
  }
  file->lockedOffset = savedOffset;
  file->lockedLength = savedLength;
}

void FreeKeptLockNodes(FileControl* file) {
  KeptLockNode* node = file->keptLocks.next;
  while (node != nullptr) {
    KeptLockNode* next = node->next;
    delete node;
    node = next;
  }
  file->keptLocks.next = nullptr;
  file->keptPositions.clear();
}

LockWaitClock SetLockWaitClock(LockWaitClock clock) {
  // The previous clock is returned so a test can reinstall it.
  const LockWaitClock previous = g_clock;
  g_clock = clock;
  return previous;
}

}  // namespace qln
