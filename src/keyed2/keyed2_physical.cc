// Reading the second format in physical order (raw mode): the records of each data block in slot order,
// the data blocks in the order of their logical numbers as the group maps name them. Continuation
// pieces are never returned on their own.
#include <algorithm>

#include "core/errors.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

// The next data block after logical block `from` in direction `d` (+1 or -1). Past either end of the
// file's groups the step ends with error 4.
uint32_t NextDataBlock(FileHandle* h, uint32_t from, int32_t d) {
  BlockStore* store = StoreOf(h);
  const int32_t b = store->blockSize;
  const auto groups = static_cast<uint32_t>(GroupCount(Header(*store)));
  int64_t logical = from;
  for (;;) {
    logical += d;
    if (logical < 1 || GroupOf(static_cast<uint32_t>(logical), b) >= groups) RaiseError(h, RMK_E_END_OF_FILE);
    const auto number = static_cast<uint32_t>(logical);
    if (IsMapBlockNumber(number, b)) continue;
    const uint8_t* map = GroupMap(h, store, GroupOf(number, b));
    if (IsDataState(EntryState(MapEntry(map, EntryOf(number, b))))) return number;
  }
}

// The used slot after `slot` (forward) or before it (backward) in data block `block`, or 0.
int32_t NextUsedSlot(FileHandle* h, uint32_t block, int32_t slot, int32_t d) {
  const uint8_t* data = ReadBlock(h, StoreOf(h), block, kBlockData);
  const int32_t count = std::min(SlotCount(data), kMaxSlotInAddress);
  if (d > 0) {
    for (int32_t s = slot + 1; s <= count; ++s) {
      if (SlotPieceOffset(data, s) != 0) return s;
    }
    return 0;
  }
  for (int32_t s = std::min(slot - 1, count); s >= 1; --s) {
    if (SlotPieceOffset(data, s) != 0) return s;
  }
  return 0;
}

}  // namespace

void StepPhysical(FileHandle* h, int32_t n) {
  uint32_t block = AddressBlock(h->currentRecord);
  int32_t slot = AddressSlot(h->currentRecord);
  if (h->currentRecord == 0 && n < 0) RaiseError(h, RMK_E_END_OF_FILE);
  if (n >= 1 && block > HighestBlock(Header(*StoreOf(h)))) RaiseError(h, RMK_E_END_OF_FILE);
  if (n == 0) {
    if (slot == 0) RaiseError(h, RMK_E_INVALID_KEY);
    const int32_t error = ReadRecordAt(h, static_cast<int32_t>(h->currentRecord));
    if (error != 0) RaiseError(h, error);
    return;
  }
  const int32_t d = n > 0 ? 1 : -1;
  if (block == 0) block = NextDataBlock(h, 0, 1);
  for (;;) {
    const int32_t found = NextUsedSlot(h, block, slot, d);
    if (found == 0) {
      block = NextDataBlock(h, block, d);
      slot = d > 0 ? 0 : kMaxSlotInAddress + 1;
      continue;
    }
    slot = found;
    h->currentRecord = RecordAddress(block, slot);
    const int32_t error = ReadRecordAt(h, static_cast<int32_t>(h->currentRecord));
    if (error != 0) RaiseError(h, error);
    if ((h->recordBuffer[0] & kPieceContinuationMark) == 0) return;
  }
}

}  // namespace qln::keyed2
