// The points where the settings calls meet a network file server. An environment reaches at most one
// server; while it has no connection these calls change nothing on the wire, and the connection itself
// is made by the remote subsystem, which plugs in here.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln::settings {

// Sends a changed setting to the environment's server. Does nothing while the environment has no
// connection (and setting 9, a local pointer, is never sent).
void ForwardSettingToServer(Environment* env, int32_t number, int64_t value);

// Connects the environment to the server named by serverName and serverPort. Returns 0 or the error
// number of the failed connection.
int32_t ConnectToConfiguredServer(Environment* env);

// The version number that the connected server reports as its own setting 10, or 0 when it cannot be
// asked.
int32_t AskServerVersion(Environment* env);

}  // namespace qln::settings
