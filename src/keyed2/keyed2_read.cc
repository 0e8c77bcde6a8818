// Reading records of the second keyed format: the piece at a record address, through the block store,
// into a record image.
#include <cstring>

#include "codec/record_code.h"
#include "core/errors.h"
#include "core/locking.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

// True when `logical` is a data block of the file: its map entry says so. An address naming any other
// block (or none) names no record.
bool IsDataBlock(FileHandle* h, BlockStore* store, uint32_t logical) {
  const int32_t b = store->blockSize;
  // Block 0, a number past the largest block and a map block itself are refused before any group
  // map is read.
  if (logical == 0 || logical > store->largestBlock || IsMapBlockNumber(logical, b)) return false;
  const uint32_t group = GroupOf(logical, b);
  if (group >= static_cast<uint32_t>(GroupCount(Header(*store)))) return false;
  return IsDataState(EntryState(MapEntry(GroupMap(h, store, group), EntryOf(logical, b))));
}

}  // namespace

// Resolves a record address to its piece in the block image. It returns the piece, its stored
// length and its continuation flag with error 0, or a null piece with an error code. The checks
// run in order, so each read stays inside the block.
PieceAt LocatePiece(FileHandle* h, uint32_t address) {
  const Keyed2FileState& state = FileState(h);
  BlockStore* store = StoreOf(h);
  const int32_t x = state.externalKeyLength;
  const int32_t slot = AddressSlot(address);
  // Slot 0 names no piece, and a block not mapped as data is refused before it is read.
  if (slot == 0 || !IsDataBlock(h, store, AddressBlock(address))) return {nullptr, 0, false, RMK_E_INVALID_KEY};
  const uint8_t* block = ReadBlock(h, store, AddressBlock(address), kBlockData);
  if (slot > SlotCount(block)) return {nullptr, 0, false, RMK_E_INVALID_KEY};
  const int32_t offset = SlotPieceOffset(block, slot);
  if (offset == 0) return {nullptr, 0, false, RMK_E_INVALID_KEY};
  // Room is the number of bytes from the piece's start to the block's end. The fixed part up to
  // the data must fit in it before the length field is read.
  const int32_t room = store->blockSize - kSlotBase - offset;
  if (room < PieceDataOffset(x)) return {nullptr, 0, false, RMK_E_OFFSET};
  const uint8_t* piece = block + kSlotBase + offset;
  const uint16_t field = GetBE16(piece + PieceLengthOffset(x));
  // The masked bits give the data length, and a separate bit marks a piece that carries a
  // continuation link.
  const int32_t length = field & kLengthMask;
  const bool continued = (field & kLengthContinues) != 0;
  // The piece must fit the record buffer it is copied into. Its whole size, serial and link
  // included, must also lie within room.
  if (PieceDataOffset(x) + length > state.recordBufferSize) return {nullptr, 0, false, RMK_E_RECORD_SIZE};
  if (PieceSize(x, length, continued) > room) return {nullptr, 0, false, RMK_E_OFFSET};
  return {piece, length, continued, 0};
}

namespace {

// Copies the piece into `image` (external key byte and key, data length, data), expanded; 0 or 30.
int32_t CopyPieceImage(const Keyed2FileState& state, const PieceAt& at, uint8_t* image) {
  const int32_t x = state.externalKeyLength;
  const uint8_t* header = Header(state.store);
  if (!IsCompressed(header)) {
    // Uncompressed data goes over in one copy: key byte, key, length field and data. The length is
    // then put back without the continuation bit.
    std::memcpy(image, at.piece, static_cast<size_t>(PieceDataOffset(x) + at.length));
    PutBE16(image + PieceLengthOffset(x), static_cast<uint16_t>(at.length));
    return 0;
  }
  // In a compressed file, only the part before the length field is copied. The data is then
  // expanded to at most maxRecordLength bytes.
  std::memcpy(image, at.piece, static_cast<size_t>(PieceLengthOffset(x)));
  const bool zlib = (header[kHeaderOptionB] & kOptionBZlib) != 0;
  const int32_t expanded = ExpandRecordCode(zlib, at.piece + PieceDataOffset(x), at.length,
                                            image + PieceDataOffset(x), state.maxRecordLength);
  if (expanded < 0) return RMK_E_DECOMPRESSION;
  PutBE16(image + PieceLengthOffset(x), static_cast<uint16_t>(expanded));
  return 0;
}

}  // namespace

int32_t ReadImageAt(FileHandle* h, int32_t signedAddress, uint8_t* image) {
  Keyed2FileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  // Zeroing first makes a key-only file read as all zero bytes and leaves the bytes past the data
  // zero.
  std::memset(image, 0, static_cast<size_t>(state.recordBufferSize));
  if (state.maxRecordLength == 0) return 0;
  // Clearing this before any check means an error leaves no continuation address from an earlier
  // read.
  state.continuationAddress = 0;
  const bool lock = signedAddress >= 0;
  // A negative address reads without locking: -5 reads address 5 unlocked. The negation goes
  // through int64, so the smallest int32 cannot overflow.
  const auto address = static_cast<uint32_t>(lock ? signedAddress : -static_cast<int64_t>(signedAddress));
  if (lock) {
    const int32_t busy = LockRecord(h, address, 1);
    if (busy != 0) return busy;
  }
  const PieceAt at = LocatePiece(h, address);
  if (at.error != 0) return at.error;
  // The link sits after the stored data and its serial, so it is taken from the piece before
  // expansion rewrites the length field.
  if (at.continued) state.continuationAddress = GetBE32(at.piece + PieceDataOffset(x) + at.length + kSerialSize);
  const int32_t error = CopyPieceImage(state, at, image);
  if (error != 0) return error;
  // The image is rejected when the first byte's key length exceeds the file's external key length,
  // or when the expanded length exceeds the record length.
  if ((image[0] & kPieceKeyLengthMask) > x) return RMK_E_KEY_SIZE;
  if (GetBE16(image + PieceLengthOffset(x)) > state.maxRecordLength) return RMK_E_RECORD_SIZE;
  return 0;
}

int32_t ReadRecordAt(FileHandle* h, int32_t signedAddress) {
  return ReadImageAt(h, signedAddress, h->recordBuffer.data());
}

RecordView RecordViewOf(FileHandle* h, const uint8_t* image) {
  RecordView view{};
  const int32_t error =
      ViewRecordImage(image, static_cast<int32_t>(h->recordBuffer.size()), FileState(h).externalKeyLength, &view);
  if (error != 0) RaiseError(h, error);
  return view;
}

uint32_t RecordSerialAt(FileHandle* h, uint32_t address) {
  // A key-only file stores no records: its alternate keys carry no serial of one.
  if (FileState(h).maxRecordLength == 0) return 0;
  const PieceAt at = LocatePiece(h, address);
  if (at.error != 0) RaiseError(h, at.error);
  // The serial sits right after the stored (possibly coded) data.
  return GetBE32(at.piece + PieceDataOffset(FileState(h).externalKeyLength) + at.length);
}

}  // namespace qln::keyed2
