// The run-time library as the view driver meets it: missing, incomplete or failing run-times and
// malformed answers give the designed error numbers; the stand-in refuses malformed command records;
// views in several threads at once; the qlnio tool reading a view.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "support/run_tool.h"
#include "support/system.h"
#include "support/view_fixture.h"
#include "views/view_command_format.h"
#include "views/view_runtime.h"

namespace {

using qln::testing::ReadRest;
using qln::testing::SetEnvironmentVariable;
using qln::testing::ViewSourceRecord;
using Lines = std::vector<std::string>;

class ViewRuntimeTest : public qln::testing::ViewTest {
 protected:
  void TearDown() override {
    ViewTest::TearDown();
    EXPECT_EQ(qln::views::RuntimeUsers(), 0) << "a view still holds the run-time";
  }
};

using Message = std::pair<std::string, std::string>;
const char kCaption[] = "OLE Command Error";

// Opens a view once for each way the run-time can fail. Each failure must give the case's error
// number and its messages. It must also leave no run-time user, no view and no handle behind.
TEST_F(ViewRuntimeTest, OpenFailuresGiveTheirErrorAndLeaveNothingLoaded) {
  // Builds the views over two source records, which is why the reopened x@ALL at the end yields
  // two lines.
  MakeViews(2, 3);
  // An empty library selects QLNIO_VIEWRT_FILE, and an empty fault clears QLN_VIEWRT_FAULT, so
  // such a row loads the built run-time unharmed. The messages are the caption and text pairs the
  // run-time reports.
  struct Case {
    std::string label;
    std::string library;  // "" the stand-in
    std::string fault;
    std::string name;
    int32_t error;
    std::vector<Message> messages;
  };
  // The incomplete-library row exists only when the build defines its path.
  const std::vector<Case> cases = {
      {"missing", dir_.path() + "/none.so", "", "x@ALL", RMK_E_CANT_OPEN, {}},
#ifdef QLNIO_VIEWRT_INCOMPLETE_PATH
      {"no uninitialise entry", QLNIO_VIEWRT_INCOMPLETE_PATH, "", "x@ALL", RMK_E_CANT_OPEN, {}},
#endif
      {"not initialised", "", "init", "x@ALL", RMK_E_CANT_OPEN, {}},
      {"no object", "", "create", "x@ALL", RMK_E_CANT_OPEN, {{kCaption, "viewrt: objects cannot be made"}}},
      {"old object", "", "version", "x@ALL", RMK_E_VIEWS_VERSION, {}},
      {"view refused", "", "open", "x@ALL", RMK_E_CANT_OPEN, {{kCaption, "View_Open: OLE View_open ERROR"}}},
      {"unknown view", "", "", "x@NOPE", RMK_E_CANT_OPEN, {{kCaption, "viewrt: no view NOPE"}}},
  };
  // Each case sets both variables afresh, so no fault or library carries over from the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetEnvironmentVariable("QLN_VIEWS_LIB", c.library.empty() ? QLNIO_VIEWRT_FILE : c.library.c_str());
    SetEnvironmentVariable("QLN_VIEWRT_FAULT", c.fault.c_str());
    // Both are emptied so that the messages and the last log line checked belong to this case
    // alone.
    messages_.clear();
    ClearLog();
    EXPECT_EQ(OpenView(c.name), RMK_BAD_HANDLE);
    EXPECT_EQ(lastError_, c.error);
    EXPECT_EQ(messages_, c.messages);
    // These three checks show that every failure path, early or late, undoes the load and the
    // environment's view bookkeeping.
    EXPECT_EQ(qln::views::RuntimeUsers(), 0);
    EXPECT_EQ(env_->viewCount, 0);
    EXPECT_EQ(env_->handles, nullptr);
    // An object that was made is dropped again.
    const Lines log = Log();
    // For the "version", "open" and unknown-view rows, the failure comes after the run-time made
    // an object. For the missing library and the "init" and "create" faults, nothing was made, so
    // the log must not end with that line.
    const bool made = c.error == RMK_E_VIEWS_VERSION || c.fault == "open" || c.name == "x@NOPE";
    // The empty check keeps back() from being called on an empty log.
    EXPECT_EQ(!log.empty() && log.back() == "12\t1\t-", made);
  }
  // Once the cause is gone, the run-time is loaded afresh.
  SetEnvironmentVariable("QLN_VIEWS_LIB", QLNIO_VIEWRT_FILE);
  // Clearing the fault and restoring the library shows that no failed attempt left a half-loaded
  // run-time that blocks a later open.
  SetEnvironmentVariable("QLN_VIEWRT_FAULT", "");
  FileHandle* h = OpenView("x@ALL");
  ASSERT_NE(h, RMK_BAD_HANDLE) << lastError_;
  EXPECT_EQ(ReadRest(h).size(), 2u);
}

