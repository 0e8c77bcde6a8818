// Space management and record storage of the first keyed format.
//
// Block format: every group of G = B - 6 blocks starts with a space map holding one state byte per block
// of the group. Two header hints (room: header[24], free: header[28]) name the first map that may
// describe a data block with room or a free block; they move back when a block gains room or is freed
// and forward only when a scan finds a whole group without what it looked for. The FileControl keeps a
// data-block hint (the last data block known to have room) in memory only.
//
// A data block keeps its pieces packed against its end, newest lowest, with the slot directory growing
// from byte 8; the gap between them is the block's free byte count. Deleting or resizing a piece moves
// every piece below it, so the gap always stays one run and slot numbers (thus record addresses) never
// change while the record lives.
//
// Slot format: records live in fixed slots of the record-buffer size written straight to the file;
// deleted slots form a chain through their first five bytes, free blocks a chain through bytes 6..9.
//
// Every routine checks what it reads against the block it lives in: a damaged block raises 9 (piece
// outside its block), 11 (wrong block), 20 (slot 0) or 21 (deleted-slot chain), never a stray access.
#include "keyed/keyed_space.h"
#include "keyed/slotted_block.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/locking.h"
#include "codec/run_length.h"
#include "codec/zlib_loader.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

constexpr int32_t kMaxFailedDataBlocks = 8;  // data blocks tried without room before a new one is made

// ---- Header fields ----

uint32_t HeaderWord(FileHandle* h, int32_t offset) { return GetBE32(FileState(h).header + offset); }

void SetHeaderWord(FileHandle* h, int32_t offset, uint32_t value) {
  PutBE32(FileState(h).header + offset, value);
  h->file->flags |= kFileHeaderDirty;
}

uint8_t ExtentMode(FileHandle* h) { return FileState(h).header[kHeaderExtentMode]; }

void SetExtentMode(FileHandle* h, uint8_t mode) {
  FileState(h).header[kHeaderExtentMode] = mode;
  h->file->flags |= kFileHeaderDirty;
}

uint32_t ExtentOf(FileHandle* h, uint32_t address) { return ExtentOfAddress(address, FileState(h).blockSize); }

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

void ChangeRecordCount(FileHandle* h, int32_t delta) {
  const uint32_t count = RecordCount(FileState(h).header);
  if (delta < 0 && count == 0) return;
  SetHeaderWord(h, kHeaderRecordCount, count + static_cast<uint32_t>(delta));
}

// ---- Slotted blocks (data blocks) ----

// The directory and the gap must lie inside the block.
void CheckSlottedBlock(FileHandle* h, const uint8_t* block) {
  if (kSlottedOverhead + 2 * SlotCount(block) + SlotFreeBytes(block) > FileState(h).blockSize) {
    RaiseError(h, RMK_E_OFFSET);
  }
}

bool HasRoom(FileHandle* h, const uint8_t* block) {
  return SlotCount(block) < kMaxSlot && SlotFreeBytes(block) >= FileState(h).fillThreshold;
}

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

PieceRef LocatePiece(FileHandle* h, uint32_t address) {
  const KeyedFileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  PieceRef piece{};
  piece.slot = RecordSlot(address);
  if (piece.slot == 0) RaiseError(h, RMK_E_BAD_ADDRESS);
  piece.blockAddress = RecordBlock(address);
  piece.block = FetchBlock(h, piece.blockAddress, kBlockData)->block.data();
  CheckSlottedBlock(h, piece.block);
  if (piece.slot > SlotCount(piece.block)) RaiseError(h, RMK_E_OFFSET);
  piece.offset = SlotPieceOffset(piece.block, piece.slot);
  if (piece.offset < 1 || piece.offset > state.blockSize - kSlotBase || piece.offset < LowestPiece(piece.block)) {
    RaiseError(h, RMK_E_OFFSET);
  }
  const int32_t room = state.blockSize - kSlotBase - piece.offset;
  if (room < ImageDataOffset(x)) RaiseError(h, RMK_E_OFFSET);
  const uint8_t* at = SlotBase(piece.block) + piece.offset;
  const uint16_t lengthField = GetBE16(at + ImageDataLengthOffset(x));
  piece.payloadLength = lengthField & kDataLengthMask;
  const bool continued = (lengthField & kContinuationFollows) != 0;
  piece.size = PieceSize(x, piece.payloadLength, continued);
  if (piece.size > room) RaiseError(h, RMK_E_OFFSET);
  piece.continuation = continued ? GetBE32(at + ImageDataOffset(x) + piece.payloadLength) : 0;
  return piece;
}

