// The stored form of a compressed record's data, as both keyed formats keep it: zlib code, or the
// run-length code (codec/run_length.h), where a leading byte 241 marks data kept raw because its code
// would have been longer.
#pragma once

#include <cstdint>

namespace qln {

constexpr uint8_t kRecordCodeRawMarker = 241;

// Expands `codeLength` bytes of stored code into `out` (at most `capacity` bytes). Returns the length
// produced, or -1 when the code is damaged or expands beyond `capacity`.
int32_t ExpandRecordCode(bool zlib, const uint8_t* code, int32_t codeLength, uint8_t* out, int32_t capacity);

// Codes `length` bytes of record data into `out` (at most `capacity` bytes; run-length code needs at
// most length + 1). Data whose run-length code would be longer than itself is kept raw behind the
// marker byte. Returns the code's length, or -1 when zlib fails.
int32_t EncodeRecordCode(bool zlib, const uint8_t* data, int32_t length, uint8_t* out, int32_t capacity);

}  // namespace qln
