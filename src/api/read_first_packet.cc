// RMK_read_FIRST: decodes its request packet, stores the restrictions and the key limit, seeks, and
// reads as the restricted read does, all inside one exported call.
#include "api/read_first_packet.h"

#include <limits>

#include "core/driver.h"
#include "core/entry.h"
#include "core/errors.h"
#include "core/restricted_read.h"
#include "common/bytes.h"
#include "remote/remote_file.h"

namespace qln {

namespace {

// What a cursor may read of a packet given without a length: the packet's own counts decide.
constexpr int32_t kUnboundedPacket = std::numeric_limits<int32_t>::max();

// Takes bytes from the front of the packet, refusing to go past its bound.
struct PacketCursor {
  const uint8_t* at;
  int32_t left;

  bool Take16(int32_t* value) {
    if (left < 2) return false;
    *value = GetBE16(at);
    at += 2;
    left -= 2;
    return true;
  }
  bool TakeBytes(int32_t count, const uint8_t** bytes) {
    if (count > left) return false;
    *bytes = at;
    at += count;
    left -= count;
    return true;
  }
};

bool TakeRestriction(PacketCursor* cursor, RMK_RESTRICTION* restriction) {
  const uint8_t* value = nullptr;
  const bool complete = cursor->Take16(&restriction->field) && cursor->Take16(&restriction->fieldOffset) &&
                        cursor->Take16(&restriction->fieldLength) && cursor->Take16(&restriction->compareOperator) &&
                        cursor->Take16(&restriction->scale) && cursor->Take16(&restriction->valueLength) &&
                        cursor->TakeBytes(restriction->valueLength, &value);
  restriction->value = value;
  return complete;
}

}  // namespace

bool ParseReadFirstPacket(const void* packet, int32_t length, ReadFirstRequest* request) {
  *request = ReadFirstRequest{};
  if (packet == nullptr) return true;
  PacketCursor cursor{static_cast<const uint8_t*>(packet), length > 0 ? length : kUnboundedPacket};
  if (!cursor.Take16(&request->count) || request->count > kRestrictionCount) return false;
  for (int32_t i = 0; i < request->count; ++i) {
    if (!TakeRestriction(&cursor, &request->restrictions[static_cast<size_t>(i)])) return false;
  }
  return cursor.Take16(&request->seekKeyLength) && cursor.Take16(&request->seekKeyNumber) &&
         cursor.TakeBytes(request->seekKeyLength, &request->seekKey);
}

uint32_t PacketExtent(FileHandle* handle, const void* packet, int32_t length) {
  if (packet == nullptr) return 0;
  if (length > 0) return static_cast<uint32_t>(length);
  ReadFirstRequest request;
  if (!ParseReadFirstPacket(packet, 0, &request)) RaiseError(handle, RMK_E_BUFFER_CONTENTS);
  return static_cast<uint32_t>(request.seekKey + request.seekKeyLength - static_cast<const uint8_t*>(packet));
}

}  // namespace qln

extern "C" {

QLNIO_API int32_t RMK_read_FIRST(FileHandle* handle, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                                 uint8_t* keyLengthOut, uint32_t* position, const void* limitKey,
                                 int32_t limitLength, const void* packet, int32_t packetLength) noexcept {
  return qln::StandardEntry(handle, [&] {
    if (handle->fileKind == RMK_KIND_REMOTE) {
      // The whole call goes to the server of a file read through it, the packet as long as the caller
      // said or, without a length, as its own counts say. The limit stays on the handle, as it does on a
      // local file, so that the restricted reads after it carry it to the server too.
      qln::StoreKeyLimit(handle, limitKey, limitLength);
      const int32_t result = qln::remote::RemoteReadFirst(handle, buffer, capacity, mode, keyOut, keyLengthOut, limitKey,
                                                          limitLength, packet, qln::PacketExtent(handle, packet, packetLength));
      if (position != nullptr) *position = static_cast<uint32_t>(handle->driver->getpos(handle));
      return result;
    }
    qln::ReadFirstRequest request;
    if (!qln::ParseReadFirstPacket(packet, packetLength, &request)) qln::RaiseError(handle, RMK_E_BUFFER_CONTENTS);
    for (int32_t i = 0; i < request.count; ++i) {
      qln::StoreRestriction(handle, i, &request.restrictions[static_cast<size_t>(i)]);
    }
    // Entries left at higher indexes by an earlier request are not part of this one.
    qln::EndRestrictionsAt(handle, request.count);
    qln::StoreKeyLimit(handle, limitKey, limitLength);
    handle->driver->seek(handle, request.seekKey, request.seekKeyLength, request.seekKeyNumber);
    const int32_t flags = request.count > 0 ? RMK_RESTRICT_APPLY : 0;
    return qln::ReadRestricted(handle, buffer, capacity, mode, keyOut, keyLengthOut, position, 0, 0, flags);
  });
}

}  // extern "C"