// ---- Pieces as stored ----

// The data part of a piece as it goes to disk: the image's data, or its compressed form.
struct Payload {
  const uint8_t* bytes;
  int32_t length;
};

Payload PreparePayload(FileHandle* h, const uint8_t* image) {
  const KeyedFileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  const int32_t length = ImageDataLength(image, x);
  if (length > state.maxRecordLength) RaiseError(h, RMK_E_RECORD_SIZE);
  const uint8_t* data = image + ImageDataOffset(x);
  if (!IsCompressed(state.header)) return {data, length};
  uint8_t* out = HandleState(h).workBuffer.data();
  // The reader takes at most a record buffer's worth of code after the external key and length.
  const int32_t capacity = state.recordBufferSize - ImageDataOffset(x);
  if ((state.header[kHeaderRecordFlags] & kRecordZlib) != 0) {
    const int32_t coded = ZlibCompress(data, length, out, capacity);
    if (coded < 0) RaiseError(h, RMK_E_DECOMPRESSION);
    return {out, coded};
  }
  const int32_t coded = RunLengthEncode(data, length, out);
  if (coded != kRunLengthFailed) return {out, coded};
  // The code would be longer than the data: the marker byte and the raw data.
  out[0] = kRunLengthRawMarker;
  std::memcpy(out + 1, data, static_cast<size_t>(length));
  return {out, length + 1};
}

int32_t StoredSize(FileHandle* h, const Payload& payload, uint32_t continuation) {
  return PieceSize(FileState(h).externalKeyLength, payload.length, continuation != 0);
}

void CopyPiece(FileHandle* h, uint8_t* at, const uint8_t* image, const Payload& payload, uint32_t continuation) {
  const int32_t x = FileState(h).externalKeyLength;
  std::memcpy(at, image, static_cast<size_t>(x + 1));
  const uint16_t flag = continuation != 0 ? kContinuationFollows : 0;
  PutBE16(at + ImageDataLengthOffset(x), static_cast<uint16_t>(payload.length | flag));
  std::memcpy(at + ImageDataOffset(x), payload.bytes, static_cast<size_t>(payload.length));
  if (continuation != 0) PutBE32(at + ImageDataOffset(x) + payload.length, continuation);
}

// Copies the piece at `address` (no record lock) into `image`, expanded; returns its continuation.
uint32_t ReadPieceImage(FileHandle* h, uint32_t address, uint8_t* image) {
  const KeyedFileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  const PieceRef piece = LocatePiece(h, address);
  const uint8_t* at = SlotBase(piece.block) + piece.offset;
  std::memcpy(image, at, static_cast<size_t>(ImageDataLengthOffset(x)));
  const uint8_t* code = at + ImageDataOffset(x);
  int32_t length = piece.payloadLength;
  if (!IsCompressed(state.header)) {
    if (length > state.maxRecordLength) RaiseError(h, RMK_E_RECORD_SIZE);
    std::memcpy(image + ImageDataOffset(x), code, static_cast<size_t>(length));
  } else if ((state.header[kHeaderRecordFlags] & kRecordZlib) != 0) {
    length = ZlibUncompress(code, length, image + ImageDataOffset(x), state.maxRecordLength);
  } else if (length >= 1 && code[0] == kRunLengthRawMarker) {
    length -= 1;
    if (length > state.maxRecordLength) RaiseError(h, RMK_E_RECORD_SIZE);
    std::memcpy(image + ImageDataOffset(x), code + 1, static_cast<size_t>(length));
  } else {
    length = RunLengthDecode(code, length, image + ImageDataOffset(x), state.maxRecordLength);
  }
  if (length < 0) RaiseError(h, RMK_E_DECOMPRESSION);
  PutBE16(image + ImageDataLengthOffset(x), static_cast<uint16_t>(length));
  return piece.continuation;
}

