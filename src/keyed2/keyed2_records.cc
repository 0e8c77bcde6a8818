// Storing records of the second keyed format in data blocks through the block store: placing a piece
// in a block with room (the placement hint, then the groups' maps by free-space class), rewriting a
// piece in place or anew, removing a record with its continuation pieces, and the continuation pieces
// of a long record.
#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/record_code.h"
#include "core/errors.h"
#include "core/locking.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "keys/slotted_block.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

// More continuation pieces than a record of 0x7FFF-byte pieces could need for the largest length.
constexpr int64_t kMaxContinuationPieces = 1 << 16;

// The data part of a piece as it goes to disk: the image's data, or its code in a compressed file.
struct Payload {
  const uint8_t* bytes;
  int32_t length;
};

Payload PreparePayload(FileHandle* h, const uint8_t* image) {
  const Keyed2FileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  const int32_t length = GetBE16(image + PieceLengthOffset(x)) & kLengthMask;
  if (length > state.maxRecordLength) RaiseError(h, RMK_E_RECORD_SIZE);
  const uint8_t* data = image + PieceDataOffset(x);
  const uint8_t* header = Header(state.store);
  if (!IsCompressed(header)) return {data, length};
  std::vector<uint8_t>& out = HandleState(h).codeBuffer;
  // The reader takes no piece whose code runs past the record buffer.
  const int32_t capacity = state.recordBufferSize - PieceDataOffset(x);
  const bool zlib = (header[kHeaderOptionB] & kOptionBZlib) != 0;
  const int32_t coded = EncodeRecordCode(zlib, data, length, out.data(), capacity);
  if (coded < 0 || coded > capacity) RaiseError(h, RMK_E_DECOMPRESSION);
  return {out.data(), coded};
}

int32_t StoredSize(FileHandle* h, const Payload& payload, uint32_t continuation) {
  return PieceSize(FileState(h).externalKeyLength, payload.length, continuation != 0);
}

// Writes the piece at `at`: the image's external key, the payload, the serial and the link.
void CopyPiece(FileHandle* h, uint8_t* at, const uint8_t* image, const Payload& payload, uint32_t serial,
               uint32_t continuation) {
  const int32_t x = FileState(h).externalKeyLength;
  std::memcpy(at, image, static_cast<size_t>(x + 1));
  const uint16_t flag = continuation != 0 ? kLengthContinues : 0;
  PutBE16(at + PieceLengthOffset(x), static_cast<uint16_t>(payload.length | flag));
  uint8_t* data = at + PieceDataOffset(x);
  std::memcpy(data, payload.bytes, static_cast<size_t>(payload.length));
  PutBE32(data + payload.length, serial);
  if (continuation != 0) PutBE32(data + payload.length + kSerialSize, continuation);
}

// The free-space class a block needs to take a piece of `size` bytes and its slot.
int32_t NeededClass(int32_t size, int32_t blockSize) {
  return ((size + 2) * kFreeClasses) / (blockSize - kBlockHeadSize) + 2;
}

bool BlockTakes(const uint8_t* block, int32_t needed, int32_t blockSize) {
  return SlotCount(block) < kFullSlotCount &&
         (SlotFreeBytes(block) * kFreeClasses) / (blockSize - kBlockHeadSize) >= needed;
}

// True when `logical` is a data block now (its map entry says so).
bool IsDataBlockNow(FileHandle* h, BlockStore* store, uint32_t logical) {
  const int32_t b = store->blockSize;
  if (logical == 0 || logical > store->largestBlock || IsMapBlockNumber(logical, b)) return false;
  const uint32_t group = GroupOf(logical, b);
  if (group >= static_cast<uint32_t>(GroupCount(Header(*store)))) return false;
  return IsDataState(EntryState(MapEntry(GroupMap(h, store, group), EntryOf(logical, b))));
}

// A data block of `group` whose class says it may take the piece and whose free bytes do; 0 when
// none. A group without one gets the greatest class seen below `needed` as its bound.
uint32_t SearchGroup(FileHandle* h, BlockStore* store, uint32_t group, int32_t needed) {
  const int32_t b = store->blockSize;
  int32_t greatestBelow = 0;
  for (int32_t e = kFirstUsableEntry; e < store->entriesPerGroup; ++e) {
    const uint8_t state = EntryState(MapEntry(GroupMap(h, store, group), e));
    if (!IsDataState(state)) continue;
    const int32_t cls = state & kGroupClassMask;
    const uint32_t logical = LogicalOf(group, e, b);
    if (cls >= needed) {
      const uint8_t* block = ReadBlock(h, store, logical, kBlockData);
      if (BlockTakes(block, needed, b)) return logical;
    } else {
      greatestBelow = std::max(greatestBelow, cls);
    }
  }
  uint8_t& groupByte = MutableHeader(store)[kTailGroupBytes + group];
  groupByte = static_cast<uint8_t>((groupByte & ~kGroupClassMask) | greatestBelow);
  return 0;
}

