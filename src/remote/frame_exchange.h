// Sending and receiving frames over a transport, with the traffic compression both ends agreed
// (traffic_compression.h).
//
// The sender codes payload bytes 1..L-1 at the level chosen for L and sends the coded form only when
// the codec succeeds and it is shorter than L-1 bytes; otherwise the payload goes plain (N = L). The
// receiver reads the header and then the N payload bytes, repeating partial reads; a read that gives 0
// (closed), -1 or more than asked fails. It expands a frame with N < L by the level chosen for L; an
// expansion that fails or yields other than L-1 bytes, a coded frame when the level for L is none, a
// frame with N > L or with L above the receiver's limit is a transport failure. Each completed send
// and each completed receive lowers the start-up counter while it is above 0. Working areas of coded
// payloads under kMessageBaseCapacity bytes are on the stack; larger ones are allocated per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "remote/message_buffer.h"
#include "remote/traffic_compression.h"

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

// Sends the message built in `buffer` as one frame. False on transport failure.
bool SendFrame(Transport& transport, MessageBuffer& buffer, TrafficCompression& compression);

// Receives one frame into `buffer` (payload from offset 0, expanded). False on transport failure, a
// closed connection, a frame whose L exceeds `maxPayload`, or one that does not expand; the buffer
// then holds an empty, failed payload.
bool ReceiveFrame(Transport& transport, MessageBuffer& buffer, TrafficCompression& compression,
                  uint32_t maxPayload);

// The same with a given zlib loader instead of the process's (a peer without zlib, in tests).
bool SendFrame(Transport& transport, MessageBuffer& buffer, TrafficCompression& compression,
               const ZlibLoader& zlib);
bool ReceiveFrame(Transport& transport, MessageBuffer& buffer, TrafficCompression& compression,
                  uint32_t maxPayload, const ZlibLoader& zlib);

}  // namespace qln::remote
