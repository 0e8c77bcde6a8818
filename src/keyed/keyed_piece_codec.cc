/*
 * Turns record images into stored pieces and back. PreparePayload checks the data length and, for
 * a compressing file, codes the data into the handle's work buffer. StoredSize and CopyPiece then
 * size and write the piece, putting the continuation flag in the length word and the next piece's
 * address after the data. ReadPieceImage reads a piece back into an image, expanding its data by
 * the file's coding. A compressed payload points into the work buffer, so it must be copied before
 * the next PreparePayload on that handle.
 */
#include "keyed/keyed_piece_codec.h"

#include <cstring>

#include "core/errors.h"
#include "codec/record_code.h"
#include "codec/run_length.h"
#include "codec/zlib_loader.h"
#include "keyed/keyed_data_blocks.h"
#include "keys/slotted_block.h"
#include "qlnio.h"

namespace qln::keyed {

Payload PreparePayload(FileHandle* h, const uint8_t* image) {
  const KeyedFileState& state = FileState(h);
  const int32_t x = state.externalKeyLength;
  const int32_t length = ImageDataLength(image, x);
  if (length > state.maxRecordLength) RaiseError(h, RMK_E_RECORD_SIZE);
  const uint8_t* data = image + ImageDataOffset(x);
  if (!IsCompressed(state.header)) return {data, length};
  // The coded form overwrites the handle's work buffer, so the returned payload stays valid only
  // until that buffer is used again.
  uint8_t* out = HandleState(h).workBuffer.data();
  // The reader takes at most a record buffer's worth of code after the external key and length.
  const int32_t capacity = state.recordBufferSize - ImageDataOffset(x);
  const bool zlib = (state.header[kHeaderRecordFlags] & kRecordZlib) != 0;
  const int32_t coded = EncodeRecordCode(zlib, data, length, out, capacity);
  // A negative count from the encoder, zlib or run-length, raises the decompression error.
  if (coded < 0) RaiseError(h, RMK_E_DECOMPRESSION);
  return {out, coded};
}

int32_t StoredSize(FileHandle* h, const Payload& payload, uint32_t continuation) {
  return PieceSize(FileState(h).externalKeyLength, payload.length, continuation != 0);
}

void CopyPiece(FileHandle* h, uint8_t* at, const uint8_t* image, const Payload& payload, uint32_t continuation) {
  const int32_t x = FileState(h).externalKeyLength;
  std::memcpy(at, image, static_cast<size_t>(x + 1));
  const uint16_t flag = continuation != 0 ? kContinuationFollows : 0;
  // The flag is OR'd into the 16-bit length word, so a reader learns from one word whether a
  // continuation address follows.
  PutBE16(at + ImageDataLengthOffset(x), static_cast<uint16_t>(payload.length | flag));
  std::memcpy(at + ImageDataOffset(x), payload.bytes, static_cast<size_t>(payload.length));
  // The continuation address goes right after the data, where StoredSize counted room for it.
  if (continuation != 0) PutBE32(at + ImageDataOffset(x) + payload.length, continuation);
}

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
  // The image's length word gets the expanded length, without the continuation flag.
  PutBE16(image + ImageDataLengthOffset(x), static_cast<uint16_t>(length));
  return piece.continuation;
}

}  // namespace qln::keyed
