// The library's own signon dialog on Windows, answered by a second thread as a user would. It needs a
// display: scripts/test-windows runs these tests again under a virtual X server with
// QLNIO_TEST_DIALOG=1; everywhere else they are skipped. Each logon runs in a child process with a time
// limit, so a dialog nobody answers fails the case instead of hanging the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "qlnio.h"
#include "support/application_files.h"
#include "support/child_process.h"
#include "support/signon_dialog_driver.h"
#include "support/system.h"

namespace {

using qln::testing::DialogAnswer;
using qln::testing::DialogLogon;

constexpr const char kBadCompany[] = "Signon security failure: An invalid company code has been specified.";
constexpr const char kBadUser[] = "Signon security failure: Invalid User code and/or password";

struct DialogCase {
  const char* name;
  int32_t flags;
  std::vector<DialogAnswer> answers;
  int32_t result;
  int32_t status;
  const char* userCode;
  std::vector<std::string> refusals;
  std::vector<int> focusAfterRefusal;  // 200 the company box, 201 the user box
};

const std::vector<DialogCase>& DialogCases() {
  static const std::vector<DialogCase> cases = {
      {"valid at once", 0, {{"NOR", "JOE", "secret"}}, 1, 0, "JOE", {}, {}},
      {"bad company, then bad password, then valid",
       0,
       {{"XYZ", "JOE", "secret"}, {"ACM", "JOE", "nope"}, {"ACM", "JOE", "secret"}},
       1,
       0,
       "JOE",
       {kBadCompany, kBadUser},
       {200, 201}},
      {"cancelled", 0, {{nullptr, nullptr, nullptr}}, 0, RM_LOGON_STATUS_REFUSED, "", {}, {}},
      {"forbidden by the flags: no dialog", RM_LOGON_NO_DIALOG, {}, 0, RM_LOGON_STATUS_NO_DIALOG, "JOE", {}, {}},
  };
  return cases;
}

std::string Join(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ",") + item;
  return joined;
}

std::string Describe(const DialogLogon& logon) {
  std::ostringstream text;
  text << "failure=" << logon.failure << "|result=" << logon.result << "|status=" << logon.status
       << "|user=" << logon.userCode << "|refusals=" << Join(logon.refusals) << "|focus=";
  for (int control : logon.focusAfterRefusal) text << control << ";";
  text << "|companies=" << Join(logon.companies) << "|users=" << Join(logon.users)
       << "|userBox=" << logon.userBoxEnabled << "|dialogs=" << logon.dialogsSeen;
  return text.str();
}

DialogLogon Expected(const DialogCase& c) {
  DialogLogon logon;
  logon.result = c.result;
  logon.status = c.status;
  logon.userCode = c.userCode;
  logon.refusals = c.refusals;
  logon.focusAfterRefusal = c.focusAfterRefusal;
  if (!c.answers.empty()) {
    logon.companies = {"ACM", "NOR"};
    logon.users = {"AB ", "JOE"};
    logon.userBoxEnabled = true;
    logon.dialogsSeen = 1;
  }
  return logon;
}

// Arguments: the data directory and the case's index.
QLN_CHILD_MAIN(SignonDialogLogon) {
  qln::testing::LimitThisProcess(90);
  const DialogCase& c = DialogCases().at(std::stoul(arguments.at(1)));
  const DialogLogon logon =
      qln::testing::LogonAnsweringSignonDialog(arguments.at(0), "JOE", "ACM", "WRONG", c.flags, c.answers);
  qln::testing::TellParent(Describe(logon));
  return 0;
}

TEST(SystemSignonDialog, AnswersAreCheckedWhileTheDialogStaysUp) {
  if (!qln::testing::kOnWindows || std::getenv("QLNIO_TEST_DIALOG") == nullptr) {
    GTEST_SKIP() << "needs Windows with a display (scripts/test-windows sets QLNIO_TEST_DIALOG)";
  }
  qln::testing::TempDir dir;
  ASSERT_EQ(qln::testing::MakeStandardApplicationFiles(dir.path()), "");
  for (size_t i = 0; i < DialogCases().size(); ++i) {
    const DialogCase& c = DialogCases()[i];
    qln::testing::ChildProcess child("SignonDialogLogon", {dir.path(), std::to_string(i)});
    const std::string seen = child.Listen();
    const qln::testing::ChildEnd end = child.WaitAtMost(120);
    EXPECT_TRUE(end.exited) << c.name << ": " << end.Describe();
    EXPECT_EQ(seen, Describe(Expected(c))) << c.name;
  }
}

}  // namespace
