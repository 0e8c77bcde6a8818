// The exported transaction calls of an environment. A connected environment sends each of them to its
// server first; the server's answer does not change what the local part returns.
#include "core/live_objects.h"
#include "core/transactions.h"
#include "qlnio.h"
#include "remote/connection.h"
#include "remote/remote_file.h"

namespace {

// Sends a transaction request on a connected environment's channel. Memory running out while it is
// built leaves the server untold; the local part goes on either way.
void TellServer(Environment* env, uint8_t code) noexcept {
  if (env->server == nullptr) return;
  try {
    qln::remote::ExchangeScope scope(env);
    qln::NetConnection& c = *env->server;
    qln::remote::BeginRequest(c, code).PutU32(c.channelId);
    if (qln::remote::Exchange(c)) {
      c.buffer.TakeI32();
      qln::remote::ReplyTaken(c);
    }
  } catch (...) {
  }
}

// Ends the transaction locally, then closes the remote handles whose close it put off.
int32_t EndConnectedTransaction(Environment* env, qln::TransactionEnd end, uint8_t code) noexcept {
  TellServer(env, code);
  const int32_t result = qln::EndTransaction(env, end);
  if (env->server != nullptr) {
    try {
      qln::remote::CloseHandlesKeptByTransaction(env);
    } catch (...) {
      // A handle left open here is closed with its environment.
    }
  }
  return result;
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
  return EndConnectedTransaction(env, qln::TransactionEnd::kCommit, qln::remote::kCommitTransaction);
}

QLNIO_API int32_t RMK_RollbackTX(Environment* env) noexcept {
  if (!qln::IsLiveEnvironment(env)) return -1;
  return EndConnectedTransaction(env, qln::TransactionEnd::kRollback, qln::remote::kRollbackTransaction);
}

}  // extern "C"
