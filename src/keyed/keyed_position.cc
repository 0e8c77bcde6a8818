// Moving a handle in the first format's own ways: inside the cached leaf, and in physical order.
#include "keyed/keyed_position.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

// Reads a data block's slot `slot` as a record and tells whether it starts a record (continuation
// pieces are passed over in physical order).
bool ReadsAsRecordStart(FileHandle* h, uint32_t address) {
  const int32_t error = ReadRecordAt(h, static_cast<int32_t>(address));
  if (error != 0) RaiseError(h, error);
  return (h->recordBuffer[0] & kContinuationPieceMark) == 0;
}

}  // namespace

bool TryCachedLeafStep(FileHandle* h, int32_t n) {
  // Staying on the current entry (n = 0, a read of the current record) checks the same things without
  // moving, whatever the setting: a read right after a seek then does not search the tree again.
  if ((h->env->cachedStepping != 1 && n != 0) || h->currentBlock == 0) return false;
  KeyedFileState& state = FileState(h);
  const CacheEntry* leaf = PeekCached(&state.cache, h->currentBlock);
  if (leaf == nullptr || leaf->block[kBlockType] != kBlockIndex) return false;
  SelectKey(h, h->activeKey);
  const int32_t count = leaf->block[kNodeCount];
  const int32_t target = h->currentSlot + n;
  if (target < 1 || target > count - 1 || count > h->entriesPerBlock || h->currentSlot >= count) return false;
  const auto width = static_cast<size_t>(SelectedKey(h).storedLength) + 1;
  // The position must stand on its entry: after a seek that missed, the current key is the search key
  // and the entry at currentSlot is already the next one, which the full step accounts for.
  const uint8_t* current = NodeEntry(leaf->block.data(), h->currentSlot, SelectedKey(h).storedLength);
  if (std::memcmp(current + kEntryKeyLength, h->keyBuffer, width) != 0) return false;
  const uint8_t* entry = NodeEntry(leaf->block.data(), target, SelectedKey(h).storedLength);
  const int32_t pointer = EntryPointer(entry);
  const uint8_t* stored = entry + kEntryKeyLength;
  // Out of order, the leaf is damaged: the full step finds out and says so.
  if (IsEndMarker(entry) || pointer > 0 || !MovedInKeyOrder(h->keyBuffer, stored, n, SelectedKey(h).storedLength)) {
    return false;
  }
  if (pointer != 0) {
    const auto address = static_cast<uint32_t>(-static_cast<int64_t>(pointer));
    const int32_t error = ReadRecordAt(h, static_cast<int32_t>(address));
    // A busy record has already been waited for: the search would only wait for it again.
    if (error == RMK_E_BUSY && n == 0) RaiseError(h, error);
    if (error != 0) return false;
    uint8_t* built = CursorOf(h).newKey.data();
    if (!BuildRecordKey(h, h->activeKey, address, true, built) || std::memcmp(built, stored, width) != 0) return false;
    h->currentRecord = address;
  }
  h->currentSlot = target;
  std::memset(h->keyBuffer, 0, kKeyValueCapacity);
  std::memcpy(h->keyBuffer, stored, width);
  return true;
}

void StepPhysical(FileHandle* h, int32_t n) {
  const KeyedFileState& state = FileState(h);
  if (n == 0) {
    if (RecordSlot(h->currentRecord) == 0) RaiseError(h, RMK_E_INVALID_KEY);
    const int32_t error = ReadRecordAt(h, static_cast<int32_t>(h->currentRecord));
    if (error != 0) RaiseError(h, error);
    return;
  }
  // Block addresses move strictly onwards (in 64 bits, so that no address wraps round to the other
  // end of the file) until they leave the blocks between 512 and the end of file.
  const int64_t blockSize = state.blockSize;
  int64_t block = RecordBlock(h->currentRecord);
  int32_t slot = RecordSlot(h->currentRecord);
  for (;;) {
    if (block < kFirstBlockOffset || block > static_cast<int64_t>(EndOfFile(state.header))) {
      RaiseError(h, RMK_E_END_OF_FILE);
    }
    const CacheEntry* entry = FetchBlock(h, static_cast<uint32_t>(block), kFetchAnyType, true);
    if (entry->block[kBlockType] == kBlockData) {
      const int32_t count = SlotCount(entry->block.data());
      for (int32_t s = n > 0 ? slot + 1 : std::min(slot - 1, count); s >= 1 && s <= count; s += n > 0 ? 1 : -1) {
        // The entry may be replaced while records are read; look the slot up again each time.
        const auto address = static_cast<uint32_t>(block + s);
        if (SlotPieceOffset(FetchBlock(h, static_cast<uint32_t>(block), kFetchAnyType, true)->block.data(), s) == 0) {
          continue;
        }
        if (ReadsAsRecordStart(h, address)) {
          h->currentRecord = address;
          return;
        }
      }
    }
    if (n > 0) {
      block += blockSize;
      slot = 0;
    } else {
      block -= blockSize;
      slot = kMaxSlot + 1;
    }
  }
}

}  // namespace qln::keyed