// ---- Block allocation, block format ----

// Creates the file of extent `extent`: a copy of the main file's first 512 bytes marked "seg]", with the
// main file's access permissions like every companion file. A file already there (a leftover or a
// link) is left for the extent open to judge.
void CreateExtentFile(FileHandle* h, uint32_t extent) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%03u", extent);
  const std::string name = std::string(h->file->path) + suffix;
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

// ---- Block allocation, slot format ----

// Writes a deleted-slot mark at `address` pointing at the current head, and makes it the head.
void PushDeletedSlot(FileHandle* h, uint32_t address, int32_t writeFailure, int32_t shortWrite) {
  uint8_t mark[kDeletedSlotMarkSize];
  mark[0] = kDeletedSlotMark;
  PutBE32(mark + 1, static_cast<uint32_t>(-static_cast<int64_t>(HeaderWord(h, kHeaderDeletedSlotChain))));
  const int64_t written = platform::WriteAt(h->file->fd, address, mark, sizeof mark);
  if (written < 0) RaiseError(h, writeFailure);
  if (written != static_cast<int64_t>(sizeof mark)) RaiseError(h, shortWrite);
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
  const uint64_t rounded = (end + kSlotFormatAlignment - 1) / kSlotFormatAlignment * kSlotFormatAlignment;
  if (rounded > kSlotFormatMaxEnd) RaiseError(h, RMK_E_FILE_FULL);
  const auto slotSize = static_cast<uint64_t>(state.recordBufferSize);
  if (rounded - end >= slotSize) WriteHeaderNow(h, false);
  for (uint64_t at = end; at + slotSize <= rounded; at += slotSize) {
    PushDeletedSlot(h, static_cast<uint32_t>(at), RMK_E_WRITE, RMK_E_WRITE);
  }
  SetHeaderWord(h, kHeaderEndOfFile, static_cast<uint32_t>(rounded));
  return static_cast<uint32_t>(rounded);
}

// Whether `address` names a whole record slot of a slot-format file.
bool IsSlotAddress(FileHandle* h, uint32_t address) {
  const KeyedFileState& state = FileState(h);
  const uint64_t first = static_cast<uint64_t>(kFirstBlockOffset) + static_cast<uint64_t>(state.blockSize);
  const auto size = static_cast<uint64_t>(state.recordBufferSize);
  return address >= first && (address - first) % size == 0 && address + size <= EndOfFile(state.header);
}

