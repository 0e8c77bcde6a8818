// Numeric key segments and the trimmed-text copy shared by the keyed drivers.
//
// Keys compare as bytes, so a numeric segment stores its number in an order-preserving text of fixed
// width W with D decimal places:
//
//   positive or zero:  "0" fill | integer digits (no leading zeros) | "." + exactly D digits (D > 0)
//                      W = 8, D = 2:   12.5 -> "00012.50"    0.5 -> "00000.50"    0 -> "00000.00"
//   negative:          the text of the magnitude with each of the W bytes XORed with 0x3F
//                      ("0".."9" -> 0x0F..0x06, "." -> 0x11), so every negative value sorts below
//                      every positive one and a larger magnitude sorts lower
//   empty source:      W bytes 0x00
//
// Out-of-range values. A text that does not fit (more integer digits than the width leaves room for,
// a width too small for the point and D digits, or a collected text longer than kMaxNumericText) is
// clamped: the segment holds the largest magnitude of the same layout ("99999.99" for W = 8, D = 2;
// only nines when the point does not fit). A negative value always keeps its first byte as fill, so
// its readable form has room for the "-": its magnitude is clamped to W - 1 characters (none at all
// when W is 1: the segment then only says "negative", sorts below zero and reads back blank).
// Clamping keeps the byte order monotonic (a value never sorts on the wrong side of an in-range
// value) and keeps every write inside the W destination bytes. A zero value that does not fit is
// stored as W "0" bytes.
#pragma once

#include <cstdint>

namespace qln {

// Longest collected text the conversion handles; longer texts are out of range.
constexpr int32_t kMaxNumericText = 255;

// Fills the `width` destination bytes with the stored form of the number written in the source text
// (blanks around it ignored; a "+" or "-" anywhere before the first character that stops the scan,
// as in "12-"; the fraction beyond `decimals` digits is dropped, not rounded). Returns 1 when the
// value is zero or the source is empty, else 0. The source and the destination may be the same
// bytes (conversion in place). Negative widths or decimals count as 0.
int32_t EncodeNumericKey(const uint8_t* source, int32_t sourceLength, uint8_t* destination,
                         int32_t width, int32_t decimals);

// Turns a stored form back into readable text in place, right-aligned in the same `length` bytes:
// "00012.50" -> "   12.50", "00000.50" -> "    0.50", a negative 12.5 -> "  -12.50", a negative
// 0.5 -> "   -0.50". A first byte that is a digit or "." marks a positive value (a positive value
// that fills the whole width may start with "."); the empty form (first byte 0x00) is left as it is,
// since read back it is again an empty text; anything else is read as negative. A negative form
// whose first significant character sits at the very first byte leaves no room for the sign (the
// encoder never writes one); the sign then takes the first byte's place.
void DecodeNumericKey(uint8_t* text, int32_t length);

// Copies `length` source bytes into `destination`, drops trailing blanks, terminates the text with a
// NUL and returns its remaining length. The destination must hold length + 1 bytes.
int32_t CopyTrimmed(char* destination, const void* source, int32_t length);

}  // namespace qln
