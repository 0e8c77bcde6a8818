#include "core/transactions.h"

#include "core/driver.h"
#include "core/errors.h"
#include "core/registry.h"
#include "qlnio.h"

namespace qln {

int32_t BeginTransaction(Environment* env) {
  EnterEnv(env);
  if (env->inTransaction != 0) {
    LeaveEnv(env);
    return -RMK_E_TX_OPEN;
  }
  env->inTransaction = 1;
  LeaveEnv(env);
  return 0;
}

int32_t EndTransaction(Environment* env, TransactionEnd end) {
  using TransactionSlot = int32_t (*)(FileHandle*);
  const bool commit = end == TransactionEnd::kCommit;
  const TransactionSlot FileDriver::*slot = commit ? &FileDriver::CommitTX : &FileDriver::RollbackTX;
  const TransactionSlot unsupported = commit ? unsupported::CommitTX : unsupported::RollbackTX;
  if (env->inTransaction == 0) return -RMK_E_TX_NOT_OPEN;
  EnterEnv(env);
  env->inTransaction = 0;
  int32_t result = 0;
  // The successor is taken before the call, since a slot may close and free its handle.
  for (FileHandle* h = env->handles; h != nullptr && result == 0;) {
    FileHandle* next = h->next;
    const TransactionSlot call = h->driver->*slot;
    if (call != unsupported) {
      if (CatchRaised(h, -1, [&] { return call(h); }) == -1) result = -1;
    }
    h = next;
  }
  LeaveEnv(env);
  return result;
}

}  // namespace qln
