// The child processes the multi-process tests stand on: arguments reach the child as they were given
// (on Windows they travel through a command line), the child's lines reach the parent, and how the
// child ended comes back.
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using qln::testing::ChildEnd;
using qln::testing::ChildProcess;

QLN_CHILD_MAIN(EchoArguments) {
  for (const std::string& argument : arguments) qln::testing::TellParent("[" + argument + "]");
  return static_cast<int>(arguments.size());
}

TEST(ChildProcess, ArgumentsArriveAsGivenAndTheExitStatusComesBack) {
  const std::vector<std::string> arguments = {
      "plain", "two words", "", "a \"quoted\" word", "ends in a backslash\\", "C:\\dir with space\\", "\\\\\"", "\t",
  };
  ChildProcess child("EchoArguments", arguments);
  ASSERT_TRUE(child.Started());
  for (const std::string& argument : arguments) EXPECT_EQ(child.Listen(), "[" + argument + "]");
  EXPECT_EQ(child.Listen(), "") << "nothing more once the child has ended";
  const ChildEnd end = child.Wait();
  EXPECT_TRUE(end.exited) << end.Describe();
  EXPECT_FALSE(end.killed);
  EXPECT_EQ(end.code, static_cast<int>(arguments.size()));
}

QLN_CHILD_MAIN(SaysUpThen) {
  qln::testing::TellParent("up");
  if (arguments.at(0) == "kills itself") qln::testing::KillThisProcess();
  if (arguments.at(0) == "waits") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return std::stoi(arguments.at(0));
}

TEST(ChildProcess, KilledChildrenAreToldApartFromOnesThatExit) {
  enum class Ending { kWait, kParentKills, kTimeLimit };
  struct Case {
    const char* what;  // the child's argument
    Ending ending;
    bool killed;
    bool exited;
    int code;
  };
  const Case cases[] = {
      {"0", Ending::kWait, false, true, 0},
      {"3", Ending::kTimeLimit, false, true, 3},
      {"kills itself", Ending::kWait, true, false, -1},
      {"waits", Ending::kParentKills, true, false, -1},
      {"waits", Ending::kTimeLimit, true, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess child("SaysUpThen", {c.what});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Listen(), "up");
    if (c.ending == Ending::kParentKills) child.Kill();
    // A child that ends by itself gets a limit it cannot reach; one that waits, a short one.
    const ChildEnd end = c.ending == Ending::kTimeLimit ? child.WaitAtMost(c.killed ? 1 : 300) : child.Wait();
    EXPECT_EQ(end.killed, c.killed) << end.Describe();
    EXPECT_EQ(end.exited, c.exited) << end.Describe();
    EXPECT_EQ(end.timedOut, c.ending == Ending::kTimeLimit && c.killed) << end.Describe();
    if (c.exited) {
      EXPECT_EQ(end.code, c.code);
    }
  }
}

}  // namespace
