#include "keyed/keyed_placement.h"

#include "core/errors.h"
#include "core/locking.h"
#include "keyed/keyed_data_blocks.h"
#include "keyed/keyed_header_words.h"
#include "keyed/keyed_space.h"
#include "keys/slotted_block.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

constexpr int32_t kMaxFailedDataBlocks = 8;  // data blocks tried without room before a new one is made

bool FitsIn(FileHandle* h, const uint8_t* block, int32_t needed) {
  CheckSlottedBlock(h, block);
  return SlotCount(block) < kMaxSlot && SlotFreeBytes(block) >= needed;
}

// The data-block hint when it still has room for `needed` bytes; 0 otherwise.
uint32_t HintedDataBlock(FileHandle* h, int32_t needed) {
  const KeyedFileState& state = FileState(h);
  const uint32_t hint = state.dataBlockHint;
  if (hint == 0 || ExtentOf(h, hint) > ExtentOf(h, EndOfFile(state.header)) ||
      (ExtentOf(h, hint) == ExtentOf(h, EndOfFile(state.header)) && hint >= EndOfFile(state.header))) {
    return 0;
  }
  const uint8_t* block = FetchBlock(h, hint, kFetchAnyType)->block.data();
  if (BlockType(block) != kBlockData || !FitsIn(h, block, needed)) return 0;
  return SlotFreeBytes(block) >= state.fillThreshold ? hint : 0;
}

// The space map after `map` for a scan, or 0 at the end of the file.
uint32_t NextGroupToScan(FileHandle* h, uint32_t map) {
  const KeyedFileState& state = FileState(h);
  const uint64_t next = map + static_cast<uint64_t>(state.groupSize) * static_cast<uint64_t>(state.blockSize);
  const uint32_t extent = ExtentOf(h, map);
  const uint32_t end = EndOfFile(state.header);
  const uint32_t endExtent = ExtentOf(h, end);
  if (extent < endExtent) {
    const uint64_t within = next - kExtentStride * extent;
    if (state.extentSize == 0 || within >= state.extentSize) return kFirstBlockOffset + kExtentStride * (extent + 1);
    return static_cast<uint32_t>(next);
  }
  return next < end ? static_cast<uint32_t>(next) : 0;
}

// Scans the space maps from the room hint for a data block with `needed` free bytes; gives up after
// kMaxFailedDataBlocks blocks without enough room. Returns 0 when none was found.
uint32_t ScanForRoom(FileHandle* h, int32_t needed) {
  const KeyedFileState& state = FileState(h);
  const uint32_t hint = state.dataBlockHint;
  const uint32_t roomHint = HeaderWord(h, kHeaderRoomHint);
  int32_t failures = 0;
  for (uint32_t map = roomHint != 0 ? roomHint : kFirstBlockOffset; map != 0;) {
    const uint32_t end = EndOfFile(state.header);
    const bool lastExtent = ExtentOf(h, map) == ExtentOf(h, end);
    const uint8_t* states = FetchBlock(h, map, kBlockSpaceMap)->block.data() + kSpaceMapStates;
    for (int32_t i = 1; i < state.groupSize; ++i) {
      const uint32_t address = map + static_cast<uint32_t>(i) * static_cast<uint32_t>(state.blockSize);
      if (lastExtent && address >= end) break;
      if (states[i] != kStateDataWithRoom || address == hint) continue;
      if (FitsIn(h, FetchBlock(h, address, kBlockData)->block.data(), needed)) return address;
      if (++failures == kMaxFailedDataBlocks) return 0;
      states = FetchBlock(h, map, kBlockSpaceMap)->block.data() + kSpaceMapStates;
    }
    const uint32_t next = NextGroupToScan(h, map);
    if (failures == 0 && next != 0) SetHeaderWord(h, kHeaderRoomHint, next);
    map = next;
  }
  return 0;
}

// Places a prepared piece in data block `blockAddress` (known to have room for it).
uint32_t PlacePiece(FileHandle* h, uint32_t blockAddress, const uint8_t* image, const Payload& payload,
                    uint32_t continuation) {
  const int32_t size = StoredSize(h, payload, continuation);
  CacheEntry* entry = FetchBlock(h, blockAddress, kBlockData);
  uint8_t* block = entry->block.data();
  CheckSlottedBlock(h, block);
  const int32_t slot = TakeSlot(block);
  if (SlotFreeBytes(block) < size) RaiseError(h, RMK_E_OFFSET);
  CopyPiece(h, SlotBase(block) + ReservePiece(block, slot, size), image, payload, continuation);
  MarkDirty(&FileState(h).cache, entry);
  const bool full = !HasRoom(h, block);
  if (full) {
    SetSpaceState(h, blockAddress, kStateDataFull);
    FileState(h).dataBlockHint = 0;
  } else {
    FileState(h).dataBlockHint = blockAddress;
  }
  return blockAddress + static_cast<uint32_t>(slot);
}

}  // namespace

void NoteRoom(FileHandle* h, uint32_t block, bool hadRoom, bool hasRoom) {
  KeyedFileState& state = FileState(h);
  if (hasRoom) {
    if (!hadRoom) SetSpaceState(h, block, kStateDataWithRoom);
    state.dataBlockHint = block;
    return;
  }
  if (hadRoom) SetSpaceState(h, block, kStateDataFull);
  if (state.dataBlockHint == block) state.dataBlockHint = 0;
}

uint32_t StorePrepared(FileHandle* h, const uint8_t* image, const Payload& payload, uint32_t continuation,
                       bool count) {
  const int32_t needed = StoredSize(h, payload, continuation) + 2;
  if (needed > FileState(h).blockSize - kSlottedOverhead) RaiseError(h, RMK_E_RECORD_SIZE);
  uint32_t block = HintedDataBlock(h, needed);
  if (block == 0) block = ScanForRoom(h, needed);
  if (block == 0) block = AllocateBlock(h, kBlockData)->address;
  const uint32_t address = PlacePiece(h, block, image, payload, continuation);
  LockRecord(h, address, 1);  // a busy record is ignored: the new piece is ours
  if (count) ChangeRecordCount(h, 1);
  return address;
}

}  // namespace qln::keyed
