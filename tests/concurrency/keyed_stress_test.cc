// Eight processes change and read one keyed file at once: inserts, updates and removals of their own
// records, reads by both keys with record locks across everyone's records, header retention on in half
// of them. Afterwards the file passes the verifier and holds exactly the records each process reports
// it left. Prints operations per second and how often a lock was busy (errors 23 and 38).
//
// QLNIO_STRESS_OPS sets the operations per process (default 150). Busy record locks are refused at once
// unless QLNIO_STRESS_WAIT is set: a process that waits for a record while it holds the header lock
// and a process that needs the header lock to let that record go wait on each other until the waiting
// limits (30 s for the header, 60 s for a record) break the tie, which can stall a run for minutes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/records.h"
#include "create/keyed_create.h"
#include "qlnio.h"
#include "support/child_process.h"
#include "support/file_contents.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"
#include "support/test_seed.h"

namespace {

constexpr int kProcesses = 8;

int32_t OperationsPerProcess() {
  const char* text = std::getenv("QLNIO_STRESS_OPS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 150;
}

struct BusyCounts {
  int64_t record = 0;  // error 23
  int64_t header = 0;  // error 38
};

// Counts a refusal for a busy lock; false for any other error.
bool Busy(FileHandle* h, BusyCounts* busy) {
  const int32_t error = RMK_geterrno(h);
  if (error == RMK_E_BUSY) ++busy->record;
  if (error == RMK_E_HEADER_BUSY) ++busy->header;
  return error == RMK_E_BUSY || error == RMK_E_HEADER_BUSY;
}

// One process. Its report: first line "<error 23 count> <error 38 count>", then the records it left, one per line.
int RunProcess(const std::string& path, const std::string& report, int process, int operations, uint32_t seed) {
  Environment* env = RMK_AllocEnv();
  if (process % 2 == 1) RMSetEnvMode(env, RM_ENV_HEADER_RETENTION, 1);
  if (std::getenv("QLNIO_STRESS_WAIT") == nullptr) RMSetEnvMode(env, RM_ENV_LOCK_OPTIONS, kLockNoWaitRecord);
  FileHandle* h = qln::testing::OpenFile(env, path);
  if (h == RMK_BAD_HANDLE) return 10;
  std::mt19937 random(seed + static_cast<uint32_t>(process) * 7919u);
  std::map<std::string, std::string> mine;
  BusyCounts busy;
  char buffer[160];
  for (int i = 0; i < operations; ++i) {
    const std::string code = "P" + std::to_string(process) + "-" + std::to_string(10000 + random() % 300);
    const std::string record = code + "|g" + std::to_string(random() % 20) + "|" + std::to_string(i) +
                               std::string(random() % 60, static_cast<char>('a' + process));
    const int kind = static_cast<int>(random() % 8);
    if (kind < 4) {
      if (RMK_write(h, record.data(), static_cast<int32_t>(record.size()), nullptr, 0) == 0) {
        mine[code] = record;
      } else if (Busy(h, &busy)) {
      } else {
        return 20;
      }
    } else if (kind == 4) {
      if (RMK_remove(h, code.data(), static_cast<int32_t>(code.size())) == 0 || RMK_geterrno(h) == RMK_E_INVALID_KEY) {
        mine.erase(code);
      } else if (Busy(h, &busy)) {
      } else {
        return 30;
      }
    } else {
      // Reads with record locks: by the primary key from one of this process's codes, or by the
      // group key, which walks every process's records.
      const int32_t key = kind == 5 ? 1 : 2;
      const std::string from = key == 1 ? code : "g" + std::to_string(random() % 20);
      RMK_seek(h, from.data(), static_cast<int32_t>(from.size()), key);
      for (int n = 0; n < 3; ++n) {
        if (RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT | RMK_READ_LOCK) < 0) {
          Busy(h, &busy);
          break;
        }
      }
      RMK_UnlockRecord(h, RMK_ALL_RECORDS);
    }
  }
  RMK_close(h);
  RMK_DeAllocEnv(env);
  std::ofstream out(report);
  out << busy.record << " " << busy.header << "\n";
  for (const auto& entry : mine) out << entry.second << "\n";
  return out ? 0 : 50;
}

// Arguments: the file, the report, the process's number, operations, the seed.
QLN_CHILD_MAIN(StressProcess) {
  return RunProcess(arguments.at(0), arguments.at(1), std::stoi(arguments.at(2)), std::stoi(arguments.at(3)),
                    static_cast<uint32_t>(std::stoul(arguments.at(4))));
}

TEST(StressKeyed, EightProcessesWithLocksAndRetentionLoseNothing) {
  const uint32_t seed = qln::testing::TestSeed();
  SCOPED_TRACE(qln::testing::SeedTrace(seed));
  qln::testing::TempDir dir;
  const std::string path = dir.path() + "/stress.dat";
  ASSERT_EQ(qln::tools::CreateKeyedFile(path, qln::testing::FieldKeyDesign(100, {{10}, {4}})), "");
  const int operations = OperationsPerProcess();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::vector<std::string>> arguments;
  for (int p = 0; p < kProcesses; ++p) {
    arguments.push_back({path, dir.path() + "/report" + std::to_string(p), std::to_string(p),
                         std::to_string(operations), std::to_string(seed)});
  }
  const std::vector<qln::testing::ChildEnd> ends = qln::testing::RunChildrenTogether("StressProcess", arguments);
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_TRUE(ends[p].exited) << "process " << p << " " << ends[p].Describe();
    EXPECT_EQ(ends[p].code, 0) << "process " << p;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::map<std::string, std::string> expected;
  BusyCounts busy;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(dir.path() + "/report" + std::to_string(p));
    std::string line;
    int64_t record = 0;
    int64_t header = 0;
    in >> record >> header;
    busy.record += record;
    busy.header += header;
    std::getline(in, line);
    while (std::getline(in, line)) expected[line.substr(0, line.find('|'))] = line;
  }
  EXPECT_EQ(qln::testing::RecordsByFirstField(path), expected);
  qln::testing::ExpectVerifierClean(path);
  std::printf("stress (QLNIO_TEST_SEED=%u): %d processes x %d operations in %.2f s: %.0f operations per second, lock time-outs: %lld "
              "record (error 23), %lld header (error 38); %zu records left\n",
              seed, kProcesses, operations, seconds, kProcesses * operations / seconds, static_cast<long long>(busy.record),
              static_cast<long long>(busy.header), expected.size());
}

}  // namespace
