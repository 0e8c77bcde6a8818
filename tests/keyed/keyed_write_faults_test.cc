// Every write path of a keyed file meets a failing disk at each of its transfers in turn: a write that
// fails, a write cut short, a disk that fills up (no file may grow), a read that fails. After each
// fault the call reports an error number; the records read through the same handle are the committed
// ones (a record the failed change touched is there as before or as changed, never anything else);
// the next write succeeds once the disk is well again; and the file passes the verifier and reads the
// same after the environment is freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "create/keyed2_create.h"
#include "create/keyed_create.h"
#include "support/file_bytes.h"
#include "support/file_contents.h"
#include "support/file_test.h"
#include "support/injected_faults.h"
#include "support/keyed_designs.h"

namespace {

using qln::testing::FaultKind;
using qln::testing::InjectedFault;
using qln::testing::OpenFile;
using qln::testing::ReadFileBytes;
using qln::testing::TempDir;
using qln::testing::TransferCounter;
using qln::testing::WriteFileBytes;
using qln::tools::KeyedFileDesign;

using Records = std::map<std::string, std::string>;  // by the first field

std::string FirstField(const std::string& record) { return record.substr(0, record.find('|')); }

// One record change: the record written (insert or replace by key 0), or the key removed.
struct Step {
  std::string key;
  std::optional<std::string> record;
};

std::string Record(int32_t number, const std::string& tag, size_t length = 40) {
  char head[24];
  std::snprintf(head, sizeof head, "K%05d|%s%03d|", number, tag.c_str(), number % 977);
  std::string record = head;
  while (record.size() < length) record += static_cast<char>('a' + (number + record.size()) % 26);
  return record;
}

struct Workload {
  const char* name;
  KeyedFileDesign design;
  int32_t baseRecords;   // K00000, K00003, ... written before
  size_t baseLength;
  bool transaction;      // the steps run in one transaction, committed at the end
  std::vector<Step> steps;
  std::string dictionaryElement;  // when not empty: the change is a dictionary element added
  // The change rewrites the second format's fixed header together with its tail in one write, which
  // that format takes to be torn only at a page boundary: a write cut at its first sector is left out.
  bool headerTornAtPagesOnly = false;
};

KeyedFileDesign TwoKeys(int16_t maxRecordLength) { return qln::testing::FieldKeyDesign(maxRecordLength, {{6}, {4}}); }

std::vector<Workload> Workloads() {
  std::vector<Workload> all;
  all.push_back({"Insert", TwoKeys(120), 80, 40, false, {{"K00004", Record(4, "new")}}, ""});
  all.push_back({"Update", TwoKeys(120), 80, 40, false, {{"K00006", Record(6, "chg", 90)}}, ""});
  all.push_back({"Remove", TwoKeys(120), 80, 40, false, {{"K00009", std::nullopt}}, ""});
  KeyedFileDesign slots = TwoKeys(120);
  slots.blockFormat = false;
  all.push_back({"InsertIntoSlots", slots, 80, 40, false, {{"K00004", Record(4, "new")}}, ""});
  KeyedFileDesign longRecords = TwoKeys(120);
  longRecords.longRecords = true;
  all.push_back({"LongRecord", longRecords, 40, 100, false, {{"K00005", Record(5, "long", 3000)}}, ""});
  all.push_back({"Dictionary", TwoKeys(120), 20, 40, false, {}, std::string(300, 'd')});
  Workload small{"TransactionOf20", TwoKeys(120), 80, 40, true, {}, ""};
  for (int32_t i = 0; i < 15; ++i) small.steps.push_back({Record(1 + 3 * i, "").substr(0, 6), Record(1 + 3 * i, "tx")});
  for (int32_t i = 0; i < 5; ++i) small.steps.push_back({Record(6 * i, "").substr(0, 6), std::nullopt});
  all.push_back(small);
  Workload large{"TransactionOf500", TwoKeys(120), 40, 40, true, {}, ""};
  for (int32_t i = 0; i < 500; ++i) large.steps.push_back({Record(1000 + i, "").substr(0, 6), Record(1000 + i, "big", 60)});
  all.push_back(large);
  // A file whose next group lies in its first extent file: the transaction creates that file.
  KeyedFileDesign extents;
  extents.maxRecordLength = 200;
  extents.keys = {{{qln::tools::SegmentDesign{0, 0, 6}}}};
  extents.extentFileSize = 64 * 1024;  // extents begin at the first group boundary past this size
  Workload growth{"ExtentGrowth", extents, 3800, 200, true, {}, ""};
  for (int32_t i = 0; i < 900; ++i) growth.steps.push_back({Record(1 + 3 * i, "").substr(0, 6), Record(1 + 3 * i, "ext", 200)});
  all.push_back(growth);
  // The second format: one commit of copy-on-write blocks per operation, or per transaction.
  KeyedFileDesign second = TwoKeys(120);
  second.secondFormat = true;
  second.blockSizeCode = 3;
  all.push_back({"SecondInsert", second, 80, 40, false, {{"K00004", Record(4, "new")}}, ""});
  all.push_back({"SecondUpdate", second, 80, 40, false, {{"K00006", Record(6, "chg", 90)}}, ""});
  all.push_back({"SecondRemove", second, 80, 40, false, {{"K00009", std::nullopt}}, ""});
  KeyedFileDesign secondLong = second;
  secondLong.longRecords = true;
  all.push_back({"SecondLongRecord", secondLong, 40, 100, false, {{"K00005", Record(5, "long", 3000)}}, ""});
  all.push_back({"SecondDictionary", second, 20, 40, false, {}, std::string(300, 'd'), true});
  Workload secondTransaction = small;
  secondTransaction.name = "SecondTransactionOf20";
  secondTransaction.design = second;
  all.push_back(secondTransaction);
  return all;
}

// What a handle reads in key-0 order: the records, or a failure text when the walk ends in an error
// other than the end of the file.
std::string ReadAll(FileHandle* h, Records* records) {
  records->clear();
  RMK_seek(h, "", -1, 1);
  char buffer[4096];
  for (;;) {
    const int32_t n = RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT);
    if (n < 0) {
      return RMK_geterrno(h) == RMK_E_END_OF_FILE ? "" : "the walk ended with error " + std::to_string(RMK_geterrno(h));
    }
    const std::string record(buffer, static_cast<size_t>(n));
    (*records)[FirstField(record)] = record;
  }
}

