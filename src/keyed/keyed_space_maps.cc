// Space maps and block allocation of the first keyed format, and the move to the next extent.
//
// Block format: every group of G = B - 6 blocks starts with a space map holding one state byte per block
// of the group. Two header hints (room: header[24], free: header[28]) name the first map that may
// describe a data block with room or a free block; they move back when a block gains room or is freed
// and forward only when a scan finds a whole group without what it looked for. The FileControl keeps a
// data-block hint (the last data block known to have room) in memory only.
//
// The slot format has no space maps: its free blocks form a chain through bytes 6..9.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "keyed/extent_files.h"
#include "keyed/keyed_header_words.h"
#include "keyed/keyed_slot_format.h"
#include "keyed/keyed_space.h"
#include "keys/slotted_block.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

// Hints compare in extent order: with extents in use the extent number goes into the top byte.
uint32_t HintOrder(FileHandle* h, uint32_t address) {
  if (ExtentMode(h) == kExtentModeSingle) return address;
  return (ExtentOf(h, address) << 24) | (((address - kFirstBlockOffset) >> 8) & 0xFFFFFFu);
}

// Moves the hint at header `offset` back to `map` when it is unset or lies after it.
void LowerHint(FileHandle* h, int32_t offset, uint32_t map) {
  const uint32_t hint = HeaderWord(h, offset);
  if (hint == 0 || HintOrder(h, hint) > HintOrder(h, map)) SetHeaderWord(h, offset, map);
}

// Creates the file of extent `extent`: a copy of the main file's first 512 bytes marked "seg]", with the
// main file's access permissions like every companion file. A file already there (a leftover or a
// link) is left for the extent open to judge.
void CreateExtentFile(FileHandle* h, uint32_t extent) {
  const std::string name = ExtentFileName(h->file->path, extent);
  uint8_t head[kExtentHeaderSize];
  if (platform::ReadAt(h->file->fd, 0, head, sizeof head) != static_cast<int64_t>(sizeof head)) {
    RaiseError(h, RMK_E_SEGMENT_NUMBER);
  }
  std::memcpy(head + kExtentTag, kExtentSegmentTag, kExtentTagLength - 1);  // "seg" before the "]"
  platform::OpenFailure failure;
  const platform::FileDescriptor out = platform::CreateFile(name, h->file->fd, &failure);
  if (out == platform::kNoFile) {
    if (failure == platform::OpenFailure::AlreadyExists) return;
    RaiseError(h, RMK_E_SEGMENT_NUMBER);
  }
  const bool written = platform::WriteAt(out, 0, head, sizeof head) == static_cast<int64_t>(sizeof head);
  platform::CloseFile(out);
  if (!written) RaiseError(h, RMK_E_SEGMENT_NUMBER);
}

// Appends a space-map block at the end of the file.
void AppendSpaceMap(FileHandle* h, uint32_t address) {
  CacheEntry* map = FetchBlock(h, address, kFetchNewOrFree);
  map->block[kBlockType] = kBlockSpaceMap;
  map->block[kSpaceMapStates] = kBlockSpaceMap;
  MarkDirty(&FileState(h).cache, map);
}

// The space map after `map` for an allocation: the next group of the extent, the first group of the
// next extent once this one reached Z (switching to one large file or creating an extent file), or a
// new group appended at the end of the file.
uint32_t NextGroupToAllocate(FileHandle* h, uint32_t map) {
  const KeyedFileState& state = FileState(h);
  const uint64_t groupBytes = static_cast<uint64_t>(state.groupSize) * static_cast<uint64_t>(state.blockSize);
  const uint32_t extent = ExtentOf(h, map);
  const uint32_t end = EndOfFile(state.header);
  const uint32_t endExtent = ExtentOf(h, end);
  const uint64_t next = map + groupBytes;
  const uint64_t within = next - kExtentStride * extent;
  const bool extentFull = state.extentSize != 0 && within >= state.extentSize;
  if (extent > endExtent) RaiseError(h, RMK_E_KEY_HEADER_ADDRESS);
  if (extent < endExtent) {
    if (extentFull) return kFirstBlockOffset + kExtentStride * (extent + 1);
    return static_cast<uint32_t>(next);
  }
  if (!extentFull && next < end) return static_cast<uint32_t>(next);
  uint64_t group = next;
  if (extentFull) {
    if (ExtentMode(h) == kExtentModeSingle) SetExtentMode(h, kExtentModeLarge);
    const uint32_t nextExtent = extent + 1;
    if (static_cast<int64_t>(kExtentStride) * nextExtent >= state.blockSize) RaiseError(h, RMK_E_FILE_FULL);
    if (ExtentMode(h) != kExtentModeLarge) {
      CreateExtentFile(h, nextExtent);
      SetExtentMode(h, static_cast<uint8_t>(nextExtent));
    }
    group = kFirstBlockOffset + kExtentStride * nextExtent;
    SetHeaderWord(h, kHeaderEndOfFile, static_cast<uint32_t>(group));
  }
  if (group > UINT32_MAX - static_cast<uint64_t>(state.blockSize)) RaiseError(h, RMK_E_FILE_FULL);
  // A group can only start at the end of the file; a map that calls its group full while the group
  // is not all appended is damaged.
  if (group != EndOfFile(state.header)) RaiseError(h, RMK_E_KEY_HEADER_ADDRESS);
  AppendSpaceMap(h, static_cast<uint32_t>(group));
  return static_cast<uint32_t>(group);
}

