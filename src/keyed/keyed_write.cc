// Changing records of the first keyed format: ExtWrite (insert, update or either, with serial numbers,
// uniqueness checks, partial writes and long records) and remove, keeping every key's index in step.
// Storage of the records themselves is the store's (keyed_space.h); this file decides what goes where
// in the indexes and in which order.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "core/registry.h"
#include "keyed/keyed_position.h"
#include "keys/index_upkeep.h"
#include "keys/record_write.h"
#include "keys/serial_fields.h"
#include "keyed/keyed_slots.h"
#include "keyed/keyed_space.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

// Fills or reads the serial fields of a new image; true when the caller numbered the record.
bool NumberSerialFields(FileHandle* h, uint8_t* image, int32_t flags) {
  // The counter goes into a 64-bit local for the shared numbering helper; only a changed counter
  // is stored back and marks the header dirty, so a write that numbers nothing leaves the header
  // alone.
  KeyedFileState& state = FileState(h);
  const SerialFieldFile file{state.keys, state.layout, state.externalKeyLength, state.maxRecordLength,
                             state.lastSerialSegment};
  uint64_t counter = state.serialCounter;
  const bool numberedByCaller = qln::NumberSerialFields(h, file, image, (flags & kWriteMayReplace) != 0, &counter);
  if (counter != state.serialCounter) {
    state.serialCounter = static_cast<uint32_t>(counter);
    h->file->flags |= kFileHeaderDirty;
  }
  return numberedByCaller;
}

// Reads the record at `address` into the record buffer, raising its errors.
void ReadOrRaise(FileHandle* h, uint32_t address) { ReadRecordOrRaise(h, address); }

}  // namespace

