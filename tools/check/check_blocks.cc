// The verifier's pass over the blocks of a block-format file: every block of every extent by address,
// its type against where it lies and who refers to it, the data blocks' slot directories and pieces,
// and the space maps' state bytes against the blocks they describe.
#include <algorithm>
#include <cstring>

#include "check/check_context.h"
#include "codec/run_length.h"
#include "codec/zlib_loader.h"
#include "keyed/keyed_format.h"

namespace qln::tools::check {

namespace {

using namespace qln::keyed;

// Expands a compressed piece's data into `out`; the length produced or -1.
int32_t ExpandData(const CheckContext& ctx, const uint8_t* code, int32_t length, uint8_t* out, int32_t capacity) {
  // The header's zlib flag selects zlib for every piece. Otherwise a leading raw marker means the
  // bytes after it are stored as they are. For example, length 11 copies 10 bytes, or fails with
  // -1 when the capacity is 8.
  if ((ctx.header[kHeaderRecordFlags] & kRecordZlib) != 0) return ZlibUncompress(code, length, out, capacity);
  if (length >= 1 && code[0] == kRunLengthRawMarker) {
    if (length - 1 > capacity) return -1;
    std::memcpy(out, code + 1, static_cast<size_t>(length - 1));
    return length - 1;
  }
  return RunLengthDecode(code, length, out, capacity);
}

// An extent's number and the offset within it where its blocks end.
struct Extent {
  uint32_t number;
  uint32_t end;  // within-extent offset where its blocks end
};

// The state a space map must hold for a block; -1 when two states are right (see below).
int32_t ExpectedState(const CheckContext& ctx, const uint8_t* block) {
  // A block that is not a data block calls for its own type byte as the state; a space map calls
  // for 252, as the group check requires.
  const uint8_t type = BlockType(block);
  if (type != kBlockData) return type;
  // Room means at least fillThreshold free bytes. With a threshold of 100, a block with 99 free
  // bytes must be marked full.
  const bool room = SlotFreeBytes(block) >= ctx.fillThreshold;
  if (!room) return kStateDataFull;
  // A block with room but all 255 slots is full when a store filled it, and has room when a
  // deletion in its middle (which keeps the slot count) freed enough bytes: both are right.
  return SlotCount(block) == kMaxSlot ? -1 : kStateDataWithRoom;
}

// Where one slot's piece lies in its block, and how many bytes it takes.
struct PieceSpan {
  int32_t start;
  int32_t size;
  int32_t slot;
};

// Takes the spans by value and sorts that copy, so the caller's order does not matter.
void CheckPieceLayout(CheckContext* ctx, uint32_t address, const uint8_t* block, std::vector<PieceSpan> spans,
                      int32_t directoryEnd) {
  // Sorting by start means any overlap shows up between neighbours. For example, a piece at 400 of
  // 50 bytes overlaps one at 440, since 450 > 440.
  std::sort(spans.begin(), spans.end(), [](const PieceSpan& a, const PieceSpan& b) { return a.start < b.start; });
  int32_t used = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    used += spans[i].size;
    if (i > 0 && spans[i - 1].start + spans[i - 1].size > spans[i].start) {
      ctx->Report("the piece of slot " + std::to_string(spans[i].slot) + " overlaps the piece of slot " +
                  std::to_string(spans[i - 1].slot), address);
    }
  }
  // With no pieces, the lowest piece is taken to be the block's end, so the whole area after the
  // directory must be free.
  const int32_t lowest = spans.empty() ? ctx->blockSize : spans.front().start;
  const int32_t gap = lowest - directoryEnd;
  // The stored free-byte count must equal this gap exactly; bytes among the pieces never count as
  // free.
  if (SlotFreeBytes(block) != gap) {
    ctx->Report("free-byte count " + std::to_string(SlotFreeBytes(block)) + ", but " + std::to_string(gap) +
                " bytes lie between the slot directory and the lowest piece", address);
  }
  // For example, with a block size of 4096, the lowest piece at 3000 and 1000 bytes in pieces, 96
  // bytes are reported as belonging to no slot.
  if (used < ctx->blockSize - lowest) {
    ctx->Report(std::to_string(ctx->blockSize - lowest - used) + " bytes among the pieces belong to no slot", address);
  }
}

void CheckDataBlock(CheckContext* ctx, uint32_t address, const uint8_t* block) {
  ++ctx->report->dataBlocks;
  const int32_t count = SlotCount(block);
  // Each slot takes two directory bytes, so the directory ends 2 bytes further on for each slot.
  const int32_t directoryEnd = kSlottedOverhead + 2 * count;
  std::vector<PieceSpan> spans;
  // Slots are numbered from 1. An offset of 0 marks an empty slot, which is allowed everywhere but
  // in the last place.
  for (int32_t slot = 1; slot <= count; ++slot) {
    const int32_t offset = SlotPieceOffset(block, slot);
    if (offset == 0) {
      if (slot == count) ctx->Report("the last slot is empty (empty slots at the end are dropped)", address, slot);
      continue;
    }
    // A piece must start after the directory and before the block's end, counted from kSlotBase.
    if (kSlotBase + offset < directoryEnd || kSlotBase + offset >= ctx->blockSize) {
      ctx->Report("piece offset " + std::to_string(offset) + " lies outside the piece area", address, slot);
      continue;
    }
    Piece piece;
    uint32_t size = 0;
    // A record's address is its block's address plus the slot number.
    const std::string problem = ReadPiece(*ctx, block, address + static_cast<uint32_t>(slot), &piece, &size);
    if (!problem.empty()) ctx->Report(problem, address, slot);
    // A piece whose size was read still enters the layout, even when something else in it is
    // wrong, so its bytes are not reported as belonging to no slot.
    if (size != 0) spans.push_back({kSlotBase + offset, static_cast<int32_t>(size), slot});
    // Only readable pieces are kept, for the continuation and reachability passes.
    if (problem.empty()) ctx->pieces[address + static_cast<uint32_t>(slot)] = std::move(piece);
  }
  if (spans.empty()) ctx->Report("data block without any piece (an emptied block is released)", address);
  CheckPieceLayout(ctx, address, block, std::move(spans), directoryEnd);
}

// Checks the block at `address` by its type; returns the space-map state it calls for.
int32_t CheckBlock(CheckContext* ctx, uint32_t address, const uint8_t* block, bool isSpaceMap) {
  const uint8_t type = BlockType(block);
  if (BlockOwnAddress(block) != address) ctx->Report("stored address " + Hex(BlockOwnAddress(block)) + " differs", address);
  if (isSpaceMap != (type == kBlockSpaceMap)) {
    ctx->Report(isSpaceMap ? "block type " + std::to_string(type) + " where the group's space map belongs"
                           : std::string("space map outside the first block of a group"), address);
  }
  switch (type) {
    case kBlockData:
      CheckDataBlock(ctx, address, block);
      break;
    case kBlockIndex:
      if (ctx->blocksInUse.count(address) == 0) ctx->Report("index block that no tree reaches", address);
      break;
    case kBlockDictionary:
      if (ctx->blocksInUse.count(address) == 0) ctx->Report("dictionary block that the dictionary chain does not reach", address);
      break;
    case kBlockFree:
    case kBlockSpaceMap:
      break;
    default:
      ctx->Report("unknown block type " + std::to_string(type), address);
  }
  // The expected state is returned for every block, even after a wrong type or address has been
  // reported.
  return ExpectedState(*ctx, block);
}

// An expected state of -1 accepts either of the two data states, and the message then names both.
void CheckStateByte(CheckContext* ctx, uint32_t map, int32_t index, uint32_t address, int32_t expected, uint8_t state) {
  const bool right = expected < 0 ? (state == kStateDataWithRoom || state == kStateDataFull) : state == expected;
  if (right) return;
  std::string what = "space-map state " + std::to_string(state) + " for block " + Hex(address) + ", expected ";
  what += expected < 0 ? "128 or 129" : std::to_string(expected);
  ctx->Report(what, map, index);
}

// Checks one group of an extent: its space map, then every block it describes.
void CheckGroup(CheckContext* ctx, const Extent& extent, uint32_t map) {
  const auto blockSize = static_cast<uint32_t>(ctx->blockSize);
  const int32_t groupSize = SpaceMapGroupSize(ctx->blockSize);
  const uint8_t* mapBlock = ctx->Block(map);
  // A missing map block means the rest of the group cannot be checked either, so the whole group
  // is skipped.
  if (mapBlock == nullptr) return;  // the extent is shorter than its end (reported when loaded)
  CheckBlock(ctx, map, mapBlock, true);
  // The state bytes are compared only when the map's type is right; otherwise they would be read
  // from a block of another kind.
  const bool mapUsable = BlockType(mapBlock) == kBlockSpaceMap;
  if (mapUsable && mapBlock[kSpaceMapStates - 1] != 0) ctx->Report("space-map byte 5 is not 0", map);
  if (mapUsable && mapBlock[kSpaceMapStates] != kBlockSpaceMap) ctx->Report("the space map's own state is not 252", map, 0);
  for (int32_t i = 1; i < groupSize; ++i) {
    // For example, with a block size of 4096, block 2 of the group lies at map + 8192.
    const uint32_t address = map + static_cast<uint32_t>(i) * blockSize;
    // A block counts as existing only if it ends at or before the extent's end; beyond that, the
    // map must show it as free.
    const bool exists = AddressWithinExtent(address, extent.number) + blockSize <= extent.end;
    const uint8_t* block = exists ? ctx->Block(address) : nullptr;
    const int32_t expected = block != nullptr ? CheckBlock(ctx, address, block, false) : kStateFree;
    // A block inside the end that could not be read is left unchecked, since its state cannot be
    // derived.
    if (mapUsable && (block != nullptr || !exists)) {
      CheckStateByte(ctx, map, i, address, expected, mapBlock[kSpaceMapStates + i]);
    }
  }
}

}  // namespace

