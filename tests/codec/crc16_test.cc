/*
 * Checks Crc16Arc against fixed values from several starting values and shows that continuing from
 * an earlier result over the remaining bytes gives the same CRC as one call.
 */
#include "codec/crc16.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Crc16, MatchesTheCrc16ArcCheckValues) {
  struct Case {
    const char* text;
    uint16_t initial;
    uint16_t crc;
  };
  const Case cases[] = {
      {"123456789", 0x0000, 0xBB3D},  // the published check value
      {"", 0xAE2B, 0xAE2B},
      {"A", 0x0000, 0x30C0},
      {"123456789", 0xFFFF, 0x4B37},  // CRC-16/MODBUS, the same code started at 0xFFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qln::Crc16Arc(c.initial, reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)), c.crc)
        << c.text << " from " << c.initial;
  }
}

TEST(Crc16, ContinuesFromAPreviousResult) {
  const uint8_t* text = reinterpret_cast<const uint8_t*>("123456789");
  // Splits 0 and 9 give one empty piece each, so an empty call must pass its start through.
  for (size_t split = 0; split <= 9; ++split) {
    EXPECT_EQ(qln::Crc16Arc(qln::Crc16Arc(0, text, split), text + split, 9 - split), 0xBB3D) << split;
  }
}

}  // namespace