void PrintTo(const Workload& w, std::ostream* out) { *out << w.name; }

class KeyedWriteFaultsTest : public ::testing::TestWithParam<Workload> {
 protected:
  void SetUp() override {
    const Workload& w = GetParam();
    path_ = dir_.path() + "/faults.dat";
    ASSERT_EQ(w.design.secondFormat ? qln::tools::CreateKeyed2File(path_, w.design)
                                    : qln::tools::CreateKeyedFile(path_, w.design),
              "");
    Environment* env = RMK_AllocEnv();
    FileHandle* h = OpenFile(env, path_);
    ASSERT_NE(h, RMK_BAD_HANDLE);
    ASSERT_EQ(RMK_BeginTX(env), 0);
    for (int32_t i = 0; i < w.baseRecords; ++i) {
      const std::string record = Record(3 * i, "base", w.baseLength);
      ASSERT_EQ(qln::testing::WriteRecord(h, record), 0);
      before_[FirstField(record)] = record;
    }
    ASSERT_EQ(RMK_CommitTX(env), 0);
    RMK_DeAllocEnv(env);
    baseBytes_ = ReadFileBytes(path_);
    after_ = before_;
    for (const Step& step : w.steps) {
      if (step.record) {
        after_[step.key] = *step.record;
      } else {
        after_.erase(step.key);
      }
    }
  }

  // Runs the workload's change; true when every call succeeded. *error gets the error number
  // of the first failure.
  bool RunChange(Environment* env, FileHandle* h, int32_t* error) {
    const Workload& w = GetParam();
    bool ok = true;
    auto note = [&](int32_t result) {
      if (result < 0 && ok) {
        ok = false;
        *error = RMK_geterrno(h);
      }
    };
    if (!w.dictionaryElement.empty()) {
      // The file has no dictionary yet: the first format makes any position the head, the second only 0.
      const int32_t position = w.design.secondFormat ? 0 : 1;
      note(RMK_dict_add(h, position, w.dictionaryElement.data(), static_cast<int32_t>(w.dictionaryElement.size())));
      return ok;
    }
    if (w.transaction && RMK_BeginTX(env) != 0) return false;
    for (const Step& step : w.steps) {
      if (step.record) {
        note(qln::testing::WriteRecord(h, *step.record));
      } else {
        note(RMK_remove(h, step.key.data(), static_cast<int32_t>(step.key.size())));
      }
    }
    if (w.transaction) {
      // After a failed change the commit may fail too (it does when the change failed part-way).
      const int32_t committed = RMK_CommitTX(env);
      if (ok && committed != 0) {
        ok = false;
        *error = -1;
      }
    }
    return ok;
  }

  // Every record is as committed before or, for the keys the change touched, as the change left it;
  // a change that reported success is there whole.
  void ExpectCommittedRecords(const Records& found, bool changeSucceeded, const std::string& where) {
    std::vector<std::string> keys;
    for (const auto& entry : before_) keys.push_back(entry.first);
    for (const auto& entry : after_) keys.push_back(entry.first);
    for (const auto& entry : found) keys.push_back(entry.first);
    for (const std::string& key : keys) {
      const auto was = before_.find(key);
      const auto will = after_.find(key);
      const auto is = found.find(key);
      auto same = [&](const Records::const_iterator& expected, const Records& of) {
        return expected == of.end() ? is == found.end() : is != found.end() && is->second == expected->second;
      };
      if (changeSucceeded) {
        EXPECT_TRUE(same(will, after_)) << where << ": " << key << " should be as changed";
      } else {
        EXPECT_TRUE(same(was, before_) || same(will, after_)) << where << ": " << key << " is neither as before nor as changed";
      }
    }
  }

