/*
 * Encodes and decodes the run-length items in one pass each. The encoder walks the input and emits
 * a run item wherever three equal bytes start, and a literal item otherwise. It writes everything
 * through a CodeWriter whose limit is the input length, so it gives up as soon as the code would
 * grow past the input. The decoder reads item by item and checks each count against both the code
 * left and the output capacity before it copies or fills.
 */
#include "codec/run_length.h"

#include <cstring>

namespace qln {

namespace {

constexpr int32_t kMaxLiteral = 127;
constexpr int32_t kMaxShortRun = 111;   // 128 + 111 = 239
constexpr uint8_t kShortRunBase = 128;
constexpr uint8_t kZeroRun = 240;       // 240, m: 111 + m zeros
constexpr int32_t kMaxZeroRunExtra = 255;

bool RunOfThreeAt(const uint8_t* input, int32_t length, int32_t i) {
  return i + 2 < length && input[i] == input[i + 1] && input[i] == input[i + 2];
}

// Appends bytes to the output without ever passing its limit.
struct CodeWriter {
  uint8_t* out;
  int32_t used;
  int32_t limit;

  // Written as count <= limit - used rather than used + count <= limit, so the test itself cannot
  // overflow.
  bool Room(int32_t count) const { return count <= limit - used; }
  bool Pair(uint8_t control, uint8_t value) {
    if (!Room(2)) return false;
    out[used++] = control;
    out[used++] = value;
    return true;
  }
};

// Splits long runs into several items. Zero runs take 240 items of up to 366 bytes: 500 zeros
// become 240,255 (366 bytes) then 240,23 (134 bytes). Other values take 239 items of 111 bytes:
// 250 copies of a byte become 239,b and 239,b, then 156,b for the remaining 28.
bool EmitRun(CodeWriter* writer, uint8_t value, int32_t run) {
  if (value == 0) {
    while (run > kMaxShortRun) {
      const int32_t extra = run - kMaxShortRun < kMaxZeroRunExtra ? run - kMaxShortRun : kMaxZeroRunExtra;
      if (!writer->Pair(kZeroRun, static_cast<uint8_t>(extra))) return false;
      run -= kMaxShortRun + extra;
    }
  } else {
    while (run > kMaxShortRun) {
      if (!writer->Pair(static_cast<uint8_t>(kShortRunBase + kMaxShortRun), value)) return false;
      run -= kMaxShortRun;
    }
  }
  // A run that split exactly, such as 222 non-zero bytes, is already fully written, and a 128 item
  // would only waste two bytes.
  if (run == 0) return true;
  return writer->Pair(static_cast<uint8_t>(kShortRunBase + run), value);
}

}  // namespace

int32_t RunLengthEncode(const uint8_t* input, int32_t length, uint8_t* output) {
  if (length < 0) return kRunLengthFailed;
  CodeWriter writer{output, 0, length};
  int32_t i = 0;
  while (i < length) {
    if (RunOfThreeAt(input, length, i)) {
      int32_t run = 3;
      while (i + run < length && input[i + run] == input[i]) ++run;
      if (!EmitRun(&writer, input[i], run)) return kRunLengthFailed;
      i += run;
      continue;
    }
    // A literal: extend while two more bytes follow and no run of three starts here.
    int32_t count = 0;
    // Stopping while fewer than three bytes remain leaves the input's tail to the one-byte
    // fallback below.
    while (count < kMaxLiteral && i + count + 2 < length && !RunOfThreeAt(input, length, i + count)) {
      ++count;
    }
    // Reached only when fewer than three bytes remain, since a run starting here was ruled out
    // above. For example, with an input of length 5 and i = 3, count becomes 1.
    if (count == 0) count = 1;
    if (!writer.Room(1 + count)) return kRunLengthFailed;
    writer.out[writer.used++] = static_cast<uint8_t>(count);
    std::memcpy(writer.out + writer.used, input + i, static_cast<size_t>(count));
    writer.used += count;
    i += count;
  }
  return writer.used;
}

int32_t RunLengthDecode(const uint8_t* code, int32_t length, uint8_t* output, int32_t capacity) {
  if (length < 0 || capacity < 0) return kRunLengthFailed;
  int32_t in = 0;
  int32_t out = 0;
  while (in < length) {
    const uint8_t control = code[in++];
    if (control <= kMaxLiteral) {
      const int32_t count = control;
      if (count > length - in || count > capacity - out) return kRunLengthFailed;
      if (count > 0) std::memcpy(output + out, code + in, static_cast<size_t>(count));
      in += count;
      out += count;
      continue;
    }
    // Any run or zero-run control needs one operand byte after it; a code ending on the control
    // byte fails here.
    if (control > kZeroRun || in >= length) return kRunLengthFailed;
    const uint8_t operand = code[in++];
    int32_t count;
    uint8_t value;
    if (control == kZeroRun) {
      count = kMaxShortRun + operand;
      value = 0;
    } else {
      count = control - kShortRunBase;
      value = operand;
    }
    if (count > capacity - out) return kRunLengthFailed;
    if (count > 0) std::memset(output + out, value, static_cast<size_t>(count));
    out += count;
  }
  return out;
}

}  // namespace qln
