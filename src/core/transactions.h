// Transactions belong to an environment: begin sets its flag, commit and rollback visit every open
// handle whose kind keeps transaction work and call its CommitTX or RollbackTX slot.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln {

// 0, or -RMK_E_TX_OPEN when the environment already has a transaction open.
int32_t BeginTransaction(Environment* env);

enum class TransactionEnd { kCommit, kRollback };

// Ends the environment's transaction: 0, -RMK_E_TX_NOT_OPEN without one, or -1 when a handle's slot
// failed (the number is in that handle; the handles after it are rolled back) or when a commit found
// the transaction broken by a failed change (it is rolled back instead).
int32_t EndTransaction(Environment* env, TransactionEnd end);

// The end of the transaction on a handle of a kind that keeps its file's header lock across the
// transaction (kFileHeaderHeldTx): a handle closed inside it is closed now; otherwise the postponed
// operation of its file ends through the kind's UnlockHeader, and the handle's kept record locks go.
void FinishTransactionOnHandle(FileHandle* h);

}  // namespace qln
