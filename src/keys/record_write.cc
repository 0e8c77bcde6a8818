/*
 * Steps of a record write in a keyed format, working through the KeyStore so both formats share
 * them. A write first finds its old record, either the current one (TakeCurrentRecord) or by the
 * new image's key 0 (FindRecordOfNewKey0). The new image is built in the second record buffer
 * (BuildNewImage, or MergePartialWrite over the old image), with any overflow left in RecordWrite
 * for continuation pieces. Key0Changes then compares key 0 values, and PositionAfterWrite sets the
 * handle's position afterwards.
 */
#include "keys/record_write.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "core/errors.h"
#include "qlnio.h"

namespace qln {

namespace {

constexpr uint16_t kLengthMask = 0x7FFF;

int32_t DataLengthOffset(int32_t x) { return x + 1; }
int32_t DataOffset(int32_t x) { return x + 3; }

}  // namespace

void ReadRecordOrRaise(FileHandle* h, uint32_t address) {
  const int32_t error = CursorOf(h).store->readRecord(h, static_cast<int32_t>(address));
  if (error != 0) RaiseError(h, error);
}

// With duplicates, key 0's serial suffix comes only from the index entry, so the record must be
// found in key 0; otherwise the key buffer or a rebuild from the record gives the value.
void CurrentRecordKey0(FileHandle* h, uint32_t address, bool keyBufferHolds, uint8_t* value) {
  const KeyDefinition& key0 = CursorOf(h).store->key(h, 0);
  if (key0.duplicates) {
    if (!PositionOnRecord(h, 0, address)) RaiseError(h, RMK_E_INVALID_KEY);
    std::memcpy(value, h->keyBuffer, kKeyValueCapacity);
  } else if (keyBufferHolds) {
    std::memcpy(value, h->keyBuffer, kKeyValueCapacity);
  } else {
    BuildRecordKey(h, 0, address, false, value);
  }
}

void TakeCurrentRecord(FileHandle* h, RecordWrite* w) {
  if (h->currentRecord == 0) RaiseError(h, RMK_E_INVALID_KEY);
  // The key buffer holds key 0's value only when key 0 is active and the position came from a
  // leaf.
  const bool keyBufferHolds = h->activeKey == 0 && h->currentBlock != 0;
  w->old.address = h->currentRecord;
  ReadRecordOrRaise(h, w->old.address);
  CurrentRecordKey0(h, w->old.address, keyBufferHolds, w->old.key0.data());
  w->old.replacing = true;
  w->throughCurrent = true;
  // Writing through the current record replaces it, so it never inserts.
  w->flags &= ~kWriteMayInsert;
}

void BuildNewImage(FileHandle* h, const RecordShape& shape, const uint8_t* data, int32_t length,
                   const uint8_t* externalKey, int32_t externalKeyLength, RecordWrite* w) {
  const int32_t x = shape.externalKeyLength;
  uint8_t* image = h->recordBuffer2.data();
  std::memset(image, 0, h->recordBuffer2.size());
  if (externalKeyLength > 0 && externalKey == nullptr) RaiseError(h, RMK_E_LENGTH);
  image[0] = static_cast<uint8_t>(std::max(externalKeyLength, 0));
  if (externalKeyLength > 0) std::memcpy(image + 1, externalKey, static_cast<size_t>(externalKeyLength));
  // Data beyond the first piece's maximum waits in w->remaining; for example, 5000 bytes with a
  // maximum of 4000 put 4000 here and leave 1000.
  const int32_t first = std::min(length, shape.maxRecordLength);
  PutBE16(image + DataLengthOffset(x), static_cast<uint16_t>(first));
  if (first > 0) std::memcpy(image + DataOffset(x), data, static_cast<size_t>(first));
  w->remaining = data + first;
  w->remainingLength = length - first;
  w->continuationOffset = 0;
}

void FindRecordOfNewKey0(FileHandle* h, uint32_t serialSuffix, RecordWrite* w) {
  const KeyStore& store = *CursorOf(h).store;
  const KeyDefinition& key0 = store.key(h, 0);
  uint8_t* value = CursorOf(h).newKey.data();
  BuildRecordKey(h, 0, 0, false, value, h->recordBuffer2.data());
  // The serial suffix is placed only for an insert, making the new value distinct from every
  // stored duplicate.
  if (key0.duplicates && (w->flags & kWriteMayInsert) != 0) PlaceKeySuffix(key0, store.layout(h), value, serialSuffix);
  SelectKey(h, 0);
  // A result of 0 is an exact match, so an existing record takes the new image.
  if (SearchKey(h, value, false) == 0) {
    if ((w->flags & kWriteMayReplace) == 0) RaiseError(h, RMK_E_DUPLICATE_KEY);
    w->old.replacing = true;
    w->old.address = h->savedRecord;
    std::memcpy(w->old.key0.data(), h->savedKey, kKeyValueCapacity);
    ReadRecordOrRaise(h, w->old.address);
  } else if ((w->flags & kWriteMayInsert) == 0) {
    RaiseError(h, RMK_E_INVALID_KEY);
  }
}

void MergePartialWrite(FileHandle* h, const RecordShape& shape, const uint8_t* data, int32_t length,
                       int32_t dataOffset, uint32_t oldContinuation, RecordWrite* w) {
  const int32_t x = shape.externalKeyLength;
  const int32_t max = shape.maxRecordLength;
  uint8_t* image = h->recordBuffer2.data();
  std::memcpy(image, h->recordBuffer.data(), h->recordBuffer2.size());
  const int32_t oldLength = GetBE16(image + DataLengthOffset(x)) & kLengthMask;
  // The length grows to cover the written range, capped at the maximum, and never shrinks: old
  // 100, offset 80, length 50 gives 130 and copies all 50 bytes here.
  const auto newLength =
      static_cast<int32_t>(std::max<int64_t>(oldLength, std::min<int64_t>(int64_t{dataOffset} + length, max)));
  PutBE16(image + DataLengthOffset(x), static_cast<uint16_t>(newLength));
  const int32_t here = std::max(0, std::min(newLength - dataOffset, length));
  if (here > 0) std::memcpy(image + DataOffset(x) + dataOffset, data, static_cast<size_t>(here));
  w->remaining = data + here;
  w->remainingLength = length - here;
  // An offset past the first piece leaves a skip into the continuation: offset 5000 with a maximum
  // of 4000 gives 1000.
  w->continuationOffset = std::max(0, dataOffset - newLength);
  w->oldContinuation = oldContinuation;
}

bool Key0Changes(FileHandle* h, const RecordWrite& w) {
  if (!w.old.replacing) return true;
  const KeyDefinition& key0 = CursorOf(h).store->key(h, 0);
  uint8_t* value = CursorOf(h).newKey.data();
  BuildRecordKey(h, 0, 0, false, value, h->recordBuffer2.data());
  // The new value is built without a suffix, so a duplicates key's stored serial suffix is left
  // out of the comparison.
  const uint8_t oldLength = key0.duplicates ? static_cast<uint8_t>(w.old.key0[0] - kKeySuffixSize) : w.old.key0[0];
  return value[0] != oldLength || std::memcmp(value + 1, w.old.key0.data() + 1, oldLength) != 0;
}

void PositionAfterWrite(FileHandle* h, const RecordWrite& w, int32_t flags, uint32_t address,
                        const uint8_t* key0Value) {
  if ((flags & kWriteKeepPosition) == 0) {
    h->activeKey = 0;
    h->currentRecord = address;
    h->currentBlock = 0;
    h->currentSlot = 0;
    std::memcpy(h->keyBuffer, w.throughCurrent ? w.old.key0.data() : key0Value, kKeyValueCapacity);
  } else if (h->currentRecord == w.old.address && w.old.address != 0) {
    h->currentRecord = address;
  }
}

}  // namespace qln
