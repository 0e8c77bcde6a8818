// Threads of one process: handles of one environment that share a FileControl, the environment's
// retention thread against the callers' calls, and environments opening files at once. Each case runs
// in a child process with a time limit, since threads that wait on each other would hang the suite.
// The ThreadSanitizer build of scripts/test runs this suite and fails on any race it reports.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/records.h"
#include "create/keyed2_create.h"
#include "create/keyed_create.h"
#include "qlnio.h"
#include "support/child_process.h"
#include "support/file_contents.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"
#include "support/system.h"

namespace {

using qln::testing::OpenFile;
using qln::testing::WriteRecord;

constexpr unsigned kTimeLimitSeconds = 120;
// Records "code|group|step", keyed on the code and on the group.
const qln::tools::KeyedFileDesign kDesign = qln::testing::FieldKeyDesign(80, {{8}, {6}});

using Records = std::map<std::string, std::string>;

// Callers working on one file, each thread through its own handle of one environment.
struct SharedFileCase {
  const char* name;
  int threads;
  bool retention;     // setting 1: the retention thread releases headers left idle between rounds
  bool transactions;  // every four writes form a transaction
  bool secondFormat = false;
};

const SharedFileCase kSharedFileCases[] = {
    {"TwoHandlesTakeTheHeaderInTurn", 2, false, false},
    {"RetentionThreadAgainstCalls", 2, true, false},
    {"RetentionThreadAgainstTransactions", 1, true, true},
    {"SecondFormatTwoHandlesTakeTheHeaderInTurn", 2, false, false, true},
    {"SecondFormatRetentionThreadAgainstCalls", 2, true, false, true},
    {"SecondFormatRetentionThreadAgainstTransactions", 1, true, true, true},
};

constexpr int kRounds = 3;
constexpr int kOperationsPerRound = 60;
// Two passes of the retention thread (300 ms apart): the first marks a header idle, the second lets it go.
constexpr int kIdleMilliseconds = 700;
constexpr int kHeaderPolls = 100;
constexpr int kHeaderPollMilliseconds = 100;

// One caller: writes its own records, reads by the group key with record locks (which advance the
// environment's epoch) and lets the locks go; "" or what went wrong.
std::string RunCaller(const SharedFileCase& c, Environment* env, FileHandle* h, int caller, Records* mine) {
  char buffer[128];
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kOperationsPerRound; ++i) {
      const int n = round * kOperationsPerRound + i;
      if (c.transactions && n % 4 == 0 && RMK_BeginTX(env) != 0) return "begin refused at step " + std::to_string(n);
      const std::string code = "T" + std::to_string(caller) + "-" + std::to_string(n % 40);
      const std::string group = "g" + std::to_string(n % 7);
      const std::string record = code + "|" + group + "|" + std::to_string(n);
      if (WriteRecord(h, record) != 0) return "write: error " + std::to_string(RMK_geterrno(h));
      (*mine)[code] = record;
      if (n % 3 == 2) {
        RMK_seek(h, group.data(), static_cast<int32_t>(group.size()), 2);
        if (RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT | RMK_READ_LOCK) < 0 &&
            RMK_geterrno(h) != RMK_E_END_OF_FILE) {
          return "locked read: error " + std::to_string(RMK_geterrno(h));
        }
        if (RMK_UnlockRecord(h, RMK_ALL_RECORDS) != 0) return "unlock: error " + std::to_string(RMK_geterrno(h));
      }
      if (c.transactions && n % 4 == 3 && RMK_CommitTX(env) != 0) return "commit failed at step " + std::to_string(n);
    }
    if (c.retention) std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMilliseconds));
  }
  return "";
}

// Once the callers are done, another environment (a separate FileControl and descriptor, so it meets
// the header's byte-range lock as another process would) must be able to write without waiting for
// the header: a header-lock bit lost from the shared flags would leave the range held. With retention
// on, the retention thread lets the header go within a few passes.
std::string OtherEnvironmentWrites(const std::string& path, const std::string& record) {
  Environment* other = RMK_AllocEnv();
  RMSetEnvMode(other, RM_ENV_LOCK_OPTIONS, kLockNoWaitHeader | kLockNoWaitRecord);
  FileHandle* h = OpenFile(other, path);
  std::string failure = h == RMK_BAD_HANDLE ? "the other environment cannot open the file" : "";
  for (int poll = 0; failure.empty(); ++poll) {
    if (WriteRecord(h, record) == 0) break;
    if (RMK_geterrno(h) != RMK_E_HEADER_BUSY || poll == kHeaderPolls) {
      failure = "the other environment's write: error " + std::to_string(RMK_geterrno(h));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kHeaderPollMilliseconds));
  }
  RMK_DeAllocEnv(other);
  return failure;
}

