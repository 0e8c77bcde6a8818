// What the frame asks of the network file subsystem without naming it: tearing an environment's server
// connection down when the environment is freed, and telling the server about an error raised on one of
// its files before the error unwinds. The subsystem installs its hooks when it makes a connection, so an
// environment that never had one never reaches them.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln {

struct ServerHooks {
  // Closes the environment's channel, closes and frees env->server and sets it to null. Returns the tag
  // of the closed connection (its socket number), whose environments the registry then frees as
  // RM_SocketClosed does; 0 when there is none.
  uint64_t (*tearDownConnection)(Environment* env);
  // Called by RaiseError before it records `number`; acts only on handles whose kind reports errors
  // to its server. Never raises.
  void (*reportRaisedError)(FileHandle* handle, int32_t number);
};

// Installs the hooks (the same table every time; installing is idempotent and thread-safe).
void InstallServerHooks(const ServerHooks* hooks);
// The installed hooks, or null while no connection was ever made.
const ServerHooks* InstalledServerHooks();

}  // namespace qln