std::string ReadPiece(const CheckContext& ctx, const uint8_t* block, uint32_t address, Piece* piece,
                      uint32_t* storedSize) {
  const int32_t x = ctx.externalKeyLength;
  const int32_t slot = RecordSlot(address);
  *storedSize = 0;
  if (slot < 1 || slot > SlotCount(block)) return "slot " + std::to_string(slot) + " is not in the slot directory";
  const int32_t offset = SlotPieceOffset(block, slot);
  if (offset == 0) return "slot " + std::to_string(slot) + " is empty";
  const int32_t start = kSlotBase + offset;
  if (start + ImageDataOffset(x) > ctx.blockSize) return "the piece's header runs past the block";
  const uint8_t* bytes = block + start;
  const int32_t length = ImageDataLength(bytes, x);
  const bool continued = ImageHasContinuation(bytes, x);
  const int32_t size = PieceSize(x, length, continued);
  // The piece's size covers its header, its stored data and any 4-byte-or-so continuation address,
  // as PieceSize computes it.
  if (start + size > ctx.blockSize) return "the piece (" + std::to_string(size) + " bytes) runs past the block";
  *storedSize = static_cast<uint32_t>(size);
  piece->continuation = (bytes[0] & kContinuationPieceMark) != 0;
  // The continuation address is stored big-endian right after the piece's stored data.
  piece->next = continued ? GetBE32(bytes + ImageDataOffset(x) + length) : 0;
  // The low 7 bits of the first byte hold the external key length, which may not exceed the file's
  // length x.
  if ((bytes[0] & ~kContinuationPieceMark) > x) return "external key length " + std::to_string(bytes[0] & 0x7F) + " above " + std::to_string(x);
  piece->image.assign(bytes, bytes + ImageDataOffset(x));
  int32_t expanded = length;
  if (IsCompressed(ctx.header)) {
    // The buffer gets room for the header plus the maximum record length, at least 1 byte, so
    // data() is valid even when the maximum is 0.
    piece->image.resize(static_cast<size_t>(ImageDataOffset(x) + std::max(ctx.maxRecordLength, 1)));
    expanded = ExpandData(ctx, bytes + ImageDataOffset(x), length, piece->image.data() + ImageDataOffset(x), ctx.maxRecordLength);
    if (expanded < 0) return "the compressed data does not expand within the maximum record length";
    piece->image.resize(static_cast<size_t>(ImageDataOffset(x) + expanded));
  } else {
    piece->image.insert(piece->image.end(), bytes + ImageDataOffset(x), bytes + ImageDataOffset(x) + length);
  }
  // The length field is rewritten with the expanded length, so the image reads as an uncompressed
  // record to the later passes.
  PutBE16(piece->image.data() + ImageDataLengthOffset(x), static_cast<uint16_t>(expanded));
  // Uncompressed data is held to the same maximum as expanded data.
  if (expanded > ctx.maxRecordLength) {
    return "data length " + std::to_string(expanded) + " above the maximum record length " + std::to_string(ctx.maxRecordLength);
  }
  return "";
}

void CheckDataBlocks(CheckContext* ctx) {
  // Bytes covered by one group: blocks per group times the block size.
  const auto groupBytes = static_cast<uint64_t>(SpaceMapGroupSize(ctx->blockSize)) * static_cast<uint64_t>(ctx->blockSize);
  for (size_t e = 0; e < ctx->file.extents.size(); ++e) {
    const Extent extent{static_cast<uint32_t>(e), ctx->file.extents[e].end};
    // Each extent's addresses start kExtentStride apart, and its blocks begin at kFirstBlockOffset
    // within it.
    const uint64_t base = kFirstBlockOffset + kExtentStride * e;
    // Steps one group at a time while at least one block still fits before the extent's end, so a
    // partial last group is still checked.
    for (uint64_t within = kFirstBlockOffset; within + static_cast<uint64_t>(ctx->blockSize) <= extent.end; within += groupBytes) {
      CheckGroup(ctx, extent, static_cast<uint32_t>(base + (within - kFirstBlockOffset)));
    }
  }
}

}  // namespace qln::tools::check
