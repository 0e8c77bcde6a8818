/*
 * Computes CRC-16/ARC with a table built at compile time; the static_assert checks two entries
 * against known table values.
 */
#include "codec/crc16.h"

#include <array>

namespace qln {

namespace {

constexpr std::array<uint16_t, 256> MakeCrc16ArcTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001u : crc >> 1;
    table[byte] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrc16ArcTable = MakeCrc16ArcTable();
static_assert(kCrc16ArcTable[1] == 0xC0C1 && kCrc16ArcTable[255] == 0x4040, "CRC-16/ARC table");

}  // namespace

uint16_t Crc16Arc(uint16_t initial, const uint8_t* data, size_t length) {
  uint16_t crc = initial;
  for (size_t i = 0; i < length; ++i) {
    // Each byte indexes the table by the low byte of crc XOR data; a zero length returns initial
    // unchanged, which lets calls chain.
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16ArcTable[(crc ^ data[i]) & 0xFF]);
  }
  return crc;
}

}  // namespace qln
