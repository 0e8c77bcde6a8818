#include "core/transactions.h"

#include "core/driver.h"
#include "core/errors.h"
#include "core/locking.h"
#include "core/registry.h"
#include "platform/platform.h"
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

namespace {

using TransactionSlot = int32_t (*)(FileHandle*);

// Calls a transaction slot of `h` inside the catch boundary: true when it raised. A raise releases the
// environment lock completely; it is taken back to the depth the caller held it at, since the caller
// goes on over the environment's handles.
bool SlotRaised(Environment* env, FileHandle* h, TransactionSlot call) {
  const int32_t depth = env->lockDepth;
  const bool raised = CatchRaised(h, -1, [&] { return call(h); }) == -1;
  if (env->lockOwner.load(std::memory_order_relaxed) != platform::CurrentThreadId()) {
    for (int32_t i = 0; i < depth; ++i) EnterEnv(env);
  }
  return raised;
}

}  // namespace

int32_t EndTransaction(Environment* env, TransactionEnd end) {
  if (env->inTransaction == 0) return -RMK_E_TX_NOT_OPEN;
  EnterEnv(env);
  env->inTransaction = 0;
  // A transaction that lost changes part-way is rolled back instead of committed, and the commit fails.
  // Once one file's commit fails, the files after it are rolled back: every handle leaves the
  // transaction either way.
  const bool broken = env->transactionBroken.exchange(false);
  bool committing = end == TransactionEnd::kCommit && !broken;
  int32_t result = end == TransactionEnd::kCommit && broken ? -1 : 0;
  // The successor is taken before the call, since a slot may close and free its handle.
  for (FileHandle* h = env->handles; h != nullptr;) {
    FileHandle* next = h->next;
    const TransactionSlot call = committing ? h->driver->CommitTX : h->driver->RollbackTX;
    const TransactionSlot unsupported = committing ? unsupported::CommitTX : unsupported::RollbackTX;
    if (call != unsupported && SlotRaised(env, h, call)) {
      result = -1;
      committing = false;
    }
    // A kind without transaction slots (a file on a server) puts a close inside the transaction off to
    // its end; the close happens now, whatever it answers.
    if (call == unsupported && (h->flags & kHandleClosedInTransaction) != 0) {
      h->flags &= ~kHandleClosedInTransaction;
      SlotRaised(env, h, h->driver->close);
    }
    h = next;
  }
  LeaveEnv(env);
  return result;
}

void FinishTransactionOnHandle(FileHandle* h) {
  if ((h->flags & kHandleClosedInTransaction) != 0) {
    h->flags &= ~kHandleClosedInTransaction;
    UnlockRecords(h, RMK_ALL_RECORDS);
    RMK_close(h);
    return;
  }
  if ((h->file->flags & kFileHeaderHeldTx) != 0) {
    EnterFile(h);
    h->file->flags &= ~kFileHeaderHeldTx;
    h->file->flags |= kFileHeaderLocked;
    h->driver->UnlockHeader(h, 1, 1);
  }
  UnlockRecords(h, RMK_ALL_RECORDS);
}

}  // namespace qln
