// The block journal: a child dies right after putting a committed transaction's blocks in the journal,
// before any of them is written in place. What the next open does with the journal it left depends on
// whether the journal is whole, belongs to this file and still belongs to the header period on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "codec/checksum64.h"
#include "check/keyed_check.h"
#include "create/keyed_create.h"
#include "keyed/keyed_format.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "support/child_process.h"
#include "rebuild/keyed_rebuild.h"
#include "support/file_bytes.h"
#include "support/file_contents.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"

namespace {

using namespace qln::keyed;
using qln::testing::FieldKeyDesign;
using qln::testing::OpenFile;
using qln::testing::ReadFileBytes;
using qln::testing::WriteFileBytes;
using qln::testing::WriteRecord;

constexpr int kBaseRecords = 30;
constexpr int kTransactionRecords = 2000;  // enough blocks for a journal written in pieces

// Rewrites the journal's checksum after a test changed one of its fields.
void Reseal(std::string* journal) {
  auto* bytes = reinterpret_cast<uint8_t*>(journal->data());
  qln::PutBE64(bytes + kJournalChecksum, 0);
  qln::Checksum64 sum;
  sum.Add(bytes + kJournalEntries, journal->size() - kJournalEntries);
  sum.Add(bytes, kJournalEntries);
  qln::PutBE64(bytes + kJournalChecksum, sum.Finish());
}

bool g_journalComplete = false;

// Arguments: the file. The child's commit writes the announcement, then the journal; it dies before
// the first block.
QLN_CHILD_MAIN(CommitDyingAfterItsJournal) {
  Environment* env = RMK_AllocEnv();
  FileHandle* h = OpenFile(env, arguments.at(0));
  RMK_BeginTX(env);
  for (int i = 0; i < kTransactionRecords; ++i) WriteRecord(h, "T" + std::to_string(10000 + i) + "|new");
  // The journal's head goes out last (offset 0, longer than a file header): the next write is the
  // first block written in place.
  qln::platform::SetWriteGateForTesting([](qln::platform::FileDescriptor, uint64_t offset, const void*, size_t length) {
    if (g_journalComplete) std::_Exit(0);
    g_journalComplete = offset == 0 && length >= static_cast<size_t>(kJournalEntries);
    return length;
  });
  RMK_CommitTX(env);
  return 1;
}

class BlockJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/orders.dat";
    journalPath_ = path_ + kJournalSuffix;
    ASSERT_EQ(qln::tools::CreateKeyedFile(path_, FieldKeyDesign(40, {{6}})), "");
    Environment* env = RMK_AllocEnv();
    FileHandle* h = OpenFile(env, path_);
    for (int i = 0; i < kBaseRecords; ++i) ASSERT_EQ(WriteRecord(h, "S" + std::to_string(10000 + i) + "|base"), 0);
    RMK_DeAllocEnv(env);
    KillChildAfterItsJournal();
    leftFile_ = ReadFileBytes(path_);
    leftJournal_ = ReadFileBytes(journalPath_);
    ASSERT_GT(leftJournal_.size(), JournalSize(40, 1024)) << "a batch larger than one piece of the journal";
  }

  void KillChildAfterItsJournal() {
    qln::testing::ChildProcess child("CommitDyingAfterItsJournal", {path_});
    ASSERT_TRUE(child.Started());
    const qln::testing::ChildEnd end = child.Wait();
    ASSERT_TRUE(end.exited && end.code == 0) << "the child died before its first block write: " << end.Describe();
  }

  qln::testing::TempDir dir_;
  std::string path_;
  std::string journalPath_;
  std::string leftFile_;
  std::string leftJournal_;
};

