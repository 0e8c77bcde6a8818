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
#include "keys/serial_fields.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

constexpr int32_t kMayInsert = 0x1;
constexpr int32_t kMayReplace = 0x2;
constexpr int32_t kKeepPosition = 0x4;
constexpr int32_t kKeepLocked = 0x1000;

int32_t ImageDataLength(const uint8_t* image, int32_t x) { return GetBE16(image + PieceLengthOffset(x)) & kLengthMask; }

struct WriteState {
  int32_t flags;
  ReplacedRecord old;                            // the record replaced, when old.replacing
  uint32_t oldSerial = 0;                        // its serial, which it keeps
  bool throughCurrent = false;
  uint32_t oldContinuation = 0;
  const uint8_t* remaining = nullptr;            // data beyond the first piece
  int32_t remainingLength = 0;
  int32_t continuationOffset = 0;
};

void ReadOrRaise(FileHandle* h, uint32_t address) {
  const int32_t error = ReadRecordAt(h, static_cast<int32_t>(address));
  if (error != 0) RaiseError(h, error);
}

// Notes the record at `address` (read into the record buffer) as the one the write replaces.
void NoteReplaced(FileHandle* h, uint32_t address, WriteState* w) {
  w->old.replacing = true;
  w->old.address = address;
  if (FileState(h).maxRecordLength > 0) w->oldSerial = RecordSerialAt(h, address);
}

// The current record is the one replaced: read it and find its key 0 value.
void TakeCurrentRecord(FileHandle* h, WriteState* w) {
  if (h->currentRecord == 0) RaiseError(h, RMK_E_INVALID_KEY);
  const KeyDefinition& key0 = FileState(h).keys[0];
  const bool keyBufferHolds = h->activeKey == 0 && h->currentBlock != 0;
  const uint32_t address = h->currentRecord;
  ReadOrRaise(h, address);
  if (key0.duplicates) {
    if (!PositionOnRecord(h, 0, address)) RaiseError(h, RMK_E_INVALID_KEY);
    std::memcpy(w->old.key0.data(), h->keyBuffer, kKeyValueCapacity);
  } else if (keyBufferHolds) {
    std::memcpy(w->old.key0.data(), h->keyBuffer, kKeyValueCapacity);
  } else {
    BuildRecordKey(h, 0, address, false, w->old.key0.data());
  }
  NoteReplaced(h, address, w);
  w->throughCurrent = true;
  w->flags &= ~kMayInsert;
}

// Builds the first piece of the new record in recordBuffer2.
void BuildNewImage(FileHandle* h, const uint8_t* data, int32_t length, const uint8_t* externalKey,
                   int32_t externalKeyLength, WriteState* w) {
  const Keyed2FileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  uint8_t* image = h->recordBuffer2.data();
  std::memset(image, 0, h->recordBuffer2.size());
  if (externalKeyLength > 0 && externalKey == nullptr) RaiseError(h, RMK_E_LENGTH);
  image[0] = static_cast<uint8_t>(std::max(externalKeyLength, 0));
  if (externalKeyLength > 0) std::memcpy(image + 1, externalKey, static_cast<size_t>(externalKeyLength));
  const int32_t first = std::min(length, state.maxRecordLength);
  PutBE16(image + PieceLengthOffset(x), static_cast<uint16_t>(first));
  if (first > 0) std::memcpy(image + PieceDataOffset(x), data, static_cast<size_t>(first));
  w->remaining = data + first;
  w->remainingLength = length - first;
  w->continuationOffset = 0;
}

// A partial write: the new image starts from the old record and takes the data at the data offset.
void MergePartialWrite(FileHandle* h, const uint8_t* data, int32_t length, int32_t dataOffset, WriteState* w) {
  const Keyed2FileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  const int32_t max = state.maxRecordLength;
  uint8_t* image = h->recordBuffer2.data();
  std::memcpy(image, h->recordBuffer.data(), h->recordBuffer2.size());
  const int32_t oldLength = ImageDataLength(image, x);
  const auto newLength =
      static_cast<int32_t>(std::max<int64_t>(oldLength, std::min<int64_t>(int64_t{dataOffset} + length, max)));
  PutBE16(image + PieceLengthOffset(x), static_cast<uint16_t>(newLength));
  const int32_t here = std::max(0, std::min(newLength - dataOffset, length));
  if (here > 0) std::memcpy(image + PieceDataOffset(x) + dataOffset, data, static_cast<size_t>(here));
  w->remaining = data + here;
  w->remainingLength = length - here;
  w->continuationOffset = std::max(0, dataOffset - newLength);
  w->oldContinuation = state.continuationAddress;
}