// Writes `image` as the slot at `address` (the whole slot, zero after the record).
void WriteSlot(FileHandle* h, uint32_t address, const uint8_t* image) {
  const KeyedFileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  const int32_t length = ImageDataOffset(x) + ImageDataLength(image, x);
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

// Takes the head of the deleted-slot chain, checking its mark; 0 when the chain is empty.
uint32_t PopDeletedSlot(FileHandle* h) {
  const uint32_t head = HeaderWord(h, kHeaderDeletedSlotChain);
  if (head == 0) return 0;
  if (!IsSlotAddress(h, head)) RaiseError(h, RMK_E_DELETED_CHAIN);
  uint8_t mark[kDeletedSlotMarkSize];
  if (platform::ReadAt(h->file->fd, head, mark, sizeof mark) != static_cast<int64_t>(sizeof mark)) {
    RaiseError(h, RMK_E_READ);
  }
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
  uint64_t place = std::max<uint64_t>(EndOfFile(state.header), first);
  const uint64_t misalignment = (place - first) % size;
  if (misalignment != 0) place += size - misalignment;
  if (place + size > kSlotFormatMaxEnd) RaiseError(h, RMK_E_FILE_FULL);
  SetHeaderWord(h, kHeaderEndOfFile, static_cast<uint32_t>(place + size));
  return static_cast<uint32_t>(place);
}

uint32_t StoreSlotRecord(FileHandle* h, const uint8_t* image, bool count) {
  uint32_t address = PopDeletedSlot(h);
  if (address == 0) address = AppendSlot(h);
  LockRecord(h, address, static_cast<uint32_t>(FileState(h).recordBufferSize));  // not checked: the slot is new
  WriteSlot(h, address, image);
  if (count) ChangeRecordCount(h, 1);
  return address;
}

// ---- Data blocks ----

// Moves a data block between "with room" (128) and "full" (129) as its free bytes cross the threshold,
// and keeps the data-block hint on it while it has room.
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

// Removes the piece at `address` from its block; returns the continuation address it carried.
uint32_t DeletePiece(FileHandle* h, uint32_t address) {
  LockRecordOrRaise(h, address);
  KeyedFileState& state = FileState(h);
  const PieceRef piece = LocatePiece(h, address);
  uint8_t* block = piece.block;
  const bool hadRoom = HasRoom(h, block);
  const int32_t slots = RemovePiece(block, piece.slot, piece.offset, piece.size);
  CacheEntry* entry = FetchBlock(h, piece.blockAddress, kBlockData);
  MarkDirty(&FileState(h).cache, entry);
  if (slots == 0) {
    ReleaseBlock(h, entry);
    if (state.dataBlockHint == piece.blockAddress) state.dataBlockHint = 0;
  } else if (hadRoom) {
    state.dataBlockHint = piece.blockAddress;
  } else if (HasRoom(h, block)) {
    NoteRoom(h, piece.blockAddress, false, true);
  }
  return piece.continuation;
}

// Rewrites the piece at `address` where it is; the caller checked that the new size fits.
void ResizePieceInPlace(FileHandle* h, const PieceRef& piece, const uint8_t* image, const Payload& payload,
                        uint32_t continuation) {
  uint8_t* block = piece.block;
  const int32_t newSize = StoredSize(h, payload, continuation);
  const bool hadRoom = HasRoom(h, block);
  int32_t offset = piece.offset;
  if (newSize != piece.size) {
    const int32_t lowest = LowestPiece(block);
    ClosePieceGap(block, piece.offset, piece.size);
    offset = lowest + piece.size - newSize;
    SetSlotOffset(block, piece.slot, offset);
    SetFreeBytes(block, SlotFreeBytes(block) + piece.size - newSize);
  }
  CopyPiece(h, SlotBase(block) + offset, image, payload, continuation);
  MarkDirty(&FileState(h).cache, FetchBlock(h, piece.blockAddress, kBlockData));
  if (SlotCount(block) == kMaxSlot) return;
  NoteRoom(h, piece.blockAddress, hadRoom, HasRoom(h, block));
}

// One continuation piece (level `level` of the chain, counted from 0): the data that falls into its M
// bytes is laid over the existing piece (or a fresh one); returns its address.
struct ContinuationWrite {
  const uint8_t* image;  // the record's first piece, for its external key
  const uint8_t* data;
  int64_t length;
  int64_t offset;
};

uint32_t WriteContinuationPiece(FileHandle* h, const ContinuationWrite& write, int64_t level, uint32_t existing,
                                bool moreFollows, uint32_t next) {
  const KeyedFileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  const int64_t m = state.maxRecordLength;
  const int64_t start = std::min(m, std::max<int64_t>(0, write.offset - level * m));
  const int64_t before = std::clamp<int64_t>(level * m - write.offset, 0, write.length);
  const int64_t taken = std::clamp<int64_t>((level + 1) * m - write.offset, 0, write.length) - before;
  uint8_t* piece = HandleState(h).pieceBuffer.data();
  uint32_t oldContinuation = 0;
  if (existing != 0) {
    oldContinuation = ReadPieceImage(h, existing, piece);
  } else {
    std::memcpy(piece, write.image, static_cast<size_t>(x + 1));
    PutBE16(piece + ImageDataLengthOffset(x), 0);
  }
  piece[0] |= kContinuationPieceMark;
  const int64_t oldLength = ImageDataLength(piece, x);
  const int64_t newLength = std::max(oldLength, start + taken);
  uint8_t* data = piece + ImageDataOffset(x);
  if (newLength > oldLength) std::memset(data + oldLength, 0, static_cast<size_t>(newLength - oldLength));
  if (taken > 0) std::memcpy(data + start, write.data + before, static_cast<size_t>(taken));
  PutBE16(piece + ImageDataLengthOffset(x), static_cast<uint16_t>(newLength));
  const uint32_t continuation = moreFollows ? next : oldContinuation;
  if (existing != 0 && taken == 0 && newLength == oldLength && continuation == oldContinuation) return existing;
  if (existing != 0) return UpdateRecord(h, existing, piece, continuation);
  return StoreRecord(h, piece, continuation, false);
}

// The address `level` links down the chain that starts at `first`; 0 when the chain is shorter.
uint32_t PieceAtLevel(FileHandle* h, uint32_t first, int64_t level) {
  uint32_t address = first;
  for (int64_t i = 0; i < level && address != 0; ++i) address = LocatePiece(h, address).continuation;
  return address;
}

}  // namespace

