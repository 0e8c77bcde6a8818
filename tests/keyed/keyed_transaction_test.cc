#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "create/indexed_create.h"
#include "create/keyed_create.h"
#include "keyed/keyed_format.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/file_contents.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"

namespace {

using qln::testing::ExpectVerifierClean;
using qln::testing::FieldKeyDesign;
using qln::testing::OpenFile;
using qln::testing::ReadFileBytes;
using qln::testing::WriteFileBytes;
using qln::testing::WriteRecord;

std::vector<std::string> AllRecords(FileHandle* h) {
  std::vector<std::string> records;
  char buffer[64];
  RMK_seek(h, "", -1, 1);
  for (int32_t n; (n = RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT)) >= 0;) records.emplace_back(buffer, n);
  return records;
}

// Two keyed files of records "code|group", keyed on both fields, and an indexed file.
class KeyedTransactionTest : public qln::testing::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    for (const char* name : {"/a.dat", "/b.dat"}) {
      paths_.push_back(dir_.path() + name);
      ASSERT_EQ(qln::tools::CreateKeyedFile(paths_.back(), FieldKeyDesign(40, {{6}, {6}})), "");
    }
    indexedPath_ = dir_.path() + "/numbers.dat";
    ASSERT_EQ(qln::tools::CreateIndexedFile(indexedPath_, {16, 0, '|', false}), "");
  }

  std::vector<std::string> paths_;
  std::string indexedPath_;
};

TEST_F(KeyedTransactionTest, RollbackDropsKeyedChangesAndCommitKeepsThemAcrossFiles) {
  FileHandle* a = ExpectOpen(paths_[0]);
  FileHandle* b = ExpectOpen(paths_[1]);
  FileHandle* numbers = ExpectOpen(indexedPath_);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(WriteRecord(a, "A" + std::to_string(10000 + i) + "|old"), 0);
    ASSERT_EQ(WriteRecord(b, "B" + std::to_string(10000 + i) + "|old"), 0);
  }
  const std::vector<std::string> beforeA = AllRecords(a);
  const std::vector<std::string> beforeB = AllRecords(b);

  ASSERT_EQ(RMK_BeginTX(env_), 0);
  for (int i = 0; i < 30; i += 3) {
    ASSERT_EQ(WriteRecord(a, "A" + std::to_string(10000 + i) + "|new"), 0);
    ASSERT_EQ(WriteRecord(b, "B" + std::to_string(20000 + i) + "|added"), 0);
    const std::string key = "B" + std::to_string(10001 + i);
    ASSERT_EQ(RMK_remove(b, key.data(), static_cast<int32_t>(key.size())), 0);
  }
  ASSERT_EQ(RMK_write(numbers, "written at once", 15, "0", 1), 0);
  EXPECT_EQ(RMK_RollbackTX(env_), 0);
  EXPECT_EQ(AllRecords(a), beforeA);
  EXPECT_EQ(AllRecords(b), beforeB);
  char buffer[32];
  EXPECT_EQ(RMK_read(numbers, buffer, sizeof buffer, RMK_READ_CURRENT), 8 + 16) << "indexed files have no transactions";

  ASSERT_EQ(RMK_BeginTX(env_), 0);
  ASSERT_EQ(WriteRecord(a, "A10000|committed"), 0);
  ASSERT_EQ(WriteRecord(b, "B99999|committed"), 0);
  ASSERT_EQ(RMK_CommitTX(env_), 0);
  RMK_DeAllocEnv(env_);
  env_ = RMK_AllocEnv();
  EXPECT_EQ(AllRecords(ExpectOpen(paths_[0]))[0], "A10000|committed");
  EXPECT_EQ(AllRecords(ExpectOpen(paths_[1])).back(), "B99999|committed");
  for (const std::string& path : paths_) ExpectVerifierClean(path);
}

// A child commits a transaction and dies before a chosen write of the commit. The commit announces
// itself first (the old header with a new update counter and the commit mark), then puts the new images
// of every changed block and the completed header in the block journal, then writes the blocks in
// place and the header last. A child that dies before the journal is complete leaves every record as
// before, and the commit mark, which the next open drops; one that dies later leaves a journal that the
// next open applies: the whole transaction is there. Either way the file checks clean.
int g_writesLeft = 0;