// Without QLN_VIEWS_LIB the run-time is looked for under its own name: in the run-time directory
// alone when it is set, else in the data path and the configuration's directories.
TEST_F(ViewRuntimeTest, WithoutTheVariableTheRunTimeIsFoundInTheDesignedDirectories) {
  MakeViews(1, 3);
  const std::string file = QLNIO_VIEWRT_FILE;
  const std::string home = file.substr(0, file.rfind('/'));
  // The search looks only for kRuntimeFileName, so the built file must carry exactly that name for
  // the positive cases to find it.
  ASSERT_EQ(file.substr(home.size() + 1), qln::views::kRuntimeFileName);
  // With the variable gone, the driver has to search instead of loading a given path.
  qln::testing::UnsetEnvironmentVariable("QLN_VIEWS_LIB");
  struct Case {
    std::string runtimeDirectory;
    std::string configText;
    bool opens;
  };
  // The first row finds the file through the run-time directory alone. The second has no directory
  // and lists a missing place before home, so the search must go on past a miss. The third sets a
  // directory without the file, so home in the configuration is never tried.
  const std::vector<Case> cases = {
      {home, "", true},
      {"", "/nowhere," + home, true},
      {dir_.path(), home, false},  // the run-time directory is the only place then
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtimeDirectory + " / " + c.configText);
    // The case's runtimeDirectory goes into the RM_ENV_TEXT8 setting, and its configText into
    // RM_ENV_CONFIG_TEXT. An empty string stands for the setting being unset.
    RMSetEnvMode(env_, RM_ENV_TEXT8, RM_TEXT_VALUE(c.runtimeDirectory.c_str()));
    RMSetEnvMode(env_, RM_ENV_CONFIG_TEXT, RM_TEXT_VALUE(c.configText.c_str()));
    FileHandle* h = OpenView("x@ALL");
    EXPECT_EQ(h != RMK_BAD_HANDLE, c.opens) << lastError_;
    if (h != RMK_BAD_HANDLE) {
      // Each opened view is closed at once, so the fixture's tear-down still finds no run-time
      // user.
      EXPECT_EQ(RMK_close(h), 0);
    }
  }
}