// ---- Interface ----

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

uint32_t StoreRecord(FileHandle* h, const uint8_t* image, uint32_t continuation, bool count) {
  if (!IsBlockFormat(FileState(h).header)) return StoreSlotRecord(h, image, count);
  return StorePrepared(h, image, PreparePayload(h, image), continuation, count);
}

uint32_t UpdateRecord(FileHandle* h, uint32_t address, const uint8_t* image, uint32_t continuation) {
  if (!IsBlockFormat(FileState(h).header)) {
    if (!IsSlotAddress(h, address)) RaiseError(h, RMK_E_BAD_ADDRESS);
    const int32_t busy = LockRecord(h, address, static_cast<uint32_t>(FileState(h).recordBufferSize));
    if (busy != 0) RaiseError(h, busy);
    WriteSlot(h, address, image);
    return address;
  }
  const Payload payload = PreparePayload(h, image);
  const PieceRef piece = LocatePiece(h, address);
  if (StoredSize(h, payload, continuation) - piece.size > SlotFreeBytes(piece.block)) {
    DeletePiece(h, address);
    return StorePrepared(h, image, payload, continuation, false);
  }
  ResizePieceInPlace(h, piece, image, payload, continuation);
  return address;
}

void DeleteRecord(FileHandle* h, uint32_t address) {
  KeyedFileState& state = FileState(h);
  if (IsBlockFormat(state.header)) {
    uint32_t piece = DeletePiece(h, address);
    ChangeRecordCount(h, -1);
    // Each round deletes a live piece (a deleted one raises), so a looping chain ends too.
    while (piece != 0) piece = DeletePiece(h, piece);
    state.continuationAddress = 0;
  } else {
    if (!IsSlotAddress(h, address)) RaiseError(h, RMK_E_BAD_ADDRESS);
    const int32_t busy = LockRecord(h, address, kDeletedSlotMarkSize);
    if (busy != 0) RaiseError(h, busy);
    WriteHeaderNow(h, false);
    PushDeletedSlot(h, address, RMK_E_WRITE, RMK_E_END_OF_FILE);
    ChangeRecordCount(h, -1);
  }
  h->currentRecord = 0;
  h->savedRecord = 0;
}

uint32_t WriteContinuation(FileHandle* h, const uint8_t* image, const uint8_t* data, int32_t length,
                           int32_t offset, uint32_t existing) {
  const KeyedFileState& state = FileState(h);
  if (!IsBlockFormat(state.header) || state.maxRecordLength <= 0) RaiseError(h, RMK_E_RECORD_SIZE);
  if (length < 0 || offset < 0) RaiseError(h, RMK_E_RECORD_OFFSET);
  const ContinuationWrite write{image, data, length, offset};
  const int64_t m = state.maxRecordLength;
  const int64_t levels = length > 0 ? (write.offset + write.length + m - 1) / m : 1;
  // The chain is written from its tail, so each piece knows the address of the one after it.
  uint32_t next = 0;
  for (int64_t level = levels - 1; level >= 0; --level) {
    const uint32_t current = existing != 0 ? PieceAtLevel(h, existing, level) : 0;
    next = WriteContinuationPiece(h, write, level, current, level < levels - 1, next);
  }
  return next;
}

}  // namespace qln::keyed
