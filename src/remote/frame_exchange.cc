#include "remote/frame_exchange.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/bytes.h"

namespace qln::remote {

namespace {

// A working area for one coded payload: on the stack when it is smaller than the base capacity,
// else allocated for this message and freed with it.
class WorkingArea {
 public:
  WorkingArea() = default;
  WorkingArea(const WorkingArea&) = delete;
  WorkingArea& operator=(const WorkingArea&) = delete;

  uint8_t* Reserve(size_t size) {
    if (size > sizeof stack_) {
      heap_.reset(new uint8_t[size]);
      return heap_.get();
    }
    return stack_;
  }

 private:
  // A coded payload tail under the base capacity, with the frame header and byte 0 in front.
  uint8_t stack_[kFrameHeaderSize + kMessageBaseCapacity];
  std::unique_ptr<uint8_t[]> heap_;
};

// A transport over a socket. A frame is read as its header and then its payload; so that a small
// frame costs one receive from the system and not two, a short read takes whatever has arrived into a
// read-ahead area, and later reads are served from there first, in the order the bytes came.
class SocketTransport : public Transport {
 public:
  SocketTransport(platform::Socket socket, uint32_t receiveTimeoutMilliseconds)
      : socket_(socket), receiveTimeout_(receiveTimeoutMilliseconds) {}
  ~SocketTransport() override { platform::CloseSocket(socket_); }
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  bool SendAll(const uint8_t* bytes, size_t length) override {
    return platform::SendAll(socket_, bytes, length);
  }

  int64_t ReceiveSome(uint8_t* bytes, size_t length) override {
    if (aheadStart_ == aheadEnd_ && length < sizeof ahead_) {
      const int64_t received = ReceiveFromSocket(ahead_, sizeof ahead_);
      if (received <= 0) return received;
      aheadStart_ = 0;
      aheadEnd_ = static_cast<size_t>(received);
    }
    if (aheadStart_ == aheadEnd_) return ReceiveFromSocket(bytes, length);
    const size_t count = length < aheadEnd_ - aheadStart_ ? length : aheadEnd_ - aheadStart_;
    std::memcpy(bytes, ahead_ + aheadStart_, count);
    aheadStart_ += count;
    return static_cast<int64_t>(count);
  }

 private:
  int64_t ReceiveFromSocket(uint8_t* bytes, size_t length) {
    if (receiveTimeout_ != 0) {
      const int64_t received = platform::ReceiveSome(socket_, bytes, length, receiveTimeout_);
      return received == platform::kReceiveTimedOut ? -1 : received;
    }
    // No limit: wait in long steps until something comes.
    constexpr uint32_t kWaitStep = 60000;
    int64_t received;
    do {
      received = platform::ReceiveSome(socket_, bytes, length, kWaitStep);
    } while (received == platform::kReceiveTimedOut);
    return received;
  }

