#include "codec/numeric_key.h"
#include "support/test_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kGuardByte = 0xCC;
constexpr size_t kGuard = 16;

std::string Negated(std::string text) {
  for (char& c : text) c = static_cast<char>(c ^ 0x3F);
  return text;
}

// Encodes into a destination with guard bytes on both sides; fails the test when a guard changed.
std::string Encode(const std::string& source, int32_t width, int32_t decimals, int32_t* zero = nullptr) {
  std::vector<uint8_t> buffer(kGuard + static_cast<size_t>(width) + kGuard, kGuardByte);
  const int32_t result =
      qln::EncodeNumericKey(reinterpret_cast<const uint8_t*>(source.data()),
                            static_cast<int32_t>(source.size()), buffer.data() + kGuard, width, decimals);
  if (zero != nullptr) *zero = result;
  for (size_t i = 0; i < kGuard; ++i) {
    EXPECT_EQ(buffer[i], kGuardByte) << "wrote before the destination for \"" << source << "\"";
    EXPECT_EQ(buffer[kGuard + width + i], kGuardByte) << "wrote past the destination for \"" << source << "\"";
  }
  return std::string(buffer.begin() + kGuard, buffer.begin() + kGuard + width);
}

std::string Decode(std::string text) {
  std::vector<uint8_t> buffer(kGuard + text.size() + kGuard, kGuardByte);
  std::memcpy(buffer.data() + kGuard, text.data(), text.size());
  qln::DecodeNumericKey(buffer.data() + kGuard, static_cast<int32_t>(text.size()));
  for (size_t i = 0; i < kGuard; ++i) {
    EXPECT_EQ(buffer[i], kGuardByte);
    EXPECT_EQ(buffer[kGuard + text.size() + i], kGuardByte);
  }
  return std::string(buffer.begin() + kGuard, buffer.end() - kGuard);
}

TEST(NumericKey, EncodesToFixedWidthOrderedText) {
  struct Case {
    std::string source;
    int32_t width, decimals;
    std::string stored;
    int32_t zero;
  };
  const std::string eightZeroBytes(8, '\0');
  const Case cases[] = {
      {"12.5", 8, 2, "00012.50", 0},
      {"-12.5", 8, 2, Negated("00012.50"), 0},
      {"0", 8, 2, "00000.00", 1},
      {"", 8, 2, eightZeroBytes, 1},
      {std::string("\0" "12", 3), 8, 2, eightZeroBytes, 1},  // a first byte of 0 is an empty text
      {"   ", 8, 2, "00000.00", 1},
      {"42.9", 6, 0, "000042", 0},  // the fraction is dropped, not rounded
      {"-42", 6, 0, Negated("000042"), 0},
      {"  7  ", 8, 2, "00007.00", 0},
      {"12-", 8, 2, Negated("00012.00"), 0},  // a sign after the digits
      {"+3.14159", 8, 2, "00003.14", 0},
      {"0.5", 8, 2, "00000.50", 0},
      {"-.5", 8, 2, Negated("00000.50"), 0},
      {"007", 8, 2, "00007.00", 0},
      {"-0.00", 8, 2, "00000.00", 1},  // zero is never negative
      {"12.", 8, 2, "00012.00", 0},
      {"1.2.3", 8, 2, "00001.20", 0},  // a second point ends the scan
      {"12a5", 8, 2, "00012.00", 0},   // so does any other character
      {"--5", 8, 2, "00000.00", 1},    // and a second sign
      {"100", 3, 0, "100", 0},         // a positive value may fill the width
      {".5", 3, 2, ".50", 0},
  };
  for (const Case& c : cases) {
    int32_t zero = -1;
    EXPECT_EQ(Encode(c.source, c.width, c.decimals, &zero), c.stored) << '"' << c.source << '"';
    EXPECT_EQ(zero, c.zero) << '"' << c.source << '"';
  }
}

