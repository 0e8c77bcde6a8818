// The slot format of the first keyed format: records live in fixed slots of the record-buffer size
// written straight to the file; deleted slots form a chain through their first five bytes (a mark and
// the negated address of the next), free blocks a chain through bytes 6..9. A damaged deleted-slot
// chain raises 21.
#pragma once

#include <cstdint>

#include "keyed/keyed_file.h"

namespace qln::keyed {

// Writes a deleted-slot mark at `address` pointing at the current head, and makes it the head.
void PushDeletedSlot(FileHandle* h, uint32_t address, int32_t writeFailure, int32_t shortWrite);

// A block for the slot format: the head of the free-block chain, or a new one at the next 512-byte
// boundary of the end of the file.
uint32_t TakeSlotFormatBlock(FileHandle* h);

// Whether `address` names a whole record slot of a slot-format file.
bool IsSlotAddress(FileHandle* h, uint32_t address);

// Writes `image` as the slot at `address` (the whole slot, zero after the record).
void WriteSlot(FileHandle* h, uint32_t address, const uint8_t* image);

// Stores `image` in a deleted slot or a new one at the end of the file; with `count` the record count
// grows by one. Returns the slot's address, locked for the caller.
uint32_t StoreSlotRecord(FileHandle* h, const uint8_t* image, bool count);

}  // namespace qln::keyed
