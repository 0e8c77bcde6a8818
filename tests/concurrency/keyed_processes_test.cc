// Several processes change one keyed file at once through byte-range locks; afterwards the file passes
// the verifier and holds exactly the records each process reports it left.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "create/keyed2_create.h"
#include "create/keyed_create.h"
#include "qlnio.h"
#include "support/child_process.h"
#include "support/file_contents.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"

namespace {

// One writer: inserts its own records, updates and removes some, reads by both keys, and writes the
// records it left to `report` (one per line).
int RunWriter(const std::string& path, const std::string& report, int writer, int operations, bool retention) {
  Environment* env = RMK_AllocEnv();
  env->headerRetention = retention ? 1 : 0;
  FileHandle* h = qln::testing::OpenFile(env, path);
  if (h == RMK_BAD_HANDLE) return 10;
  std::mt19937 random(static_cast<uint32_t>(writer * 7919 + 1));
  std::map<std::string, std::string> mine;
  char buffer[128];
  for (int i = 0; i < operations; ++i) {
    const std::string code = "W" + std::to_string(writer) + "-" + std::to_string(random() % 400);
    const std::string record = code + "|g" + std::to_string(random() % 9) + "|" + std::to_string(i);
    const int kind = static_cast<int>(random() % 6);
    if (kind < 3) {
      const int32_t r = RMK_write(h, record.data(), static_cast<int32_t>(record.size()), nullptr, 0);
      if (r != 0) return 20 + RMK_geterrno(h) % 10;
      mine[code] = record;
    } else if (kind == 3) {
      const int32_t r = RMK_remove(h, code.data(), static_cast<int32_t>(code.size()));
      if (r != 0 && RMK_geterrno(h) != RMK_E_INVALID_KEY) return 40;
      mine.erase(code);
    } else {
      // The locked read runs in a transaction, whose end lets the record lock go without the header
      // lock. (Let go with RMK_UnlockRecord, which takes the header lock, it could meet another writer
      // holding the header and waiting for this very record: both then wait out the designed 30 to 60 s.)
      if (RMK_BeginTX(env) != 0) return 60;
      RMK_seek(h, code.data(), static_cast<int32_t>(code.size()), 1 + kind % 2);
      RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT | RMK_READ_LOCK);
      if (RMK_CommitTX(env) != 0) return 61;
    }
  }
  RMK_close(h);
  RMK_DeAllocEnv(env);
  std::ofstream out(report);
  for (const auto& entry : mine) out << entry.second << "\n";
  return out ? 0 : 50;
}

// Arguments: the file, the report, the writer's number, operations, "retention" or "plain".
QLN_CHILD_MAIN(ProcessesWriter) {
  return RunWriter(arguments.at(0), arguments.at(1), std::stoi(arguments.at(2)), std::stoi(arguments.at(3)),
                   arguments.at(4) == "retention");
}

// Records "code|group|step", keyed on the code and on the group.
qln::tools::KeyedFileDesign SharedDesign(bool secondFormat) {
  qln::tools::KeyedFileDesign design = qln::testing::FieldKeyDesign(80, {{8}, {6}});
  if (secondFormat) {
    design.secondFormat = true;
    design.blockSizeCode = 3;
  }
  return design;
}

void RunWritersTogether(const qln::tools::KeyedFileDesign& design) {
  qln::testing::TempDir dir;
  const std::string path = dir.path() + "/shared.dat";
  ASSERT_EQ(design.secondFormat ? qln::tools::CreateKeyed2File(path, design) : qln::tools::CreateKeyedFile(path, design),
            "");
  constexpr int kWriters = 4;
  constexpr int kOperations = 400;
  std::vector<std::vector<std::string>> arguments;
  for (int w = 0; w < kWriters; ++w) {
    arguments.push_back({path, dir.path() + "/report" + std::to_string(w), std::to_string(w),
                         std::to_string(kOperations), w % 2 == 1 ? "retention" : "plain"});
  }
  const std::vector<qln::testing::ChildEnd> ends = qln::testing::RunChildrenTogether("ProcessesWriter", arguments);
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_TRUE(ends[w].exited) << "writer " << w << " " << ends[w].Describe();
    EXPECT_EQ(ends[w].code, 0) << "writer " << w;
  }

  std::map<std::string, std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    std::ifstream in(dir.path() + "/report" + std::to_string(w));
    for (std::string line; std::getline(in, line);) expected[line.substr(0, line.find('|'))] = line;
  }
  EXPECT_EQ(qln::testing::RecordsByFirstField(path), expected);
  const qln::tools::CheckReport report = qln::testing::ExpectVerifierClean(path);
  EXPECT_EQ(report.recordsFound, expected.size());
}

TEST(KeyedProcesses, ConcurrentWritersLoseNothing) { RunWritersTogether(SharedDesign(false)); }

TEST(KeyedProcesses, ConcurrentWritersOfTheSecondFormatLoseNothing) { RunWritersTogether(SharedDesign(true)); }

}  // namespace
