// Data blocks of the first keyed format, as the store checks them: a data block keeps its pieces packed
// against its end, newest lowest, with the slot directory growing from byte 8; the gap between them is
// the block's free byte count. Deleting or resizing a piece moves every piece below it, so the gap
// always stays one run and slot numbers (thus record addresses) never change while the record lives.
//
// What is read is checked against the block it lives in: a damaged block raises 9 (piece outside its
// block), 11 (wrong block) or 20 (slot 0), never a stray access.
#pragma once

#include <cstdint>

#include "keyed/keyed_file.h"

namespace qln::keyed {

// The directory and the gap must lie inside the block.
void CheckSlottedBlock(FileHandle* h, const uint8_t* block);

// Whether the block still counts as a data block with room: a free slot number and at least the
// fill threshold of free bytes.
bool HasRoom(FileHandle* h, const uint8_t* block);

// A stored piece of a data block, checked against its block. `block` is valid until the next fetch.
struct PieceRef {
  uint8_t* block;
  uint32_t blockAddress;
  int32_t slot;
  int32_t offset;          // from byte 6
  int32_t size;            // stored size, continuation address included
  int32_t payloadLength;   // data (or code) bytes
  uint32_t continuation;   // 0 = none
};

// The piece at record address `address`, checked against its data block.
PieceRef LocatePiece(FileHandle* h, uint32_t address);

}  // namespace qln::keyed