// Checks its arguments before taking the header lock, picks the record to replace, builds the new
// image in recordBuffer2, checks uniqueness, and only then stores the record and updates the
// indexes between BeginChange and EndChange. It returns 0; every failure is raised. An
// externalKeyLength of -1 means the current record.
int32_t KeyedExtWrite(FileHandle* h, const void* data, int32_t length, const void* externalKey,
                      int32_t externalKeyLength, int32_t flags, int32_t offset) {
  FileControl* file = h->file;
  KeyedFileState& state = FileState(h);
  h->flags |= kHandleRecordLockAsked;
  // The open's flag rather than the header image, which another handle's thread may be re-reading.
  const bool longRecords = (file->flags & kFileLongRecords) != 0;
  const int64_t longestData = LongestRecordData(state.maxRecordLength, longRecords);
  if (length > longestData) RaiseError(h, RMK_E_RECORD_SIZE);
  // -1 is accepted here because it stands for "no external key given", not for a length.
  if (externalKeyLength < -1 || externalKeyLength > state.externalKeyLength) RaiseError(h, RMK_E_KEY_SIZE);
  if (offset < 0) RaiseError(h, RMK_E_RECORD_OFFSET);
  LockHeader(h);
  SelectKey(h, 0);
  const KeyDefinition& key0 = state.keys[0];
  const auto* bytes = static_cast<const uint8_t*>(data);
  const auto* external = static_cast<const uint8_t*>(externalKey);
  RecordWrite w{};
  w.flags = flags;

  // Which record is replaced: the current one, or the one with the new key 0 value (below).
  const bool useCurrent = key0.duplicates ? (flags & kWriteMayReplace) != 0 : externalKeyLength == -1;
  // Without an external key only the current record can be meant, so an insert-only call raises.
  if (externalKeyLength == -1 && (flags & kWriteMayReplace) == 0) RaiseError(h, RMK_E_INVALID_KEY);
  if (useCurrent) {
    TakeCurrentRecord(h, &w);
    // The first stored byte is the external-key length with the continuation-piece bit masked off.
    // The key is copied to workKey so that `external` stays valid after recordBuffer is reused.
    externalKeyLength = h->recordBuffer[0] & static_cast<uint8_t>(~kContinuationPieceMark);
    std::memcpy(CursorOf(h).workKey.data(), h->recordBuffer.data() + 1, static_cast<size_t>(externalKeyLength));
    external = CursorOf(h).workKey.data();
  }
  const int32_t x = state.externalKeyLength;
  if (offset > 0) {
    if ((w.flags & kWriteMayReplace) == 0 || offset < x || state.maxRecordLength == 0 || (!w.old.replacing && x == 0)) {
      RaiseError(h, RMK_E_RECORD_OFFSET);
    }
    // The record reaches the data offset plus the data: without long records no further than one piece.
    if (int64_t{offset} - x + length > longestData) RaiseError(h, RMK_E_RECORD_SIZE);
    // A partial write never creates a record; it may only merge into one that exists.
    w.flags &= ~kWriteMayInsert;
  }
  const RecordShape shape{x, state.maxRecordLength};
  // With an offset no data goes into the new image yet; MergePartialWrite places it below.
  BuildNewImage(h, shape, bytes, offset > 0 ? 0 : length, external, externalKeyLength, &w);
  const bool numberedByCaller = offset == 0 && NumberSerialFields(h, h->recordBuffer2.data(), w.flags);
  // The serial number a new record takes. The counter itself moves on only after the write
  // succeeded, and not at all when the caller numbered the record.
  const uint32_t serialSuffix = state.serialCounter + 1;

  if (!w.old.replacing) FindRecordOfNewKey0(h, serialSuffix, &w);
  if (offset > 0) MergePartialWrite(h, shape, bytes, length, offset - x, state.continuationAddress, &w);
  if (w.old.replacing) NoteReplacedValues(h, w.old);

  // Uniqueness is checked before BeginChange, so a duplicate raises while nothing has been
  // changed.
  CheckUniqueness(h, w.old, Key0Changes(h, w));

  // A replaced record of a file with long records is stored anew, with all its pieces.
  const bool storeNew = !w.old.replacing || (longRecords && offset == 0);
  const uint32_t limit = MaxRecordCount(state.header);
  // A limit of 0 means no limit; the limit applies only to inserts into files that store records.
  if (!w.old.replacing && state.maxRecordLength > 0 && limit != 0 && RecordCount(state.header) >= limit) {
    RaiseError(h, RMK_E_FILE_FULL);
  }
  BeginChange(h);
  if (w.old.replacing && storeNew) {
    DeleteRecord(h, w.old.address);
    // DeleteRecord already removed the old continuation pieces, so WriteContinuation must not be
    // told to reuse them.
    w.oldContinuation = 0;
  }
  uint32_t continuation = w.oldContinuation;
  if (w.remainingLength > 0) {
    continuation = WriteContinuation(h, h->recordBuffer2.data(), w.remaining, w.remainingLength,
                                     w.continuationOffset, w.oldContinuation);
  }
  uint32_t address = w.old.address;
  // With no record storage the file holds keys only: there is no address and only the count
  // changes.
  if (state.maxRecordLength == 0) {
    address = 0;
    if (!w.old.replacing) PutBE32(state.header + kHeaderRecordCount, RecordCount(state.header) + 1);
  } else if (storeNew) {
    address = StoreRecord(h, h->recordBuffer2.data(), continuation, true);
  } else {
    // UpdateRecord works on the old record in the record buffer; it is read only when the buffer
    // holds another record.
    if (state.lastRecordAddress != w.old.address) ReadOrRaise(h, w.old.address);
    address = UpdateRecord(h, w.old.address, h->recordBuffer2.data(), continuation);
    // When the piece moved to another block, the record lock follows it to the new address.
    if (address != w.old.address && file->lockedOffset == w.old.address) {
      ReleaseRecordLock(h);
      LockRecordOrRaise(h, address);
    }
  }
  if (h->env->inTransaction != 0 || (flags & kWriteKeepLocked) != 0) KeepRecordLock(h);

  KeyValue key0Value{};
  // MaintainIndexes fills key0Value, which PositionAfterWrite then uses to place the cursor.
  MaintainIndexes(h, w.old, address, serialSuffix, key0Value.data());

  PositionAfterWrite(h, w, flags, address, key0Value.data());
  if (!w.old.replacing) {
    h->file->flags |= kFileHeaderDirty;
    if (!numberedByCaller) state.serialCounter += 1;
  }
  if ((flags & kWriteKeepLocked) == 0 && file->lockedOffset == address) ReleaseRecordLock(h);
  if (h->env->inTransaction != 0) file->flags |= kFileHeaderHeldTx;
  EndChange(h);
  UnlockHeader(h, 0, 0);
  return 0;
}

