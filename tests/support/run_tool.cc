/*
 * Runs the tool and returns its exit status and its standard output and error together. On Windows
 * it starts the process with one pipe for both streams and turns each CRLF into LF. Elsewhere it
 * uses popen, and the shell sends stderr into stdout.
 */
#include "support/run_tool.h"

#include <array>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace qln::testing {

#ifdef _WIN32

namespace {

// The tool is staged beside the test program (QLNIO_TOOL_PATH is its file name there).
std::string ToolPath() {
  char path[MAX_PATH];
  // GetModuleFileNameA returns the length it wrote, so the string holds just the running program's
  // path. Everything after its last slash is then replaced by the tool's name.
  std::string program(path, GetModuleFileNameA(nullptr, path, sizeof path));
  return program.substr(0, program.find_last_of("\\/") + 1) + QLNIO_TOOL_PATH;
}

}  // namespace

ToolRun RunTool(const std::string& arguments) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &inheritable, 0)) return {-1, ""};
  // The child inherits only the write end of the pipe.
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write;
  startup.hStdError = write;
  std::string command = "\"" + ToolPath() + "\" " + arguments;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                      &process) != 0;
  // The parent's copy of the write end is closed before reading. That way ReadFile reports the end
  // of the pipe once the tool and its handles are gone; left open, the read loop would never end.
  CloseHandle(write);
  std::string out;
  std::array<char, 512> chunk;
  for (DWORD n; ReadFile(read, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr) && n > 0;) out.append(chunk.data(), n);
  CloseHandle(read);
  if (!started) return {-1, out};
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  // The tool writes "\r\n" at the end of its lines on Windows; the tests compare lines ending in "\n".
  std::string lines;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) lines += out[i];
  }
  // An exit code of 256 or more is reported as -1, like an abnormal end.
  return {status < 256 ? static_cast<int>(status) : -1, lines};
}

#else

ToolRun RunTool(const std::string& arguments) {
  const std::string command = std::string(QLNIO_TOOL_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  std::array<char, 512> chunk;
  for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) out.append(chunk.data(), n);
  const int status = pclose(pipe);
  // WEXITSTATUS is meaningful only after a normal exit; an end by signal gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

#endif

}  // namespace qln::testing
