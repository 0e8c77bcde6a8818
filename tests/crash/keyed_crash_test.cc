// A child writing to a keyed file is killed (SIGKILL) at random points, alone and inside transactions,
// many times. After each kill the file must open; it either passes the verifier as it is or after a
// rebuild from its records; and every record the child confirmed as committed is there with its last
// committed content (a record whose change was under way at the kill may be there either way). A file
// of the second format, whose commits are copy on write, must pass the verifier as it is.
//
// QLNIO_CRASH_RUNS sets the runs per file design (default 25); QLNIO_TEST_SEED repeats a series.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "check/keyed2_check.h"
#include "check/keyed_check.h"
#include "crash/crash_writer.h"
#include "create/keyed2_create.h"
#include "create/keyed_create.h"
#include "rebuild/keyed_rebuild.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/file_contents.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"
#include "support/test_seed.h"

namespace {

using qln::testing::CrashLog;
using qln::testing::CrashWriterPlan;
using qln::testing::OpenFile;
using qln::testing::ReadFileBytes;
using qln::testing::RecordsByFirstField;
using qln::testing::WriteFileBytes;
using qln::testing::WriteRecord;
using qln::tools::KeyedFileDesign;

constexpr int32_t kBaseRecords = 100;

QLN_CHILD_MAIN(CrashWriter) { return qln::testing::RunCrashWriter(CrashWriterPlan::FromArguments(arguments)); }

struct Tally {
  int runs = 0;
  int killed = 0;         // the child died by the signal (the others finished first)
  int passedDirectly = 0;
  int rebuilt = 0;
  int unrepaired = 0;
  int lost = 0;           // committed records missing or with other content
  int resurrected = 0;    // records whose removal was committed, back again
  int piecesDropped = 0;  // by the rebuilds: damaged pieces, broken chains, duplicates
};

int32_t RunsPerDesign() {
  const char* text = std::getenv("QLNIO_CRASH_RUNS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 25;
}

// The file every run starts from: kBaseRecords records written and committed by the parent.
std::string MakeBaseFile(const std::string& path, const KeyedFileDesign& design, int32_t longestData,
                         CrashLog* base) {
  EXPECT_EQ(design.secondFormat ? qln::tools::CreateKeyed2File(path, design) : qln::tools::CreateKeyedFile(path, design), "");
  Environment* env = RMK_AllocEnv();
  FileHandle* h = OpenFile(env, path);
  EXPECT_NE(h, RMK_BAD_HANDLE);
  for (int32_t i = 0; i < kBaseRecords; ++i) {
    const std::string record = qln::testing::CrashRecord(i * 3, static_cast<uint32_t>(i), 20 + i % (longestData - 19));
    EXPECT_EQ(WriteRecord(h, record), 0);
    base->committed[record.substr(0, 8)] = record;
  }
  RMK_DeAllocEnv(env);
  return ReadFileBytes(path);
}

// Compares what the file holds with what the child committed.
void CompareWithLog(const CrashLog& log, const std::map<std::string, std::string>& found, Tally* tally) {
  std::set<std::string> keys;
  for (const auto& entry : log.committed) keys.insert(entry.first);
  for (const auto& entry : found) keys.insert(entry.first);
  for (const std::string& key : keys) {
    if (log.inFlight.count(key) != 0) continue;
    const auto expected = log.committed.find(key);
    const bool shouldExist = expected != log.committed.end() && expected->second.has_value();
    const auto got = found.find(key);
    if (shouldExist && (got == found.end() || got->second != *expected->second)) {
      ++tally->lost;
      ADD_FAILURE() << key << ": committed as \"" << *expected->second << "\", found "
                    << (got == found.end() ? std::string("nothing") : "\"" + got->second + "\"");
    } else if (!shouldExist && got != found.end()) {
      ++tally->resurrected;
      ADD_FAILURE() << key << ": removal committed, found \"" << got->second << "\"";
    }
  }
}

void RunOnce(const std::string& dir, const std::string& original, const CrashLog& base, std::mt19937& random,
             int32_t longestData, bool secondFormat, Tally* tally) {
  const std::string path = dir + "/crash.dat";
  WriteFileBytes(path, original);
  CrashWriterPlan plan{path, dir + "/crash.log", static_cast<uint32_t>(random()), 0, 1000000, longestData, 300};
  std::remove(plan.log.c_str());  // a child killed before it makes its log must not leave an old one
  // A child kills itself before a chosen write or inside it, after the part before a page boundary
  // (blocks start at 512 + n x block size, so a block write torn there leaves the block half new, as a
  // fatal signal inside write(2) can). QLNIO_CRASH_SIGKILL (scripts/stress sets it) adds kills from
  // outside at random moments.
  const bool outsideKills = std::getenv("QLNIO_CRASH_SIGKILL") != nullptr;
  const bool selfKill = !outsideKills || random() % 2 == 0;
  if (selfKill) {
    plan.killBeforeWrite = 1 + static_cast<int32_t>(random() % 600);
    plan.tearWrite = random() % 2 == 0;
  }
  qln::testing::ChildProcess child("CrashWriter", plan.Arguments());
  ASSERT_TRUE(child.Started());
  const auto delay = std::chrono::microseconds(200 + random() % 20000);
  SCOPED_TRACE(selfKill ? std::string(plan.tearWrite ? "killed itself inside write " : "killed itself before write ") +
                              std::to_string(plan.killBeforeWrite)
                        : "killed after " + std::to_string(delay.count()) + " us");
  if (!selfKill) {
    std::this_thread::sleep_for(delay);
    child.Kill();
  }
  const qln::testing::ChildEnd end = child.Wait();
  ++tally->runs;
  const bool killed = end.killed;
  if (killed) ++tally->killed;
  ASSERT_TRUE(killed || (end.exited && end.code == 0)) << "the child failed: " << end.Describe();

  CrashLog log = base;
  qln::testing::ReadCrashLog(plan.log, &log);
  bool opened = false;
  RecordsByFirstField(path, &opened);
  ASSERT_TRUE(opened) << "the file opens after the kill";
  const qln::tools::CheckReport report =
      secondFormat ? qln::tools::CheckKeyed2File(path) : qln::tools::CheckKeyedFile(path);
  if (report.Clean()) {
    ++tally->passedDirectly;
  } else if (secondFormat) {
    ++tally->unrepaired;
    ADD_FAILURE() << "the verifier found: " << report.violations[0].Describe();
    return;
  } else {
    qln::tools::RebuildOptions options;
    options.file = path;
    const qln::tools::RebuildReport rebuilt = qln::tools::RebuildKeyedFile(options);
    if (!rebuilt.Passed()) {
      ++tally->unrepaired;
      ADD_FAILURE() << "rebuild did not repair the file: " << rebuilt.error << " "
                    << (rebuilt.check.violations.empty() ? "" : rebuilt.check.violations[0].Describe());
      return;
    }
    ++tally->rebuilt;
    tally->piecesDropped += static_cast<int>(rebuilt.piecesDropped + rebuilt.duplicatesDropped);
  }
  SCOPED_TRACE(report.Clean() ? "passed the verifier as it was" : "rebuilt");
  CompareWithLog(log, RecordsByFirstField(path, &opened), tally);
}

void RunSeries(const char* name, const KeyedFileDesign& design, int32_t longestData) {
  const uint32_t seed = qln::testing::TestSeed();
  SCOPED_TRACE(qln::testing::SeedTrace(seed));
  std::mt19937 random(seed);
  qln::testing::TempDir dir;
  CrashLog base;
  const std::string original = MakeBaseFile(dir.path() + "/base.dat", design, longestData, &base);
  Tally tally;
  const int32_t runs = RunsPerDesign();
  for (int32_t run = 0; run < runs && !::testing::Test::HasFatalFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunOnce(dir.path(), original, base, random, longestData, design.secondFormat, &tally);
  }
  std::printf("crash runs (%s): %d runs, %d killed mid-way; %d passed the verifier as they were, %d after a "
              "rebuild (%d pieces dropped), %d not repaired; %d committed records lost, %d removed records back\n",
              name, tally.runs, tally.killed, tally.passedDirectly, tally.rebuilt, tally.piecesDropped, tally.unrepaired,
              tally.lost, tally.resurrected);
}

KeyedFileDesign CrashDesign(int16_t maxRecordLength, bool longRecords, bool secondFormat = false) {
  KeyedFileDesign design = qln::testing::FieldKeyDesign(maxRecordLength, {{8}, {3}});
  design.longRecords = longRecords;
  if (secondFormat) {
    design.secondFormat = true;
    design.blockSizeCode = 3;
  }
  return design;
}

TEST(CrashKeyed, KilledWritersLoseNoCommittedRecord) { RunSeries("records in one piece", CrashDesign(80, false), 80); }

TEST(CrashKeyed, KilledWritersOfLongRecordsLoseNoCommittedRecord) {
  RunSeries("long records in pieces", CrashDesign(40, true), 160);
}

TEST(CrashKeyed, KilledWritersOfTheSecondFormatLoseNoCommittedRecord) {
  RunSeries("second format, records in one piece", CrashDesign(80, false, true), 80);
}

TEST(CrashKeyed, KilledWritersOfTheSecondFormatsLongRecordsLoseNoCommittedRecord) {
  RunSeries("second format, long records in pieces", CrashDesign(40, true, true), 160);
}

}  // namespace
