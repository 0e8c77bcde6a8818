// A fast 64-bit checksum for detecting torn or stale side-file writes (not for security): the bytes are
// taken in stripes of 32 as four little-endian words, each multiplied into its own rotating lane (so
// the lanes run in parallel); the lanes, the last partial stripe and the length are folded together at
// the end. The same bytes give the same value on every platform, however they are split between calls
// to Add.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qln {

class Checksum64 {
 public:
  Checksum64();
  void Add(const uint8_t* data, size_t length);
  uint64_t Finish() const;

 private:
  static constexpr size_t kStripe = 32;
  void AddStripe(const uint8_t* stripe);

  uint64_t lanes_[4];
  uint64_t length_ = 0;
  uint8_t pending_[kStripe] = {};
  size_t pendingCount_ = 0;
};

}  // namespace qln
