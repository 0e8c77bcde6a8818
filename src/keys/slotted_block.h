// Slotted blocks (data blocks and dictionary blocks): a slot directory growing from byte 8 and pieces
// packed against the block's end, newest lowest, with one free gap between them.
//
//   [5]      slot count n          [6..7]  free bytes of the gap
//   [6+2s]   slot s (1..n): its piece's offset counted from byte 6, 0 = empty
//
// Removing or resizing a piece moves every lower piece up, so the gap stays one run and slot numbers
// (and so the addresses block + slot) never change while their piece lives. The routines here only
// move bytes; the callers check pieces against their blocks first.
//
// Both keyed formats lay out their slotted blocks this way (the block's type and number sit in bytes
// 0..4, which are each format's own).
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace qln {

constexpr int32_t kSlotCount = 5;
constexpr int32_t kSlotFreeBytes = 6;
constexpr int32_t kSlotBase = 6;           // slot offsets count from here
constexpr int32_t kSlottedOverhead = 8;    // type, address, count, free bytes
constexpr int32_t kMaxSlot = 255;

inline int32_t SlotCount(const uint8_t* block) { return block[kSlotCount]; }
inline int32_t SlotFreeBytes(const uint8_t* block) { return GetBE16(block + kSlotFreeBytes); }
inline int32_t SlotDirectoryOffset(int32_t slot) { return kSlotBase + 2 * slot; }
// The piece offset of `slot`, counted from byte 6 (0 = empty). The caller checks slot <= SlotCount.
inline int32_t SlotPieceOffset(const uint8_t* block, int32_t slot) {
  return GetBE16(block + SlotDirectoryOffset(slot));
}

inline uint8_t* SlotBase(uint8_t* block) { return block + kSlotBase; }
inline void SetFreeBytes(uint8_t* block, int32_t free) {
  PutBE16(block + kSlotFreeBytes, static_cast<uint16_t>(free));
}
inline void SetSlotOffset(uint8_t* block, int32_t slot, int32_t offset) {
  PutBE16(block + SlotDirectoryOffset(slot), static_cast<uint16_t>(offset));
}
// Offset (from byte 6) of the lowest piece: where the free gap ends.
inline int32_t LowestPiece(const uint8_t* block) { return 2 + 2 * SlotCount(block) + SlotFreeBytes(block); }

// Closes the hole of `size` bytes at `offset` by moving every lower piece up, and corrects their slots.
void ClosePieceGap(uint8_t* block, int32_t offset, int32_t size);

// The first empty slot, or a new one at the end of the directory (taking 2 bytes of the gap).
int32_t TakeSlot(uint8_t* block);

// Gives `slot` a piece of `size` bytes at the end of the free gap; returns its offset from byte 6.
// The caller checked that the gap holds it.
int32_t ReservePiece(uint8_t* block, int32_t slot, int32_t size);

// Removes the piece of `slot` (at `offset`, `size` bytes), empties the slot and drops empty slots from
// the end of the directory. Returns the slot count left.
int32_t RemovePiece(uint8_t* block, int32_t slot, int32_t offset, int32_t size);

}  // namespace qln
