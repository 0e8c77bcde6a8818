#include "api/settings_server.h"

#include "qlnio.h"

namespace qln::settings {

void ForwardSettingToServer(Environment* env, int32_t number, int64_t /*value*/) {
  if (env->server == nullptr || number == RM_ENV_CATALOG_HANDLES) return;
  // The remote subsystem sends (number, value) here with its SetEnvMode request; its answer does not
  // change what the setting call returns.
}

int32_t ConnectToConfiguredServer(Environment* env) {
  if (env->server != nullptr) return 0;
  // No network layer is built into this library yet, so a configured server cannot be reached.
  return RMK_E_NETWORK;
}

int32_t AskServerVersion(Environment* /*env*/) {
  // The remote subsystem asks the connected server for its setting 10 here; without it nobody answers.
  return 0;
}

}  // namespace qln::settings
