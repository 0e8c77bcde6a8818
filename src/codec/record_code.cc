/*
 * Chooses between the two stored forms of a record's data. With zlib, every call goes to the
 * process's loaded module. Otherwise the data is run-length coded, and when that code would be
 * longer than the data, the data is stored raw behind the marker byte, which expansion tests
 * first.
 */
#include "codec/record_code.h"

#include <cstring>

#include "codec/run_length.h"
#include "codec/zlib_loader.h"

namespace qln {

int32_t ExpandRecordCode(bool zlib, const uint8_t* code, int32_t codeLength, uint8_t* out, int32_t capacity) {
  if (zlib) return ZlibUncompress(code, codeLength, out, capacity);
  // The marker is tested before run-length decoding because 241 is a control byte the decoder
  // rejects, so a raw record can never be mistaken for run-length code.
  if (codeLength >= 1 && code[0] == kRecordCodeRawMarker) {
    const int32_t raw = codeLength - 1;
    if (raw > capacity) return -1;
    std::memcpy(out, code + 1, static_cast<size_t>(raw));
    return raw;
  }
  return RunLengthDecode(code, codeLength, out, capacity);
}

int32_t EncodeRecordCode(bool zlib, const uint8_t* data, int32_t length, uint8_t* out, int32_t capacity) {
  if (zlib) return ZlibCompress(data, length, out, capacity);
  const int32_t coded = RunLengthEncode(data, length, out);
  if (coded != kRunLengthFailed) return coded;
  out[0] = kRecordCodeRawMarker;
  std::memcpy(out + 1, data, static_cast<size_t>(length));
  return length + 1;
}

}  // namespace qln
