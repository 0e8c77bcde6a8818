/*
 * Tests the run-length codec. The encoder is given no capacity and is expected to stay within the
 * input's size, and the decoder expands code into a buffer of given capacity; both report failure
 * with kRunLengthFailed. Encode and Decode wrap these calls: Encode checks guard bytes past the
 * input-sized area, and Decode trims its output to the length produced. Case tables fix exact
 * codes for runs and literals. A seeded random round trip checks that each encoded input decodes
 * to itself, and a table of bad codes checks that the decoder refuses them.
 */
#include "codec/run_length.h"
#include "support/test_seed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Repeat(size_t count, uint8_t value) { return Bytes(count, value); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Encodes into an output of the input's size followed by guard bytes; returns the code, and in `ok`
// whether the encoder succeeded.
Bytes Encode(const Bytes& input, bool* ok) {
  constexpr uint8_t kGuardByte = 0xCC;
  // The eight guard bytes after the first input.size() bytes catch any write the encoder makes
  // beyond the input's length.
  Bytes output(input.size() + 8, kGuardByte);
  const int32_t length = qln::RunLengthEncode(input.data(), static_cast<int32_t>(input.size()), output.data());
  for (size_t i = input.size(); i < output.size(); ++i) EXPECT_EQ(output[i], kGuardByte) << "wrote past n bytes";
  *ok = length != qln::kRunLengthFailed;
  // On failure the code is empty, so a case expecting failure lists an empty code.
  return *ok ? Bytes(output.begin(), output.begin() + length) : Bytes();
}

int32_t Decode(const Bytes& code, Bytes* output, size_t capacity) {
  output->assign(capacity, 0);
  const int32_t produced = qln::RunLengthDecode(code.data(), static_cast<int32_t>(code.size()), output->data(),
                                                static_cast<int32_t>(capacity));
  // Only a successful decode is trimmed; after a failure the output keeps `capacity` zero bytes.
  if (produced >= 0) output->resize(static_cast<size_t>(produced));
  return produced;
}

