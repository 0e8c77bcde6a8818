// The records of the benchmark, made from their index alone so that no store's process holds the data
// set in memory: record i has key 0 = the 8-digit decimal text of a shuffled id, field 2 = a 10-character
// alternate key shared with an earlier record about one time in ten, and text fields up to about 100
// bytes, separated by the field separator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlnbench {

constexpr size_t kKeyLength = 8;
constexpr size_t kAltLength = 10;
constexpr size_t kAltOffset = kKeyLength + 1;  // field 2 follows the key and one separator
constexpr size_t kMaxRecordLength = 128;
// The separator of a qlnio file that names no own separator; every store gets the same bytes.
constexpr uint8_t kFieldSeparator = 0x8A;

// A bijection of [0, size) that looks random (a few multiply/xor-shift rounds over the next power of
// two, walking the cycle until the value falls inside the range).
class Permutation {
 public:
  Permutation(uint64_t size, uint64_t seed);
  uint64_t operator()(uint64_t i) const;

 private:
  uint64_t Round(uint64_t x) const;
  uint64_t size_;
  uint64_t mask_;
  int shift_;
  uint64_t multipliers_[3];
  uint64_t addends_[3];
};

// A well-mixed 64-bit value of x (the splitmix64 finalizer).
uint64_t Mix64(uint64_t x);

class Dataset {
 public:
  // `total` records (the loaded ones and the ones inserted later), the given field separator.
  Dataset(uint64_t total, uint8_t separator, uint64_t seed);

  uint64_t total() const { return total_; }
  uint8_t separator() const { return separator_; }
  // The key 0 text of record i (kKeyLength bytes, not terminated).
  void Key(uint64_t i, char* out) const;
  // Field 2 of record i (kAltLength bytes).
  void Alt(uint64_t i, char* out) const;
  // The whole record i with the given version in its counter field; returns its length.
  size_t Record(uint64_t i, uint32_t version, char* out) const;

 private:
  uint64_t total_;
  uint8_t separator_;
  uint64_t seed_;
  Permutation ids_;
};

}  // namespace qlnbench
