// Changing records of the second keyed format: ExtWrite (insert, update or either, with serial fields,
// uniqueness checks, partial writes and long records) and remove. Every change goes to the block
// store's cache and reaches the disk with the operation's commit (or the transaction's); the index
// upkeep is the shared one (keys/index_upkeep.h).
#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "core/registry.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "keys/index_upkeep.h"
#include "keys/record_write.h"
#include "keys/serial_fields.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

// The serial the replaced record keeps (0 in a file without records).
uint32_t ReplacedSerial(FileHandle* h, const RecordWrite& w) {
  // Only a replacement in a file with records has a serial to keep.
  return w.old.replacing && FileState(h).maxRecordLength > 0 ? RecordSerialAt(h, w.old.address) : 0;
}

int64_t LongestRecordData(const Keyed2FileState& state, bool longRecords) {
  // With long records the data length is bounded only by INT32_MAX; otherwise the record length
  // bounds it.
  return longRecords ? INT32_MAX : state.maxRecordLength;
}

}  // namespace

// Checks the arguments, takes the header lock and settles which record is replaced, then builds
// the new image in recordBuffer2 and numbers its serial fields. Uniqueness and the record limit
// are checked before BeginChange. Between BeginChange and EndChange it stores the pieces, updates
// the header counters, keeps the indexes and positions the handle.
int32_t Keyed2ExtWrite(FileHandle* h, const void* data, int32_t length, const void* externalKey,
                       int32_t externalKeyLength, int32_t flags, int32_t offset) {
  FileControl* file = h->file;
  Keyed2FileState& state = FileState(h);
  h->flags |= kHandleRecordLockAsked;
  const bool longRecords = (file->flags & kFileLongRecords) != 0;
  const int64_t longestData = LongestRecordData(state, longRecords);
  if (length > longestData) RaiseError(h, RMK_E_RECORD_SIZE);
  // -1 is the only negative key length accepted; it leads to the current record's own key.
  if (externalKeyLength < -1 || externalKeyLength > state.externalKeyLength) RaiseError(h, RMK_E_KEY_SIZE);
  if (offset < 0) RaiseError(h, RMK_E_RECORD_OFFSET);
  if (state.keys.empty()) RaiseError(h, RMK_E_KEY_NUMBER);
  LockHeader(h);
  SelectKey(h, 0);
  const KeyDefinition& key0 = state.keys[0];
  const auto* bytes = static_cast<const uint8_t*>(data);
  const auto* external = static_cast<const uint8_t*>(externalKey);
  RecordWrite w{};
  w.flags = flags;

  // Which record is replaced: the current one, or the one with the new key 0 value (below).
  const bool useCurrent = key0.duplicates ? (flags & kWriteMayReplace) != 0 : externalKeyLength == -1;
  if (externalKeyLength == -1 && (flags & kWriteMayReplace) == 0) RaiseError(h, RMK_E_INVALID_KEY);
  if (useCurrent) {
    // The current record's key byte and external key are copied into workKey and used as this
    // write's external key.
    TakeCurrentRecord(h, &w);
    externalKeyLength = h->recordBuffer[0] & kPieceKeyLengthMask;
    std::memcpy(CursorOf(h).workKey.data(), h->recordBuffer.data() + 1, static_cast<size_t>(externalKeyLength));
    external = CursorOf(h).workKey.data();
  }
  const int32_t x = state.externalKeyLength;
  if (offset > 0) {
    // A partial write may only replace, must start at or past the external key and needs a file
    // with records. Without a current record, it also needs an external key.
    if ((w.flags & kWriteMayReplace) == 0 || offset < x || state.maxRecordLength == 0 || (!w.old.replacing && x == 0)) {
      RaiseError(h, RMK_E_RECORD_OFFSET);
    }
    // The offset counts from the image start, external key included. With x 8, offset 18 and
    // length 20, the data ends at byte 30, which must not pass longestData.
    if (int64_t{offset} - x + length > longestData) RaiseError(h, RMK_E_RECORD_SIZE);
    w.flags &= ~kWriteMayInsert;
  }
  const RecordShape shape{x, state.maxRecordLength};
  // A partial write builds the image with no data, and its bytes are merged in once the replaced
  // record is known.
  BuildNewImage(h, shape, bytes, offset > 0 ? 0 : length, external, externalKeyLength, &w);
  // The serial counter as this write leaves it: raised by a supplied serial field, advanced by an insert.
  uint64_t counter = RecordSerial(Header(state.store));
  if (offset == 0) {
    const SerialFieldFile serialFile{state.keys, state.layout, x, state.maxRecordLength, state.lastSerialSegment};
    NumberSerialFields(h, serialFile, h->recordBuffer2.data(), (w.flags & kWriteMayReplace) != 0, &counter);
  }
  // With the counter at 41 the new serial is 42; the header counter itself advances only for an
  // insert.
  const auto newSerial = static_cast<uint32_t>(counter + 1);

  if (!w.old.replacing) FindRecordOfNewKey0(h, newSerial, &w);
  // The old serial is read before the partial merge or any deletion changes the old piece.
  const uint32_t oldSerial = ReplacedSerial(h, w);
  if (offset > 0) MergePartialWrite(h, shape, bytes, length, offset - x, state.continuationAddress, &w);
  if (w.old.replacing) NoteReplacedValues(h, w.old);

  CheckUniqueness(h, w.old, Key0Changes(h, w));

  const uint8_t* header = Header(state.store);
  const uint64_t limit = MaxRecordCount(header);
  // A limit of 0 means no limit, and only an insert is counted against it.
  if (!w.old.replacing && limit != 0 && RecordCount(header) >= limit) RaiseError(h, RMK_E_FILE_FULL);
  // A replaced record of a file with long records is stored anew, with all its pieces.
  const bool storeNew = !w.old.replacing || (longRecords && offset == 0);
  const uint32_t serial = w.old.replacing ? oldSerial : newSerial;
  BeginChange(h);
  if (!w.old.replacing) counter += 1;
  // The counter is written even for a replacement, since a supplied serial field may have raised
  // it.
  PutBE64(MutableHeader(&state.store) + kTailRecordSerial, counter);
  uint32_t address = w.old.address;
  if (state.maxRecordLength == 0) {
    address = 0;
    if (!w.old.replacing) ChangeRecordCount(h, 1);
  } else {
    // The old record and its whole chain are removed first, so none of its continuation pieces is
    // reused.
    if (w.old.replacing && storeNew) {
      DeleteStoredRecord(h, w.old.address);
      w.oldContinuation = 0;
    }
    uint32_t continuation = w.oldContinuation;
    // Continuation pieces are written before the first piece, so the first piece can carry the
    // chain's head address.
    if (w.remainingLength > 0) {
      continuation = WriteContinuationPieces(h, h->recordBuffer2.data(), w.remaining, w.remainingLength,
                                             w.continuationOffset, w.oldContinuation, serial);
    }
    if (storeNew) {
      address = StorePiece(h, h->recordBuffer2.data(), serial, continuation);
      ChangeRecordCount(h, 1);
    } else {
      // The rewrite may move the piece to another block when it no longer fits, which changes its
      // address.
      address = RewritePiece(h, w.old.address, h->recordBuffer2.data(), serial, continuation);
    }
    // A lock held on the old address moves to the new one.
    if (address != w.old.address && w.old.replacing && file->lockedOffset == w.old.address) {
      ReleaseRecordLock(h);
      LockRecordOrRaise(h, address);
    } else if (file->lockedOffset != address) {
      LockRecord(h, address, 1);  // a busy record is ignored: the new piece is ours
    }
  }
  if (h->env->inTransaction != 0 || (flags & kWriteKeepLocked) != 0) KeepRecordLock(h);

  KeyValue key0Value{};
  MaintainIndexes(h, w.old, address, newSerial, key0Value.data());

  PositionAfterWrite(h, w, flags, address, key0Value.data());
  if ((flags & kWriteKeepLocked) == 0 && file->lockedOffset == address) ReleaseRecordLock(h);
  // Marking the file this way lets a rollback drop the cached changes.
  if (h->env->inTransaction != 0) file->flags |= kFileHeaderHeldTx;
  EndChange(h);
  UnlockHeader(h, 0, 0);
  return 0;
}

