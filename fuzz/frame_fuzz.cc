// Fuzzes receiving frames and taking their fields: arbitrary bytes arrive as a peer's frames through
// an in-memory transport, under each compression setting (mode, start-up counter, thresholds, with or
// without zlib) and cut into segments of a chosen size. Every frame received is taken apart field by
// field, in an order the input chooses, until a take fails; a received payload must also survive
// being sent again and received back. Bad frames and fields must fail, never read or write out of
// bounds.
//
// Input: byte 0 the compression setting, byte 1 the segment size, byte 2 seeds the order of field
// kinds, then the bytes the peer sends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/zlib_loader.h"
#include "remote/frame_exchange.h"
#include "support/memory_transport.h"

namespace {

using qln::remote::MessageBuffer;
using qln::remote::TrafficCompression;

// Small enough that an announced length does not make every input slow.
constexpr uint32_t kMaxPayload = 1u << 20;
constexpr int kFieldKinds = 14;

// Reads every byte of a view, so that a view reaching past the payload is caught.
uint32_t Touch(const uint8_t* bytes, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum += bytes[i];
  return sum;
}

TrafficCompression SettingFor(uint8_t setting) {
  TrafficCompression compression;
  const int32_t modes[] = {qln::remote::kCompressionModeRunLength, qln::remote::kCompressionModeZlib, 7};
  compression.mode = modes[setting % 3];
  compression.startupCounter = (setting / 3) % 3;
  if (setting & 0x40) {  // low thresholds reach every level with short inputs
    compression.threshold = 4;
    compression.zlibThreshold = 16;
  }
  return compression;
}

// Takes one field of kind `kind`; afterwards the read position never passes the payload.
uint32_t TakeField(MessageBuffer& buffer, int kind, uint8_t size) {
  uint32_t length = 0;
  uint8_t keyLength = 0;
  switch (kind) {
    case 0: return buffer.TakeU8();
    case 1: return buffer.TakeU16();
    case 2: return static_cast<uint32_t>(buffer.TakeI16());
    case 3: return buffer.TakeU32();
    case 4: return static_cast<uint32_t>(buffer.TakeI32());
    case 5: return buffer.TakeBool() ? 1 : 0;
    case 6: {
      const uint8_t* bytes = buffer.TakeCounted(&length);
      return bytes == nullptr ? 0 : Touch(bytes, length);
    }
    case 7: {
      // An exactly sized heap block, so that a copy past its capacity is caught.
      std::vector<uint8_t> destination(size);
      return buffer.TakeCountedInto(destination.data(), size);
    }
    case 8: return static_cast<uint32_t>(buffer.TakeString().size());
    case 9: return static_cast<uint32_t>(buffer.TakeCountedText().size());
    case 10: return static_cast<uint32_t>(buffer.TakeTwiceCounted().size());
    case 11: return static_cast<uint32_t>(buffer.TakeFlaggedString().size());
    case 12: {
      const uint8_t* key = buffer.TakeShortKey(&keyLength);
      return key == nullptr ? 0 : Touch(key, keyLength);
    }
    default: {
      const uint8_t* bytes = buffer.TakeRaw(size);
      return bytes == nullptr ? 0 : Touch(bytes, size);
    }
  }
}

// Sends `payload` with `compression` and receives it back: it must come back unchanged.
void CheckRoundTrip(const std::vector<uint8_t>& payload, const TrafficCompression& compression,
                    const qln::ZlibLoader& zlib) {
  MessageBuffer sender;
  sender.BeginReply();
  sender.PutRaw(payload.data(), payload.size());
  TrafficCompression sending = compression;
  qln::testing::MemoryTransport wire;
  if (!qln::remote::SendFrame(wire, sender, sending, zlib)) std::abort();
  wire.Echo();
  MessageBuffer receiver;
  TrafficCompression receiving = compression;
  if (!qln::remote::ReceiveFrame(wire, receiver, receiving, kMaxPayload, zlib)) std::abort();
  if (receiver.ReceivedLength() != payload.size()) std::abort();
  if (!payload.empty() && std::memcmp(receiver.Data(), payload.data(), payload.size()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t setting = data[0];
  const size_t segment = data[1] % 17;  // 0: as many bytes as asked
  uint32_t order = data[2];
  const qln::ZlibLoader noZlib{nullptr, nullptr, nullptr};
  const qln::ZlibLoader& zlib = (setting & 0x80) ? noZlib : qln::ProcessZlib();

  qln::testing::MemoryTransport transport(std::vector<uint8_t>(data + 3, data + size), segment);
  TrafficCompression compression = SettingFor(setting);
  MessageBuffer buffer;
  while (qln::remote::ReceiveFrame(transport, buffer, compression, kMaxPayload, zlib)) {
    if (buffer.ReceivedLength() > kMaxPayload || buffer.Failed()) std::abort();
    const std::vector<uint8_t> payload(buffer.Data(), buffer.Data() + buffer.ReceivedLength());
    while (!buffer.Failed()) {
      order = order * 1103515245u + 12345u;
      TakeField(buffer, static_cast<int>((order >> 16) % kFieldKinds), static_cast<uint8_t>(order >> 24));
      if (buffer.ReadPosition() > buffer.ReceivedLength()) std::abort();
    }
    // Once failed, every take yields nothing.
    if (buffer.TakeU32() != 0 || buffer.TakeRaw(0) != nullptr) std::abort();
    CheckRoundTrip(payload, compression, zlib);
  }
  if (!buffer.Failed() || buffer.ReceivedLength() != 0) std::abort();
  return 0;
}