// Index (0..G-1) of the first free state byte of a space map, or -1.
int32_t FirstFreeState(const uint8_t* map, int32_t groupSize) {
  const uint8_t* states = map + kSpaceMapStates;
  const void* hit = std::memchr(states, kStateFree, static_cast<size_t>(groupSize));
  return hit == nullptr ? -1 : static_cast<int32_t>(static_cast<const uint8_t*>(hit) - states);
}

uint32_t ChooseFreeBlock(FileHandle* h, uint8_t type) {
  const KeyedFileState& state = FileState(h);
  const uint32_t hint = HeaderWord(h, kHeaderFreeHint);
  uint32_t map = hint != 0 ? hint : kFirstBlockOffset;
  int32_t index = FirstFreeState(FetchBlock(h, map, kBlockSpaceMap)->block.data(), state.groupSize);
  while (index < 0) {  // every step goes to a later group, and the address space is finite
    map = NextGroupToAllocate(h, map);
    index = FirstFreeState(FetchBlock(h, map, kBlockSpaceMap)->block.data(), state.groupSize);
  }
  if (map != hint) SetHeaderWord(h, kHeaderFreeHint, map);
  CacheEntry* mapEntry = FetchBlock(h, map, kBlockSpaceMap);
  mapEntry->block[kSpaceMapStates + index] = type;
  MarkDirty(&FileState(h).cache, mapEntry);
  return map + static_cast<uint32_t>(index) * static_cast<uint32_t>(state.blockSize);
}

}  // namespace

CacheEntry* AllocateBlock(FileHandle* h, uint8_t type) {
  const KeyedFileState& state = FileState(h);
  const uint32_t address = IsBlockFormat(state.header) ? ChooseFreeBlock(h, type) : TakeSlotFormatBlock(h);
  CacheEntry* entry = FetchBlock(h, address, kFetchNewOrFree);
  std::fill(entry->block.begin(), entry->block.end(), 0);
  entry->block[kBlockType] = type;
  PutBE32(entry->block.data() + kBlockOwnAddress, address);
  if (type == kBlockData || type == kBlockDictionary) SetFreeBytes(entry->block.data(), state.blockSize - kSlottedOverhead);
  entry->indexCount = 0;
  MarkDirty(&FileState(h).cache, entry);
  return entry;
}

void ReleaseBlock(FileHandle* h, CacheEntry* block) {
  const uint32_t address = block->address;
  std::fill(block->block.begin(), block->block.end(), 0);
  PutBE32(block->block.data() + kBlockOwnAddress, address);
  block->indexCount = 0;
  MarkDirty(&FileState(h).cache, block);
  if (IsBlockFormat(FileState(h).header)) {
    SetSpaceState(h, address, kStateFree);
    return;
  }
  PutBE32(block->block.data() + kFreeBlockNext, HeaderWord(h, kHeaderFreeBlockChain));
  SetHeaderWord(h, kHeaderFreeBlockChain, address);
}

void SetSpaceState(FileHandle* h, uint32_t address, uint8_t state) {
  const KeyedFileState& file = FileState(h);
  if (!IsBlockFormat(file.header)) return;
  const uint32_t extent = ExtentOf(h, address);
  const uint32_t map = SpaceMapOf(address, file.blockSize, extent);
  CacheEntry* entry = FetchBlock(h, map, kBlockSpaceMap);
  uint8_t& slot = entry->block[SpaceMapStateIndex(address, file.blockSize, extent)];
  if (slot == state) return;
  slot = state;
  MarkDirty(&FileState(h).cache, entry);
  if (state == kStateFree) LowerHint(h, kHeaderFreeHint, map);
  if (state == kStateFree || state == kStateDataWithRoom) LowerHint(h, kHeaderRoomHint, map);
}

}  // namespace qln::keyed
