// The library's run-length code, used for stored records of both keyed formats and for network
// payloads. Cheap, always available, one pass, no tables and no allocation.
//
// The code is a sequence of items, each introduced by a control byte x:
//
//   x = 0..127     x, then x literal bytes        expands to those x bytes
//   x = 128..239   x, then one byte b             expands to x - 128 copies of b (0 to 111)
//   x = 240        240, then one byte m           expands to 111 + m zero bytes (111 to 366)
//   x = 241..255   never produced                 decoding fails (stored records use a leading
//                                                 241 to mark raw data, which their reader handles)
//
// The encoder takes a run at every position where three equal bytes start, and otherwise a literal
// item of up to 127 bytes that stops where such a run starts; the last two input bytes always go out
// as one-byte literal items.
#pragma once

#include <cstdint>

namespace qln {

constexpr int32_t kRunLengthFailed = -1;

// Codes `length` input bytes into `output`, which must hold `length` bytes. Returns the code length,
// or kRunLengthFailed when the code would be longer than the input (nothing beyond `length` output
// bytes is ever written).
int32_t RunLengthEncode(const uint8_t* input, int32_t length, uint8_t* output);

// Expands `length` code bytes into `output` (capacity bytes). Returns the number of bytes produced,
// or kRunLengthFailed for a control byte 241..255, an item cut short by the end of the code, or an
// item that would write past the capacity.
int32_t RunLengthDecode(const uint8_t* code, int32_t length, uint8_t* output, int32_t capacity);

}  // namespace qln
