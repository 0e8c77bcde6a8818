#include "codec/numeric_key.h"

#include <cstring>

namespace qln {

namespace {

constexpr uint8_t kNegativeMask = 0x3F;

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// memset that accepts a count of 0 with any pointer (a zero-width segment may come with none).
void Fill(uint8_t* destination, uint8_t value, int32_t count) {
  if (count > 0) std::memset(destination, value, static_cast<size_t>(count));
}

// The digits and point gathered from a source text.
struct CollectedNumber {
  uint8_t text[kMaxNumericText];
  int32_t length;
  bool tooLong;         // more characters than `text` holds
  bool pointCollected;
  int32_t fractionDigits;
  bool nonZero;
  bool negative;
};

// Scans the blank-trimmed source: an optional sign anywhere, integer digits without leading zeros,
// then (when decimals > 0) the point and at most `decimals` fraction digits. The first character that
// fits none of these ends the scan.
void Collect(const uint8_t* source, int32_t begin, int32_t end, int32_t decimals,
             CollectedNumber* out) {
  uint8_t sign = 0;
  auto append = [out](uint8_t c) {
    if (out->length < kMaxNumericText) {
      out->text[out->length++] = c;
    } else {
      out->tooLong = true;
    }
  };
  for (int32_t i = begin; i < end; ++i) {
    const uint8_t c = source[i];
    if (c == '-' || c == '+') {
      if (sign != 0) break;
      sign = c;
      continue;
    }
    if (c == '.') {
      if (out->pointCollected || decimals == 0) break;
      out->pointCollected = true;
      append(c);
      continue;
    }
    if (!IsDigit(c)) break;
    if (c == '0' && out->length == 0 && !out->pointCollected) continue;  // leading zero
    if (c != '0') out->nonZero = true;
    append(c);
    if (out->pointCollected && ++out->fractionDigits >= decimals) break;
  }
  out->negative = sign == '-' && out->nonZero;
}

// Writes the largest magnitude of the segment's layout into the last `room` bytes of the destination
// (the rest stays "0" fill).
void FillClamped(uint8_t* destination, int32_t width, int32_t room, int32_t decimals) {
  Fill(destination, '0', width);
  uint8_t* field = destination + (width - room);
  Fill(field, '9', room);
  if (decimals > 0 && room >= decimals + 1) field[room - decimals - 1] = '.';
}

}  // namespace

int32_t EncodeNumericKey(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                         int32_t width, int32_t decimals) {
  if (width < 0) width = 0;
  if (decimals < 0) decimals = 0;
  if (sourceLength <= 0 || source[0] == 0) {
    Fill(destination, 0, width);
    return 1;
  }

  int32_t begin = 0;
  int32_t end = sourceLength;
  while (begin < end && source[begin] == ' ') ++begin;
  while (end > begin && source[end - 1] == ' ') --end;

  // Everything is read from the source before the destination is touched, so the two may overlap.
  CollectedNumber number{};
  Collect(source, begin, end, decimals, &number);

  // The full text: the collected characters, a point when D > 0 and none was collected, and the
  // fraction padded with zeros to D digits.
  int64_t needed = number.length;
  if (decimals > 0) {
    needed += (number.pointCollected ? 0 : 1) + (decimals - number.fractionDigits);
  }
  // A negative value keeps one fill byte in front, which becomes the "-" of its readable form.
  const int32_t room = number.negative ? width - 1 : width;

  if (number.tooLong || needed > room) {
    if (!number.nonZero) {
      Fill(destination, '0', width);
      return 1;
    }
    FillClamped(destination, width, room < 0 ? 0 : room, decimals);
  } else {
    Fill(destination, '0', width);
    uint8_t* out = destination + (width - needed);
    if (number.length > 0) std::memcpy(out, number.text, static_cast<size_t>(number.length));
    // The fraction's missing zeros are already there as fill; only a missing point is added.
    if (decimals > 0 && !number.pointCollected) out[number.length] = '.';
  }

  if (number.negative) {
    for (int32_t i = 0; i < width; ++i) destination[i] ^= kNegativeMask;
  }
  return number.nonZero ? 0 : 1;
}

void DecodeNumericKey(uint8_t* text, int32_t length) {
  // The empty form (zero bytes) stays as it is: read back, it is again an empty text.
  if (length <= 0 || text[0] == 0) return;

  if (IsDigit(text[0]) || text[0] == '.') {
    // Positive: blank the leading zeros of all but the last character; a value below 1 keeps one
    // "0" in front of its point.
    for (int32_t i = 0; i < length - 1; ++i) {
      if (text[i] == '0') {
        text[i] = ' ';
        continue;
      }
      if (text[i] == '.' && i > 0) text[i - 1] = '0';
      break;
    }
    return;
  }

  for (int32_t i = 0; i < length; ++i) text[i] ^= kNegativeMask;
  int32_t first = 0;
  while (first < length && text[first] == '0') text[first++] = ' ';
  if (first == length) return;  // nothing significant: no sign to show
  if (first == 0) {
    text[0] = '-';  // no room in front: the sign replaces the first character
  } else if (text[first] == '.' && first >= 2) {
    text[first - 2] = '-';
    text[first - 1] = '0';
  } else {
    text[first - 1] = '-';
  }
}

int32_t CopyTrimmed(char* destination, const void* source, int32_t length) {
  if (length < 0) length = 0;
  if (length > 0) std::memcpy(destination, source, static_cast<size_t>(length));
  while (length > 0 && destination[length - 1] == ' ') --length;
  destination[length] = '\0';
  return length;
}

}  // namespace qln
