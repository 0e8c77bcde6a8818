#include "codec/checksum64.h"

#include "common/bytes.h"

namespace qln {

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;

constexpr uint64_t RotateLeft(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

constexpr uint64_t MixWord(uint64_t state, uint64_t word) {
  return RotateLeft(state ^ (word * kPrime2), 31) * kPrime1;
}

}  // namespace

uint64_t Checksum64(const uint8_t* data, size_t length) {
  uint64_t state = kPrime3 ^ (static_cast<uint64_t>(length) * kPrime1);
  size_t at = 0;
  for (; at + 8 <= length; at += 8) state = MixWord(state, GetLE64(data + at));
  uint64_t tail = 0;
  for (size_t shift = 0; at < length; ++at, shift += 8) tail |= static_cast<uint64_t>(data[at]) << shift;
  state = MixWord(state, tail);
  state ^= state >> 33;
  state *= kPrime2;
  state ^= state >> 29;
  return state;
}

}  // namespace qln