// Finds the record by its key 0 value, taken from the caller or from the current record and
// optionally given a serial suffix. It then deletes the key 0 tree entry, the alternate-key
// entries and the record, in that order.
int32_t KeyedRemove(FileHandle* h, const void* key, int32_t keyLength, int32_t serial) {
  KeyedFileState& state = FileState(h);
  FileControl* file = h->file;
  h->flags |= kHandleRecordLockAsked;
  LockHeader(h);
  SelectKey(h, 0);
  const KeyDefinition& key0 = state.keys[0];
  uint8_t* value = CursorOf(h).newKey.data();
  const bool byCurrent = key == nullptr || keyLength <= 0;
  if (byCurrent) {
    if (h->currentRecord == 0) RaiseError(h, RMK_E_LENGTH);
    // The key buffer holds a usable key only when key 0 is active and its length byte is neither 0
    // nor the end marker.
    const bool keyBufferHolds = h->activeKey == 0 && h->keyBuffer[0] != 0 && h->keyBuffer[0] != kEndMarkerKeyLength;
    ReadOrRaise(h, h->currentRecord);
    CurrentRecordKey0(h, h->currentRecord, keyBufferHolds, value);
  } else {
    // Example with storedLength 10: unpadded keys take up to 11 bytes, padded keys at most 10.
    if (keyLength > key0.storedLength + 1 || (state.layout.paddedKeys && keyLength >= key0.storedLength + 1)) {
      RaiseError(h, RMK_E_LENGTH);
    }
    std::memset(value, 0, kKeyValueCapacity);
    std::memcpy(value + 1, key, static_cast<size_t>(keyLength));
    int32_t converted = keyLength;
    const int32_t error = CallerKeyToStored(key0, value + 1, &converted, kKeyValueCapacity - 1);
    if (error != 0) RaiseError(h, error);
    // Padded keys always compare at the full stored length, whatever the caller passed.
    value[0] = static_cast<uint8_t>(state.layout.paddedKeys ? key0.storedLength : converted);
  }
  if (serial >= 1 && PlaceKeySuffix(key0, state.layout, value, static_cast<uint32_t>(serial)) != 0) {
    RaiseError(h, RMK_E_LENGTH);
  }
  SelectKey(h, 0);
  // A key that is not found raises; on success savedRecord names the record.
  if (SearchKey(h, value, false) != 0) RaiseError(h, RMK_E_INVALID_KEY);
  const uint32_t address = h->savedRecord;
  // The record is about to go away, so the handle's current position is cleared.
  h->currentRecord = 0;
  h->currentBlock = 0;
  h->currentSlot = 0;
  if (!byCurrent) {
    h->activeKey = 0;
    // The key buffer gets back the key the search saved, as if key 0 had been read.
    std::memcpy(h->keyBuffer, h->savedKey, kKeyValueCapacity);
  }
  ReadOrRaise(h, address);
  BeginChange(h);
  {
    IndexTree tree = SelectedTree(h);
    // This uses the path that the key search above left in the cursor.
    DeleteTreeEntry(&tree, &CursorOf(h).path);
  }
  RemoveAlternateEntries(h, address);
  // Files with no record storage only count their records.
  if (state.maxRecordLength > 0) {
    DeleteRecord(h, address);
  } else {
    PutBE32(state.header + kHeaderRecordCount, RecordCount(state.header) - 1);
    h->file->flags |= kFileHeaderDirty;
  }
  if (file->lockedOffset == address) ReleaseRecordLock(h);
  if (h->env->inTransaction != 0) file->flags |= kFileHeaderHeldTx;
  h->savedRecord = 0;
  EndChange(h);
  UnlockHeader(h, 0, 0);
  return 0;
}

}  // namespace qln::keyed
