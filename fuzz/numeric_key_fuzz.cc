// Fuzzes numeric key conversion: the first byte is the segment width, the second the number of
// decimals, the rest the source text. Nothing is written outside the segment; the conversion gives
// the same bytes in place as into a separate segment; and every stored form the encoder writes
// decodes to a text that encodes back to the same stored form (except a negative value in a one-byte
// segment, which has no room for a digit beside its sign and reads back blank). Decoding arbitrary
// bytes stays inside them too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/numeric_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const int32_t width = data[0];
  const int32_t decimals = data[1];
  const uint8_t* source = data + 2;
  const int32_t sourceLength = static_cast<int32_t>(size - 2);
  const size_t segment = static_cast<size_t>(width);

  std::unique_ptr<uint8_t[]> stored(new uint8_t[segment]);
  const int32_t zero = qln::EncodeNumericKey(source, sourceLength, stored.get(), width, decimals);
  if (zero != 0 && zero != 1) std::abort();

  // In place: the source laid over a buffer that the segment starts at.
  const size_t span = segment > static_cast<size_t>(sourceLength) ? segment : static_cast<size_t>(sourceLength);
  std::unique_ptr<uint8_t[]> inPlace(new uint8_t[span]);
  if (sourceLength > 0) std::memcpy(inPlace.get(), source, static_cast<size_t>(sourceLength));
  if (qln::EncodeNumericKey(inPlace.get(), sourceLength, inPlace.get(), width, decimals) != zero) std::abort();
  if (segment > 0 && std::memcmp(inPlace.get(), stored.get(), segment) != 0) std::abort();

  const bool negativeWithoutDigits = width == 1 && stored[0] == ('0' ^ 0x3F);
  if (width > 0 && !negativeWithoutDigits) {
    std::unique_ptr<uint8_t[]> text(new uint8_t[segment]);
    std::memcpy(text.get(), stored.get(), segment);
    qln::DecodeNumericKey(text.get(), width);
    std::unique_ptr<uint8_t[]> again(new uint8_t[segment]);
    if (qln::EncodeNumericKey(text.get(), width, again.get(), width, decimals) != zero) std::abort();
    if (std::memcmp(again.get(), stored.get(), segment) != 0) std::abort();
  }

  std::unique_ptr<uint8_t[]> raw(new uint8_t[static_cast<size_t>(sourceLength)]);
  if (sourceLength > 0) std::memcpy(raw.get(), source, static_cast<size_t>(sourceLength));
  qln::DecodeNumericKey(raw.get(), sourceLength);

  std::unique_ptr<char[]> trimmed(new char[static_cast<size_t>(sourceLength) + 1]);
  const int32_t kept = qln::CopyTrimmed(trimmed.get(), source, sourceLength);
  if (kept < 0 || kept > sourceLength || trimmed[static_cast<size_t>(kept)] != '\0') std::abort();
  return 0;
}
