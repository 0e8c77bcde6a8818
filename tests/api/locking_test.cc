/*
 * Tests record, range and header locking on a 1024-byte scratch file through two fake handles,
 * judging each outcome by whether the second handle can take the same byte. The tests cover where
 * lock offsets land, how a new record lock replaces the previous one, the ask-only option, header
 * locks by handle access, and the kept-lock list that spans several nodes and is released in
 * merged ranges. They also cover the back-off of the wait loop under an injected virtual clock and
 * a lock held by a child process. The two file-scope globals feed that clock through captureless
 * lambdas.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/errors.h"
#include "core/locking.h"
#include "core/registry.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "support/child_process.h"
#include "support/fake_kind.h"
#include "support/file_test.h"
#include "support/system.h"

namespace {

using qln::testing::NewFakeHandle;
using qln::testing::TempDir;

// Two handles on one file through two FileControls (two descriptors of this process), as two
// environments opening the same file have; they exclude each other like two processes.
class LockingTest : public qln::testing::EnvironmentTest {
 protected:
  void SetUp() override {
    EnvironmentTest::SetUp();
    path_ = dir_.Write("data.dat", std::string(1024, 'x'));
    mine_ = NewFakeHandle(env_, path_);
    other_ = NewFakeHandle(env_, path_);
  }

  // Whether the other descriptor could lock the record right now (and lets it go again).
  bool OtherCanLock(uint32_t position) {
    if (qln::LockRange(other_, position, 1, false) != 0) return false;
    qln::UnlockRange(other_, position, 1, false);
    return true;
  }

  TempDir dir_;
  std::string path_;
  FileHandle* mine_ = nullptr;
  FileHandle* other_ = nullptr;
};

TEST_F(LockingTest, LockOffsetsLieBeyondTheData) {
  // Without large placement the offset is 0x80000000 plus the position, so 0x12345678 becomes
  // 0x92345678; with it, the top bit of 64 bits is set instead.
  EXPECT_EQ(qln::LockOffset(mine_->file, 0x100), 0x80000100u);
  EXPECT_EQ(qln::LockOffset(mine_->file, 0x12345678), 0x92345678u);
  mine_->file->largeLockPlacement = true;
  other_->file->largeLockPlacement = true;
  EXPECT_EQ(qln::LockOffset(mine_->file, 0x100), 0x8000000000000100u);
  ASSERT_EQ(qln::LockRecord(mine_, 0x100, 1), 0) << "large offsets are lockable";
  EXPECT_FALSE(OtherCanLock(0x100));
  // mine_ still holds 0x8000000000000100, while other_ now tries 0x80000100, a different byte.
  other_->file->largeLockPlacement = false;
  EXPECT_TRUE(OtherCanLock(0x100)) << "the two placements never meet";
}

TEST_F(LockingTest, ReadingAnotherRecordReleasesThePreviousLock) {
  ASSERT_EQ(qln::LockRecord(mine_, 100, 1), 0);
  ASSERT_EQ(qln::LockRecord(mine_, 100, 1), 0) << "the same record again";
  EXPECT_FALSE(OtherCanLock(100));
  // With the no-wait option, other_'s attempt on the held record returns RMK_E_BUSY at once
  // instead of entering the wait loop.
  env_->lockOptions = kLockNoWaitRecord;
  EXPECT_EQ(qln::LockRecord(other_, 100, 1), RMK_E_BUSY);
  // Locking record 200 drops the lock on 100 without an explicit release, as the next two checks
  // show.
  ASSERT_EQ(qln::LockRecord(mine_, 200, 1), 0);
  EXPECT_TRUE(OtherCanLock(100));
  EXPECT_FALSE(OtherCanLock(200));
  qln::ReleaseRecordLock(mine_);
  EXPECT_TRUE(OtherCanLock(200));
  EXPECT_EQ(mine_->file->lockedLength, 0u);
}

TEST_F(LockingTest, CallsThatDoNotAskTakeNoLockUnderTheAskOnlyOption) {
  env_->lockOptions = kLockOnlyWhenAsked;
  // Under the ask-only option this call succeeds yet takes nothing, because the handle has not set
  // kHandleRecordLockAsked.
  ASSERT_EQ(qln::LockRecord(mine_, 100, 1), 0);
  EXPECT_TRUE(OtherCanLock(100));
  mine_->flags |= kHandleRecordLockAsked;
  ASSERT_EQ(qln::LockRecord(mine_, 100, 1), 0);
  EXPECT_FALSE(OtherCanLock(100));
}

TEST_F(LockingTest, HeaderLockFollowsTheHandlesAccess) {
  struct Case {
    const char* what;
    bool readOnlyHandle;
    uint32_t flagsBefore;
    bool takesRange;  // whether the range ends up held by this call
    uint32_t flagsAfter;
  };
  const Case cases[] = {
      {"read-only handle, header free", true, 0, true, kFileHeaderRangeRO},
      {"read-only handle, held read-only", true, kFileHeaderRangeRO, false, kFileHeaderRangeRO},
      {"read-only handle, held writable", true, kFileHeaderRangeRW, false, kFileHeaderRangeRW},
      {"writable handle, header free", false, 0, true, kFileHeaderRangeRW},
      {"writable handle, held writable", false, kFileHeaderRangeRW, false, kFileHeaderRangeRW},
      {"writable handle replaces a read-only hold", false, kFileHeaderRangeRO, true, kFileHeaderRangeRW},
  };
  for (const Case& c : cases) {
    mine_->flags = c.readOnlyHandle ? kHandleReadOnly : 0;
    mine_->file->flags = c.flagsBefore;
    EXPECT_EQ(qln::LockRange(mine_, 0x100, 1, true), 0) << c.what;
    EXPECT_EQ(mine_->file->flags, c.flagsAfter) << c.what;
    // When the flags already record a sufficient hold, LockRange locks no byte of its own, so
    // other_ can still take it.
    EXPECT_EQ(OtherCanLock(0x100), !c.takesRange) << c.what;
    EXPECT_EQ(qln::UnlockRange(mine_, 0x100, 1, true), 0) << c.what;
    EXPECT_EQ(mine_->file->flags, 0u) << c.what;
  }
  EXPECT_EQ(qln::UnlockRange(mine_, 0x100, 1, true), 0) << "an unlocked header is left alone";
  ASSERT_EQ(qln::LockRange(other_, 0x100, 1, true), 0);
  EXPECT_EQ(qln::LockRange(mine_, 0x100, 1, true), 1) << "refused without waiting";
  EXPECT_EQ(mine_->file->flags, 0u);
}

TEST_F(LockingTest, KeptLocksSurviveLaterReadsAndSpanSeveralNodes) {
  std::vector<uint32_t> positions;
  // This sets 45 kept locks at 16, 32, ... 720; the nodes are expected to hold 20, 20 and 5 of
  // them.
  for (uint32_t i = 1; i <= 45; ++i) {
    positions.push_back(i * 16);
    ASSERT_EQ(qln::LockRecord(mine_, i * 16, 1), 0);
    qln::KeepRecordLock(mine_);
  }
  // The 45 lock-and-keep rounds are expected to advance the environment's epoch to 45.
  EXPECT_EQ(env_->epoch, 45u);
  const KeptLockNode& first = mine_->file->keptLocks;
  ASSERT_NE(first.next, nullptr);
  ASSERT_NE(first.next->next, nullptr);
  EXPECT_EQ(first.count, 20);
  EXPECT_EQ(first.next->count, 20);
  EXPECT_EQ(first.next->next->count, 5);
  for (uint32_t p : positions) EXPECT_FALSE(OtherCanLock(p)) << p;

  ASSERT_EQ(qln::LockRecord(mine_, 16, 1), 0) << "a kept record needs no new lock";
  // lockedLength stays 0 because no current-record lock was taken for the kept position.
  EXPECT_EQ(mine_->file->lockedLength, 0u);

  qln::UnlockRecords(mine_, 9999);  // not kept: nothing changes
  EXPECT_EQ(first.next->next->count, 5);
  // Position 400 is the 25th kept record, the 5th in the second node, so that node drops from 20
  // to 19 and only that byte is freed.
  qln::UnlockRecords(mine_, 25 * 16);
  EXPECT_TRUE(OtherCanLock(25 * 16));
  EXPECT_FALSE(OtherCanLock(26 * 16));
  EXPECT_EQ(first.next->count, 19);
  EXPECT_FALSE(qln::IsKept(mine_->file, 25 * 16));

  ASSERT_EQ(qln::LockRecord(mine_, 5000, 1), 0);
  // RMK_ALL_RECORDS empties every node; the lock on 5000 belongs to the current record and is not
  // kept, so it survives.
  EXPECT_EQ(RMK_UnlockRecord(mine_, RMK_ALL_RECORDS), 0);
  EXPECT_EQ(first.count, 0);
  EXPECT_EQ(first.next, nullptr) << "emptied nodes are freed";
  for (uint32_t p : positions) EXPECT_TRUE(OtherCanLock(p)) << p;
  EXPECT_FALSE(OtherCanLock(5000)) << "the current record's own lock stays";
}

// Letting every kept lock go releases exactly the kept bytes: touching ranges go in one call, while the
// current record's lock and the header lock between kept ranges stay held.
TEST_F(LockingTest, LettingAllKeptLocksGoReleasesOnlyTheKeptRanges) {
  struct Kept {
    uint32_t position;
    uint32_t length;
  };
  // Sorted, 0x7C+4, 0x80+4 and 0x84+2 touch to cover 0x7C-0x85, and the single bytes at 0x300,
  // 0x301 and 0x302 touch too, giving two ranges.
  const Kept kept[] = {{0x302, 1}, {0x80, 4}, {0x301, 1}, {0x84, 2}, {0x300, 1}, {0x7C, 4}};
  for (const Kept& k : kept) {
    ASSERT_EQ(qln::LockRecord(mine_, k.position, k.length), 0);
    qln::KeepRecordLock(mine_);
  }
  ASSERT_EQ(qln::LockRange(mine_, 0x100, 1, true), 0);  // the header, between the kept ranges
  ASSERT_EQ(qln::LockRecord(mine_, 0x200, 1), 0);       // the current record, not kept
  const qln::platform::FileCallCounts before = qln::platform::FileCallCountsSoFar();
  qln::UnlockRecords(mine_, RMK_ALL_RECORDS);
  // Windows releases a region only as it was locked: one call per kept range there.
  EXPECT_EQ(qln::platform::FileCallCountsSoFar().locks - before.locks, qln::testing::kOnWindows ? 6u : 2u)
      << "0x7C-0x85 and 0x300-0x302";
  for (uint32_t p : {0x7Cu, 0x80u, 0x83u, 0x85u, 0x300u, 0x301u, 0x302u}) EXPECT_TRUE(OtherCanLock(p)) << p;
  EXPECT_FALSE(OtherCanLock(0x100)) << "the header lock stays";
  EXPECT_FALSE(OtherCanLock(0x200)) << "the current record's lock stays";
  EXPECT_EQ(mine_->file->keptLocks.count, 0);
  EXPECT_FALSE(qln::IsKept(mine_->file, 0x300));
}

TEST_F(LockingTest, UnlockOfTheCurrentRecordUsesItsPosition) {
  ASSERT_EQ(qln::LockRecord(mine_, 64, 1), 0);
  qln::KeepRecordLock(mine_);
  mine_->currentRecord = 64;
  // Position 0 stands for the current record, so the handle's currentRecord of 64 selects the kept
  // lock to release.
  EXPECT_EQ(RMK_UnlockRecord(mine_, 0), 0);
  EXPECT_TRUE(OtherCanLock(64));
}

TEST_F(LockingTest, KindsWithoutAKeptLockListRefuseRecordLocks) {
  FileHandle* view = NewFakeHandle(env_, path_, RMK_KIND_VIEW);
  // A view handle has no kept-lock list, so LockRecord raises instead of returning a number, and
  // leaves the error number on the handle.
  EXPECT_THROW(qln::LockRecord(view, 100, 1), qln::RaisedError);
  EXPECT_EQ(RMK_geterrno(view), RMK_E_BAD_FILE_TYPE);
}

// A clock that only moves when the waiting code sleeps, so the 60-second limit takes no time.
std::vector<uint32_t> g_sleeps;
int64_t g_virtualMilliseconds = 0;

TEST_F(LockingTest, WaitingBacksOffToEightyMillisecondsAndGivesUpAfterSixtySeconds) {
  ASSERT_EQ(qln::LockRecord(other_, 100, 1), 0);
  g_sleeps.clear();
  g_virtualMilliseconds = 5'000'000;
  // The injected clock reports whole seconds of virtual time, and each sleep only advances that
  // time, so the 60-second limit passes without real waiting.
  const qln::LockWaitClock previous = qln::SetLockWaitClock(
      {[] { return g_virtualMilliseconds / 1000; },
       [](uint32_t ms) {
         g_sleeps.push_back(ms);
         g_virtualMilliseconds += ms;
       }});
  const int32_t result = qln::LockRecord(mine_, 100, 1);
  qln::SetLockWaitClock(previous);

  EXPECT_EQ(result, RMK_E_BUSY);
  ASSERT_GT(g_sleeps.size(), 5u);
  EXPECT_EQ(std::vector<uint32_t>(g_sleeps.begin(), g_sleeps.begin() + 5),
            (std::vector<uint32_t>{10, 20, 40, 80, 80}));
  // From the fourth sleep on, every wait is 80 ms, the cap reached by doubling from 10.
  for (size_t i = 3; i < g_sleeps.size(); ++i) ASSERT_EQ(g_sleeps[i], 80u);
  const int64_t waited = g_virtualMilliseconds - 5'000'000;
  // The clock only moves in whole seconds, so the loop may run a little past the 60 000 ms mark;
  // the test allows under 2 seconds of overrun.
  EXPECT_GT(waited, 60'000);
  EXPECT_LT(waited, 62'000);
  EXPECT_EQ(mine_->file->lockedLength, 0u);
}

// Arguments: the file. Locks record 300 of it, tells the parent "L" (or "F" when it could not), and
// holds the lock for 300 ms.
QLN_CHILD_MAIN(LockHolder) {
  qln::platform::OpenFailure failure;
  const qln::platform::FileDescriptor fd = qln::platform::OpenFile(
      arguments.at(0), qln::platform::FileAccess::ReadWrite, qln::platform::FileSharing::DenyNone, &failure);
  // 0x80000000 | 300 is the offset LockOffset gives record 300 without large placement, so it
  // meets the parent's LockRecord on record 300.
  const bool locked = qln::platform::TryLockRange(fd, 0x80000000u | 300, 1, true);
  qln::testing::TellParent(locked ? "L" : "F");
  qln::platform::SleepMilliseconds(300);
  return 0;  // exiting releases the lock
}

TEST_F(LockingTest, ARecordHeldByAnotherProcessIsWaitedForUntilReleased) {
  qln::testing::ChildProcess child("LockHolder", {path_});
  ASSERT_TRUE(child.Started());
  // Listen waits for the child's "L", so the lock is held before the parent tries it.
  ASSERT_EQ(child.Listen(), "L");

  env_->lockOptions = kLockNoWaitRecord;
  EXPECT_EQ(qln::LockRecord(mine_, 300, 1), RMK_E_BUSY) << "no wait: refused at once";
  env_->lockOptions = 0;
  // The child lets go by exiting after 300 ms, well inside the 60-second limit, so the waiting
  // call succeeds.
  EXPECT_EQ(qln::LockRecord(mine_, 300, 1), 0) << "waits until the other process lets go";
  child.Wait();
}

}  // namespace
