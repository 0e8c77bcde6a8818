// Records of the first keyed format as pieces: storing a record, updating its piece in place or moving
// it, deleting it with every continuation piece, and writing the continuation pieces of a long record.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/locking.h"
#include "keyed/keyed_data_blocks.h"
#include "keyed/keyed_header_words.h"
#include "keyed/keyed_piece_codec.h"
#include "keyed/keyed_placement.h"
#include "keyed/keyed_slot_format.h"
#include "keyed/keyed_space.h"
#include "keys/slotted_block.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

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

// The addresses of the chain that starts at `first`, level by level, at most `levels` of them.
std::vector<uint32_t> ChainPieces(FileHandle* h, uint32_t first, int64_t levels) {
  std::vector<uint32_t> pieces;
  for (uint32_t address = first; address != 0 && static_cast<int64_t>(pieces.size()) < levels;
       address = LocatePiece(h, address).continuation) {
    pieces.push_back(address);
  }
  return pieces;
}

}  // namespace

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
  if (levels > kMaxContinuationPieces) RaiseError(h, RMK_E_RECORD_SIZE);
  const std::vector<uint32_t> pieces = ChainPieces(h, existing, levels);
  // The chain is written from its tail, so each piece knows the address of the one after it.
  uint32_t next = 0;
  for (int64_t level = levels - 1; level >= 0; --level) {
    const uint32_t current = level < static_cast<int64_t>(pieces.size()) ? pieces[static_cast<size_t>(level)] : 0;
    next = WriteContinuationPiece(h, write, level, current, level < levels - 1, next);
  }
  return next;
}

}  // namespace qln::keyed