TEST(NumericKey, ClampsValuesThatDoNotFitInsideTheDestination) {
  struct Case {
    std::string source;
    int32_t width, decimals;
    std::string stored;
  };
  const Case cases[] = {
      {"123456", 8, 2, "99999.99"},
      {std::string(300, '7'), 8, 2, "99999.99"},  // longer than any collected text
      {"1" + std::string(300, '0') + ".5", 400, 2, std::string(397, '9') + ".99"},
      {"-123456", 8, 2, Negated("09999.99")},
      {"-12345", 8, 2, Negated("09999.99")},  // fits 8 bytes but leaves no room for the sign
      {"-1234", 8, 2, Negated("01234.00")},
      {"5", 2, 2, "99"},  // not even the point and the fraction fit
      {"-5", 2, 2, Negated("09")},
      {"-7", 1, 0, Negated("0")},
      {"0", 2, 2, "00"},
      {"5", 0, 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.source, c.width, c.decimals), c.stored) << '"' << c.source.substr(0, 20) << '"';
  }
}

TEST(NumericKey, EncodesInPlace) {
  uint8_t buffer[8] = {'-', '1', '2', '.', '5', ' ', ' ', ' '};
  EXPECT_EQ(qln::EncodeNumericKey(buffer, 8, buffer, 8, 2), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), Negated("00012.50"));
}

TEST(NumericKey, DecodesStoredFormsToReadableText) {
  struct Case {
    std::string stored;
    std::string text;
  };
  const Case cases[] = {
      {"00012.50", "   12.50"},
      {"00000.50", "    0.50"},
      {"00000.00", "    0.00"},
      {"000042", "    42"},
      {"000000", "     0"},  // the last character always stays
      {"12345.67", "12345.67"},
      {".50", ".50"},  // a positive value that fills the width
      {Negated("00012.50"), "  -12.50"},
      {Negated("00000.50"), "   -0.50"},
      {Negated("0.50"), "-.50"},  // one position before the point: the sign only
      {Negated("000042"), "   -42"},
      {Negated("0000"), "    "},
      {Negated("12.50"), "-2.50"},  // no room for the sign: it takes the first character's place
      {std::string(4, '\0'), std::string(4, '\0')},  // the empty form stays empty
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.stored), c.text) << '"' << c.stored << '"';
}

// The stored forms of random values compare as bytes in the order of the values, and decode to the
// value's text.
TEST(NumericKey, StoredFormsSortByValueAndDecodeBack) {
  const uint32_t seed = qln::testing::TestSeed();
  SCOPED_TRACE(qln::testing::SeedTrace(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int32_t> cents(-99999999, 99999999);  // up to 999999.99

  std::uniform_int_distribution<int32_t> digits(0, 7);

  struct Sample {
    int32_t cents;
    std::string stored;
  };
  std::vector<Sample> samples;
  for (int i = 0; i < 2000; ++i) {
    int32_t value = cents(random);
    for (int d = digits(random); d > 0; --d) value /= 10;  // small magnitudes as often as large
    const int32_t magnitude = std::abs(value);
    char text[32];
    std::snprintf(text, sizeof text, "%s%d.%02d", value < 0 ? "-" : "", magnitude / 100, magnitude % 100);
    const std::string stored = Encode(text, 10, 2);
    char readable[32];
    std::snprintf(readable, sizeof readable, "%10s", text);
    ASSERT_EQ(Decode(stored), readable);
    samples.push_back({value, stored});
  }
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.cents < b.cents; });
  for (size_t i = 1; i < samples.size(); ++i) {
    const int order = samples[i - 1].stored.compare(samples[i].stored);
    if (samples[i - 1].cents == samples[i].cents) {
      EXPECT_EQ(order, 0);
    } else {
      EXPECT_LT(order, 0) << samples[i - 1].cents << " vs " << samples[i].cents;
    }
  }
}

TEST(NumericKey, CopyTrimmedCutsTrailingBlanks) {
  struct Case {
    std::string source;
    int32_t length;
    std::string text;
  };
  const Case cases[] = {
      {"ab  ", 4, "ab"}, {" a b ", 5, " a b"}, {"    ", 4, ""}, {"abcdef", 3, "abc"}, {"x", 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> destination(static_cast<size_t>(c.length) + 2, '#');
    EXPECT_EQ(qln::CopyTrimmed(destination.data(), c.source.data(), c.length),
              static_cast<int32_t>(c.text.size()));
    EXPECT_STREQ(destination.data(), c.text.c_str());
    EXPECT_EQ(destination.back(), '#') << "wrote past length + 1 bytes";
  }
}

}  // namespace
