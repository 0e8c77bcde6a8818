#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "check/keyed_check.h"
#include "create/indexed_create.h"
#include "create/keyed_create.h"
#include "keyed/keyed_format.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "support/fake_kind.h"

namespace {

using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;

KeyedFileDesign CodeDesign() {
  KeyedFileDesign design;
  design.maxRecordLength = 40;
  design.separator = '|';
  design.keys = {{{SegmentDesign{1, 0, 6}}}, {{SegmentDesign{2, 0, 6}}}};
  return design;
}

std::vector<std::string> AllRecords(FileHandle* h) {
  std::vector<std::string> records;
  char buffer[64];
  RMK_seek(h, "", -1, 1);
  for (int32_t n; (n = RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT)) >= 0;) records.emplace_back(buffer, n);
  return records;
}

int32_t Write(FileHandle* h, const std::string& record) {
  return RMK_write(h, record.data(), static_cast<int32_t>(record.size()), nullptr, 0);
}

class KeyedTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = RMK_AllocEnv();
    for (const char* name : {"/a.dat", "/b.dat"}) {
      paths_.push_back(dir_.path() + name);
      ASSERT_EQ(qln::tools::CreateKeyedFile(paths_.back(), CodeDesign()), "");
    }
    indexedPath_ = dir_.path() + "/numbers.dat";
    ASSERT_EQ(qln::tools::CreateIndexedFile(indexedPath_, {16, 0, '|', false}), "");
  }
  void TearDown() override { RMK_DeAllocEnv(env_); }
  FileHandle* Open(const std::string& path) {
    int32_t error = 0;
    FileHandle* h = RMK_OpenExt(env_, path.c_str(), nullptr, 0, 0, &error);
    EXPECT_NE(h, RMK_BAD_HANDLE) << error;
    return h;
  }

  qln::testing::TempDir dir_;
  Environment* env_ = nullptr;
  std::vector<std::string> paths_;
  std::string indexedPath_;
};

TEST_F(KeyedTransactionTest, RollbackDropsKeyedChangesAndCommitKeepsThemAcrossFiles) {
  FileHandle* a = Open(paths_[0]);
  FileHandle* b = Open(paths_[1]);
  FileHandle* numbers = Open(indexedPath_);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Write(a, "A" + std::to_string(10000 + i) + "|old"), 0);
    ASSERT_EQ(Write(b, "B" + std::to_string(10000 + i) + "|old"), 0);
  }
  const std::vector<std::string> beforeA = AllRecords(a);
  const std::vector<std::string> beforeB = AllRecords(b);

  ASSERT_EQ(RMK_BeginTX(env_), 0);
  for (int i = 0; i < 30; i += 3) {
    ASSERT_EQ(Write(a, "A" + std::to_string(10000 + i) + "|new"), 0);
    ASSERT_EQ(Write(b, "B" + std::to_string(20000 + i) + "|added"), 0);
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
  ASSERT_EQ(Write(a, "A10000|committed"), 0);
  ASSERT_EQ(Write(b, "B99999|committed"), 0);
  ASSERT_EQ(RMK_CommitTX(env_), 0);
  RMK_DeAllocEnv(env_);
  env_ = RMK_AllocEnv();
  EXPECT_EQ(AllRecords(Open(paths_[0]))[0], "A10000|committed");
  EXPECT_EQ(AllRecords(Open(paths_[1])).back(), "B99999|committed");
  for (const std::string& path : paths_) {
    const qln::tools::CheckReport report = qln::tools::CheckKeyedFile(path);
    for (const qln::tools::Violation& v : report.violations) ADD_FAILURE() << path << ": " << v.Describe();
  }
}

// A child commits a transaction and dies before a chosen write of the commit. The commit announces
// itself first (the old header with a new update counter and the commit mark), then puts the new images
// of every changed block and the completed header in the block journal, then writes the blocks in
// place and the header last. A child that dies before the journal is complete leaves every record as
// before, and the commit mark, which the next open drops; one that dies later leaves a journal that the
// next open applies: the whole transaction is there. Either way the file checks clean.
int g_writesLeft = 0;

TEST_F(KeyedTransactionTest, AProcessKilledDuringItsCommitLeavesAFileThatOpens) {
  FileHandle* seed = Open(paths_[0]);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Write(seed, "S" + std::to_string(10000 + i) + "|base"), 0);
  const std::vector<std::string> before = AllRecords(seed);
  RMK_close(seed);
  std::ifstream in(paths_[0], std::ios::binary);
  const std::string original{std::istreambuf_iterator<char>(in), {}};
  for (int stopAfter : {1, 2, 3, 5, 8, 12, 16, 20}) {
    SCOPED_TRACE("killed before write " + std::to_string(stopAfter + 1) + " of the commit");
    std::ofstream(paths_[0], std::ios::binary | std::ios::trunc) << original;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Environment* env = RMK_AllocEnv();
      int32_t error = 0;
      FileHandle* h = RMK_OpenExt(env, paths_[0].c_str(), nullptr, 0, 0, &error);
      RMK_BeginTX(env);
      for (int i = 0; i < 200; ++i) Write(h, "T" + std::to_string(10000 + i) + "|in a transaction");
      g_writesLeft = stopAfter;
      qln::platform::SetWriteObserverForTesting([](qln::platform::FileDescriptor, uint64_t, const void*, size_t) {
        if (--g_writesLeft < 0) _exit(0);  // dies before this write reaches the file
      });
      RMK_CommitTX(env);
      _exit(1);  // the commit finished before the chosen write
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child died in its commit";
    FileHandle* h = Open(paths_[0]);
    ASSERT_NE(h, RMK_BAD_HANDLE) << "the file opens";
    const std::vector<std::string> records = AllRecords(h);
    EXPECT_EQ(RMK_geterrno(h), RMK_E_END_OF_FILE) << "the tree reads to its end";
    if (stopAfter == 1) {
      EXPECT_EQ(records, before) << "only the announcement reached the file";
    } else {
      EXPECT_EQ(records.size(), before.size() + 200) << "the open finished the commit from the journal";
    }
    RMK_close(h);
    const auto violations = qln::tools::CheckKeyedFile(paths_[0]).violations;
    for (const auto& v : violations) ADD_FAILURE() << v.Describe();
  }
}

}  // namespace
