/*
 * Checks the registry of environments and handles. It covers numbering by id, lookups and counts
 * across environments, and the order of teardown. It also covers freeing by connection tag, the
 * recursive environment lock, lookup of shared files and release of idle header locks. The fixture
 * requires that no environment exists at the start, and frees whatever is left at the end. Fake
 * handles log their slots into SlotLog, which is cleared first, so teardown order can be asserted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/errors.h"
#include "core/registry.h"
#include "qlnio.h"
#include "support/fake_kind.h"
#include "support/system.h"

namespace {

using qln::testing::NewFakeHandle;
using qln::testing::SlotLog;

// Every test starts and ends with no environment, so the counters start at 1.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetNumConnections(), 0);
    SlotLog().clear();
  }
  void TearDown() override {
    while (Environment* env = GetLocalEnvironmentById(1)) RMK_DeAllocEnv(env);
    // The second loop sweeps the other ids and stops once no connection remains. The bound of 100
    // keeps a leaked environment from making it loop forever.
    for (uint32_t id = 1; GetNumConnections() != 0 && id < 100; ++id) {
      if (Environment* env = GetLocalEnvironmentById(id)) RMK_DeAllocEnv(env);
    }
  }
};

TEST_F(RegistryTest, EnvironmentsAreNumberedAndCountersRestartWhenTheLastIsFreed) {
  Environment* first = RMK_AllocEnv();
  Environment* second = RMK_AllocEnv();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLocalEnvironmentById(1), first);
  EXPECT_EQ(GetLocalEnvironmentById(2), second);
  EXPECT_EQ(GetLocalEnvironmentById(3), nullptr);
  EXPECT_EQ(GetNumConnections(), 2);

  RMK_DeAllocEnv(first);
  Environment* third = RMK_AllocEnv();
  EXPECT_EQ(GetLocalEnvironmentById(3), third) << "numbers restart only when the list is empty";
  RMK_DeAllocEnv(second);
  RMK_DeAllocEnv(third);
  EXPECT_EQ(GetNumConnections(), 0);
  // With the list empty again, the next environment gets id 1.
  Environment* again = RMK_AllocEnv();
  EXPECT_EQ(GetLocalEnvironmentById(1), again);
}

TEST_F(RegistryTest, FreeingAnUnknownEnvironmentIsIgnored) {
  Environment* env = RMK_AllocEnv();
  // A zero-initialised environment that was never registered. Freeing it is ignored, as freeing
  // null is.
  Environment stranger{};
  RMK_DeAllocEnv(&stranger);
  RMK_DeAllocEnv(nullptr);
  EXPECT_EQ(GetNumConnections(), 1);
  RMK_DeAllocEnv(env);
}

TEST_F(RegistryTest, FreedAndMadeUpEnvironmentsAreAnsweredLikeNull) {
  Environment* live = RMK_AllocEnv();
  Environment* freed = RMK_AllocEnv();
  RMK_DeAllocEnv(freed);
  // Never an environment: reading through it would fault, so only its value may be looked at.
  auto* madeUp = reinterpret_cast<Environment*>(uintptr_t{0x1000});
  // Each call must refuse without reading through the pointer. Freeing one of them again is
  // ignored too.
  for (Environment* env : {freed, madeUp, static_cast<Environment*>(nullptr)}) {
    EXPECT_EQ(RMK_BeginTX(env), -1);
    EXPECT_EQ(RMK_CommitTX(env), -1);
    EXPECT_EQ(RMK_RollbackTX(env), -1);
    int32_t error = 0;
    EXPECT_EQ(RMK_OpenExt(env, "any.dat", nullptr, 0, 0, &error), RMK_BAD_HANDLE);
    EXPECT_EQ(error, RMK_E_MISSING_INFO);
    EXPECT_EQ(RMSetEnvMode(env, RM_ENV_CACHED_STEPPING, 1), RM_REFUSED);
    EXPECT_EQ(RMGetEnvMode(env, RM_ENV_VERSION), RM_REFUSED);
    RMK_DeAllocEnv(env);
  }
  EXPECT_EQ(GetNumConnections(), 1);
  // The refused RMSetEnvMode calls left the live environment's stepping mode untouched.
  EXPECT_EQ(live->cachedStepping, 0);
  RMK_DeAllocEnv(live);
}

TEST_F(RegistryTest, HandlesAreFoundAndCountedAcrossEnvironments) {
  EXPECT_EQ(GetNumOpenFiles(), 0);
  Environment* a = RMK_AllocEnv();
  Environment* b = RMK_AllocEnv();
  FileHandle* h1 = NewFakeHandle(a, "");
  FileHandle* h2 = NewFakeHandle(b, "");
  FileHandle* h3 = NewFakeHandle(b, "");
  // Ids are set by hand, so each lookup must search the handles of every environment.
  h1->handleId = 7;
  h2->handleId = 8;
  h3->handleId = 9;
  EXPECT_EQ(GetNumOpenFiles(), 3);
  EXPECT_EQ(GetLocalFileById(7), h1);
  EXPECT_EQ(GetLocalFileById(9), h3);
  EXPECT_EQ(RMK_close(h3), 0);
  EXPECT_EQ(GetLocalFileById(9), nullptr);
  EXPECT_EQ(GetNumOpenFiles(), 2);
  // No SQL session exists, so the lookup gives null.
  EXPECT_EQ(GetLocalSQLSessionById(1), nullptr);
}

TEST_F(RegistryTest, TeardownRollsBackBeforeClosingEveryHandle) {
  Environment* env = RMK_AllocEnv();
  NewFakeHandle(env, "");
  NewFakeHandle(env, "");
  ASSERT_EQ(RMK_BeginTX(env), 0);
  RMK_DeAllocEnv(env);
  // Both handles end their transaction before either of them is closed.
  const std::vector<std::string> expected{"TX-end", "TX-end", "close", "close"};
  EXPECT_EQ(SlotLog(), expected);
  EXPECT_EQ(GetNumOpenFiles(), 0);
}

TEST_F(RegistryTest, SocketClosedFreesTheEnvironmentsOfItsTagOnly) {
  Environment* a = RMK_AllocEnv();
  Environment* b = RMK_AllocEnv();
  Environment* c = RMK_AllocEnv();
  a->connectionTag = 42;
  c->connectionTag = 42;
  // No environment carries tag 0, so none is freed. Only a and c carry 42.
  RM_SocketClosed(0);
  EXPECT_EQ(GetNumConnections(), 3);
  RM_SocketClosed(42);
  EXPECT_EQ(GetNumConnections(), 1);
  // b keeps its id 2 after the others are freed.
  EXPECT_EQ(GetLocalEnvironmentById(2), b);
}

TEST_F(RegistryTest, EnvironmentLockIsRecursiveAndARaiseFreesItAtOnce) {
  Environment* env = RMK_AllocEnv();
  FileHandle* h = NewFakeHandle(env, "");
  // Tried from another thread because the lock is recursive, so the thread that holds it would
  // always get it again.
  auto otherThreadCanEnter = [env] {
    std::atomic<bool> entered{false};
    std::thread other([&] {
      if (env->lock.try_lock()) {
        entered = true;
        env->lock.unlock();
      }
    });
    other.join();
    return entered.load();
  };

  for (int i = 0; i < 3; ++i) qln::EnterEnv(env);
  qln::LeaveEnv(env);
  qln::LeaveEnv(env);
  EXPECT_FALSE(otherThreadCanEnter()) << "entered three times, left twice";
  qln::LeaveEnv(env);
  EXPECT_TRUE(otherThreadCanEnter());

  for (int i = 0; i < 3; ++i) qln::EnterEnv(env);
  // The raise throws RaisedError and records the error on the handle.
  EXPECT_THROW(qln::RaiseError(h, RMK_E_INVALID_KEY), qln::RaisedError);
  EXPECT_TRUE(otherThreadCanEnter()) << "the raise releases every level";
  EXPECT_EQ(env->lockDepth, 0);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_INVALID_KEY);
  qln::LeaveEnv(env);  // a leave with nothing held does nothing
  EXPECT_EQ(env->lockDepth, 0);
}

TEST_F(RegistryTest, SharedFilesAreFoundByKindPathAndIdentity) {
  Environment* env = RMK_AllocEnv();
  FileHandle* keyed = NewFakeHandle(env, "", RMK_KIND_KEYED);
  std::strcpy(keyed->file->path, "/data/cust");
  keyed->file->fileId = 77;
  // A match needs the kind, the path and the file id all to be equal.
  EXPECT_EQ(qln::FindSharedFile(env, RMK_KIND_KEYED, "/data/cust", 77), keyed->file);
  EXPECT_EQ(qln::FindSharedFile(env, RMK_KIND_KEYED, "/data/cust", 78), nullptr);
  EXPECT_EQ(qln::FindSharedFile(env, RMK_KIND_KEYED2, "/data/cust", 77), nullptr);
  // Letter case tells names apart on Linux, not on Windows.
  EXPECT_EQ(qln::FindSharedFile(env, RMK_KIND_KEYED, "/data/CUST", 77), qln::testing::kOnWindows ? keyed->file : nullptr)
      << (qln::testing::kOnWindows ? "names differing in letter case name one file" : "names are case-sensitive");
  // Looking up under the indexed kind raises. Afterwards the environment lock is back at depth 0.
  EXPECT_THROW(qln::FindSharedFile(env, RMK_KIND_INDEXED, "/data/cust", 77), qln::RaisedError);
  EXPECT_EQ(env->lockDepth, 0);

  EXPECT_TRUE(qln::IsLastUser(keyed));
  // A second handle on the same shared file means keyed is no longer its last user, until that
  // handle closes.
  FileHandle* second = qln::testing::ShareFakeHandle(keyed);
  EXPECT_FALSE(qln::IsLastUser(keyed));
  EXPECT_EQ(RMK_close(second), 0);
  EXPECT_TRUE(qln::IsLastUser(keyed));
}

TEST_F(RegistryTest, IdleHeadersAreReleasedOnlyWhereHeldAndNotPinned) {
  Environment* env = RMK_AllocEnv();
  FileHandle* held = NewFakeHandle(env, "");
  FileHandle* pinned = NewFakeHandle(env, "");
  FileHandle* readOnly = NewFakeHandle(env, "");
  FileHandle* free = NewFakeHandle(env, "");
  held->file->flags = kFileHeaderLocked | kFileIdle;
  pinned->file->flags = kFileHeaderLocked | kFileHeaderKeptByExclusiveOpen;
  readOnly->file->flags = kFileHeaderLocked;
  readOnly->flags = kHandleReadOnly;
  free->file->flags = 0;
  // Of the four files, only the held one, locked and idle, gets a forced UnlockHeader. Its idle
  // flag is cleared and its lock depth drops to 0.
  qln::ReleaseIdleHeaders(env);
  EXPECT_EQ(SlotLog(), std::vector<std::string>{"UnlockHeader(force)"});
  EXPECT_EQ(held->file->flags & kFileIdle, 0u);
  EXPECT_EQ(held->lockDepth, 0);
}

}  // namespace
