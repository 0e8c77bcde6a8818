// The operations of the second keyed format over its block store: the header region lock that
// brackets each one, the re-read of the header prefix at its begin, the commit at its end, and what a
// raise in between leaves (nothing: the operation's changes are dropped from memory).
//
// Between processes, the header lock serialises operations and the change counter tells a process
// whether its cached blocks are still current; a reader without the lock validates its read against
// the counter afterwards.
#include "core/locking.h"
#include "core/registry.h"
#include "keyed2/keyed2_file.h"

namespace qln::keyed2 {

namespace {

// The header region is locked as position B (the block size). Record addresses that are multiples of
// 256 name slot 0, which holds no record, so no record lock meets it.
uint32_t HeaderLockPosition(FileHandle* h) { return static_cast<uint32_t>(StoreOf(h)->blockSize); }

// Reads the header prefix as an operation begins; after a raise dropped an operation, reads it in any
// case (the image may hold the dropped changes) and forgets every cached block.
void ReadHeaderForOperation(FileHandle* h) {
  Keyed2FileState& state = FileState(h);
  if (state.rereadDue) {
    DropChanges(h, &state.store);
    state.rereadDue = false;
    return;
  }
  RefreshHeader(h, &state.store);
}

// A raise inside an operation: nothing of it may reach the disk, not even with a later commit. Runs
// inside the raise, so it does no I/O.
void DropRaisedOperation(FileHandle* h) {
  Keyed2FileState& state = FileState(h);
  ForgetChanges(&state.store);
  state.changeUnderway = false;
  state.rereadDue = true;
  state.continuationAddress = 0;
  CursorOf(h).path.depth = 0;
  // The transaction's earlier changes of this file went with the cache: it cannot commit.
  if (h->env->inTransaction != 0) h->env->transactionBroken = true;
}

bool HeaderHeldAcrossCalls(const FileControl* file) { return (file->flags & kFileHeaderHeldAcrossCalls) != 0; }

// True when the cache or the header image holds changes that the end of the operation must commit.
bool HasChanges(const BlockStore& store) { return store.cache.dirty.count != 0 || store.headerChanged; }

}  // namespace

void LockHeader(FileHandle* h) {
  FileControl* file = h->file;
  EnterFile(h);
  if (HeaderHeldAcrossCalls(file) || (file->flags & kFileHeaderLocked) != 0) {
    if (FileState(h).rereadDue) ReadHeaderForOperation(h);
    return;
  }
  TakeHeaderLock(h, HeaderLockPosition(h));
  // Set before the read: a raise in it comes back through UnlockHeader, which lets the range go.
  file->flags |= kFileHeaderLocked;
  ReadHeaderForOperation(h);
}

void UnlockHeader(FileHandle* h, int32_t /*force*/, int32_t /*writeHeader*/) {
  FileControl* file = h->file;
  BlockStore* store = &FileState(h).store;
  ReleaseRecordLock(h);
  Keyed2FileState& state = FileState(h);
  const bool inTransaction = h->env->inTransaction != 0;
  if (h->errorNumber == -1) {
    // Outside a transaction whatever the cache holds changed is this operation's; inside one, only a
    // change that was under way when the raise came is lost (with the transaction's earlier ones).
    if (state.changeUnderway || (!inTransaction && HasChanges(*store))) DropRaisedOperation(h);
  } else if (!inTransaction) {
    // A write that fails raises back into this function, which then drops the operation.
    state.changeUnderway = true;
    Commit(h, store);
    state.changeUnderway = false;
  }
  if ((file->flags & kFileHeaderLocked) != 0 && !HeaderHeldAcrossCalls(file)) {
    UnlockRange(h, HeaderLockPosition(h), 1, true);
    file->flags &= ~kFileHeaderLocked;
  }
  LeaveFile(h);
}

bool ReadStillValid(FileHandle* h) {
  if (FileState(h).rereadDue) return false;
  if (HeaderHeld(h->file)) return true;
  return CounterUnchanged(h, StoreOf(h));
}

}  // namespace qln::keyed2
