// The small slots of the first keyed format around positioning: seek, setpos, getpos, GetKey,
// keyadjust, RawReadMode and UnlockRecord.
#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "core/registry.h"
#include "keyed/keyed_position.h"
#include "keyed/keyed_slots.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

constexpr int32_t kPhysicalOrderKey = -1000;

bool BlockFormat(FileHandle* h) { return IsBlockFormat(FileState(h).header); }

}  // namespace

int32_t KeyedSeek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber) {
  FileControl* file = h->file;
  if (keyNumber == kPhysicalOrderKey) {
    if (!BlockFormat(h)) RaiseError(h, RMK_E_KEY_NUMBER);
    file->flags |= kFileRawRead;
    h->currentRecord = kFirstBlockOffset;
    h->keyBuffer[0] = kEndMarkerKeyLength;
    return 0;
  }
  file->flags &= ~kFileRawRead;
  const int32_t k = CallerKeyIndex(h, keyNumber);
  SelectKey(h, k);
  uint8_t* value = CursorOf(h).newKey.data();
  CallerKeyToValue(h, key, keyLength, value);
  return RunOptimistic(h, [&] {
    SelectKey(h, k);
    const int32_t found = SearchWithSuffix(h, value);
    TakeSavedPosition(h);
    h->activeKey = k;
    if (found == 0) return 0;
    h->errorNumber = RMK_E_INVALID_KEY;
    std::memcpy(h->keyBuffer, value, kKeyValueCapacity);
    return -1;
  });
}

int32_t KeyedSetpos(FileHandle* h, uint32_t position) {
  LockHeader(h);
  SelectKey(h, h->activeKey);
  if (FileState(h).maxRecordLength > 0) {
    const int32_t error = ReadRecordAt(h, static_cast<int32_t>(position));
    if (error != 0) {
      UnlockHeader(h, 0, 0);
      return error;
    }
    if (!BuildRecordKey(h, h->activeKey, position, true, h->keyBuffer)) h->keyBuffer[0] = kEndMarkerKeyLength;
    h->currentRecord = position;
    h->currentBlock = 0;
    h->currentSlot = 0;
  } else {
    const uint32_t block = position & 0x7FFFFF00u;
    const auto slot = static_cast<int32_t>(position & 0xFFu);
    const uint8_t* node = FetchBlock(h, block, kBlockIndex)->block.data();
    if (slot >= node[kNodeCount] || slot >= h->entriesPerBlock) RaiseError(h, RMK_E_INVALID_KEY);
    std::memset(h->keyBuffer, 0, kKeyValueCapacity);
    std::memcpy(h->keyBuffer, NodeEntry(node, slot, SelectedKey(h).storedLength) + kEntryKeyLength,
                static_cast<size_t>(h->keyLength));
    h->currentRecord = 0;
    h->currentBlock = block;
    h->currentSlot = slot;
  }
  UnlockHeader(h, 0, 0);
  return 0;
}

int32_t KeyedGetpos(FileHandle* h) {
  if (FileState(h).maxRecordLength > 0) return static_cast<int32_t>(h->currentRecord);
  return static_cast<int32_t>(h->currentBlock | static_cast<uint32_t>(h->currentSlot));
}

int32_t KeyedGetKey(FileHandle* h, void* buffer, int32_t capacity, int32_t keyNumber) {
  if (buffer == nullptr || capacity < 1) RaiseError(h, RMK_E_LENGTH);
  const int32_t k = keyNumber == -1 ? h->activeKey : keyNumber;
  if (k < 0 || k > FileState(h).highestKey) RaiseError(h, RMK_E_KEY_NUMBER);
  SelectKey(h, k);
  const KeyDefinition& key = SelectedKey(h);
  if (capacity < key.storedLength + 1 - (key.hasSuffix ? kKeySuffixSize : 0)) RaiseError(h, RMK_E_LENGTH);

  uint8_t* value = CursorOf(h).workKey.data();
  if (k == h->activeKey && h->keyBuffer[0] != 0 && h->keyBuffer[0] != kEndMarkerKeyLength) {
    std::memcpy(value, h->keyBuffer, kKeyValueCapacity);
  } else {
    if (h->currentRecord == 0) return 0;
    EnterFile(h);
    const int32_t error = ReadRecordAt(h, -static_cast<int32_t>(h->currentRecord));
    if (error != 0) RaiseError(h, error);
    // Found: the position moves to k's entry and keyBuffer holds it; otherwise workKey holds the value
    // built from the record.
    if (PositionOnRecord(h, k, h->currentRecord)) std::memcpy(value, h->keyBuffer, kKeyValueCapacity);
    LeaveFile(h);
  }
  const int32_t length = std::min<int32_t>(value[0], key.storedLength);
  const int32_t error = StoredKeyToCaller(key, value + 1, length);
  if (error != 0) RaiseError(h, error);
  const int32_t copied = std::min(length, capacity);
  std::memset(buffer, 0, static_cast<size_t>(capacity));
  std::memcpy(buffer, value + 1, static_cast<size_t>(copied));
  return copied;
}

int32_t KeyedRawReadMode(FileHandle* h, int32_t on) {
  FileControl* file = h->file;
  const int32_t previous = (file->flags & kFileRawRead) != 0 ? 1 : 0;
  if (on == previous) return previous;
  if (on == 1) {
    if (!BlockFormat(h)) RaiseError(h, RMK_E_KEY_NUMBER);
    file->flags |= kFileRawRead;
    if (h->currentRecord == 0) {
      h->currentRecord = kFirstBlockOffset;
      h->keyBuffer[0] = kEndMarkerKeyLength;
    }
  } else {
    file->flags &= ~kFileRawRead;
  }
  return previous;
}

int32_t KeyedUnlockRecord(FileHandle* h, uint32_t position) {
  LockHeader(h);
  UnlockRecords(h, position);
  UnlockHeader(h, 1, 1);
  return 0;
}

}  // namespace qln::keyed
