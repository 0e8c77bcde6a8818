#include <gtest/gtest.h>

#include <vector>

#include "codec/checksum64.h"

namespace {

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

uint64_t InPieces(const std::vector<uint8_t>& bytes, const std::vector<size_t>& cuts) {
  qln::Checksum64 sum;
  size_t at = 0;
  for (size_t cut : cuts) {
    sum.Add(bytes.data() + at, cut - at);
    at = cut;
  }
  sum.Add(bytes.data() + at, bytes.size() - at);
  return sum.Finish();
}

// A journal is checksummed in pieces when written and whole when read back: every split must agree.
TEST(Checksum64, AnySplitGivesTheSameValue) {
  const std::vector<uint8_t> bytes = Bytes(1000);
  const uint64_t whole = InPieces(bytes, {});
  for (const std::vector<size_t>& cuts : std::vector<std::vector<size_t>>{
           {1}, {7}, {8}, {9}, {3, 4, 5}, {500}, {999}, {0, 0, 1000}, {13, 288, 289, 800}}) {
    EXPECT_EQ(InPieces(bytes, cuts), whole) << "first cut " << cuts[0];
  }
}

// What the journal relies on: a changed byte, a cut end or trailing zeros change the value.
TEST(Checksum64, ChangesTruncationAndZeroPaddingAreSeen) {
  const std::vector<uint8_t> bytes = Bytes(64);
  const uint64_t whole = InPieces(bytes, {});
  std::vector<uint8_t> flipped = bytes;
  flipped[37] ^= 0x10;
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
  std::vector<uint8_t> padded = bytes;
  padded.push_back(0);
  for (const auto& other : {flipped, cut, padded}) EXPECT_NE(InPieces(other, {}), whole);
}

}  // namespace
