// Reading records of the first keyed format: one record (or continuation piece) at an address into a
// record image, and the read slot that positions, locks and copies a record into the caller's buffer.
#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "codec/record_code.h"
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

// The record read by the caller, as one run: the external key area, then the data of every piece.
struct RecordCopy {
  uint8_t* out;
  int32_t capacity;
  int32_t skip;      // bytes of the run before the caller's offset
  int32_t copied;
  int32_t total;
  bool full;         // the buffer filled before the run ended
};

void Append(RecordCopy* copy, const uint8_t* bytes, int32_t length) {
  copy->total += length;
  const int32_t skipped = std::min(copy->skip, length);
  copy->skip -= skipped;
  bytes += skipped;
  length -= skipped;
  if (copy->out == nullptr || length == 0) return;
  const int32_t room = copy->capacity - copy->copied;
  const int32_t n = std::min(room, length);
  if (n > 0) std::memcpy(copy->out + copy->copied, bytes, static_cast<size_t>(n));
  copy->copied += n;
  if (n < length) copy->full = true;
}

// Copies the current record (in the record buffer) and its continuation pieces into the caller's
// buffer, from `offset` on. Returns the count copied, -2 when it did not all fit, or the total length
// when `buffer` is null.
int32_t CopyRecordOut(FileHandle* h, uint8_t* buffer, int32_t capacity, int32_t offset) {
  KeyedFileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  RecordCopy copy{buffer, std::max(0, capacity), offset, 0, 0, false};
  if (buffer != nullptr) std::memset(buffer, 0, static_cast<size_t>(std::max(0, capacity)));
  const uint8_t* externalKey = state.maxRecordLength == 0 ? h->keyBuffer + 1 : h->recordBuffer.data() + 1;
  Append(&copy, externalKey, x);
  Append(&copy, h->recordBuffer.data() + ImageDataOffset(x), ImageDataLength(h->recordBuffer.data(), x));
  uint8_t* piece = HandleState(h).workBuffer.data();
  for (int32_t pieces = 0; state.continuationAddress != 0; ++pieces) {
    if (pieces == kMaxContinuationPieces) RaiseError(h, RMK_E_OFFSET);
    const uint32_t next = state.continuationAddress;
    const int32_t error = ReadImageAt(h, -static_cast<int32_t>(next), piece);
    if (error != 0) RaiseError(h, error);
    Append(&copy, piece + ImageDataOffset(x), ImageDataLength(piece, x));
  }
  if (buffer == nullptr) return copy.total;
  return copy.full ? RMK_READ_TOO_SMALL : copy.copied;
}

// Moves to the record that the read mode asks for and reads it into the record buffer.
void PositionForRead(FileHandle* h, int32_t mode, uint32_t position) {
  const KeyedFileState& state = FileState(h);
  const int32_t select = mode & 0xFF;
  const bool releaseKept = (mode & RMK_READ_UNLOCK_KEPT) != 0;
  if (select != RMK_READ_CURRENT && select != RMK_READ_NEXT && select != RMK_READ_PREVIOUS) {
    if (position == 0 || state.maxRecordLength == 0) RaiseError(h, RMK_E_FUNCTION_CODE);
    if (releaseKept) UnlockRecords(h, RMK_ALL_RECORDS);
    const int32_t error = ReadRecordAt(h, static_cast<int32_t>(position));
    if (error != 0) RaiseError(h, error);
    h->currentRecord = position;
    if (!PositionOnRecord(h, h->activeKey, position)) {
      h->keyBuffer[0] = kEndMarkerKeyLength;
      h->currentBlock = 0;
      h->currentSlot = 0;
    }
    return;
  }
  const int32_t n = select == RMK_READ_NEXT ? 1 : select == RMK_READ_PREVIOUS ? -1 : 0;
  if ((h->file->flags & kFileRawRead) != 0) {
    if (releaseKept) UnlockRecords(h, RMK_ALL_RECORDS);
    StepPhysical(h, n);
    return;
  }
  if (TryCachedLeafStep(h, n)) return;
  SelectKey(h, h->activeKey);
  const int32_t stepped = StepKeyOrder(h, n);
  if (stepped != 0) RaiseError(h, stepped);
  if (releaseKept) UnlockRecords(h, RMK_ALL_RECORDS);
  const int32_t error = ReadRecordAt(h, static_cast<int32_t>(h->savedRecord));
  if (error != 0) RaiseError(h, error);
  TakeSavedPosition(h);
}

}  // namespace

int32_t ReadRecordAt(FileHandle* h, int32_t address) { return ReadImageAt(h, address, h->recordBuffer.data()); }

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
  if (offset < 0) RaiseError(h, RMK_E_RECORD_OFFSET);
  if ((mode & RMK_READ_LOCK) != 0) h->flags |= kHandleRecordLockAsked;
  auto* out = static_cast<uint8_t*>(buffer);
  return RunOptimistic(h, [&] {
    PositionForRead(h, mode, position);
    h->readPointer = ImageDataOffset(FileState(h).externalKeyLength);
    if ((mode & RMK_READ_LOCK) != 0) KeepRecordLock(h);
    FileControl* file = h->file;
    const bool temporaryLock = FileState(h).continuationAddress != 0 && file->lockedLength == 0 &&
                               !IsKept(file, h->currentRecord);
    if (temporaryLock) LockRecordOrRaise(h, h->currentRecord);
    const int32_t result = CopyRecordOut(h, out, capacity, offset);
    if (temporaryLock) ReleaseRecordLock(h);
    return result;
  });
}

}  // namespace qln::keyed