// Each case opens a view with one fault of the run-time and makes one call.
TEST_F(ViewRuntimeTest, FailedCommandsAndMalformedAnswersGiveTheirError) {
  // Every case opens a view successfully; the fault named in the row strikes only at the later
  // call.
  MakeViews(3, 3);
  char buffer[64];
  const RMK_RESTRICTION restriction{1, 0, 0, RMK_RESTRICT_EQUAL, 0, 5, "K0001"};
  struct Case {
    std::string fault;
    std::function<int32_t(FileHandle*)> call;
    int32_t error;
    bool shown;  // the run-time's error text is shown to the user
  };
  // All reads share the 64-byte buffer. Only the return value and the handle's error number are
  // checked, never the bytes.
  const auto read = [&](FileHandle* h) { return RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT); };
  const auto seek = [](FileHandle* h) { return RMK_seek(h, "K0001", 5, 1); };
  // The same command can fail with different numbers depending on the fault. For example,
  // ReadFirst$ gives RMK_E_FUNCTION_CODE under "fail:" but RMK_E_INVALID_KEY under "integer:".
  // Only the "fail:" rows expect a message to be shown.
  const std::vector<Case> cases = {
      {"fail:ReadBlock$", read, RMK_E_FUNCTION_CODE, true},
      {"integer:ReadBlock$", read, RMK_E_FUNCTION_CODE, false},
      {"badblock", read, RMK_E_FUNCTION_CODE, false},
      {"fail:ReadFirst$", seek, RMK_E_FUNCTION_CODE, true},
      {"integer:ReadFirst$", seek, RMK_E_INVALID_KEY, false},
      {"fail:GetFakeDictEntry$", [&](FileHandle* h) { return RMK_dict(h, 1, buffer, sizeof buffer); },
       RMK_E_INVALID_KEY, true},
      {"integer:GetFakeDictEntry$", [&](FileHandle* h) { return RMK_dict(h, 1, buffer, sizeof buffer); },
       RMK_E_INVALID_KEY, false},
      {"fail:GetKey$", [&](FileHandle* h) { return RMK_GetKey(h, buffer, sizeof buffer, 1); }, RMK_E_FUNCTION_CODE,
       true},
      {"integer:GetKey$", [&](FileHandle* h) { return RMK_GetKey(h, buffer, sizeof buffer, 1); }, RMK_E_INVALID_KEY,
       false},
      {"fail:Restrict", [&](FileHandle* h) { return RMK_PutRestrictInfo(h, 0, &restriction); }, RMK_E_FUNCTION_CODE,
       true},
      {"fail:ClearRestrict", [](FileHandle* h) { return RMK_PutRestrictInfo(h, -1, nullptr); }, RMK_E_FUNCTION_CODE,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The fault must be set before the open, because the run-time reads it when it is loaded for
    // this view.
    SetEnvironmentVariable("QLN_VIEWRT_FAULT", c.fault.c_str());
    FileHandle* h = OpenView("x@ALL");
    ASSERT_NE(h, RMK_BAD_HANDLE) << lastError_;
    // Cleared after the open so that any message from opening is not counted against the call.
    messages_.clear();
    EXPECT_EQ(c.call(h), -1);
    // The error number is kept per handle and read back through RMK_geterrno after the -1 return.
    EXPECT_EQ(RMK_geterrno(h), c.error);
    EXPECT_EQ(messages_.size(), c.shown ? 1u : 0u);
    // The guard keeps messages_[0] from being read when the size check above has already failed.
    if (c.shown && !messages_.empty()) {
      EXPECT_EQ(messages_[0].first, kCaption);
    }
    // A handle whose last command failed must still close cleanly.
    EXPECT_EQ(RMK_close(h), 0);
  }
}

