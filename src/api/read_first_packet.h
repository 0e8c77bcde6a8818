// The request packet of RMK_read_FIRST: restrictions and a seek key in one buffer. All integers are
// 16-bit, most significant byte first:
//
//   +-------+----------------------------------------------------------------+---------------------+
//   | count | count times: field offset length operator scale valueLength   | keyLength keyNumber |
//   |       |              value (valueLength bytes)                         | key (keyLength)     |
//   +-------+----------------------------------------------------------------+---------------------+
//
// The caller may pass the packet's length with it (a server needs it to send the packet on). A length
// above 0 bounds what is read: a packet that announces more than that is refused without being read
// past it. A length of 0 (or below) gives no bound, and the packet is read by its own counts, as a
// record buffer is read by the length that comes with the record.
#pragma once

#include <array>
#include <cstdint>

#include "core/records.h"
#include "qlnio.h"

namespace qln {

struct ReadFirstRequest {
  int32_t count;
  std::array<RMK_RESTRICTION, kRestrictionCount> restrictions;  // values point into the packet
  const uint8_t* seekKey;
  int32_t seekKeyLength;
  int32_t seekKeyNumber;
};

// Decodes `packet`, reading at most `length` bytes when `length` is above 0. A null packet is a request
// without restrictions and with an empty seek key of the active key. Returns false when a count or
// length runs past the bound or the count exceeds 50; bytes after the seek key are ignored.
bool ParseReadFirstPacket(const void* packet, int32_t length, ReadFirstRequest* request);

// The bytes a packet spans: `length` when above 0, else what its counts cover (a packet whose counts
// cannot be read raises 41); 0 for no packet.
uint32_t PacketExtent(FileHandle* handle, const void* packet, int32_t length);

}  // namespace qln
