/*
 * Runs test children as real processes and reports how they ended. Child mains register by name in
 * a shared map before main starts. On Linux the parent forks and the child calls its main
 * directly. On Windows the test program is started again with a command line that RunChildIfAsked
 * reads back. A pipe's write end goes to the child and its read end stays with the parent:
 * TellParent writes lines into it and Listen reads them, and Wait or EndsWithin learn how the
 * child ended.
 */
#include "support/child_process.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qln::testing {

namespace {

constexpr char kChildOption[] = "--qlnio-child=";
constexpr char kChannelOption[] = "--qlnio-channel=";
#ifdef _WIN32
// The exit status of a process ended by TerminateProcess here: 128 + SIGKILL, as a shell shows a kill.
constexpr DWORD kKilledStatus = 137;
#endif

// A function-local static is built on first use, so registrations made by static initializers in
// any translation unit find the map ready, whatever order those initializers run in.
std::map<std::string, ChildMain>& Registry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

ChildMain FindChildMain(const std::string& name) {
  const auto found = Registry().find(name);
  if (found != Registry().end()) return found->second;
  std::fprintf(stderr, "no child main named %s\n", name.c_str());
  std::fflush(stderr);
  // _Exit skips static destructors and buffered output, and 126 sets this apart from a child
  // main's own statuses. On Windows it ends the parent too, because the constructor looks the name
  // up first.
  std::_Exit(126);
}

#ifdef _WIN32
HANDLE g_channel = INVALID_HANDLE_VALUE;  // in a child: the write end of the pipe to its parent

// One argument as the C runtime's command-line parser reads it back.
std::string Quoted(const std::string& argument) {
  // An argument with no blank, tab, newline, vertical tab or quote passes unquoted. An empty one
  // still becomes "" so it keeps its place.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only when a quote follows them. For the argument \\" the two backslashes
    // become four, and one more escapes the quote, giving "\\\\\"".
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

std::string ThisProgram() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}
#else
int g_channel = -1;
#endif

}  // namespace

ChildRegistration::ChildRegistration(const char* name, ChildMain main) {
  if (!Registry().emplace(name, main).second) {
    std::fprintf(stderr, "two child mains named %s\n", name);
    std::abort();
  }
}

std::string ChildEnd::Describe() const {
  if (!started) return "did not start";
  // A timed-out child was also killed, so timedOut is tested before killed to give the more
  // specific reason.
  if (timedOut) return "killed after running past its time limit";
  if (killed) return "killed";
  if (exited) return "exited with status " + std::to_string(code);
  return "ended abnormally (status " + std::to_string(code) + ")";
}

void LimitThisProcess(unsigned seconds) {
  // The thread is detached, so the process keeps running until the timer ends it. It does not
  // return early if the process finishes first.
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    KillThisProcess();
  }).detach();
}

std::vector<ChildEnd> RunChildrenTogether(const std::string& name,
                                          const std::vector<std::vector<std::string>>& argumentLists) {
  // All children start before the first Wait, so they run at the same time. They are held by
  // pointer because ChildProcess cannot be copied.
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const auto& arguments : argumentLists) children.push_back(std::make_unique<ChildProcess>(name, arguments));
  std::vector<ChildEnd> ends;
  for (const auto& child : children) ends.push_back(child->Wait());
  return ends;
}

ChildEnd ChildProcess::WaitAtMost(int seconds) {
  // EndsWithin leaves an ended child unreaped, so Kill and the one Wait below always collect it.
  // timedOut is set only when the limit passed.
  const bool late = !EndsWithin(seconds);
  if (late) Kill();
  ChildEnd end = Wait();
  end.timedOut = late;
  return end;
}

#ifdef _WIN32

struct ChildProcess::State {
  PROCESS_INFORMATION process{};
  HANDLE channel = INVALID_HANDLE_VALUE;  // read end
  bool started = false;
  bool reaped = false;
};

ChildProcess::ChildProcess(const std::string& name, const std::vector<std::string>& arguments)
    : state_(new State) {
  FindChildMain(name);  // a misspelt name fails here, in the parent
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE write = INVALID_HANDLE_VALUE;
  if (!CreatePipe(&state_->channel, &write, &inheritable, 0)) return;
  // Only the write end is passed to the child.
  SetHandleInformation(state_->channel, HANDLE_FLAG_INHERIT, 0);
  std::string command = Quoted(ThisProgram()) + " " + kChildOption + name + " " + kChannelOption +
                        std::to_string(reinterpret_cast<uintptr_t>(write));
  for (const std::string& argument : arguments) command += " " + Quoted(argument);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  state_->started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                   &state_->process) != 0;
  CloseHandle(write);  // the child holds the only write end: its end is the channel's end
}

ChildProcess::~ChildProcess() {
  if (state_->started && !state_->reaped) {
    Kill();
    Wait();
  }
  if (state_->channel != INVALID_HANDLE_VALUE) CloseHandle(state_->channel);
  delete state_;
}

bool ChildProcess::Started() const { return state_->started; }

