// Real second processes for the tests that share a file between processes or kill a writer.
//
// A child runs a child main registered by name (QLN_CHILD_MAIN). On Linux the test process forks and
// the child calls it directly; on Windows the test program is started again with
//   --qlnio-child=<name> --qlnio-channel=<pipe> <arguments...>
// and main() hands such a command line to RunChildIfAsked before gtest sees it. Either way the child
// gets nothing of the parent but its arguments (and the files), so it means the same on both systems.
#pragma once

#include <string>
#include <vector>

namespace qln::testing {

using ChildMain = int (*)(const std::vector<std::string>& arguments);

// Records a child main under `name`; a name given twice stops the program.
struct ChildRegistration {
  ChildRegistration(const char* name, ChildMain main);
};

// Defines a child main: QLN_CHILD_MAIN(Writer) { ...; return 0; } with `arguments` in scope.
#define QLN_CHILD_MAIN(name)                                                                  \
  int name(const std::vector<std::string>& arguments);                                        \
  const ::qln::testing::ChildRegistration name##Registration(#name, name);                    \
  int name(const std::vector<std::string>& arguments)

// How a child ended.
struct ChildEnd {
  bool started = false;
  bool exited = false;  // by returning from its main or by exiting; `code` is its status
  bool killed = false;  // by Kill or KillThisProcess
  bool timedOut = false;  // still running when WaitAtMost's limit passed, and killed then
  int code = -1;
  std::string Describe() const;
};

class ChildProcess {
 public:
  // Starts the child main `name` with `arguments`; Started() tells whether it runs.
  ChildProcess(const std::string& name, const std::vector<std::string>& arguments);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const;
  // Waits for the next line the child sent with TellParent; "" when it ended without sending one.
  std::string Listen();
  // Ends the child at once, as SIGKILL does; Wait still collects it.
  void Kill();
  // Asks the child to stop, as SIGTERM does (on Windows, where no such request reaches a program
  // without a console of its own, it ends the child as Kill does).
  void Stop();
  // The child's process id (-1 when it did not start).
  int ProcessId() const;
  ChildEnd Wait();
  // Waits for the child, but at most `seconds`: a child still running then is killed (its end says
  // timedOut), so a case that would hang fails instead.
  ChildEnd WaitAtMost(int seconds);

 private:
  bool EndsWithin(int seconds);  // true when the child ended in time; it is not collected yet
  struct State;
  State* state_;
};

// Starts one child `name` per list of arguments, all at once, and waits for every one of them.
std::vector<ChildEnd> RunChildrenTogether(const std::string& name,
                                          const std::vector<std::vector<std::string>>& argumentLists);

// In a child: sends one line (without its '\n') to the parent's Listen.
void TellParent(const std::string& line);

// In a child: replaces the child by the program `path` with `arguments`, whose standard output then
// goes to the parent's Listen (one line per Listen). Its process id and its end are the child's. Returns
// only on Linux when the program cannot be started (the child then exits with status 127); on Windows
// the child starts the program, waits for it and exits with its status.
[[noreturn]] void BecomeProgram(const std::string& path, const std::vector<std::string>& arguments);

// Ends this process at once, as SIGKILL does (its parent's ChildEnd says killed).
[[noreturn]] void KillThisProcess();

// In a child that could hang (threads waiting on each other): ends it as KillThisProcess does once
// `seconds` have passed, unless it has ended by then.
void LimitThisProcess(unsigned seconds);

// Called first by the test program's main: runs the child main a --qlnio-child command line asks for
// and gives its exit status; -1 when the command line is the test program's own.
int RunChildIfAsked(int argc, char** argv);

}  // namespace qln::testing
