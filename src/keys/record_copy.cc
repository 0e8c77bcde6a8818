#include "keys/record_copy.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "core/errors.h"
#include "qlnio.h"

namespace qln {

namespace {

// The record image (keys/key_model.h, ViewRecordImage): the external key length byte, X key bytes, the
// 16-bit data length (bit 15 the continuation mark), the data.
int32_t ImageDataLength(const uint8_t* image, int32_t x) { return GetBE16(image + x + 1) & 0x7FFF; }
const uint8_t* ImageData(const uint8_t* image, int32_t x) { return image + x + 3; }

// The record as one run, of which the caller's buffer takes the part from its offset on.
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

}  // namespace

int32_t CopyRecordOut(FileHandle* h, const RecordCopySource& source, uint8_t* buffer, int32_t capacity,
                      int32_t offset) {
  const int32_t x = source.externalKeyLength;
  RecordCopy copy{buffer, std::max(0, capacity), offset, 0, 0, false};
  if (buffer != nullptr) std::memset(buffer, 0, static_cast<size_t>(std::max(0, capacity)));
  const uint8_t* externalKey = source.keyOnly ? h->keyBuffer + 1 : h->recordBuffer.data() + 1;
  Append(&copy, externalKey, x);
  Append(&copy, ImageData(h->recordBuffer.data(), x), ImageDataLength(h->recordBuffer.data(), x));
  uint8_t* piece = source.pieceBuffer;
  uint32_t next = source.continuation;
  for (int32_t pieces = 0; next != 0; ++pieces) {
    if (pieces == source.maxPieces) RaiseError(h, RMK_E_OFFSET);
    const int32_t error = source.readContinuation(h, next, piece, &next);
    if (error != 0) RaiseError(h, error);
    Append(&copy, ImageData(piece, x), ImageDataLength(piece, x));
  }
  if (buffer == nullptr) return copy.total;
  return copy.full ? RMK_READ_TOO_SMALL : copy.copied;
}

}  // namespace qln
