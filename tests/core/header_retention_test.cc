#include <gtest/gtest.h>

#include <atomic>

#include "core/driver.h"
#include "core/header_retention.h"
#include "core/registry.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "support/fake_kind.h"

namespace {

using qln::testing::FakeDriver;
using qln::testing::NewFakeHandle;

std::atomic<FileHandle*> g_lockedHandle{nullptr};
std::atomic<int> g_forcedUnlocks{0};

// Header slots of a kind that holds its header across calls: a forced unlock lets the header go.
void RecordingLockHeader(FileHandle* h) {
  g_lockedHandle = h;
  qln::EnterFile(h);
}

void RecordingUnlockHeader(FileHandle* h, int32_t force, int32_t) {
  if (force != 0) {
    h->file->flags &= ~(kFileHeaderLocked | kFileIdle);
    g_forcedUnlocks += 1;
  }
  qln::LeaveFile(h);
}

qln::FileDriver HeaderHoldingDriver() {
  qln::FileDriver driver = FakeDriver();
  driver.LockHeader = RecordingLockHeader;
  driver.UnlockHeader = RecordingUnlockHeader;
  return driver;
}

// The thread works through the driver table of any kind: a held header is marked idle on one pass and
// released through the handle's driver on the next; a header that is not held, a closing handle and a
// handle without a FileControl are left as they are.
TEST(HeaderRetentionTest, IdleHeadersOfAnyKindAreReleasedThroughTheirDriver) {
  static const qln::FileDriver driver = HeaderHoldingDriver();
  Environment* env = RMK_AllocEnv();
  FileHandle* held = NewFakeHandle(env, "", RMK_KIND_KEYED2, &driver);
  FileHandle* closing = NewFakeHandle(env, "", RMK_KIND_KEYED2, &driver);
  FileHandle* notHeld = NewFakeHandle(env, "", RMK_KIND_KEYED2, &driver);
  FileHandle* noFile = NewFakeHandle(env, "", RMK_KIND_KEYED2, &driver);
  held->file->flags = kFileHeaderLocked;
  closing->file->flags = kFileHeaderLocked;
  closing->flags |= kHandleClosing;
  delete noFile->file;
  noFile->file = nullptr;
  const uint32_t epoch = env->epoch;

  env->headerRetention = 1;
  qln::StartHeaderRetention(env);
  EXPECT_EQ(env->retentionThreadRunning.load(), 1);
  for (int i = 0; i < 200 && g_forcedUnlocks.load() == 0; ++i) qln::platform::SleepMilliseconds(50);  // slow machines
  env->headerRetention = 0;
  qln::WaitForHeaderRetentionEnd(env);
  EXPECT_EQ(env->retentionThreadRunning.load(), 0) << "the thread ends once retention is switched off";

  EXPECT_EQ(g_forcedUnlocks.load(), 1);
  EXPECT_EQ(g_lockedHandle.load(), held);
  EXPECT_EQ(held->file->flags & kFileHeaderLocked, 0u);
  EXPECT_EQ(closing->file->flags, kFileHeaderLocked | kFileIdle) << "marked idle, never released while closing";
  EXPECT_EQ(notHeld->file->flags, 0u);
  EXPECT_GE(env->epoch - epoch, 2u) << "every pass advances the epoch";
  RMK_DeAllocEnv(env);
}

}  // namespace
