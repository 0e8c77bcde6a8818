// qlnio logon: logs a user on as a database driver does, locally (the security library named in the
// data path's RMODBSEC64.INI, or the application's company and user files) or at a qlnio-serve, and
// reports the outcome. The password comes from an environment variable, never from the command line,
// where other users of the machine could read it.
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "platform/platform.h"
#include "qlnio.h"

namespace qln::tools {

namespace {

// "HOST;PORT" or "HOST:PORT" into its parts; false when it is neither.
bool SplitServer(const std::string& server, std::string* host, int64_t* port) {
  const size_t split = server.find_last_of(";:");
  if (split == std::string::npos || split == 0) return false;
  try {
    size_t used = 0;
    *port = std::stoll(server.substr(split + 1), &used);
    if (used != server.size() - split - 1 || *port <= 0 || *port > 65535) return false;
  } catch (...) {
    return false;
  }
  *host = server.substr(0, split);
  return true;
}

}  // namespace

int RunLogon(const LogonOptions& options) {
  Environment* env = RMK_AllocEnv();
  if (env == nullptr) return Fail("no environment could be made");
  int32_t flags = options.noDialog ? RM_LOGON_NO_DIALOG : 0;
  if (!options.server.empty()) {
    std::string host;
    int64_t port = 0;
    if (!SplitServer(options.server, &host, &port)) {
      RMK_DeAllocEnv(env);
      return Fail("--server takes HOST;PORT, not " + options.server);
    }
    RMSetEnvMode(env, RM_ENV_SERVER_NAME, RM_TEXT_VALUE(host.c_str()));
    RMSetEnvMode(env, RM_ENV_SERVER_PORT, port);
    const int64_t connected = RMGetEnvMode(env, RM_ENV_CONNECT);
    if (connected != 0) {
      RMK_DeAllocEnv(env);
      return Fail("cannot connect to " + options.server + " (error " + std::to_string(-connected) + ")");
    }
    flags |= RM_LOGON_AT_SERVER_ONLY;
  }
  std::string password = platform::GetEnvironmentVariable(kLogonPasswordVariable);
  int32_t status = 0;
  char message[RM_LOGON_MESSAGE_SIZE] = {};
  const int32_t result = RMLogon(env, options.user.c_str(), options.company.c_str(), password.c_str(),
                                 options.fourth.c_str(), &flags, options.dataPath.c_str(), nullptr, nullptr, &status,
                                 message);
  platform::ClearSecret(password.data(), password.size());
  RMK_DeAllocEnv(env);
  if (result == 1) {
    std::printf("logged on%s\n", status != 0 ? (" (status " + std::to_string(status) + ")").c_str() : "");
    return kExitOk;
  }
  std::printf("refused: status %d%s%s\n", status, message[0] != '\0' ? ": " : "", message);
  return kExitFinding;
}

}  // namespace qln::tools
