// Sending and receiving frames over a transport, with the traffic compression both ends agreed.
//
// The codec a payload of L bytes gets (L counts the whole payload, a request's code included):
//   - while the start-up counter is 1 or more: run-length when L > threshold, else none;
//   - mode 0: run-length when L > threshold, else none;
//   - mode 100: zlib when L > zlib threshold; else run-length when L > threshold; else none;
//   - any other mode: none.
// The sender codes payload bytes 1..L-1 and sends the coded form only when the codec succeeds and it is
// shorter than L-1 bytes; otherwise the payload goes plain (N = L). The receiver expands a frame with
// N < L by the level chosen for L; an expansion that fails or yields other than L-1 bytes, or a frame
// with N > L, is a transport failure. Each completed send and each completed receive lowers the
// start-up counter while it is above 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "remote/message_buffer.h"

namespace qln::remote {

// What frames travel over: a plain socket, or TLS above one (the TLS layer supplies its own).
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends every byte; false on failure.
  virtual bool SendAll(const uint8_t* bytes, size_t length) = 0;
  // Receives up to `length` bytes: their number (1 or more), 0 when the peer closed the connection,
  // -1 on failure or when nothing came within the transport's time limit.
  virtual int64_t ReceiveSome(uint8_t* bytes, size_t length) = 0;
};

// A transport over a connected socket, which it closes when destroyed. A receive waits at most
// `receiveTimeoutMilliseconds` for data (0: no limit).
std::unique_ptr<Transport> MakeSocketTransport(platform::Socket socket, uint32_t receiveTimeoutMilliseconds);

enum class CompressionLevel { kNone, kRunLength, kZlib };

struct TrafficCompression {
  int32_t mode = kCompressionModeRunLength;
  uint32_t threshold = kDefaultCompressionThreshold;
  uint32_t zlibThreshold = kDefaultZlibThreshold;
  int32_t startupCounter = kStartupFrames;
};

CompressionLevel LevelFor(const TrafficCompression& compression, uint32_t payloadLength);

// Sends the message built in `buffer` as one frame. False on transport failure.
bool SendFrame(Transport& transport, MessageBuffer& buffer, TrafficCompression& compression);

// Receives one frame into `buffer` (payload from offset 0, expanded). False on transport failure, a
// closed connection, a frame whose L exceeds `maxPayload`, or one that does not expand.
bool ReceiveFrame(Transport& transport, MessageBuffer& buffer, TrafficCompression& compression,
                  uint32_t maxPayload);

}  // namespace qln::remote