int64_t LongestRecordData(const Keyed2FileState& state, bool longRecords) {
  return longRecords ? INT32_MAX : state.maxRecordLength;
}

}  // namespace

int32_t Keyed2ExtWrite(FileHandle* h, const void* data, int32_t length, const void* externalKey,
                       int32_t externalKeyLength, int32_t flags, int32_t offset) {
  FileControl* file = h->file;
  Keyed2FileState& state = FileState(h);
  h->flags |= kHandleRecordLockAsked;
  const bool longRecords = (file->flags & kFileLongRecords) != 0;
  const int64_t longestData = LongestRecordData(state, longRecords);
  if (length > longestData) RaiseError(h, RMK_E_RECORD_SIZE);
  if (externalKeyLength < -1 || externalKeyLength > state.externalKeyLength) RaiseError(h, RMK_E_KEY_SIZE);
  if (offset < 0) RaiseError(h, RMK_E_RECORD_OFFSET);
  if (state.keys.empty()) RaiseError(h, RMK_E_KEY_NUMBER);
  LockHeader(h);
  SelectKey(h, 0);
  const KeyDefinition& key0 = state.keys[0];
  const auto* bytes = static_cast<const uint8_t*>(data);
  const auto* external = static_cast<const uint8_t*>(externalKey);
  WriteState w{};
  w.flags = flags;

  // Which record is replaced: the current one, or the one with the new key 0 value (below).
  const bool useCurrent = key0.duplicates ? (flags & kMayReplace) != 0 : externalKeyLength == -1;
  if (externalKeyLength == -1 && (flags & kMayReplace) == 0) RaiseError(h, RMK_E_INVALID_KEY);
  if (useCurrent) {
    TakeCurrentRecord(h, &w);
    externalKeyLength = h->recordBuffer[0] & kPieceKeyLengthMask;
    std::memcpy(CursorOf(h).workKey.data(), h->recordBuffer.data() + 1, static_cast<size_t>(externalKeyLength));
    external = CursorOf(h).workKey.data();
  }
  const int32_t x = state.externalKeyLength;
  if (offset > 0) {
    if ((w.flags & kMayReplace) == 0 || offset < x || state.maxRecordLength == 0 || (!w.old.replacing && x == 0)) {
      RaiseError(h, RMK_E_RECORD_OFFSET);
    }
    if (int64_t{offset} - x + length > longestData) RaiseError(h, RMK_E_RECORD_SIZE);
    w.flags &= ~kMayInsert;
  }
  BuildNewImage(h, bytes, offset > 0 ? 0 : length, external, externalKeyLength, &w);
  // The serial counter as this write leaves it: raised by a supplied serial field, advanced by an insert.
  uint64_t counter = RecordSerial(Header(state.store));
  if (offset == 0) {
    const SerialFieldFile serialFile{state.keys, state.layout, x, state.maxRecordLength, state.lastSerialSegment};
    NumberSerialFields(h, serialFile, h->recordBuffer2.data(), (w.flags & kMayReplace) != 0, &counter);
  }
  const auto newSerial = static_cast<uint32_t>(counter + 1);

  if (!w.old.replacing) {
    uint8_t* value = CursorOf(h).newKey.data();
    BuildRecordKey(h, 0, 0, false, value, h->recordBuffer2.data());
    if (key0.duplicates && (w.flags & kMayInsert) != 0) PlaceKeySuffix(key0, state.layout, value, newSerial);
    SelectKey(h, 0);
    if (SearchKey(h, value, false) == 0) {
      if ((w.flags & kMayReplace) == 0) RaiseError(h, RMK_E_DUPLICATE_KEY);
      const uint32_t found = h->savedRecord;
      std::memcpy(w.old.key0.data(), h->savedKey, kKeyValueCapacity);
      ReadOrRaise(h, found);
      NoteReplaced(h, found, &w);
    } else if ((w.flags & kMayInsert) == 0) {
      RaiseError(h, RMK_E_INVALID_KEY);
    }
  }
  if (offset > 0) MergePartialWrite(h, bytes, length, offset - x, &w);
  if (w.old.replacing) NoteReplacedValues(h, w.old);

  // Whether key 0 changes: the new value without suffix against the old one.
  bool key0Changed = !w.old.replacing;
  if (w.old.replacing) {
    uint8_t* value = CursorOf(h).newKey.data();
    BuildRecordKey(h, 0, 0, false, value, h->recordBuffer2.data());
    const uint8_t oldLength = key0.duplicates ? static_cast<uint8_t>(w.old.key0[0] - kKeySuffixSize) : w.old.key0[0];
    key0Changed = value[0] != oldLength || std::memcmp(value + 1, w.old.key0.data() + 1, oldLength) != 0;
  }
  CheckUniqueness(h, w.old, key0Changed);

  const uint8_t* header = Header(state.store);
  const uint64_t limit = MaxRecordCount(header);
  if (!w.old.replacing && limit != 0 && RecordCount(header) >= limit) RaiseError(h, RMK_E_FILE_FULL);
  // A replaced record of a file with long records is stored anew, with all its pieces.
  const bool storeNew = !w.old.replacing || (longRecords && offset == 0);
  const uint32_t serial = w.old.replacing ? w.oldSerial : newSerial;
  BeginChange(h);
  if (!w.old.replacing) counter += 1;
  PutBE64(MutableHeader(&state.store) + kTailRecordSerial, counter);
  uint32_t address = w.old.address;
  if (state.maxRecordLength == 0) {
    address = 0;
    if (!w.old.replacing) ChangeRecordCount(h, 1);
  } else {
    if (w.old.replacing && storeNew) {
      DeleteStoredRecord(h, w.old.address);
      w.oldContinuation = 0;
    }
    uint32_t continuation = w.oldContinuation;
    if (w.remainingLength > 0) {
      continuation = WriteContinuationPieces(h, h->recordBuffer2.data(), w.remaining, w.remainingLength,
                                             w.continuationOffset, w.oldContinuation, serial);
    }
    if (storeNew) {
      address = StorePiece(h, h->recordBuffer2.data(), serial, continuation);
      ChangeRecordCount(h, 1);
    } else {
      address = RewritePiece(h, w.old.address, h->recordBuffer2.data(), serial, continuation);
    }
    if (address != w.old.address && w.old.replacing && file->lockedOffset == w.old.address) {
      ReleaseRecordLock(h);
      LockRecordOrRaise(h, address);
    } else if (file->lockedOffset != address) {
      LockRecord(h, address, 1);  // a busy record is ignored: the new piece is ours
    }
  }
  if (h->env->inTransaction != 0 || (flags & kKeepLocked) != 0) KeepRecordLock(h);

  KeyValue key0Value{};
  MaintainIndexes(h, w.old, address, newSerial, key0Value.data());

  if ((flags & kKeepPosition) == 0) {
    h->activeKey = 0;
    h->currentRecord = address;
    h->currentBlock = 0;
    h->currentSlot = 0;
    std::memcpy(h->keyBuffer, w.throughCurrent ? w.old.key0.data() : key0Value.data(), kKeyValueCapacity);
  } else if (h->currentRecord == w.old.address && w.old.address != 0) {
    h->currentRecord = address;
  }
  if ((flags & kKeepLocked) == 0 && file->lockedOffset == address) ReleaseRecordLock(h);
  if (h->env->inTransaction != 0) file->flags |= kFileHeaderHeldTx;
  EndChange(h);
  UnlockHeader(h, 0, 0);
  return 0;
}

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
    const bool keyBufferHolds = h->activeKey == 0 && h->keyBuffer[0] != 0 && h->keyBuffer[0] != kEndMarkerKeyLength;
    ReadOrRaise(h, h->currentRecord);
    if (key0.duplicates) {
      if (!PositionOnRecord(h, 0, h->currentRecord)) RaiseError(h, RMK_E_INVALID_KEY);
      std::memcpy(value, h->keyBuffer, kKeyValueCapacity);
    } else if (keyBufferHolds) {
      std::memcpy(value, h->keyBuffer, kKeyValueCapacity);
    } else {
      BuildRecordKey(h, 0, h->currentRecord, false, value);
    }
  } else {
    CallerKeyToValue(h, key, keyLength, value);
  }
  if (serial >= 1 && PlaceKeySuffix(key0, state.layout, value, static_cast<uint32_t>(serial)) != 0) {
    RaiseError(h, RMK_E_LENGTH);
  }
  SelectKey(h, 0);
  if (SearchKey(h, value, false) != 0) RaiseError(h, RMK_E_INVALID_KEY);
  const uint32_t address = h->savedRecord;
  h->currentRecord = 0;
  h->currentBlock = 0;
  h->currentSlot = 0;
  if (!byCurrent) {
    h->activeKey = 0;
    std::memcpy(h->keyBuffer, h->savedKey, kKeyValueCapacity);
  }
  ReadOrRaise(h, address);
  BeginChange(h);
  {
    IndexTree tree = SelectedTree(h);
    DeleteTreeEntry(&tree, &CursorOf(h).path);
  }
  RemoveAlternateEntries(h, address);
  if (state.maxRecordLength > 0) {
    DeleteStoredRecord(h, address);
  } else {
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
