/*
 * Add feeds whole 32-byte stripes to AddStripe and buffers any remainder in pending_; Finish folds
 * lanes, buffered bytes and total length without changing state, so Add may continue after it.
 */
#include "codec/checksum64.h"

#include <cstring>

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

Checksum64::Checksum64() : lanes_{kPrime1 + kPrime2, kPrime2, kPrime3, kPrime3 - kPrime1} {}

void Checksum64::AddStripe(const uint8_t* stripe) {
  for (int lane = 0; lane < 4; ++lane) lanes_[lane] = MixWord(lanes_[lane], GetLE64(stripe + 8 * lane));
}

void Checksum64::Add(const uint8_t* data, size_t length) {
  length_ += length;
  size_t at = 0;
  // Pending bytes are topped up first; e.g. with 20 pending and 50 added, 12 complete a stripe,
  // bytes 12..43 form another, and the last 6 become pending.
  if (pendingCount_ > 0) {
    const size_t take = length < kStripe - pendingCount_ ? length : kStripe - pendingCount_;
    std::memcpy(pending_ + pendingCount_, data, take);
    pendingCount_ += take;
    at = take;
    if (pendingCount_ < kStripe) return;
    AddStripe(pending_);
    pendingCount_ = 0;
  }
  for (; at + kStripe <= length; at += kStripe) AddStripe(data + at);
  std::memcpy(pending_, data + at, length - at);
  pendingCount_ = length - at;
}

uint64_t Checksum64::Finish() const {
  uint64_t state = RotateLeft(lanes_[0], 1) + RotateLeft(lanes_[1], 7) + RotateLeft(lanes_[2], 12) +
                   RotateLeft(lanes_[3], 18);
  for (const uint64_t lane : lanes_) state = MixWord(state, lane);
  size_t at = 0;
  for (; at + 8 <= pendingCount_; at += 8) state = MixWord(state, GetLE64(pending_ + at));
  uint64_t tail = 0;
  // Leftover bytes are packed little-endian into one word, mixed even when there are none.
  for (size_t i = 0; at + i < pendingCount_; ++i) tail |= static_cast<uint64_t>(pending_[at + i]) << (8 * i);
  state = MixWord(state, tail);
  // Mixing the length separates inputs the tail packing cannot, such as one trailing zero byte
  // against none.
  state = MixWord(state, length_);
  state ^= state >> 33;
  state *= kPrime2;
  state ^= state >> 29;
  return state;
}

}  // namespace qln
