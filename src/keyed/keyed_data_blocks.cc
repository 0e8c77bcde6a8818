/*
 * Checks data blocks and finds record pieces in them, raising an error instead of reading outside
 * a block. LocatePiece splits a record address into block and slot, fetches that block as a data
 * block and runs CheckSlottedBlock on it. It then bounds the slot, the piece offset and the
 * piece's stored size against the block before it reads any continuation address.
 */
#include "keyed/keyed_data_blocks.h"

#include "core/errors.h"
#include "keys/slotted_block.h"
#include "qlnio.h"

namespace qln::keyed {

void CheckSlottedBlock(FileHandle* h, const uint8_t* block) {
  // Each slot takes 2 directory bytes, so overhead, directory and gap together must fit within the
  // block size.
  if (kSlottedOverhead + 2 * SlotCount(block) + SlotFreeBytes(block) > FileState(h).blockSize) {
    RaiseError(h, RMK_E_OFFSET);
  }
}

bool HasRoom(FileHandle* h, const uint8_t* block) {
  return SlotCount(block) < kMaxSlot && SlotFreeBytes(block) >= FileState(h).fillThreshold;
}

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
  // The fixed part before the payload, whose size depends on the external key length, must fit
  // before the length field is read.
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

}  // namespace qln::keyed
