// Transactions belong to an environment: begin sets its flag, commit and rollback visit every open
// handle whose kind keeps transaction work and call its CommitTX or RollbackTX slot.
#include "api/driver.h"
#include "api/errors.h"
#include "api/registry.h"
#include "qlnio.h"

namespace qln {
namespace {

using TransactionSlot = int32_t (*)(FileHandle*);

// Calls `slot` of each handle that offers it, stopping at the first failure. The successor is taken
// before the call, since a slot may close and free its handle.
int32_t EndTransaction(Environment* env, TransactionSlot FileDriver::*slot, TransactionSlot unsupported) {
  if (env->inTransaction == 0) return -RMK_E_TX_NOT_OPEN;
  EnterEnv(env);
  env->inTransaction = 0;
  int32_t result = 0;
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

}  // namespace
}  // namespace qln

extern "C" {

QLNIO_API int32_t RMK_BeginTX(Environment* env) noexcept {
  if (env == nullptr) return -1;
  qln::EnterEnv(env);
  if (env->inTransaction != 0) {
    qln::LeaveEnv(env);
    return -RMK_E_TX_OPEN;
  }
  env->inTransaction = 1;
  qln::LeaveEnv(env);
  return 0;
}

QLNIO_API int32_t RMK_CommitTX(Environment* env) noexcept {
  if (env == nullptr) return -1;
  return qln::EndTransaction(env, &qln::FileDriver::CommitTX, qln::unsupported::CommitTX);
}

QLNIO_API int32_t RMK_RollbackTX(Environment* env) noexcept {
  if (env == nullptr) return -1;
  return qln::EndTransaction(env, &qln::FileDriver::RollbackTX, qln::unsupported::RollbackTX);
}

}  // extern "C"