// The stand-in called directly with records the driver never makes.
TEST_F(ViewRuntimeTest, TheStandInRefusesMalformedCommandRecords) {
  using namespace qln::views;
  // Loads the run-time directly and calls its entry points, so records the driver would never
  // build can reach TwkCommand.
  void* module = qln::platform::LoadModule(QLNIO_VIEWRT_FILE);
  ASSERT_NE(module, nullptr);
  const auto initialize = reinterpret_cast<int32_t (*)()>(qln::platform::FindSymbol(module, "TwkInitializeViews"));
  const auto command = reinterpret_cast<int32_t (*)(uint8_t*)>(qln::platform::FindSymbol(module, "TwkCommand"));
  const auto uninitialize = reinterpret_cast<void (*)()>(qln::platform::FindSymbol(module, "TwkUnInitialize"));
  ASSERT_TRUE(initialize != nullptr && command != nullptr && uninitialize != nullptr);
  // A zero return from TwkInitializeViews means initialising failed, and the commands below would
  // then test nothing.
  ASSERT_NE(initialize(), 0);
  // Static storage keeps the text's address valid while the record carries it as a raw pointer.
  static const char kText[] = "SET_PARAM 'IZ'=1";
  // An execute command with one text argument, which `spoil` then damages.
  const auto execute = [](uint8_t* record) {
    qln::PutLE32(record + kCommandCode, kExecuteText);
    qln::PutLE32(record + kCommandArgumentCount, 1);
    qln::PutLE32(record + kCommandArguments + kArgumentType, kTypeText);
    qln::PutLE32(record + kCommandArguments + kArgumentTextLength, sizeof kText - 1);
    // The text is passed by address, stored as a little-endian 64-bit value in the argument's
    // value field.
    qln::PutLE64(record + kCommandArguments + kArgumentValue, reinterpret_cast<uintptr_t>(kText));
  };
  struct Case {
    std::string label;
    std::function<void(uint8_t*)> spoil;
    std::string problem;  // "" the record is well formed
  };
  // Each spoil changes exactly one field of an otherwise valid record, so each answer names one
  // problem.
  const std::vector<Case> cases = {
      {"well formed", [](uint8_t*) {}, ""},
      {"unknown code", [](uint8_t* r) { qln::PutLE32(r + kCommandCode, 2); }, "unknown command code 2"},
      {"21 arguments", [](uint8_t* r) { qln::PutLE32(r + kCommandArgumentCount, 21); }, "21 arguments"},
      {"argument type", [](uint8_t* r) { qln::PutLE32(r + kCommandArguments + kArgumentType, 5); },
       "argument 0: argument type 5"},
      {"text without text", [](uint8_t* r) { qln::PutLE64(r + kCommandArguments + kArgumentValue, 0); },
       "argument 0: text argument without its text"},
      {"result set", [](uint8_t* r) { qln::PutLE32(r + kCommandResultType, kTypeText); }, "result fields not cleared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The zeroed, 8-aligned record leaves every unset field 0, including the result fields the
    // "result set" case then fills.
    alignas(8) uint8_t record[kCommandRecordSize] = {};
    execute(record);
    c.spoil(record);
    const int32_t result = command(record);
    // A well-formed record returns kCommandSucceeded. A malformed one returns 0 and puts its
    // complaint into the result fields.
    EXPECT_EQ(result, c.problem.empty() ? kCommandSucceeded : 0);
    // The answer text is checked only for a malformed record whose result type is text.
    if (c.problem.empty() || qln::GetLE32(record + kCommandResultType) != kTypeText) continue;
    // The result value is an address handed back inside the record; its length sits in
    // kCommandResultLength.
    void* text = reinterpret_cast<void*>(static_cast<uintptr_t>(qln::GetLE64(record + kCommandResultValue)));
    const std::string answer(static_cast<const char*>(text), qln::GetLE32(record + kCommandResultLength));
    EXPECT_EQ(answer, "viewrt: malformed command record: " + c.problem);
    // The text block now belongs to the caller and goes back through FreeCallerBlock.
    qln::platform::FreeCallerBlock(text);
  }
  // Uninitialises before unloading, so no run-time code is called after the module is gone.
  uninitialize();
  qln::platform::UnloadModule(module);
}

// Every command of every thread's views passes the one command lock: the stand-in fails any command
// that starts while another runs.
TEST_F(ViewRuntimeTest, ViewsInManyThreadsAtOnce) {
  // Six threads of four rounds, each opening three views, make 72 opens that overlap in time.
  constexpr int kRecords = 40;
  constexpr int kThreads = 6;
  constexpr int kRounds = 4;
  MakeViews(kRecords, 300);
  qln::testing::UnsetEnvironmentVariable("QLN_VIEWRT_LOG");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own environment, so only the run-time and its command lock are shared.
      Environment* env = RMK_AllocEnv();
      RMSetEnvMode(env, RM_ENV_DATA_PATH, RM_TEXT_VALUE(dir_.path().c_str()));
      for (int round = 0; round < kRounds; ++round) {
        int32_t error = 0;
        const char* names[] = {"a@ALL", "b@BACK", "c@SHORT@CO/U"};
        FileHandle* views[3];
        for (int v = 0; v < 3; ++v) {
          views[v] = RMK_OpenExt(env, names[v], nullptr, 0, 0, &error);
          // Failures are counted in an atomic and checked after the join rather than asserted
          // inside the threads.
          if (views[v] == RMK_BAD_HANDLE) ++failures;
        }
        for (int v = 0; v < 3; ++v) {
          if (views[v] == RMK_BAD_HANDLE) continue;
          const Lines records = ReadRest(views[v]);
          // The third view, c@SHORT@CO/U, yields one record fewer than the source, which is 39 of
          // 40.
          const size_t expected = v == 2 ? kRecords - 1 : kRecords;
          // Thread t checks record t of the full view against source record t+1. With six threads,
          // indexes 0 to 5 are each checked by a different thread.
          if (records.size() != expected || (v == 0 && records[static_cast<size_t>(t)] != ViewSourceRecord(t + 1, 300))) {
            ++failures;
          }
          RMK_close(views[v]);
        }
      }
      RMK_DeAllocEnv(env);
    });
  }
  // All threads must be joined before the count is read.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ViewRuntimeTest, TheToolDumpsAView) {
  MakeViews(3, 3);
  // Over three source records, this view dumps records 1 and 3, one line each as the record's two
  // fields joined by "|".
  const qln::testing::ToolRun run = qln::testing::RunTool("dump x@SHORT@CO/USER --data-path " + dir_.path());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "name 1|K0001\nname 3|K0003\n");
}

}  // namespace
