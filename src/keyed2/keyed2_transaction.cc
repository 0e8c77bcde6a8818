// The end of a transaction on a handle of the second keyed format. Inside a transaction the operations
// of a file leave their changes in the block store's cache and keep the header lock; the commit ends
// that postponed operation, which writes the changes in one commit of the store, and the rollback
// forgets them, so the file stays as the last commit before the transaction left it.
#include "core/errors.h"
#include "core/locking.h"
#include "core/registry.h"
#include "core/transactions.h"
#include "keyed2/keyed2_file.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

// Forgets the transaction's changes of the handle's file and the handle's position.
void DropTransactionChanges(FileHandle* h) {
  Keyed2FileState& state = FileState(h);
  EnterFile(h);
  ForgetChanges(&state.store);
  // The header image still holds the dropped changes: the next operation reads it again.
  state.rereadDue = true;
  state.changeUnderway = false;
  state.continuationAddress = 0;
  state.dataBlockHint = 0;
  CursorOf(h).path.depth = 0;
  h->currentRecord = 0;
  h->currentBlock = 0;
  h->currentSlot = 0;
  h->savedRecord = 0;
  h->savedBlock = 0;
  h->savedSlot = 0;
  h->savedKeyNumber = 0;
  SelectKey(h, 0);
  LeaveFile(h);
}

}  // namespace

int32_t Keyed2Commit(FileHandle* h) {
  try {
    FinishTransactionOnHandle(h);
  } catch (const RaisedError&) {
    // The commit failed: nothing of it is visible, and the handle leaves the transaction all the same.
    UnlockRecords(h, RMK_ALL_RECORDS);
    throw;
  }
  return 0;
}

int32_t Keyed2Rollback(FileHandle* h) {
  if ((h->file->flags & kFileHeaderHeldTx) != 0 || FileState(h).changeUnderway) DropTransactionChanges(h);
  FinishTransactionOnHandle(h);
  return 0;
}

}  // namespace qln::keyed2
