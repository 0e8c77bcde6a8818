/*
 * Moves pieces and slot entries within a slotted block: TakeSlot and then ReservePiece place a new
 * piece, and RemovePiece frees one through ClosePieceGap.
 */
#include "keys/slotted_block.h"

#include <cstring>

namespace qln {

void ClosePieceGap(uint8_t* block, int32_t offset, int32_t size) {
  const int32_t lowest = LowestPiece(block);
  uint8_t* base = SlotBase(block);
  // Pieces from the lowest one up to the hole move up by size; the freed bytes at the gap's end
  // are zeroed.
  std::memmove(base + lowest + size, base + lowest, static_cast<size_t>(offset - lowest));
  std::memset(base + lowest, 0, static_cast<size_t>(size));
  for (int32_t slot = 1; slot <= SlotCount(block); ++slot) {
    const int32_t at = SlotPieceOffset(block, slot);
    if (at != 0 && at < offset) SetSlotOffset(block, slot, at + size);
  }
}

int32_t TakeSlot(uint8_t* block) {
  int32_t slot = 1;
  while (slot <= SlotCount(block) && SlotPieceOffset(block, slot) != 0) ++slot;
  if (slot > SlotCount(block)) {
    block[kSlotCount] = static_cast<uint8_t>(slot);
    SetFreeBytes(block, SlotFreeBytes(block) - 2);
  }
  return slot;
}

int32_t ReservePiece(uint8_t* block, int32_t slot, int32_t size) {
  const int32_t free = SlotFreeBytes(block);
  // The gap starts at 2 + 2n: with n = 3, free 100 and size 20, the piece takes 88..107 and 80
  // bytes stay free.
  const int32_t offset = 2 + 2 * SlotCount(block) + free - size;
  SetSlotOffset(block, slot, offset);
  SetFreeBytes(block, free - size);
  return offset;
}

int32_t RemovePiece(uint8_t* block, int32_t slot, int32_t offset, int32_t size) {
  ClosePieceGap(block, offset, size);
  SetSlotOffset(block, slot, 0);
  int32_t free = SlotFreeBytes(block) + size;
  int32_t slots = SlotCount(block);
  // Each trailing empty slot that is dropped gives its 2 directory bytes back to the gap.
  while (slots > 0 && SlotPieceOffset(block, slots) == 0) {
    --slots;
    free += 2;
  }
  block[kSlotCount] = static_cast<uint8_t>(slots);
  SetFreeBytes(block, free);
  return slots;
}

}  // namespace qln