// Runs the case's callers, checks the header is let go and leaves in *expected the records the file
// must hold; "" or what went wrong.
std::string RunSharedFileCase(const SharedFileCase& c, const std::string& path, Records* expected) {
  Environment* env = RMK_AllocEnv();
  if (c.retention) RMSetEnvMode(env, RM_ENV_HEADER_RETENTION, 1);
  std::vector<FileHandle*> handles;
  for (int t = 0; t < c.threads; ++t) handles.push_back(OpenFile(env, path));
  for (FileHandle* h : handles) {
    if (h == RMK_BAD_HANDLE) return "open failed";
  }
  std::vector<Records> mine(c.threads);
  std::vector<std::string> failures(c.threads);
  std::vector<std::thread> callers;
  for (int t = 0; t < c.threads; ++t) {
    callers.emplace_back([&, t] { failures[t] = RunCaller(c, env, handles[t], t, &mine[t]); });
  }
  for (std::thread& caller : callers) caller.join();
  for (int t = 0; t < c.threads; ++t) {
    if (!failures[t].empty()) return "caller " + std::to_string(t) + ": " + failures[t];
    expected->insert(mine[t].begin(), mine[t].end());
  }
  if (!c.retention && (handles[0]->file->flags & kFileHeaderLocked) != 0) return "header left marked locked";
  const std::string otherRecord = "other|g0|0";
  const std::string failure = OtherEnvironmentWrites(path, otherRecord);
  if (!failure.empty()) return failure;
  (*expected)["other"] = otherRecord;
  RMK_DeAllocEnv(env);  // closes the handles and stops the retention thread
  return "";
}

// Arguments: the file and the case's index. Tells the parent "ok" or what went wrong.
QLN_CHILD_MAIN(SharedFileCallers) {
  qln::testing::LimitThisProcess(kTimeLimitSeconds);
  Records expected;
  const std::string failure = RunSharedFileCase(kSharedFileCases[std::stoi(arguments.at(1))], arguments.at(0), &expected);
  if (!failure.empty()) {
    qln::testing::TellParent(failure);
    return 1;
  }
  qln::testing::TellParent(qln::testing::RecordsByFirstField(arguments.at(0)) == expected
                               ? "ok"
                               : "the file does not hold the records the callers wrote");
  return 0;
}

// Runs a child main of this file: it must tell "ok" and end by itself within its time limit.
void ExpectChildReportsOk(const std::string& name, const std::vector<std::string>& arguments) {
  qln::testing::ChildProcess child(name, arguments);
  EXPECT_EQ(child.Listen(), "ok");
  const qln::testing::ChildEnd end = child.Wait();
  EXPECT_TRUE(end.exited && end.code == 0) << end.Describe();
}

class SharedFileThreads : public ::testing::TestWithParam<int> {};

TEST_P(SharedFileThreads, CallsOfEveryThreadTakeEffectAndTheHeaderIsLetGo) {
  qln::testing::TempDir dir;
  const std::string path = dir.path() + "/shared.dat";
  if (kSharedFileCases[GetParam()].secondFormat) {
    qln::tools::KeyedFileDesign design = kDesign;
    design.secondFormat = true;
    design.blockSizeCode = 3;
    ASSERT_EQ(qln::tools::CreateKeyed2File(path, design), "");
  } else {
    ASSERT_EQ(qln::tools::CreateKeyedFile(path, kDesign), "");
  }
  ExpectChildReportsOk("SharedFileCallers", {path, std::to_string(GetParam())});
  qln::testing::ExpectVerifierClean(path);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedFileThreads,
                         ::testing::Range(0, static_cast<int>(std::size(kSharedFileCases))),
                         [](const ::testing::TestParamInfo<int>& info) { return kSharedFileCases[info.param].name; });

constexpr int kEnvironments = 4;
constexpr int kOpensPerEnvironment = 25;

// Arguments: the file. Environments on their own threads open it at once; every handle gets a number
// of its own. Tells the parent "ok" or what went wrong.
QLN_CHILD_MAIN(EnvironmentOpeners) {
  qln::testing::LimitThisProcess(kTimeLimitSeconds);
  std::vector<Environment*> envs;
  for (int e = 0; e < kEnvironments; ++e) envs.push_back(RMK_AllocEnv());
  std::vector<std::vector<FileHandle*>> handles(kEnvironments);
  std::vector<std::thread> openers;
  for (int e = 0; e < kEnvironments; ++e) {
    openers.emplace_back([&, e] {
      for (int i = 0; i < kOpensPerEnvironment; ++i) handles[e].push_back(OpenFile(envs[e], arguments.at(0)));
    });
  }
  for (std::thread& opener : openers) opener.join();
  std::set<uint32_t> numbers;
  std::string failure;
  for (const std::vector<FileHandle*>& opened : handles) {
    for (FileHandle* h : opened) {
      if (h == RMK_BAD_HANDLE) {
        failure = "an open failed";
      } else if (!numbers.insert(h->handleId).second) {
        failure = "handle number " + std::to_string(h->handleId) + " given twice";
      }
    }
  }
  for (Environment* env : envs) RMK_DeAllocEnv(env);
  qln::testing::TellParent(failure.empty() ? "ok" : failure);
  return 0;
}

TEST(EnvironmentThreads, HandlesOpenedAtOnceInSeveralEnvironmentsHaveDistinctNumbers) {
  qln::testing::TempDir dir;
  const std::string path = dir.path() + "/shared.dat";
  ASSERT_EQ(qln::tools::CreateKeyedFile(path, kDesign), "");
  ExpectChildReportsOk("EnvironmentOpeners", {path});
}

}  // namespace
