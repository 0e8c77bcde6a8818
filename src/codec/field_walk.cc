#include "codec/field_walk.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"

namespace qln {

namespace {

// Number of length bytes that follow a field's length code.
int32_t LengthBytesAfter(uint8_t code, FieldWalk walk) {
  switch (code) {
    case 241: return 1;
    case 242: return 2;
    case 244: return walk == FieldWalk::kSerialFields ? 4 : 0;
    default: return 0;
  }
}

// The field length given by a code without length bytes: a code below 128 is the length itself; any
// other gives its low three bits, plus 1 for the codes 0x90 to 0x9F.
uint32_t LengthInCode(uint8_t code) {
  if (code < 128) return code;
  return (code & 7u) + ((code & 0xF0u) == 0x90u ? 1u : 0u);
}

// The length held in the `count` (1, 2 or 4) length bytes at `bytes`.
uint32_t ReadLengthBytes(const uint8_t* bytes, int32_t count) {
  switch (count) {
    case 1: return bytes[0];
    case 2: return GetBE16(bytes);
    default: return GetBE32(bytes);
  }
}

// Length of the field's length code at data[at] (the code byte and its length bytes, big-endian) and
// the field length it gives; false when the code runs past the end of the data.
bool ReadLengthCode(const uint8_t* data, int32_t dataLength, int32_t at, FieldWalk walk, int32_t* codeSize,
                    uint32_t* fieldLength) {
  const uint8_t code = data[at];
  const int32_t lengthBytes = LengthBytesAfter(code, walk);
  if (dataLength - at - 1 < lengthBytes) return false;
  *codeSize = 1 + lengthBytes;
  *fieldLength = lengthBytes == 0 ? LengthInCode(code) : ReadLengthBytes(data + at + 1, lengthBytes);
  return true;
}

FieldExtent LocateLengthPrefixedField(FieldWalk walk, const uint8_t* data, int32_t dataLength,
                                      uint32_t fieldNumber) {
  int32_t at = 0;
  for (uint32_t field = 1; at < dataLength; ++field) {
    int32_t codeSize = 0;
    uint32_t length = 0;
    if (!ReadLengthCode(data, dataLength, at, walk, &codeSize, &length)) break;
    const int32_t start = at + codeSize;
    const int32_t clipped = static_cast<int32_t>(std::min<uint32_t>(length, static_cast<uint32_t>(dataLength - start)));
    if (field == fieldNumber) return {start, clipped, true};
    at = start + clipped;
  }
  return {dataLength, 0, false};
}

FieldExtent LocateSeparatedField(uint8_t separator, const uint8_t* data, int32_t dataLength, uint32_t fieldNumber) {
  int32_t start = 0;
  for (uint32_t field = 1; field < fieldNumber; ++field) {
    const void* next = std::memchr(data + start, separator, static_cast<size_t>(dataLength - start));
    if (next == nullptr) return {dataLength, 0, false};
    start = static_cast<int32_t>(static_cast<const uint8_t*>(next) - data) + 1;
  }
  const void* end = std::memchr(data + start, separator, static_cast<size_t>(dataLength - start));
  const int32_t stop = end ? static_cast<int32_t>(static_cast<const uint8_t*>(end) - data) : dataLength;
  return {start, stop - start, true};
}

}  // namespace

FieldExtent LocateRecordField(FieldWalk walk, const FieldLayout& layout, const uint8_t* data, int32_t dataLength,
                              uint32_t fieldNumber) {
  if (fieldNumber == 0 || dataLength <= 0) return {0, 0, false};
  return layout.lengthPrefixed ? LocateLengthPrefixedField(walk, data, dataLength, fieldNumber)
                               : LocateSeparatedField(layout.separator, data, dataLength, fieldNumber);
}

}  // namespace qln