TEST_F(BlockJournalTest, TheNextOpenFinishesOnlyAWholeJournalOfThisFileAndPeriod) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, std::string* journal)> prepare;  // before the journal is put back
    size_t expectedRecords;
    bool transactionThere;
  };
  const Case cases[] = {
      {"as the child left it", [](const std::string&, std::string*) {}, kBaseRecords + kTransactionRecords, true},
      {"torn at a page boundary", [](const std::string&, std::string* j) { j->resize(4096); }, kBaseRecords, false},
      {"one byte of a block changed",
       [](const std::string&, std::string* j) { (*j)[kJournalEntries + kJournalEntryBlock + 100] ^= 1; }, kBaseRecords,
       false},
      {"of another file (creation time)",
       [](const std::string&, std::string* j) {
         (*j)[kJournalCreationTime] ^= 1;
         Reseal(j);
       },
       kBaseRecords, false},
      {"naming a block far past the end of the file (checksum made good)",
       [](const std::string&, std::string* j) {
         auto* entry = reinterpret_cast<uint8_t*>(j->data()) + kJournalEntries;
         constexpr uint32_t kFarBlock = kFirstBlockOffset + 2097151u * 1024u;  // just below 2 GB
         qln::PutBE32(entry + kJournalEntryAddress, kFarBlock);
         qln::PutBE32(entry + kJournalEntryBlock + kBlockOwnAddress, kFarBlock);
         Reseal(j);
       },
       kBaseRecords, false},
      {"holding a block that names another address (checksum made good)",
       [](const std::string&, std::string* j) {
         auto* entry = reinterpret_cast<uint8_t*>(j->data()) + kJournalEntries;
         qln::PutBE32(entry + kJournalEntryBlock + kBlockOwnAddress, qln::GetBE32(entry + kJournalEntryAddress) + 1024);
         Reseal(j);
       },
       kBaseRecords, false},
      {"of a period that completed since: another process wrote a record without it",
       [](const std::string& path, std::string*) {
         std::remove((path + kJournalSuffix).c_str());
         Environment* env = RMK_AllocEnv();
         FileHandle* h = OpenFile(env, path);
         ASSERT_EQ(WriteRecord(h, "U10000|later"), 0);
         RMK_DeAllocEnv(env);
       },
       kBaseRecords + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(path_, leftFile_);
    std::string journal = leftJournal_;
    c.prepare(path_, &journal);
    WriteFileBytes(journalPath_, journal);
    const auto records = qln::testing::RecordsByFirstField(path_);
    EXPECT_EQ(records.size(), c.expectedRecords);
    EXPECT_EQ(records.count("T11999") != 0, c.transactionThere);
    EXPECT_EQ(records.count("S10029"), 1u);
    const std::string after = ReadFileBytes(journalPath_);
    EXPECT_TRUE(after.size() < 4 || after.compare(0, 4, "QBJ1") != 0) << "the journal is cleared";
    EXPECT_LE(std::filesystem::file_size(path_), leftFile_.size() + journal.size()) << "grown by the batch at most";
  }
}

// An exclusive open holds the header from the start instead of locking it for each call; a read-only
// open cannot write through its own descriptor. Both finish the journal before their first read.
TEST_F(BlockJournalTest, ExclusiveAndReadOnlyOpensFinishTheJournalToo) {
  for (const uint32_t flags : {RMK_OPEN_EXCLUSIVE, RMK_OPEN_READONLY}) {
    SCOPED_TRACE(flags == RMK_OPEN_EXCLUSIVE ? "exclusive" : "read-only");
    WriteFileBytes(path_, leftFile_);
    WriteFileBytes(journalPath_, leftJournal_);
    Environment* env = RMK_AllocEnv();
    int32_t error = 0;
    FileHandle* h = OpenFile(env, path_, nullptr, static_cast<uint16_t>(flags), &error);
    ASSERT_NE(h, RMK_BAD_HANDLE) << error;
    char record[64];
    ASSERT_EQ(RMK_seek(h, "T11999", 6, 1), 0) << "the committed transaction is there";
    EXPECT_GT(RMK_read(h, record, sizeof record, RMK_READ_CURRENT), 0);
    RMK_DeAllocEnv(env);
    qln::testing::ExpectVerifierClean(path_);
  }
}

TEST_F(BlockJournalTest, TheVerifierReportsALeftJournalAndTheRebuildFinishesItFirst) {
  WriteFileBytes(path_, leftFile_);
  WriteFileBytes(journalPath_, leftJournal_);
  const auto violations = qln::tools::CheckKeyedFile(path_).violations;
  EXPECT_TRUE(std::any_of(violations.begin(), violations.end(), [](const qln::tools::Violation& v) {
    return v.what.find(kJournalSuffix) != std::string::npos;
  })) << "the verifier names the journal";

  qln::tools::RebuildOptions options;
  options.file = path_;
  const qln::tools::RebuildReport rebuilt = qln::tools::RebuildKeyedFile(options);
  ASSERT_TRUE(rebuilt.Passed()) << rebuilt.error;
  EXPECT_EQ(rebuilt.recordsKept, static_cast<uint32_t>(kBaseRecords + kTransactionRecords));
  EXPECT_EQ(qln::testing::RecordsByFirstField(path_).size(), static_cast<size_t>(kBaseRecords + kTransactionRecords));
}

}  // namespace
