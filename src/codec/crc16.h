// CRC-16/ARC: polynomial 0x8005 reflected (0xA001), processed a byte at a time, no final XOR. The
// caller chooses the initial value, and passing one call's result as the next call's initial value
// continues the computation over concatenated data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qln {

uint16_t Crc16Arc(uint16_t initial, const uint8_t* data, size_t length);

}  // namespace qln