// Arguments: the file, the number of writes of the commit that reach the file.
QLN_CHILD_MAIN(CommitKilledBeforeAWrite) {
  Environment* env = RMK_AllocEnv();
  FileHandle* h = OpenFile(env, arguments.at(0));
  RMK_BeginTX(env);
  for (int i = 0; i < 200; ++i) WriteRecord(h, "T" + std::to_string(10000 + i) + "|in a transaction");
  g_writesLeft = std::stoi(arguments.at(1));
  qln::platform::SetWriteGateForTesting([](qln::platform::FileDescriptor, uint64_t, const void*, size_t length) {
    if (--g_writesLeft < 0) std::_Exit(0);  // dies before this write reaches the file
    return length;
  });
  RMK_CommitTX(env);
  return 1;  // the commit finished before the chosen write
}

TEST_F(KeyedTransactionTest, AProcessKilledDuringItsCommitLeavesAFileThatOpens) {
  FileHandle* seed = ExpectOpen(paths_[0]);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(WriteRecord(seed, "S" + std::to_string(10000 + i) + "|base"), 0);
  const std::vector<std::string> before = AllRecords(seed);
  RMK_close(seed);
  const std::string original = ReadFileBytes(paths_[0]);
  for (int stopAfter : {1, 2, 3, 5, 8, 12, 16, 20}) {
    SCOPED_TRACE("killed before write " + std::to_string(stopAfter + 1) + " of the commit");
    WriteFileBytes(paths_[0], original);
    qln::testing::ChildProcess child("CommitKilledBeforeAWrite", {paths_[0], std::to_string(stopAfter)});
    ASSERT_TRUE(child.Started());
    const qln::testing::ChildEnd end = child.Wait();
    ASSERT_TRUE(end.exited) << end.Describe();
    ASSERT_EQ(end.code, 0) << "the child died in its commit";
    FileHandle* h = ExpectOpen(paths_[0]);
    ASSERT_NE(h, RMK_BAD_HANDLE) << "the file opens";
    const std::vector<std::string> records = AllRecords(h);
    EXPECT_EQ(RMK_geterrno(h), RMK_E_END_OF_FILE) << "the tree reads to its end";
    if (stopAfter == 1) {
      EXPECT_EQ(records, before) << "only the announcement reached the file";
    } else {
      EXPECT_EQ(records.size(), before.size() + 200) << "the open finished the commit from the journal";
    }
    RMK_close(h);
    ExpectVerifierClean(paths_[0]);
  }
}

}  // namespace

// A handle closed inside a transaction keeps its changes, locks and header hold until the transaction
// ends: the end decides, and the close writes nothing of its own.
TEST_F(KeyedTransactionTest, AHandleClosedInsideATransactionLeavesItsFateToTheTransactionsEnd) {
  enum class End { kRollback, kFreeEnvironment, kCommit };
  struct Case {
    const char* name;
    End end;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"rollback", End::kRollback, {"A10000|base"}},
      {"environment freed", End::kFreeEnvironment, {"A10000|base"}},
      {"commit", End::kCommit, {"A10000|base", "A20000|in the transaction"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = NewPath();
    ASSERT_EQ(qln::tools::CreateKeyedFile(path, FieldKeyDesign(40, {{6}, {6}})), "");
    Environment* env = RMK_AllocEnv();
    FileHandle* h = OpenFile(env, path);
    ASSERT_EQ(WriteRecord(h, "A10000|base"), 0);
    ASSERT_EQ(RMK_BeginTX(env), 0);
    ASSERT_EQ(WriteRecord(h, "A20000|in the transaction"), 0);
    ASSERT_EQ(RMK_close(h), 0);
    EXPECT_EQ(RMK_read(h, nullptr, 0, RMK_READ_CURRENT), -1) << "a handle closed in a transaction takes no calls";
    EXPECT_EQ(RMK_geterrno(h), RMK_E_BAD_HANDLE);
    if (c.end == End::kRollback) {
      EXPECT_EQ(RMK_RollbackTX(env), 0);
    } else if (c.end == End::kCommit) {
      EXPECT_EQ(RMK_CommitTX(env), 0);
    }
    RMK_DeAllocEnv(env);
    ExpectVerifierClean(path);
    env = RMK_AllocEnv();
    EXPECT_EQ(AllRecords(OpenFile(env, path)), c.expected);
    RMK_DeAllocEnv(env);
  }
}
