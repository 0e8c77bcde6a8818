// The qlnio binary end to end: create a file from the sample design, then info, dump and check on
// it, and check on a damaged copy; dump, get and check on a second-format file with records; a logon;
// exit statuses and the lines printed.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "qlnio.h"
#include "support/application_files.h"
#include "support/fake_kind.h"
#include "support/keyed2_builder.h"
#include "support/keyed_designs.h"
#include "support/run_tool.h"
#include "support/scripted_server.h"
#include "support/system.h"

namespace {

using qln::testing::RunTool;
using qln::testing::ToolRun;

TEST(ToolQlnio, CreateInfoDumpCheckOnTheSampleDesign) {
  qln::testing::TempDir dir;
  const std::string file = dir.path() + "/sample.dat";
  const std::string design = std::string(QLNIO_SOURCE_DIR) + "/scripts/sample-design.json";

  ToolRun run = RunTool("create " + file + " " + design);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("with 3 keys"), std::string::npos) << run.out;
  // Status 2 covers refusals before any work is done: an existing file here, and below an unknown
  // key number, an unknown command and a missing file.
  EXPECT_EQ(RunTool("create " + file + " " + design).status, 2) << "an existing file is not overwritten";

  run = RunTool("info " + file);
  ASSERT_EQ(run.status, 0) << run.out;
  for (const char* fact : {"format:              block", "records:             0", "key 2:", "flags numeric, decimals 2",
                           "flags upper"}) {
    EXPECT_NE(run.out.find(fact), std::string::npos) << fact << " in:\n" << run.out;
  }

  run = RunTool("dump " + file + " --key 2");
  EXPECT_EQ(run.status, 0) << run.out;
  // A file with no records dumps nothing, even by an alternate key.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(RunTool("dump " + file + " --key 17").status, 2);

  run = RunTool("check " + file);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("no violations"), std::string::npos) << run.out;

  {
    // The stream is closed at the end of this block, so the bytes are on disk before the tool
    // reads the file.
    std::fstream damage(file, std::ios::in | std::ios::out | std::ios::binary);
    damage.seekp(14);
    // The count is big-endian at offset 14, so the bytes 0, 0, 0, 5 stand for five records.
    damage.write("\0\0\0\x05", 4);  // the header now counts five records
  }
  run = RunTool("check " + file);
  // Status 1 means the check ran and found violations, as distinct from status 2.
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("the header counts 5 records, the file holds 0"), std::string::npos) << run.out;

  EXPECT_EQ(RunTool("frobnicate").status, 2);
  EXPECT_EQ(RunTool("info " + dir.path() + "/missing.dat").status, 2);
}

TEST(ToolQlnio, DumpGetAndCheckOnASecondFormatFile) {
  qln::testing::TempDir dir;
  const std::string file = dir.path() + "/second.k2";
  qln::tools::KeyedFileDesign design = qln::testing::FieldKeyDesign(20, {{4}, {5}});
  design.secondFormat = true;
  design.blockSizeCode = 3;
  design.longRecords = true;
  // The 41-byte record is longer than the 20-byte record length of the design.
  const std::string longRecord = "0003|alpha|" + std::string(30, 'z');  // goes on in a continuation piece
  Environment* env = RMK_AllocEnv();
  // The three records are written in this order, which --raw reproduces below, while keyed dumps
  // sort them.
  ASSERT_EQ(qln::testing::BuildKeyed2File(env, file, design, {{"", "0002|charl|"}, {"", "0001|bravo|"}, {"", longRecord}}),
            "");
  // The environment is needed only by the builder and is released before the tool runs in its own
  // process.
  RMK_DeAllocEnv(env);

  struct Case {
    const char* arguments;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"dump {} --key 1", 0, "0001|bravo|\n0002|charl|\n" + longRecord + "\n"},
      {"dump {} --key 2", 0, longRecord + "\n0001|bravo|\n0002|charl|\n"},
      {"dump {} --raw", 0, "0002|charl|\n0001|bravo|\n" + longRecord + "\n"},
      {"dump {} --key 2 --limit 1", 0, longRecord + "\n"},
      {"get {} 0002", 0, "0002|charl|\n"},
      {"get {} alpha --key 2", 0, longRecord + "\n"},
      {"get {} 0009", 1, "qlnio: no record has key 1 = 0009\n"},
      {"dump {} --key 3", 2, ""},
      {"check {}", 0, ""},
  };
  for (const Case& c : cases) {
    std::string arguments = c.arguments;
    // The first "{}" in the argument text is replaced by the file's path.
    arguments.replace(arguments.find("{}"), 2, file);
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << ":\n" << run.out;
    // Output given as empty is not compared, so the check case tests only its status.
    if (c.out.empty()) continue;
    EXPECT_EQ(run.out, c.out) << c.arguments;
  }
}

}  // namespace

namespace {

TEST(ToolQlnio, LogonReportsTheOutcome) {
  qln::testing::TempDir dir;
  ASSERT_EQ(qln::testing::MakeStandardApplicationFiles(dir.path()), "");
  struct Case {
    const char* password;
    const char* options;
    int status;
    const char* printed;
  };
  const Case cases[] = {
      {"SECRET", "--user JOE --company ACM", 0, "logged on\n"},
      {"WRONG", "--user JOE --company ACM", 1, "refused: status 2\n"},  // no dialog to show
      {"WRONG", "--user JOE --company ACM --no-dialog", 1, "refused: status 2\n"},
      {"SECRET", "--user JOE --server nowhere", 2, "qlnio: --server takes HOST;PORT, not nowhere\n"},
  };
  for (const Case& c : cases) {
    // The password reaches the tool through this environment variable, and the scoped object
    // restores the variable after each case.
    qln::testing::ScopedVariable password("QLN_LOGON_PASSWORD", c.password);
    const ToolRun run = RunTool("logon " + dir.path() + " " + c.options);
    EXPECT_EQ(run.status, c.status) << c.options << "\n" << run.out;
    EXPECT_EQ(run.out, c.printed) << c.options;
  }
}

}  // namespace