// Finds the record through key 0, either from the current record or from the caller's key, with an
// optional serial as the key suffix. It then removes the key 0 entry, the alternate entries and
// the stored pieces, and clears the handle's position.
int32_t Keyed2Remove(FileHandle* h, const void* key, int32_t keyLength, int32_t serial) {
  Keyed2FileState& state = FileState(h);
  FileControl* file = h->file;
  h->flags |= kHandleRecordLockAsked;
  if (state.keys.empty()) RaiseError(h, RMK_E_KEY_NUMBER);
  LockHeader(h);
  SelectKey(h, 0);
  const KeyDefinition& key0 = state.keys[0];
  uint8_t* value = CursorOf(h).newKey.data();
  const bool byCurrent = key == nullptr || keyLength <= 0;
  if (byCurrent) {
    if (h->currentRecord == 0) RaiseError(h, RMK_E_LENGTH);
    // This tells whether the key buffer holds a key 0 value rather than being empty or at the end
    // marker.
    const bool keyBufferHolds = h->activeKey == 0 && h->keyBuffer[0] != 0 && h->keyBuffer[0] != kEndMarkerKeyLength;
    ReadRecordOrRaise(h, h->currentRecord);
    CurrentRecordKey0(h, h->currentRecord, keyBufferHolds, value);
  } else {
    CallerKeyToValue(h, key, keyLength, value);
  }
  // A serial of 1 or more is placed in key 0's suffix, and failing that the call raises
  // RMK_E_LENGTH.
  if (serial >= 1 && PlaceKeySuffix(key0, state.layout, value, static_cast<uint32_t>(serial)) != 0) {
    RaiseError(h, RMK_E_LENGTH);
  }
  SelectKey(h, 0);
  // The search must find the value, and its path is kept for the tree deletion below.
  if (SearchKey(h, value, false) != 0) RaiseError(h, RMK_E_INVALID_KEY);
  const uint32_t address = h->savedRecord;
  h->currentRecord = 0;
  h->currentBlock = 0;
  h->currentSlot = 0;
  // After a removal by caller key, the handle follows key 0 with the found key in its key buffer.
  if (!byCurrent) {
    h->activeKey = 0;
    std::memcpy(h->keyBuffer, h->savedKey, kKeyValueCapacity);
  }
  // The record is read, raising on failure, before BeginChange starts any change.
  ReadRecordOrRaise(h, address);
  BeginChange(h);
  {
    IndexTree tree = SelectedTree(h);
    DeleteTreeEntry(&tree, &CursorOf(h).path);
  }
  RemoveAlternateEntries(h, address);
  if (state.maxRecordLength > 0) {
    DeleteStoredRecord(h, address);
  } else {
    // A key-only file has no pieces, so only the record count drops.
    ChangeRecordCount(h, -1);
  }
  h->currentRecord = 0;
  if (file->lockedOffset == address) ReleaseRecordLock(h);
  if (h->env->inTransaction != 0) file->flags |= kFileHeaderHeldTx;
  h->savedRecord = 0;
  EndChange(h);
  UnlockHeader(h, 0, 0);
  return 0;
}

}  // namespace qln::keyed2