TEST(RunLength, EncodesItems) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes code;  // empty with ok == false: the encoder gives up
    bool ok;
  };
  // The codes show the format: 138 is 128+10, a run of 10 copies of the next byte, and runs of one
  // byte top out at 111 (239), so 250 'A' becomes 111+111+28. Control 240 followed by n gives
  // 111+n zeros, for example 240,189 for 300 zeros, and at most 366 zeros. 500 zeros therefore
  // split into 366+134, and 400 zeros into 366+34, where the 34 zeros use the plain run 162
  // (128+34) with byte 0.
  const Case cases[] = {
      {"10 zeros", Repeat(10, 0), {138, 0}, true},
      {"111 zeros", Repeat(111, 0), {239, 0}, true},
      {"112 zeros", Repeat(112, 0), {240, 1}, true},
      {"120 zeros", Repeat(120, 0), {240, 9}, true},
      {"300 zeros", Repeat(300, 0), {240, 189}, true},
      {"500 zeros", Repeat(500, 0), {240, 255, 240, 23}, true},
      {"400 zeros", Repeat(400, 0), {240, 255, 162, 0}, true},
      {"250 A", Repeat(250, 'A'), {239, 'A', 239, 'A', 156, 'A'}, true},
      {"literal then run", Concat({{'x', 'y', 'z', 'w'}, Repeat(6, 'q')}), {4, 'x', 'y', 'z', 'w', 134, 'q'}, true},
      {"run then tail", Concat({Repeat(5, 7), {1, 2}}), {133, 7, 1, 1, 1, 2}, true},
      {"abcde", {'a', 'b', 'c', 'd', 'e'}, {}, false},  // (3,abc) (1,d) (1,e) is longer than 5
      {"two equal bytes", {9, 9}, {}, false},
      {"empty", {}, {}, true},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const Bytes code = Encode(c.input, &ok);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

TEST(RunLength, LiteralItemsHoldAtMost127Bytes) {
  // 200 distinct-neighbour bytes followed by a long run, so the whole code is shorter than the input.
  Bytes input;
  for (int i = 0; i < 200; ++i) input.push_back(static_cast<uint8_t>(i % 2 == 0 ? 'a' : 'b'));
  input.insert(input.end(), 300, 0);
  bool ok = false;
  const Bytes code = Encode(input, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(code[0], 127);
  // The first literal takes 127 of the 200 bytes, so the control at index 128 (after 1+127 bytes)
  // covers the other 73 bytes.
  EXPECT_EQ(code[128], 73);
  Bytes output;
  ASSERT_EQ(Decode(code, &output, input.size()), static_cast<int32_t>(input.size()));
  EXPECT_EQ(output, input);
}

TEST(RunLength, RandomInputsDecodeToThemselves) {
  const uint32_t seed = qln::testing::TestSeed();
  SCOPED_TRACE(qln::testing::SeedTrace(seed));
  std::mt19937 random(seed);

  int coded = 0;
  for (int round = 0; round < 500; ++round) {
    // Runs of random lengths (often long, often zero) separated by random literals.
    Bytes input;
    const int pieces = std::uniform_int_distribution<int>(1, 12)(random);
    for (int p = 0; p < pieces; ++p) {
      const int kind = std::uniform_int_distribution<int>(0, 2)(random);
      // Random literals are 1 to 40 bytes with values 0 to 3, so equal neighbours are common. Run
      // lengths reach 700, which is beyond one item's 111 or 366.
      const size_t length = std::uniform_int_distribution<size_t>(1, kind == 2 ? 40 : 700)(random);
      const uint8_t value = kind == 0 ? 0 : static_cast<uint8_t>(random());
      for (size_t i = 0; i < length; ++i) input.push_back(kind == 2 ? static_cast<uint8_t>(random() % 4) : value);
    }
    bool ok = false;
    const Bytes code = Encode(input, &ok);
    if (!ok) continue;
    ++coded;
    Bytes output;
    ASSERT_EQ(Decode(code, &output, input.size()), static_cast<int32_t>(input.size()));
    ASSERT_EQ(output, input);
    // One byte less of capacity is refused rather than overrun.
    if (!input.empty()) {
      // Every decoded input had exactly input.size() bytes, so a capacity one smaller must make
      // the decoder fail.
      EXPECT_EQ(Decode(code, &output, input.size() - 1), qln::kRunLengthFailed);
    }
  }
  EXPECT_GT(coded, 100);  // the generator produces compressible inputs
}

TEST(RunLength, DecoderRejectsBadCode) {
  struct Case {
    const char* name;
    Bytes code;
    size_t capacity;
    int32_t result;
  };
  // For example, "exactly the capacity" decodes 10 'z' plus 111+0 zeros, which is 121 bytes and
  // fills the capacity exactly. A zero-length literal (control 0) is accepted.
  const Case cases[] = {
      {"control 241", {241, 0}, 100, qln::kRunLengthFailed},
      {"control 255", {3, 'a', 'b', 'c', 255}, 100, qln::kRunLengthFailed},
      {"literal past capacity", {5, 1, 2, 3, 4, 5}, 4, qln::kRunLengthFailed},
      {"run past capacity", {138, 'z'}, 9, qln::kRunLengthFailed},
      {"zero run past capacity", {240, 0}, 110, qln::kRunLengthFailed},
      {"literal cut short", {5, 1, 2}, 100, qln::kRunLengthFailed},
      {"run without its byte", {138}, 100, qln::kRunLengthFailed},
      {"exactly the capacity", {138, 'z', 240, 0}, 121, 121},
      {"empty literal", {0, 130, 'k'}, 2, 2},
  };
  for (const Case& c : cases) {
    Bytes output;
    EXPECT_EQ(Decode(c.code, &output, c.capacity), c.result) << c.name;
  }
  // Every control byte from 241 to 255 fails.
  for (int control = 241; control <= 255; ++control) {
    Bytes output;
    EXPECT_EQ(Decode({static_cast<uint8_t>(control), 1}, &output, 1000), qln::kRunLengthFailed) << control;
  }
}

}  // namespace
