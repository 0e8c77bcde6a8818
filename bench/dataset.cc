/*
 * Builds every field of a benchmark record from its index and the seed, so any record can be made
 * again on demand. Mix64 drives both the letter fields and Permutation, whose cycle-walked rounds
 * turn indexes into distinct ids for the key. Record lays out key, alternate key, name, counter
 * and filler with the separator between them.
 */
#include "dataset.h"

#include <cstring>

namespace qlnbench {

namespace {

constexpr size_t kNameLength = 20;
constexpr size_t kCounterLength = 10;
constexpr size_t kFillerLength = 46;

// `count` characters of `alphabet` chosen by the bits of a hash chain started at `state`.
void Letters(uint64_t state, const char* alphabet, size_t alphabetSize, size_t count, char* out) {
  // Each Mix64 value yields eight characters, one per low byte, so a count of 20 takes three
  // values (8, 8, 4).
  uint64_t bits = Mix64(state);
  int left = 8;
  for (size_t i = 0; i < count; ++i) {
    if (left == 0) {
      bits = Mix64(bits + 0x9E3779B97F4A7C15ULL);
      left = 8;
    }
    out[i] = alphabet[(bits & 0xFF) % alphabetSize];
    bits >>= 8;
    --left;
  }
}

void Digits(uint64_t value, size_t count, char* out) {
  // Writes from right to left, so the text is zero-padded and higher digits past `count` are
  // dropped: 42 with count 8 gives 00000042.
  for (size_t i = count; i-- > 0;) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

uint64_t Mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

Permutation::Permutation(uint64_t size, uint64_t seed) : size_(size) {
  // bits is the smallest width, at least 1, whose range covers size: 1,000,000 gives bits 20, mask
  // 0xFFFFF and shift 11.
  int bits = 1;
  while ((uint64_t{1} << bits) < size) ++bits;
  mask_ = (uint64_t{1} << bits) - 1;
  shift_ = bits / 2 + 1;
  for (int r = 0; r < 3; ++r) {
    multipliers_[r] = Mix64(seed * 3 + static_cast<uint64_t>(r)) | 1;  // odd: a bijection modulo 2^bits
    addends_[r] = Mix64(seed * 7 + static_cast<uint64_t>(r) + 100);
  }
}

uint64_t Permutation::Round(uint64_t x) const {
  for (int r = 0; r < 3; ++r) {
    x = (x * multipliers_[r] + addends_[r]) & mask_;
    x ^= x >> shift_;
  }
  return x;
}

uint64_t Permutation::operator()(uint64_t i) const {
  // Round is a bijection on [0, mask], so walking its cycle from an in-range i always comes back
  // into [0, size). Whenever bits exceeds 1, size is over half of that range, so the walk stays
  // short.
  uint64_t x = Round(i);
  while (x >= size_) x = Round(x);
  return x;
}

Dataset::Dataset(uint64_t total, uint8_t separator, uint64_t seed)
    : total_(total), separator_(separator), seed_(seed), ids_(total, seed) {}

void Dataset::Key(uint64_t i, char* out) const { Digits(ids_(i), kKeyLength, out); }

void Dataset::Alt(uint64_t i, char* out) const {
  const uint64_t h = Mix64(i ^ (seed_ << 20) ^ 0xA17);
  // About one record in ten takes the value of an earlier record.
  const uint64_t source = (i > 0 && h % 10 == 0) ? Mix64(h) % i : i;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  Letters(source * 0x100000001B3ULL + seed_, kAlphabet, sizeof kAlphabet - 1, kAltLength, out);
}

size_t Dataset::Record(uint64_t i, uint32_t version, char* out) const {
  static const char kLower[] = "abcdefghijklmnopqrstuvwxyz";
  static const char kText[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const char sep = static_cast<char>(separator_);
  char* p = out;
  Key(i, p);
  p += kKeyLength;
  *p++ = sep;
  Alt(i, p);
  p += kAltLength;
  *p++ = sep;
  Letters(i * 31 + seed_ + 1, kLower, sizeof kLower - 1, kNameLength, p);
  p += kNameLength;
  *p++ = sep;
  Digits(version, kCounterLength, p);
  p += kCounterLength;
  *p++ = sep;
  Letters(i * 37 + seed_ + 2, kText, sizeof kText - 1, kFillerLength, p);
  p += kFillerLength;
  // The fields are 8+10+20+10+46 bytes plus four separators, so every record is 98 bytes, within
  // kMaxRecordLength.
  return static_cast<size_t>(p - out);
}

}  // namespace qlnbench