  platform::Socket socket_;
  uint32_t receiveTimeout_;
  uint8_t ahead_[kMessageBaseCapacity];
  size_t aheadStart_ = 0;
  size_t aheadEnd_ = 0;
};

// Reads exactly `length` bytes, repeating partial reads.
bool ReadExactly(Transport& transport, uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    const size_t asked = length - done;
    const int64_t received = transport.ReceiveSome(bytes + done, asked);
    if (received <= 0 || static_cast<uint64_t>(received) > asked) return false;
    done += static_cast<size_t>(received);
  }
  return true;
}

// A peer's announced length costs memory only as its bytes arrive: areas for long payloads grow from
// this size, doubling.
constexpr size_t kFirstGrowth = 64 * 1024;
// The most that either codec makes of one coded byte (zlib's limit is about 1032 to 1; the run-length
// code's 183): a coded frame announcing more is damaged, and is refused before anything is allocated.
constexpr uint64_t kMostExpansion = 1100;

// Reads exactly `length` payload bytes into the buffer, its area growing as they arrive.
bool ReadPlainPayload(Transport& transport, MessageBuffer& buffer, uint32_t length) {
  uint32_t have = 0;
  uint32_t room = static_cast<uint32_t>(std::min<size_t>(length, kFirstGrowth));
  uint8_t* area = buffer.PrepareReceive(room);
  for (;;) {
    if (!ReadExactly(transport, area + have, room - have)) return false;
    have = room;
    if (have == length) break;
    room = static_cast<uint32_t>(std::min<uint64_t>(length, uint64_t{room} * 2));
    area = buffer.ExtendReceive(have, room);
  }
  return true;
}

// Reads exactly `length` bytes into `into`, which grows as they arrive.
bool ReadGrowing(Transport& transport, std::vector<uint8_t>& into, size_t length) {
  size_t have = 0;
  size_t room = std::min(length, kFirstGrowth);
  for (;;) {
    into.resize(room);
    if (!ReadExactly(transport, into.data() + have, room - have)) return false;
    have = room;
    if (have == length) return true;
    room = std::min(length, room * 2);
  }
}

// Codes the payload (`length` bytes) of the frame built in `frame` into a whole frame with its N in
// `area`. Returns that frame, with its length in *frameLength, or null when the payload goes plain.
const uint8_t* CodeFrame(const uint8_t* frame, uint32_t length, CompressionLevel level, const ZlibLoader& zlib,
                         WorkingArea& area, size_t* frameLength) {
  if (level == CompressionLevel::kNone || length < 2 ||
      length - 1 > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return nullptr;
  }
  const size_t prefix = kFrameHeaderSize + 1;  // the header and the plain byte 0
  uint8_t* coded = area.Reserve(kFrameHeaderSize + size_t{length});
  const int32_t codedLength =
      CodePayloadTail(level, zlib, frame + prefix, static_cast<int32_t>(length - 1), coded + prefix);
  if (codedLength < 0) return nullptr;
  std::memcpy(coded, frame, prefix);
  PutBE32(coded + kFrameSentLengthOffset, static_cast<uint32_t>(codedLength) + 1);
  *frameLength = prefix + static_cast<size_t>(codedLength);
  return coded;
}

// Receives one frame's payload into `buffer`; false when it did not arrive whole and sound.
bool ReceivePayload(Transport& transport, MessageBuffer& buffer, const TrafficCompression& compression,
                    uint32_t maxPayload, const ZlibLoader& zlib) {
  uint8_t header[kFrameHeaderSize];
  if (!ReadExactly(transport, header, sizeof header)) return false;
  const uint32_t sent = GetBE32(header + kFrameSentLengthOffset);
  const uint32_t plain = GetBE32(header + kFramePlainLengthOffset);
  if (plain > maxPayload || sent > plain) return false;
  if (sent == plain) return ReadPlainPayload(transport, buffer, plain);

  // A coded payload keeps byte 0 plain, so it has at least that byte.
  const CompressionLevel level = LevelFor(compression, plain);
  if (level == CompressionLevel::kNone || sent == 0 || plain > uint64_t{sent} * kMostExpansion) return false;
  // Short coded payloads are read into the stack area; long ones into an area that grows as they come.
  WorkingArea area;
  std::vector<uint8_t> longCoded;
  uint8_t* coded = nullptr;
  if (sent <= kMessageBaseCapacity) {
    coded = area.Reserve(sent);
    if (!ReadExactly(transport, coded, sent)) return false;
  } else {
    if (!ReadGrowing(transport, longCoded, sent)) return false;
    coded = longCoded.data();
  }
  uint8_t* payload = buffer.PrepareReceive(plain);
  payload[0] = coded[0];
  return ExpandPayloadTail(level, zlib, coded + 1, static_cast<int32_t>(sent - 1), payload + 1,
                           static_cast<int32_t>(plain - 1));
}

}  // namespace

std::unique_ptr<Transport> MakeSocketTransport(platform::Socket socket, uint32_t receiveTimeoutMilliseconds) {
  return std::make_unique<SocketTransport>(socket, receiveTimeoutMilliseconds);
}

bool SendFrame(Transport& transport, MessageBuffer& buffer, TrafficCompression& compression,
               const ZlibLoader& zlib) {
  const size_t payloadLength = buffer.WriteLength() - kFrameHeaderSize;
  if (payloadLength > std::numeric_limits<uint32_t>::max()) return false;
  const uint32_t length = static_cast<uint32_t>(payloadLength);
  uint8_t* frame = buffer.Data();
  PutBE32(frame + kFramePlainLengthOffset, length);

  WorkingArea area;
  size_t codedFrameLength = 0;
  const uint8_t* coded = CodeFrame(frame, length, LevelFor(compression, length), zlib, area, &codedFrameLength);
  bool sent;
  if (coded != nullptr) {
    sent = transport.SendAll(coded, codedFrameLength);
  } else {
    PutBE32(frame + kFrameSentLengthOffset, length);
    sent = transport.SendAll(frame, buffer.WriteLength());
  }
  if (sent) CountDownStartup(compression);
  return sent;
}

bool ReceiveFrame(Transport& transport, MessageBuffer& buffer, TrafficCompression& compression,
                  uint32_t maxPayload, const ZlibLoader& zlib) {
  if (!ReceivePayload(transport, buffer, compression, maxPayload, zlib)) {
    buffer.PrepareReceive(0);
    buffer.MarkFailed();
    return false;
  }
  CountDownStartup(compression);
  return true;
}

bool SendFrame(Transport& transport, MessageBuffer& buffer, TrafficCompression& compression) {
  return SendFrame(transport, buffer, compression, ProcessZlib());
}

bool ReceiveFrame(Transport& transport, MessageBuffer& buffer, TrafficCompression& compression,
                  uint32_t maxPayload) {
  return ReceiveFrame(transport, buffer, compression, maxPayload, ProcessZlib());
}

}  // namespace qln::remote
