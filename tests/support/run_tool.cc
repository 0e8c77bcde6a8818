#include "support/run_tool.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace qln::testing {

ToolRun RunTool(const std::string& arguments) {
  const std::string command = std::string(QLNIO_TOOL_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  std::array<char, 512> chunk;
  for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) out.append(chunk.data(), n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace qln::testing
