// Many client processes at once on one file served by qlnio-serve: each inserts records of its own in
// small transactions (one in four rolled back) and reads between them, through the library's remote
// driver. Afterwards every committed record is in the file, no rolled-back one is, the file checks
// clean, and the server holds no more descriptors than before the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "qlnio.h"
#include "support/child_process.h"
#include "support/keyed_builder.h"
#include "support/keyed_designs.h"
#include "support/run_tool.h"
#include "support/serve_client.h"
#include "support/system.h"

namespace {

namespace fs = std::filesystem;

constexpr char kFile[] = "shared.dat";
constexpr int kClients = 32;
constexpr int kTransactions = 8;
constexpr int kRecordsPerTransaction = 3;

std::string Code(int client, int transaction, int record) {
  char code[16];
  std::snprintf(code, sizeof code, "P%02dT%02dR%d", client, transaction, record);
  return code;
}

bool RolledBack(int transaction) { return transaction % 4 == 3; }

// A client: arguments are the server's port and the client's number. Exits 0 when every call that
// should succeed did.
QLN_CHILD_MAIN(ServedFileClient) {
  qln::testing::LimitThisProcess(120);
  const std::string name = "[rmt:127.0.0.1;" + arguments.at(0) + "]" + kFile;
  const int client = std::stoi(arguments.at(1));
  Environment* env = RMK_AllocEnv();
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env, name.c_str(), nullptr, 0, 0, &error);
  if (h == RMK_BAD_HANDLE) return 10;
  char buffer[100];
  for (int t = 0; t < kTransactions; ++t) {
    if (RMK_BeginTX(env) != 0) return 11;
    for (int r = 0; r < kRecordsPerTransaction; ++r) {
      const std::string record = Code(client, t, r) + "|client " + std::to_string(client);
      if (RMK_insert(h, record.data(), static_cast<int32_t>(record.size()), nullptr, 0) != 0) return 12;
    }
    if ((RolledBack(t) ? RMK_RollbackTX(env) : RMK_CommitTX(env)) != 0) return 13;
    // A read of a record another client may be writing meanwhile, and a scan of a few records.
    const std::string other = Code((client + 1) % kClients, t, 0);
    RMK_seek(h, other.data(), static_cast<int32_t>(other.size()), 1);
    RMK_seek(h, "", -1, 1);
    for (int i = 0; i < 5 && RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT) > 0; ++i) {
    }
  }
  RMK_close(h);
  RMK_DeAllocEnv(env);
  return 0;
}

TEST(ServeLoadTest, ManyClientProcessesKeepEveryCommittedRecord) {
  QLN_SKIP_ON_WINDOWS("the server's descriptors are counted in /proc");
  qln::testing::TempDir dir;
  const std::string root = dir.path() + "/root";
  fs::create_directory(root);
  ASSERT_EQ(qln::testing::BuildKeyedFile(root + "/" + kFile, qln::testing::FieldKeyDesign(60, {{9}}), {}), "");
  qln::testing::ServeProcess server(root, {"--max-clients", std::to_string(kClients + 4)});
  ASSERT_TRUE(server.Started());
  const int descriptorsBefore = qln::testing::OpenDescriptorCountOf(server.ProcessId());

  std::vector<std::vector<std::string>> argumentLists;
  for (int c = 0; c < kClients; ++c) argumentLists.push_back({std::to_string(server.port()), std::to_string(c)});
  const std::vector<qln::testing::ChildEnd> ends =
      qln::testing::RunChildrenTogether("ServedFileClient", argumentLists);
  for (size_t c = 0; c < ends.size(); ++c) {
    EXPECT_TRUE(ends[c].exited && ends[c].code == 0) << "client " << c << ": " << ends[c].Describe();
  }

  Environment* env = RMK_AllocEnv();
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env, (root + "/" + kFile).c_str(), nullptr, 0, RMK_OPEN_READONLY, &error);
  ASSERT_NE(h, RMK_BAD_HANDLE) << "error " << error;
  int missing = 0;
  int resurrected = 0;
  for (int c = 0; c < kClients; ++c) {
    for (int t = 0; t < kTransactions; ++t) {
      for (int r = 0; r < kRecordsPerTransaction; ++r) {
        const std::string code = Code(c, t, r);
        const bool found = RMK_seek(h, code.data(), static_cast<int32_t>(code.size()), 1) == 0;
        if (RolledBack(t) && found) ++resurrected;
        if (!RolledBack(t) && !found) ++missing;
      }
    }
  }
  RMK_DeAllocEnv(env);
  EXPECT_EQ(missing, 0) << "committed records lost";
  EXPECT_EQ(resurrected, 0) << "rolled-back records present";
  const qln::testing::ToolRun check = qln::testing::RunTool("check " + root + "/" + kFile);
  EXPECT_EQ(check.status, 0) << check.out;
  // Every connection ended: the server holds what it held before the run (allowing it a moment to
  // notice the last ones close).
  int descriptorsAfter = 0;
  for (int i = 0; i < 200; ++i) {
    descriptorsAfter = qln::testing::OpenDescriptorCountOf(server.ProcessId());
    if (descriptorsAfter <= descriptorsBefore) break;
    qln::platform::SleepMilliseconds(25);
  }
  EXPECT_LE(descriptorsAfter, descriptorsBefore);
}

}  // namespace

namespace {

// The server killed under a connected client: every later call on the remote file fails with the
// network error (no hang, no signal), and the environment can still be freed.
TEST(ServeLoadTest, AKilledServerGivesTheNetworkError) {
  QLN_SKIP_ON_WINDOWS("the server is killed as a POSIX process");
  qln::testing::TempDir dir;
  ASSERT_EQ(qln::testing::BuildKeyedFile(dir.path() + "/" + kFile, qln::testing::FieldKeyDesign(60, {{9}}),
                                         {{"", "P00T00R0|one"}}),
            "");
  qln::testing::ServeProcess server(dir.path());
  ASSERT_TRUE(server.Started());
  Environment* env = RMK_AllocEnv();
  int32_t error = 0;
  const std::string name = "[rmt:127.0.0.1;" + std::to_string(server.port()) + "]" + kFile;
  FileHandle* h = RMK_OpenExt(env, name.c_str(), nullptr, 0, 0, &error);
  ASSERT_NE(h, RMK_BAD_HANDLE) << "error " << error;
  ASSERT_EQ(RMK_seek(h, "P00T00R0", 8, 1), 0);
  server.child().Kill();
  server.child().Wait();
  char buffer[64];
  EXPECT_EQ(RMK_read(h, buffer, sizeof buffer, RMK_READ_CURRENT), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_NETWORK);
  const std::string record = "P00T00R1|two";
  EXPECT_EQ(RMK_insert(h, record.data(), static_cast<int32_t>(record.size()), nullptr, 0), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_NETWORK);
  RMK_DeAllocEnv(env);
}

}  // namespace
