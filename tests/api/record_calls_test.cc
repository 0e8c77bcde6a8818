/*
 * Checks the record-level calls on a handle. Each call must refuse null, bad, closed, freed and
 * made-up handles without running a driver slot. Supported slots must be dispatched, and write
 * checks must run ahead of the driver. A slot that raises or runs out of memory must leave every
 * lock released. Slots of the fake kind log their names into SlotLog, so tests can assert which
 * slots ran and in what order. Drivers with replaced slots are built from FakeDriver and passed by
 * address to NewFakeHandle. The last test also walks a commit across several handles.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>

#include "core/errors.h"
#include "core/registry.h"
#include "qlnio.h"
#include "support/fake_kind.h"
#include "support/file_test.h"

namespace {

using qln::testing::NewFakeHandle;
using qln::testing::SlotLog;

class RecordCallsTest : public qln::testing::EnvironmentTest {
 protected:
  void SetUp() override {
    EnvironmentTest::SetUp();
    // Cleared after the base set-up, so each test sees only the slot calls it makes itself.
    SlotLog().clear();
  }
};

// Every call on a handle, as a caller would make it.
std::vector<std::pair<const char*, std::function<int32_t(FileHandle*)>>> AllHandleCalls() {
  // Static, so the lambdas can reach the buffer without capturing anything. Each call that fills a
  // buffer is given all 64 bytes of it.
  static char buffer[64];
  return {
      {"read", [](FileHandle* h) { return RMK_read(h, buffer, 64, RMK_READ_NEXT); }},
      {"ExtReadDirect", [](FileHandle* h) { return RMK_ExtReadDirect(h, buffer, 64, 1, 0, 0); }},
      {"ExtWrite", [](FileHandle* h) { return RMK_ExtWrite(h, "r", 1, "k", 1, 3, 0); }},
      {"insert", [](FileHandle* h) { return RMK_insert(h, "r", 1, "k", 1); }},
      {"update", [](FileHandle* h) { return RMK_update(h, "r", 1, "k", 1); }},
      {"write", [](FileHandle* h) { return RMK_write(h, "r", 1, "k", 1); }},
      {"remove", [](FileHandle* h) { return RMK_remove(h, "k", 1); }},
      {"seek", [](FileHandle* h) { return RMK_seek(h, "k", 1, 1); }},
      {"setpos", [](FileHandle* h) { return RMK_setpos(h, 5); }},
      {"getpos", [](FileHandle* h) { return RMK_getpos(h); }},
      {"GetKey", [](FileHandle* h) { return RMK_GetKey(h, buffer, 64, 0); }},
      {"keyadjust", [](FileHandle* h) { return RMK_keyadjust(h, buffer, 1, 1); }},
      {"dict", [](FileHandle* h) { return RMK_dict(h, 1, buffer, 64); }},
      {"dict_add", [](FileHandle* h) { return RMK_dict_add(h, 1, "d", 1); }},
      {"UnlockRecord", [](FileHandle* h) { return RMK_UnlockRecord(h, 0); }},
      {"RawReadMode", [](FileHandle* h) { return RMK_RawReadMode(h, 1); }},
      {"SetPswd", [](FileHandle* h) { return RMK_SetPswd(h, "pw", 2, 1); }},
      {"PutRestrictInfo", [](FileHandle* h) { return RMK_PutRestrictInfo(h, 0, nullptr); }},
      {"PutMaxKeyInfo", [](FileHandle* h) { return RMK_PutMaxKeyInfo(h, "k", 1); }},
      {"RestrictedRead",
       [](FileHandle* h) { return RMK_RestrictedRead(h, buffer, 64, 2, nullptr, nullptr, nullptr, 0, 0, 0); }},
      {"read_ODBC", [](FileHandle* h) { return RMK_read_ODBC(h, buffer, 64, 2, nullptr, nullptr, 0, 0); }},
      {"read_FIRST",
       [](FileHandle* h) { return RMK_read_FIRST(h, buffer, 64, 2, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0); }},
  };
}

TEST_F(RecordCallsTest, NullAndBadHandlesFailWithoutEffect) {
  for (auto& [name, call] : AllHandleCalls()) {
    EXPECT_EQ(call(nullptr), -1) << name;
    EXPECT_EQ(call(RMK_BAD_HANDLE), -1) << name;
  }
  EXPECT_EQ(RMK_close(nullptr), -1);
  // Close is the one call where a null handle and RMK_BAD_HANDLE differ: null gives -1, the bad
  // handle gives 0.
  EXPECT_EQ(RMK_close(RMK_BAD_HANDLE), 0);
}

TEST_F(RecordCallsTest, ClosedFreedAndMadeUpHandlesAreAnsweredLikeNull) {
  // Every handle is made before any is freed, so that no new one can take a freed one's place.
  Environment* other = RMK_AllocEnv();
  FileHandle* closed = NewFakeHandle(env_, "");
  FileHandle* closedTwice = NewFakeHandle(env_, "");
  FileHandle* ofFreedEnvironment = NewFakeHandle(other, "");
  ASSERT_EQ(RMK_close(closed), 0);
  ASSERT_EQ(RMK_close(closedTwice), 0);
  // A second close of the same handle fails.
  EXPECT_EQ(RMK_close(closedTwice), -1);
  // Freeing the environment leaves ofFreedEnvironment pointing at a handle that is no longer
  // registered.
  RMK_DeAllocEnv(other);
  struct Case {
    const char* what;
    FileHandle* handle;
  };
  const Case cases[] = {
      {"closed", closed},
      {"closed twice", closedTwice},
      {"of a freed environment", ofFreedEnvironment},
      // Never a handle: reading through it would fault, so only its value may be looked at.
      {"made up", reinterpret_cast<FileHandle*>(uintptr_t{0x1000})},
  };
  // Cleared after the closes, so the close slots they ran are not counted below.
  SlotLog().clear();
  for (const Case& c : cases) {
    for (auto& [name, call] : AllHandleCalls()) EXPECT_EQ(call(c.handle), -1) << c.what << ": " << name;
    // Error queries still answer for an unregistered handle, with RMK_E_BAD_HANDLE and its text,
    // instead of reading through it.
    EXPECT_EQ(RMK_geterrno(c.handle), RMK_E_BAD_HANDLE) << c.what;
    EXPECT_STREQ(RMK_strerr(c.handle), "Bad file handle number") << c.what;
    // RMGetEnvMode also takes a handle, and it refuses this one.
    EXPECT_EQ(RMGetEnvMode(c.handle, RM_FILE_MAX_RECORD), RM_REFUSED) << c.what;
    EXPECT_EQ(RMK_close(c.handle), -1) << c.what;
  }
  EXPECT_TRUE(SlotLog().empty()) << "no slot may run";
  EXPECT_EQ(GetNumOpenFiles(), 0);
}

TEST_F(RecordCallsTest, AHandleClosedInsideATransactionRefusesEveryCall) {
  FileHandle* h = NewFakeHandle(env_, "");
  ASSERT_EQ(RMK_BeginTX(env_), 0);
  ASSERT_EQ(RMK_close(h), 0);
  // The handle stays registered until the commit. That is why h may still be read and written
  // below.
  EXPECT_EQ(GetNumOpenFiles(), 1) << "kept until the transaction ends";
  SlotLog().clear();
  for (auto& [name, call] : AllHandleCalls()) {
    // Reset before each call, so the check shows that each call sets RMK_E_BAD_HANDLE itself.
    h->errorNumber = 0;
    EXPECT_EQ(call(h), -1) << name;
    EXPECT_EQ(RMK_geterrno(h), RMK_E_BAD_HANDLE) << name;
  }
  EXPECT_TRUE(SlotLog().empty()) << "no slot may run";
  EXPECT_EQ(RMK_CommitTX(env_), 0);
  EXPECT_EQ(GetNumOpenFiles(), 0);
}

TEST_F(RecordCallsTest, SlotsAreDispatchedAndUnsupportedOnesRaiseFive) {
  FileHandle* h = NewFakeHandle(env_, "");
  EXPECT_EQ(RMK_read(h, nullptr, 10, RMK_READ_PREVIOUS), 13) << "reaches the slot with offset and position 0";
  EXPECT_EQ(RMK_insert(h, "abc", 3, "k", 1), 0);
  EXPECT_EQ(RMK_remove(h, "k", 1), 0);
  // A read reaches ExtReadDirect, and insert reaches the ExtWrite slot, each in call order.
  EXPECT_EQ(SlotLog(), (std::vector<std::string>{"ExtReadDirect", "ExtWrite", "remove"}));
  // The fake kind has no seek slot, so the call fails with RMK_E_BAD_FILE_TYPE and the kind's
  // message.
  EXPECT_EQ(RMK_seek(h, "k", 1, 1), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_BAD_FILE_TYPE);
  EXPECT_STREQ(RMK_strerr(h), "Bad file type -- Not a KEYED file");
  EXPECT_EQ(RMK_read(h, nullptr, 0, RMK_READ_NEXT), 2);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_BAD_FILE_TYPE) << "a later success does not clear the number";
}

TEST_F(RecordCallsTest, WriteChecksComeBeforeTheDriver) {
  struct Case {
    const char* what;
    uint8_t writable;
    uint32_t flags;
    int32_t length;
    int32_t expected;
  };
  const Case cases[] = {
      {"opened read-only", 0, 0, 1, RMK_E_READ_ONLY},
      {"made read-only by a password", 1, kHandleReadOnly, 1, RMK_E_WRITE},
      {"both: read-only open wins", 0, kHandleReadOnly, 1, RMK_E_READ_ONLY},
      {"negative length", 1, 0, -1, RMK_E_RECORD_SIZE},
  };
  FileHandle* h = NewFakeHandle(env_, "");
  for (const Case& c : cases) {
    // One handle serves every case. Both writable and flags are overwritten each time, so nothing
    // carries over from the case before.
    h->writable = c.writable;
    h->flags = c.flags;
    EXPECT_EQ(RMK_ExtWrite(h, "r", c.length, "k", 1, 1, 0), -1) << c.what;
    EXPECT_EQ(RMK_geterrno(h), c.expected) << c.what;
    // remove takes no record length, so the negative-length case is tried only on ExtWrite.
    if (c.length >= 0) {
      EXPECT_EQ(RMK_remove(h, "k", 1), -1) << c.what;
      EXPECT_EQ(RMK_geterrno(h), c.expected) << c.what;
    }
  }
  // Every case was refused before any driver slot ran.
  EXPECT_TRUE(SlotLog().empty());
}

// A driver whose slots each test replaces in turn. The lambdas stored in it capture nothing.
qln::FileDriver g_raisingDriver;

TEST_F(RecordCallsTest, ARaiseInsideASlotReleasesTheFileLockThroughUnlockHeader) {
  g_raisingDriver = qln::testing::FakeDriver();
  g_raisingDriver.seek = [](FileHandle* h, const void*, int32_t, int32_t) -> int32_t {
    // The slot takes the environment lock once and the file lock three times before raising. The
    // checks below then show that the raise unwinds every level.
    qln::EnterEnv(h->env);
    for (int i = 0; i < 3; ++i) qln::EnterFile(h);
    qln::RaiseError(h, RMK_E_END_OF_FILE);
  };
  FileHandle* h = NewFakeHandle(env_, "", RMK_KIND_KEYED, &g_raisingDriver);
  EXPECT_EQ(RMK_seek(h, "k", 1, 1), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_END_OF_FILE);
  EXPECT_EQ(SlotLog(), std::vector<std::string>{"UnlockHeader(force)"});
  EXPECT_EQ(h->lockDepth, 0);
  // The shared file's lock count and the handle's owner are both back to zero, as well as the
  // depths.
  EXPECT_EQ(h->file->lockCount.load(), 0);
  EXPECT_EQ(h->lockOwner.load(), 0u);
  EXPECT_EQ(env_->lockDepth, 0);
  // The file lock can be taken and is given back at once.
  EXPECT_TRUE(h->file->lock.try_lock());
  h->file->lock.unlock();
}

TEST_F(RecordCallsTest, MemoryRunningOutInsideASlotBecomesErrorEight) {
  g_raisingDriver = qln::testing::FakeDriver();
  g_raisingDriver.getpos = [](FileHandle* h) -> int32_t {
    qln::EnterFile(h);
    // A bad_alloc leaves the slot the same way a raise does. The caller reports it as
    // RMK_E_NO_MEMORY and still drops the file lock taken above.
    throw std::bad_alloc();
  };
  FileHandle* h = NewFakeHandle(env_, "", RMK_KIND_KEYED, &g_raisingDriver);
  EXPECT_EQ(RMK_getpos(h), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_NO_MEMORY);
  EXPECT_EQ(h->lockDepth, 0);
}

TEST_F(RecordCallsTest, UnsupportedUnlockHeaderDoesNotRecurseAndTheLockIsStillLeft) {
  g_raisingDriver = qln::testing::FakeDriver();
  // The clean-up after a raise calls this UnlockHeader stub, which cannot unlock. The error seen
  // must stay the slot's RMK_E_OFFSET and not become one from the stub.
  g_raisingDriver.UnlockHeader = qln::unsupported::UnlockHeader;
  g_raisingDriver.getpos = [](FileHandle* h) -> int32_t {
    qln::EnterFile(h);
    qln::RaiseError(h, RMK_E_OFFSET);
  };
  FileHandle* h = NewFakeHandle(env_, "", RMK_KIND_INDEXED, &g_raisingDriver);
  EXPECT_EQ(RMK_getpos(h), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_OFFSET);
  EXPECT_EQ(h->lockDepth, 0);
  EXPECT_EQ(h->lockOwner.load(), 0u);
}

TEST_F(RecordCallsTest, TransactionResultsAndAFailedCommitRollsBackTheHandlesAfterIt) {
  // With no transaction open, commit and rollback return the negated error number instead of -1.
  EXPECT_EQ(RMK_CommitTX(env_), -RMK_E_TX_NOT_OPEN);
  EXPECT_EQ(RMK_RollbackTX(env_), -RMK_E_TX_NOT_OPEN);
  EXPECT_EQ(RMK_BeginTX(env_), 0);
  EXPECT_EQ(RMK_BeginTX(env_), -RMK_E_TX_OPEN);
  EXPECT_EQ(env_->lockDepth, 0) << "the refused begin leaves the lock free";
  EXPECT_EQ(RMK_CommitTX(env_), 0);
  EXPECT_EQ(RMK_CommitTX(env_), -RMK_E_TX_NOT_OPEN);

  g_raisingDriver = qln::testing::FakeDriver();
  g_raisingDriver.CommitTX = [](FileHandle* h) -> int32_t {
    qln::testing::SlotLog().emplace_back("failing commit");
    qln::RaiseError(h, RMK_E_WRITE);
  };
  // Static, so these drivers stay alive as long as the handles made from them. The test itself
  // never closes those handles.
  static qln::FileDriver noTransactions = qln::testing::FakeDriver();
  noTransactions.CommitTX = qln::unsupported::CommitTX;
  static qln::FileDriver rollbackOnly = qln::testing::FakeDriver();
  rollbackOnly.CommitTX = [](FileHandle*) -> int32_t { qln::testing::SlotLog().emplace_back("commit after a failure"); return 0; };
  rollbackOnly.RollbackTX = [](FileHandle*) -> int32_t { qln::testing::SlotLog().emplace_back("rollback"); return 0; };
  NewFakeHandle(env_, "", RMK_KIND_KEYED, &rollbackOnly);             // visited last: rolled back
  NewFakeHandle(env_, "", RMK_KIND_KEYED, &g_raisingDriver);          // fails
  NewFakeHandle(env_, "", RMK_KIND_INDEXED, &noTransactions);         // skipped: kind has no slot
  NewFakeHandle(env_, "");                                           // visited first
  SlotLog().clear();
  // Handles are visited newest first. The plain fake logs TX-end, and the kind with no commit slot
  // is skipped. The failing commit raises, and each handle after it is rolled back instead of
  // committed.
  ASSERT_EQ(RMK_BeginTX(env_), 0);
  EXPECT_EQ(RMK_CommitTX(env_), -1);
  EXPECT_EQ(SlotLog(), (std::vector<std::string>{"TX-end", "failing commit", "rollback"}));
  // The failed commit still ends the transaction and frees the environment lock.
  EXPECT_EQ(env_->inTransaction, 0);
  EXPECT_EQ(env_->lockDepth, 0);
}

}  // namespace