// A data block that takes a piece of `size` bytes, changed: the hint's block, one the maps name, or
// a new one.
uint32_t ChooseDataBlock(FileHandle* h, int32_t size, uint8_t** block) {
  Keyed2FileState& state = FileState(h);
  BlockStore* store = &state.store;
  const int32_t b = store->blockSize;
  if (size + 2 > b - kSlottedOverhead) RaiseError(h, RMK_E_RECORD_SIZE);
  const int32_t needed = NeededClass(size, b);
  uint32_t chosen = 0;
  if (needed < kFreeClasses) {
    if (IsDataBlockNow(h, store, state.dataBlockHint) &&
        BlockTakes(ReadBlock(h, store, state.dataBlockHint, kBlockData), needed, b)) {
      chosen = state.dataBlockHint;
    }
    const auto groups = static_cast<uint32_t>(GroupCount(Header(*store)));
    for (uint32_t g = 0; chosen == 0 && g < groups; ++g) {
      if ((Header(*store)[kTailGroupBytes + g] & kGroupClassMask) < needed) continue;
      chosen = SearchGroup(h, store, g, needed);
    }
  }
  if (chosen == 0) {
    chosen = AllocateBlock(h, store, kBlockData, block);
  } else {
    *block = ChangeBlock(h, store, chosen, kBlockData);
  }
  state.dataBlockHint = chosen;
  return chosen;
}

uint32_t StorePrepared(FileHandle* h, const uint8_t* image, const Payload& payload, uint32_t serial,
                       uint32_t continuation) {
  const int32_t size = StoredSize(h, payload, continuation);
  uint8_t* block = nullptr;
  const uint32_t number = ChooseDataBlock(h, size, &block);
  const int32_t slot = TakeSlot(block);
  const int32_t offset = ReservePiece(block, slot, size);
  CopyPiece(h, block + kSlotBase + offset, image, payload, serial, continuation);
  const uint32_t address = RecordAddress(number, slot);
  LockRecord(h, address, 1);  // a busy record is ignored: the new piece is ours
  return address;
}

// Where the piece at `address` lies in its block, which is changed.
struct PiecePlace {
  uint8_t* block;
  int32_t slot;
  int32_t offset;    // from byte 6
  int32_t size;
  uint32_t continuation;
};

PiecePlace ChangePiece(FileHandle* h, uint32_t address) {
  const PieceAt at = LocatePiece(h, address);
  if (at.error != 0) RaiseError(h, at.error == RMK_E_INVALID_KEY ? RMK_E_OFFSET : at.error);
  const int32_t x = FileState(h).externalKeyLength;
  uint8_t* block = ChangeBlock(h, StoreOf(h), AddressBlock(address), kBlockData);
  const int32_t slot = AddressSlot(address);
  const uint32_t continuation = at.continued ? GetBE32(at.piece + PieceDataOffset(x) + at.length + kSerialSize) : 0;
  return {block, slot, SlotPieceOffset(block, slot), PieceSize(x, at.length, at.continued), continuation};
}

// Removes the piece at `address` from its block (a block left without slots is freed); returns the
// address of the piece after it.
uint32_t DeletePiece(FileHandle* h, uint32_t address) {
  const PiecePlace place = ChangePiece(h, address);
  if (RemovePiece(place.block, place.slot, place.offset, place.size) == 0) {
    FreeBlock(h, StoreOf(h), AddressBlock(address));
  }
  return place.continuation;
}

// The data of one continuation piece (level `level` of the chain, from 0) laid over the existing piece
// or a new one; returns its address.
struct ContinuationWrite {
  const uint8_t* image;  // the record's first piece, for its external key
  const uint8_t* data;
  int64_t length;
  int64_t offset;
  uint32_t serial;
};

