// Reading records of the first keyed format: one record (or continuation piece) at an address into a
// record image, and the read slot that positions, locks and copies a record into the caller's buffer.
#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "codec/record_code.h"
#include "keys/read_slots.h"
#include "keys/record_copy.h"
#include "keyed/keyed_position.h"
#include "keyed/keyed_slot_format.h"
#include "keyed/keyed_slots.h"
#include "qlnio.h"

namespace qln::keyed {

static_assert(kRunLengthRawMarker == kRecordCodeRawMarker, "one raw marker for both keyed formats");

namespace {

// Copies the piece of a data block at `address` into `image`. Returns 0 or an error number.
int32_t ReadPiece(FileHandle* h, uint32_t address, uint8_t* image) {
  KeyedFileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  const uint8_t* block = FetchBlock(h, RecordBlock(address), kFetchAnyType)->block.data();
  const int32_t slot = RecordSlot(address);
  if (block[kBlockType] != kBlockData || slot < 1 || slot > SlotCount(block)) return RMK_E_INVALID_KEY;
  const int32_t offset = SlotPieceOffset(block, slot);
  if (offset == 0) return RMK_E_INVALID_KEY;
  const int32_t available = state.blockSize - kSlotBase - offset;
  if (available < ImageDataOffset(x)) return RMK_E_OFFSET;
  const uint8_t* piece = block + kSlotBase + offset;
  const uint16_t lengthField = GetBE16(piece + ImageDataLengthOffset(x));
  const int32_t length = lengthField & kDataLengthMask;
  const bool continued = (lengthField & kContinuationFollows) != 0;
  if (length + ImageDataOffset(x) > state.recordBufferSize) return RMK_E_RECORD_SIZE;
  if (PieceSize(x, length, continued) > available) return RMK_E_OFFSET;
  if (continued) state.continuationAddress = GetBE32(piece + ImageDataOffset(x) + length);

  if (!IsCompressed(state.header)) {
    std::memcpy(image, piece, static_cast<size_t>(ImageDataOffset(x) + length));
    PutBE16(image + ImageDataLengthOffset(x), static_cast<uint16_t>(length));
    return 0;
  }
  std::memcpy(image, piece, static_cast<size_t>(ImageDataLengthOffset(x)));
  const int32_t expanded =
      ExpandRecordCode((state.header[kHeaderRecordFlags] & kRecordZlib) != 0, piece + ImageDataOffset(x), length,
                       image + ImageDataOffset(x), state.maxRecordLength);
  if (expanded < 0) return RMK_E_DECOMPRESSION;
  PutBE16(image + ImageDataLengthOffset(x), static_cast<uint16_t>(expanded));
  return 0;
}

// Reads the slot-format record at `address` into `image`. Returns 0 or an error number.
int32_t ReadSlot(FileHandle* h, uint32_t address, uint8_t* image) {
  const KeyedFileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  const int64_t got = platform::ReadAt(h->file->fd, address, image, static_cast<size_t>(state.recordBufferSize));
  if (got < 0) return RMK_E_READ;
  if (got < ImageDataOffset(x)) return RMK_E_TRUNCATED_READ;
  if (image[0] > kDeletedSlotMark - 1) return RMK_E_KEY_HEADER_ADDRESS;
  if (ImageDataOffset(x) + ImageDataLength(image, x) > got) return RMK_E_RECORD_LENGTH;
  return 0;
}

// Reads the record or piece at `address` (negative: without the record lock) into `image`.
int32_t ReadImageAt(FileHandle* h, int32_t signedAddress, uint8_t* image) {
  KeyedFileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  const auto bufferSize = static_cast<size_t>(state.recordBufferSize);
  std::memset(image, 0, bufferSize);
  if (state.maxRecordLength == 0) return 0;
  state.continuationAddress = 0;
  const bool lock = signedAddress >= 0;
  const auto address = static_cast<uint32_t>(lock ? signedAddress : -static_cast<int64_t>(signedAddress));
  const bool blockFormat = IsBlockFormat(state.header);
  // A slot-format address names a whole slot after the first block; anything else (the header, the
  // first block, the middle of a slot, past the end) would read a record made up of other bytes.
  if (!blockFormat && !IsSlotAddress(h, address)) return RMK_E_BAD_ADDRESS;
  if (lock) {
    const int32_t busy = LockRecord(h, address, blockFormat ? 1u : static_cast<uint32_t>(bufferSize));
    if (busy != 0) return busy;
  }
  const int32_t error = blockFormat ? ReadPiece(h, address, image) : ReadSlot(h, address, image);
  if (error != 0) return error;
  if ((image[0] & static_cast<uint8_t>(~kContinuationPieceMark)) > x) return RMK_E_KEY_SIZE;
  if (ImageDataLength(image, x) > state.maxRecordLength) return RMK_E_RECORD_SIZE;
  state.lastRecordAddress = address;
  return 0;
}

// The next continuation piece of the first format's record: its image and the piece after it.
int32_t ReadContinuation(FileHandle* h, uint32_t address, uint8_t* image, uint32_t* next) {
  const int32_t error = ReadImageAt(h, -static_cast<int32_t>(address), image);
  *next = FileState(h).continuationAddress;
  return error;
}

}  // namespace

int32_t ReadRecordAt(FileHandle* h, int32_t address) { return ReadImageAt(h, address, h->recordBuffer.data()); }

int32_t CopyKeyedRecordOut(FileHandle* h, uint8_t* buffer, int32_t capacity, int32_t offset) {
  const KeyedFileState& state = FileState(h);
  const RecordCopySource source{state.externalKeyLength, state.maxRecordLength == 0, state.continuationAddress,
                                kMaxContinuationPieces, HandleState(h).workBuffer.data(), ReadContinuation};
  return CopyRecordOut(h, source, buffer, capacity, offset);
}

RecordView RecordViewOf(FileHandle* h, const uint8_t* image) {
  const KeyedFileState& state = FileState(h);
  RecordView view{};
  const int32_t error =
      ViewRecordImage(image, static_cast<int32_t>(h->recordBuffer.size()), state.externalKeyLength, &view);
  if (error != 0) RaiseError(h, error);
  return view;
}

int32_t KeyedExtReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t offset,
                           uint32_t position) {
  return ReadDirect<KeyedFormat>(h, buffer, capacity, mode, offset, position);
}

}  // namespace qln::keyed
