/*
 * Bridges the settings calls to the remote subsystem; forwarding and the version query check for a
 * server connection first, so an unconnected environment sends nothing.
 */
#include "api/settings_server.h"

#include "qlnio.h"
#include "remote/connection.h"

namespace qln::settings {

// RM_ENV_CATALOG_HANDLES is held back even when connected.
void ForwardSettingToServer(Environment* env, int32_t number, int64_t value) {
  if (env->server == nullptr || number == RM_ENV_CATALOG_HANDLES) return;
  // The server's answer does not change what the setting call returns.
  int32_t ignored = 0;
  remote::SendSetting(env, number, value, &ignored);
}

int32_t ConnectToConfiguredServer(Environment* env) { return remote::ConnectToConfiguredServer(env); }

int32_t AskServerVersion(Environment* env) {
  if (env->server == nullptr) return 0;
  int32_t version = 0;
  // A failed ask also yields 0, so callers cannot tell it from having no connection.
  return remote::AskServerSetting(env, env->server->channelId, RM_ENV_VERSION, &version) ? version : 0;
}

}  // namespace qln::settings