std::string ChildProcess::Listen() {
  std::string line;
  char c;
  DWORD n = 0;
  while (ReadFile(state_->channel, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
  return line;
}

void ChildProcess::Kill() {
  if (state_->started && !state_->reaped) TerminateProcess(state_->process.hProcess, kKilledStatus);
}

void ChildProcess::Stop() { Kill(); }

int ChildProcess::ProcessId() const {
  return state_->started ? static_cast<int>(state_->process.dwProcessId) : -1;
}

ChildEnd ChildProcess::Wait() {
  ChildEnd end;
  if (!state_->started || state_->reaped) return end;
  WaitForSingleObject(state_->process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(state_->process.hProcess, &status);
  CloseHandle(state_->process.hProcess);
  CloseHandle(state_->process.hThread);
  state_->reaped = true;
  end.started = true;
  end.code = static_cast<int>(status);
  end.killed = status == kKilledStatus;
  // Exceptions end a process with their NTSTATUS (0xC0000005 ...), far above any exit status.
  end.exited = !end.killed && status < 256;
  return end;
}

bool ChildProcess::EndsWithin(int seconds) {
  if (!state_->started || state_->reaped) return true;
  return WaitForSingleObject(state_->process.hProcess, static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0;
}

void TellParent(const std::string& line) {
  const std::string text = line + "\n";
  DWORD n = 0;
  WriteFile(g_channel, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void BecomeProgram(const std::string& path, const std::vector<std::string>& arguments) {
  std::string command = Quoted(path);
  for (const std::string& argument : arguments) command += " " + Quoted(argument);
  // The channel is made inheritable here so the started program gets it as its standard output.
  SetHandleInformation(g_channel, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = g_channel;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::_Exit(127);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  std::_Exit(static_cast<int>(status));
}

void KillThisProcess() {
  TerminateProcess(GetCurrentProcess(), kKilledStatus);
  std::_Exit(static_cast<int>(kKilledStatus));
}

int RunChildIfAsked(int argc, char** argv) {
  // The expected layout is argv[1] = --qlnio-child=<name>, argv[2] = --qlnio-channel=<handle>, and
  // the child's own arguments from argv[3] on.
  if (argc < 3 || std::strncmp(argv[1], kChildOption, std::strlen(kChildOption)) != 0) return -1;
  const ChildMain main = FindChildMain(argv[1] + std::strlen(kChildOption));
  g_channel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[2] + std::strlen(kChannelOption), nullptr, 10)));
  return main(std::vector<std::string>(argv + 3, argv + argc));
}

#else

namespace {

ChildEnd EndFromStatus(int status) {
  ChildEnd end;
  end.started = true;
  end.exited = WIFEXITED(status);
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  // A child that did not exit keeps the raw wait status in code, since it has no exit status.
  end.code = end.exited ? WEXITSTATUS(status) : status;
  return end;
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  int channel = -1;  // read end
  bool reaped = false;
};

ChildProcess::ChildProcess(const std::string& name, const std::vector<std::string>& arguments)
    : state_(new State) {
  const ChildMain main = FindChildMain(name);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return;
  // Takes the read end.
  std::fflush(nullptr);  // what the parent had buffered is printed once, by the parent
  state_->pid = fork();
  if (state_->pid == 0) {
    close(pipeEnds[0]);
    g_channel = pipeEnds[1];
    // _exit keeps the child from returning into the parent's test code or running its static
    // destructors. The child's status is whatever its main returned.
    _exit(main(arguments));
  }
  // The parent closes its copy of the write end, so the child's exit leaves no writer and Listen
  // sees the end of the pipe.
  close(pipeEnds[1]);
  state_->channel = pipeEnds[0];
}

ChildProcess::~ChildProcess() {
  if (state_->pid > 0 && !state_->reaped) {
    Kill();
    Wait();
  }
  if (state_->channel >= 0) close(state_->channel);
  delete state_;
}

bool ChildProcess::Started() const { return state_->pid > 0; }

std::string ChildProcess::Listen() {
  std::string line;
  char c;
  while (read(state_->channel, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void ChildProcess::Kill() {
  if (state_->pid > 0 && !state_->reaped) kill(state_->pid, SIGKILL);
}

void ChildProcess::Stop() {
  if (state_->pid > 0 && !state_->reaped) kill(state_->pid, SIGTERM);
}

int ChildProcess::ProcessId() const { return state_->pid; }

ChildEnd ChildProcess::Wait() {
  // A failed waitpid gives an empty ChildEnd (started false) and leaves the child marked unreaped.
  if (state_->pid <= 0 || state_->reaped) return ChildEnd{};
  int status = 0;
  if (waitpid(state_->pid, &status, 0) != state_->pid) return ChildEnd{};
  state_->reaped = true;
  return EndFromStatus(status);
}

bool ChildProcess::EndsWithin(int seconds) {
  if (state_->pid <= 0 || state_->reaped) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child for Wait to collect.
    if (waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    // info was zeroed, and WNOHANG leaves si_pid at 0 while the child still runs, so a match means
    // it has ended. Polling happens every 10 ms until the deadline.
    if (info.si_pid == state_->pid) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TellParent(const std::string& line) {
  const std::string text = line + "\n";
  if (write(g_channel, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    // The parent stopped listening: nothing is waiting for the line.
  }
}

void BecomeProgram(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The channel becomes the program's standard output. execv keeps the process id, so the parent's
  // Wait collects the program itself.
  dup2(g_channel, STDOUT_FILENO);
  close(g_channel);
  execv(path.c_str(), argv.data());
  _exit(127);
}

void KillThisProcess() {
  raise(SIGKILL);
  // Only reached if raise returns. It keeps the [[noreturn]] promise with the status a kill shows.
  _exit(137);
}

int RunChildIfAsked(int argc, char** argv) {
  // Children are forked here and call their main directly; no command line asks for one.
  (void)argc;
  (void)argv;
  return -1;
}

#endif

}  // namespace qln::testing
