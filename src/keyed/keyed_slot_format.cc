/*
 * Keeps slot-format records in fixed slots of the record-buffer size after the first block, read
 * and written straight through the file descriptor. Storing reuses the head of the deleted-slot
 * chain or appends an aligned slot at the end of file, then locks the slot and writes it whole,
 * zero-padded. Deleting pushes a mark onto that chain. Blocks come from the free-block chain or
 * from growing the file to the next 512-byte boundary, with the skipped gap pushed as deleted
 * slots. The chain heads and the end of file live in header words, which every path here reads and
 * changes.
 */
#include "keyed/keyed_slot_format.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "keyed/keyed_header_words.h"
#include "keyed/keyed_space.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

// Takes the head of the deleted-slot chain, checking its mark; 0 when the chain is empty.
uint32_t PopDeletedSlot(FileHandle* h) {
  const uint32_t head = HeaderWord(h, kHeaderDeletedSlotChain);
  if (head == 0) return 0;
  if (!IsSlotAddress(h, head)) RaiseError(h, RMK_E_DELETED_CHAIN);
  uint8_t mark[kDeletedSlotMarkSize];
  if (platform::ReadAt(h->file->fd, head, mark, sizeof mark) != static_cast<int64_t>(sizeof mark)) {
    RaiseError(h, RMK_E_READ);
  }
  // The next link is stored negated, so a valid link is zero or negative; negating it back gives
  // the next head, and 0 empties the chain.
  const auto next = static_cast<int32_t>(GetBE32(mark + 1));
  if (mark[0] != kDeletedSlotMark || next > 0) RaiseError(h, RMK_E_DELETED_CHAIN);
  SetHeaderWord(h, kHeaderDeletedSlotChain, static_cast<uint32_t>(-static_cast<int64_t>(next)));
  return head;
}

// A new slot at the end of the file, aligned to whole slots counted from the first slot (512 + B).
uint32_t AppendSlot(FileHandle* h) {
  if (RecordCount(FileState(h).header) == 0) {
    // Makes sure the first index block exists (or is free to take) before records follow it.
    ReleaseBlock(h, AllocateBlock(h, kBlockIndex));
  }
  const KeyedFileState& state = FileState(h);
  const uint64_t first = static_cast<uint64_t>(kFirstBlockOffset) + static_cast<uint64_t>(state.blockSize);
  const auto size = static_cast<uint64_t>(state.recordBufferSize);
  // Example: block size 1024 gives first = 1536; with slot size 100 and end of file 1700,
  // misalignment is 164 % 100 = 64, so place becomes 1736.
  uint64_t place = std::max<uint64_t>(EndOfFile(state.header), first);
  const uint64_t misalignment = (place - first) % size;
  if (misalignment != 0) place += size - misalignment;
  // Checked in 64 bits before the end is narrowed into the 32-bit header word.
  if (place + size > kSlotFormatMaxEnd) RaiseError(h, RMK_E_FILE_FULL);
  SetHeaderWord(h, kHeaderEndOfFile, static_cast<uint32_t>(place + size));
  return static_cast<uint32_t>(place);
}

}  // namespace

void PushDeletedSlot(FileHandle* h, uint32_t address, int32_t writeFailure, int32_t shortWrite) {
  uint8_t mark[kDeletedSlotMarkSize];
  mark[0] = kDeletedSlotMark;
  // The current head goes in negated; an empty chain stores 0.
  PutBE32(mark + 1, static_cast<uint32_t>(-static_cast<int64_t>(HeaderWord(h, kHeaderDeletedSlotChain))));
  const int64_t written = platform::WriteAt(h->file->fd, address, mark, sizeof mark);
  if (written < 0) RaiseError(h, writeFailure);
  if (written != static_cast<int64_t>(sizeof mark)) RaiseError(h, shortWrite);
  // The head moves only after both write checks pass, so a failed write leaves the chain as it
  // was.
  SetHeaderWord(h, kHeaderDeletedSlotChain, address);
}

uint32_t TakeSlotFormatBlock(FileHandle* h) {
  const KeyedFileState& state = FileState(h);
  const uint32_t head = HeaderWord(h, kHeaderFreeBlockChain);
  if (head != 0) {
    uint8_t* block = FetchBlock(h, head, kFetchNewOrFree)->block.data();
    SetHeaderWord(h, kHeaderFreeBlockChain, GetBE32(block + kFreeBlockNext));
    return head;
  }
  // Grow to the next 512-byte boundary, cutting the gap into deleted slots, and append there.
  const uint64_t end = EndOfFile(state.header);
  // Example: end 1736 rounds to 2048; with slot size 100 the gap gets slots at 1736, 1836 and
  // 1936, and its last 12 bytes stay unused.
  const uint64_t rounded = (end + kSlotFormatAlignment - 1) / kSlotFormatAlignment * kSlotFormatAlignment;
  if (rounded > kSlotFormatMaxEnd) RaiseError(h, RMK_E_FILE_FULL);
  const auto slotSize = static_cast<uint64_t>(state.recordBufferSize);
  // The header is written out once, only when at least one gap slot will be pushed.
  if (rounded - end >= slotSize) WriteHeaderNow(h, false);
  for (uint64_t at = end; at + slotSize <= rounded; at += slotSize) {
    PushDeletedSlot(h, static_cast<uint32_t>(at), RMK_E_WRITE, RMK_E_WRITE);
  }
  SetHeaderWord(h, kHeaderEndOfFile, static_cast<uint32_t>(rounded));
  return static_cast<uint32_t>(rounded);
}

bool IsSlotAddress(FileHandle* h, uint32_t address) {
  const KeyedFileState& state = FileState(h);
  const uint64_t first = static_cast<uint64_t>(kFirstBlockOffset) + static_cast<uint64_t>(state.blockSize);
  const auto size = static_cast<uint64_t>(state.recordBufferSize);
  // A slot must also end within the end of file, so a partial slot at the tail is refused.
  return address >= first && (address - first) % size == 0 && address + size <= EndOfFile(state.header);
}

void WriteSlot(FileHandle* h, uint32_t address, const uint8_t* image) {
  const KeyedFileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  const int32_t length = ImageDataOffset(x) + ImageDataLength(image, x);
  // Both the data length against the maximum and the whole image against the slot size are
  // checked, so the memmove and memset stay inside the slot buffer.
  if (ImageDataLength(image, x) > state.maxRecordLength || length > state.recordBufferSize) {
    RaiseError(h, RMK_E_RECORD_SIZE);
  }
  uint8_t* slot = HandleState(h).pieceBuffer.data();
  std::memmove(slot, image, static_cast<size_t>(length));
  std::memset(slot + length, 0, static_cast<size_t>(state.recordBufferSize - length));
  slot[0] &= static_cast<uint8_t>(~kContinuationPieceMark);  // 255 would read as a deleted slot
  WriteHeaderNow(h, false);
  const auto size = static_cast<size_t>(state.recordBufferSize);
  if (platform::WriteAt(h->file->fd, address, slot, size) != static_cast<int64_t>(size)) {
    RaiseError(h, RMK_E_END_OF_FILE);
  }
}

uint32_t StoreSlotRecord(FileHandle* h, const uint8_t* image, bool count) {
  uint32_t address = PopDeletedSlot(h);
  if (address == 0) address = AppendSlot(h);
  LockRecord(h, address, static_cast<uint32_t>(FileState(h).recordBufferSize));  // not checked: the slot is new
  WriteSlot(h, address, image);
  if (count) ChangeRecordCount(h, 1);
  return address;
}

}  // namespace qln::keyed