uint32_t WriteContinuationPiece(FileHandle* h, const ContinuationWrite& write, int64_t level, uint32_t existing,
                                bool moreFollows, uint32_t next) {
  Keyed2FileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  const int64_t m = state.maxRecordLength;
  const int64_t start = std::min(m, std::max<int64_t>(0, write.offset - level * m));
  const int64_t before = std::clamp<int64_t>(level * m - write.offset, 0, write.length);
  const int64_t taken = std::clamp<int64_t>((level + 1) * m - write.offset, 0, write.length) - before;
  uint8_t* piece = HandleState(h).pieceBuffer.data();
  uint32_t oldContinuation = 0;
  if (existing != 0) {
    const int32_t error = ReadImageAt(h, -static_cast<int32_t>(existing), piece);
    if (error != 0) RaiseError(h, error);
    oldContinuation = state.continuationAddress;
  } else {
    std::memcpy(piece, write.image, static_cast<size_t>(x + 1));
    PutBE16(piece + PieceLengthOffset(x), 0);
  }
  piece[0] |= kPieceContinuationMark;
  const int64_t oldLength = GetBE16(piece + PieceLengthOffset(x));
  const int64_t newLength = std::max(oldLength, start + taken);
  uint8_t* data = piece + PieceDataOffset(x);
  if (newLength > oldLength) std::memset(data + oldLength, 0, static_cast<size_t>(newLength - oldLength));
  if (taken > 0) std::memcpy(data + start, write.data + before, static_cast<size_t>(taken));
  PutBE16(piece + PieceLengthOffset(x), static_cast<uint16_t>(newLength));
  const uint32_t continuation = moreFollows ? next : oldContinuation;
  if (existing != 0 && taken == 0 && newLength == oldLength && continuation == oldContinuation) return existing;
  if (existing != 0) return RewritePiece(h, existing, piece, write.serial, continuation);
  return StorePiece(h, piece, write.serial, continuation);
}

}  // namespace

void ChangeRecordCount(FileHandle* h, int64_t delta) {
  uint8_t* header = MutableHeader(StoreOf(h));
  PutBE64(header + kTailRecordCount, RecordCount(header) + static_cast<uint64_t>(delta));
}

uint32_t StorePiece(FileHandle* h, const uint8_t* image, uint32_t serial, uint32_t continuation) {
  return StorePrepared(h, image, PreparePayload(h, image), serial, continuation);
}

uint32_t RewritePiece(FileHandle* h, uint32_t address, const uint8_t* image, uint32_t serial,
                      uint32_t continuation) {
  const Payload payload = PreparePayload(h, image);
  const int32_t newSize = StoredSize(h, payload, continuation);
  const PiecePlace place = ChangePiece(h, address);
  if (newSize - place.size > SlotFreeBytes(place.block)) {
    DeletePiece(h, address);
    return StorePrepared(h, image, payload, serial, continuation);
  }
  uint8_t* block = place.block;
  int32_t offset = place.offset;
  if (newSize != place.size) {
    const int32_t lowest = LowestPiece(block);
    ClosePieceGap(block, place.offset, place.size);
    offset = lowest + place.size - newSize;
    SetSlotOffset(block, place.slot, offset);
    SetFreeBytes(block, SlotFreeBytes(block) + place.size - newSize);
  }
  CopyPiece(h, block + kSlotBase + offset, image, payload, serial, continuation);
  return address;
}

void DeleteStoredRecord(FileHandle* h, uint32_t address) {
  LockRecordOrRaise(h, address);
  uint32_t piece = DeletePiece(h, address);
  ChangeRecordCount(h, -1);
  // Each round deletes a live piece (a deleted one raises), so a looping chain ends too.
  while (piece != 0) piece = DeletePiece(h, piece);
  FileState(h).continuationAddress = 0;
}

uint32_t WriteContinuationPieces(FileHandle* h, const uint8_t* image, const uint8_t* data, int32_t length,
                                 int32_t offset, uint32_t existing, uint32_t serial) {
  const Keyed2FileState& state = FileState(h);
  if (state.maxRecordLength <= 0) RaiseError(h, RMK_E_RECORD_SIZE);
  if (length < 0 || offset < 0) RaiseError(h, RMK_E_RECORD_OFFSET);
  const ContinuationWrite write{image, data, length, offset, serial};
  const int64_t m = state.maxRecordLength;
  const int64_t levels = length > 0 ? (write.offset + write.length + m - 1) / m : 1;
  if (levels > kMaxContinuationPieces) RaiseError(h, RMK_E_RECORD_SIZE);
  std::vector<uint32_t> pieces;
  for (uint32_t address = existing; address != 0 && static_cast<int64_t>(pieces.size()) < levels;) {
    pieces.push_back(address);
    const PieceAt at = LocatePiece(h, address);
    if (at.error != 0) RaiseError(h, at.error);
    const int32_t x = state.externalKeyLength;
    address = at.continued ? GetBE32(at.piece + PieceDataOffset(x) + at.length + kSerialSize) : 0;
  }
  // The chain is written from its tail, so each piece knows the address of the one after it.
  uint32_t next = 0;
  for (int64_t level = levels - 1; level >= 0; --level) {
    const uint32_t current = level < static_cast<int64_t>(pieces.size()) ? pieces[static_cast<size_t>(level)] : 0;
    next = WriteContinuationPiece(h, write, level, current, level < levels - 1, next);
  }
  return next;
}

}  // namespace qln::keyed2