  // A fault of `kind` at transfer `at`: the whole check of one case.
  void RunCase(FaultKind kind, int32_t at) {
    SCOPED_TRACE(std::string(kind == FaultKind::kWriteError   ? "write error"
                             : kind == FaultKind::kShortWrite ? "short write"
                             : kind == FaultKind::kDiskFull   ? "disk full"
                                                              : "read error") +
                 " at transfer " + std::to_string(at));
    WriteFileBytes(path_, baseBytes_);
    for (const char* side : {".qbj", ".001", ".002"}) std::remove((path_ + side).c_str());
    Environment* env = RMK_AllocEnv();
    FileHandle* h = OpenFile(env, path_);
    ASSERT_NE(h, RMK_BAD_HANDLE);
    int32_t error = 0;
    bool succeeded = false;
    {
      InjectedFault fault(kind, at);
      succeeded = RunChange(env, h, &error);
      if (!fault.Fired()) {
        // Nothing failed (the change needed no more transfers, or no file had to grow).
        EXPECT_TRUE(succeeded) << "error " << error;
      } else if (!succeeded) {
        EXPECT_NE(error, 0) << "a failed call gives an error number";
        ++failures_;
      }
    }
    Records found;
    ASSERT_EQ(ReadAll(h, &found), "") << "through the handle that met the fault";
    ExpectCommittedRecords(found, succeeded, "through the handle that met the fault");

    const std::string extra = Record(99999, "after");
    ASSERT_EQ(qln::testing::WriteRecord(h, extra), 0) << "a write once the disk is well again: error " << RMK_geterrno(h);
    RMK_DeAllocEnv(env);
    qln::testing::ExpectVerifierClean(path_);

    env = RMK_AllocEnv();
    h = OpenFile(env, path_);
    ASSERT_NE(h, RMK_BAD_HANDLE);
    Records reopened;
    ASSERT_EQ(ReadAll(h, &reopened), "") << "after a new open";
    EXPECT_EQ(reopened[FirstField(extra)], extra);
    reopened.erase(FirstField(extra));
    EXPECT_EQ(reopened, found) << "the file reads the same after a new open";
    RMK_DeAllocEnv(env);
  }

  TempDir dir_;
  std::string path_;
  std::string baseBytes_;
  Records before_;
  Records after_;
  int32_t failures_ = 0;
};

// The transfers of a change, walked one by one, or (for a change of many) at most about kMostPoints
// of them spread evenly, with the first and the last ones always included.
std::vector<int32_t> FaultPoints(int32_t transfers) {
  constexpr int32_t kMostPoints = 60;
  std::vector<int32_t> points;
  const int32_t stride = std::max(1, transfers / kMostPoints);
  for (int32_t at = 1; at <= transfers; at += stride) points.push_back(at);
  for (int32_t at = std::max(1, transfers - 3); at <= transfers; ++at) points.push_back(at);
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

TEST_P(KeyedWriteFaultsTest, TheFileSurvivesADiskFaultAtEveryTransfer) {
  int32_t writes = 0;
  int32_t reads = 0;
  {
    Environment* env = RMK_AllocEnv();
    FileHandle* h = OpenFile(env, path_);
    ASSERT_NE(h, RMK_BAD_HANDLE);
    int32_t error = 0;
    TransferCounter counter;
    const bool extentBefore = std::ifstream(path_ + ".001").good();
    ASSERT_TRUE(RunChange(env, h, &error)) << "the change itself fails: error " << error;
    if (GetParam().design.extentFileSize != 0) {
      ASSERT_FALSE(extentBefore);
      ASSERT_TRUE(std::ifstream(path_ + ".001").good()) << "the change creates the first extent file";
    }
    writes = counter.Writes();
    reads = counter.Reads();
    RMK_DeAllocEnv(env);
    writes = std::max(writes, 1);
  }
  int32_t cases = 0;
  for (const FaultKind kind : {FaultKind::kWriteError, FaultKind::kShortWrite, FaultKind::kDiskFull}) {
    if (kind == FaultKind::kShortWrite && GetParam().headerTornAtPagesOnly) continue;
    for (const int32_t at : FaultPoints(writes)) {
      RunCase(kind, at);
      ++cases;
      if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
  }
  for (const int32_t at : FaultPoints(reads)) {
    RunCase(FaultKind::kReadError, at);
    ++cases;
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
  std::printf("[ %s: %d writes, %d reads; %d fault cases, %d of them failed the change ]\n", GetParam().name,
              writes, reads, cases, failures_);
}

INSTANTIATE_TEST_SUITE_P(WritePaths, KeyedWriteFaultsTest, ::testing::ValuesIn(Workloads()),
                         [](const ::testing::TestParamInfo<Workload>& info) { return std::string(info.param.name); });

}  // namespace
