// The exported transaction calls of an environment. A connected environment sends each of them to its
// server first; the server's answer does not change what the local part returns.
#include "core/live_objects.h"
#include "core/transactions.h"
#include "qlnio.h"
#include "remote/connection.h"

namespace {

// Sends a transaction request on a connected environment's channel. Memory running out while it is
// built leaves the server untold; the local part goes on either way.
void TellServer(Environment* env, uint8_t code) noexcept {
  if (env->server == nullptr) return;
  try {
    int32_t ignored = 0;
    qln::remote::ChannelRequest(env, code, &ignored);
  } catch (...) {
  }
}

}  // namespace

extern "C" {

QLNIO_API int32_t RMK_BeginTX(Environment* env) noexcept {
  if (!qln::IsLiveEnvironment(env)) return -1;
  TellServer(env, qln::remote::kBeginTransaction);
  return qln::BeginTransaction(env);
}

QLNIO_API int32_t RMK_CommitTX(Environment* env) noexcept {
  if (!qln::IsLiveEnvironment(env)) return -1;
  TellServer(env, qln::remote::kCommitTransaction);
  return qln::EndTransaction(env, qln::TransactionEnd::kCommit);
}

QLNIO_API int32_t RMK_RollbackTX(Environment* env) noexcept {
  if (!qln::IsLiveEnvironment(env)) return -1;
  TellServer(env, qln::remote::kRollbackTransaction);
  return qln::EndTransaction(env, qln::TransactionEnd::kRollback);
}

}  // extern "C"
