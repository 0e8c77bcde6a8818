// The exported transaction calls of an environment.
#include "core/live_objects.h"
#include "core/transactions.h"
#include "qlnio.h"

extern "C" {

QLNIO_API int32_t RMK_BeginTX(Environment* env) noexcept {
  if (!qln::IsLiveEnvironment(env)) return -1;
  return qln::BeginTransaction(env);
}

QLNIO_API int32_t RMK_CommitTX(Environment* env) noexcept {
  if (!qln::IsLiveEnvironment(env)) return -1;
  return qln::EndTransaction(env, qln::TransactionEnd::kCommit);
}

QLNIO_API int32_t RMK_RollbackTX(Environment* env) noexcept {
  if (!qln::IsLiveEnvironment(env)) return -1;
  return qln::EndTransaction(env, qln::TransactionEnd::kRollback);
}

}  // extern "C"
