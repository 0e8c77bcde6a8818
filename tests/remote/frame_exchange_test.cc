/*
 * Tests the framed exchange of payloads: SendFrame writes a header of the sent length N and the
 * plain length L, big-endian, then the payload, coded by run-length or zlib only when that is
 * shorter, and ReceiveFrame gathers and decodes a frame into a MessageBuffer, refusing anything
 * inconsistent. LevelFor picks the codec from the mode, the payload length and a start-up counter
 * that completed sends and receives count down. The tests run over an in-memory transport, fed
 * whole or a byte at a time, and over loopback sockets, directly and through a byte-at-a-time
 * relay.
 */
#include "remote/frame_exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/run_length.h"
#include "codec/zlib_loader.h"
#include "common/bytes.h"
#include "support/byte_relay.h"
#include "support/memory_transport.h"
#include "support/test_seed.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qln::remote::CompressionLevel;
using qln::remote::kFrameHeaderSize;
using qln::remote::MessageBuffer;
using qln::remote::TrafficCompression;
using qln::testing::MemoryTransport;

constexpr uint32_t kPatience = 5000;  // milliseconds for anything that should happen at once
// The largest plain length a receiving client accepts; a frame announcing more is refused.
constexpr uint32_t kLimit = qln::remote::kClientMaxReplyPayload;

// zlib as a peer without it sees it.
const qln::ZlibLoader kNoZlib{nullptr, nullptr, nullptr};

// Zeroes the start-up counter so the mode's thresholds decide the level from the first frame, not
// the start-up rule that keeps early frames off zlib.
TrafficCompression Settled(int32_t mode) {
  TrafficCompression compression;
  compression.mode = mode;
  compression.startupCounter = 0;
  return compression;
}

// A payload the codecs shorten: short repeated words.
Bytes Compressible(size_t length) {
  Bytes bytes(length);
  // The 16-byte pattern has runs of two to six equal bytes and repeats, so both codecs shorten it.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>("aaaabbbbbbcc  dd"[i % 16]);
  return bytes;
}

Bytes Random(size_t length, std::mt19937& random) {
  Bytes bytes(length);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

void Build(MessageBuffer& buffer, const Bytes& payload) {
  buffer.BeginReply();
  buffer.PutRaw(payload.data(), payload.size());
}

Bytes Received(const MessageBuffer& buffer) {
  return Bytes(buffer.Data(), buffer.Data() + buffer.ReceivedLength());
}

// Builds a frame with any header values, consistent or not, so refusal cases can announce lengths
// their payload does not have.
Bytes Frame(uint32_t sent, uint32_t plain, const Bytes& payload) {
  Bytes frame(kFrameHeaderSize + payload.size());
  qln::PutBE32(frame.data(), sent);
  qln::PutBE32(frame.data() + 4, plain);
  for (size_t i = 0; i < payload.size(); ++i) frame[kFrameHeaderSize + i] = payload[i];
  return frame;
}

// The codec that made a frame's payload, told from its bytes: none when N = L; else run-length or
// zlib when that decoder gives back `payload` exactly.
CompressionLevel CodecOf(const Bytes& frame, const Bytes& payload) {
  const uint32_t sent = qln::GetBE32(frame.data());
  const uint32_t plain = qln::GetBE32(frame.data() + 4);
  EXPECT_EQ(plain, payload.size());
  EXPECT_EQ(frame.size(), kFrameHeaderSize + sent);
  if (sent == plain) return CompressionLevel::kNone;
  // The first payload byte travels uncoded, so only the N - 1 bytes after it are decoded, into L -
  // 1 bytes.
  EXPECT_EQ(frame[kFrameHeaderSize], payload[0]) << "byte 0 travels plain";
  const uint8_t* code = frame.data() + kFrameHeaderSize + 1;
  const int32_t codeLength = static_cast<int32_t>(sent - 1);
  Bytes tail(plain - 1);
  const int32_t capacity = static_cast<int32_t>(tail.size());
  const Bytes expected(payload.begin() + 1, payload.end());
  // A codec counts only if it fills the tail exactly and gives back the original bytes; run-length
  // is tried first.
  if (qln::RunLengthDecode(code, codeLength, tail.data(), capacity) == capacity && tail == expected) {
    return CompressionLevel::kRunLength;
  }
  if (qln::ZlibUncompress(code, codeLength, tail.data(), capacity) == capacity && tail == expected) {
    return CompressionLevel::kZlib;
  }
  ADD_FAILURE() << "the coded payload expands by neither codec";
  return CompressionLevel::kNone;
}

// Traced with mode 100 and a settled counter: up to 64 bytes none, 65 to 1024 run-length, above
// 1024 zlib. Mode 0 never goes past run-length; mode 7 sends 2000 bytes plain once settled, and a
// nonzero counter turns zlib into run-length while short payloads stay plain.
TEST(TrafficCompression, LevelFollowsModeThresholdsAndStartUp) {
  struct Case {
    int32_t mode;
    int32_t startupCounter;
    uint32_t length;
    CompressionLevel level;
  };
  const Case cases[] = {
      {100, 0, 2000, CompressionLevel::kZlib},      {100, 0, 500, CompressionLevel::kRunLength},
      {100, 0, 50, CompressionLevel::kNone},        {100, 0, 64, CompressionLevel::kNone},
      {100, 0, 65, CompressionLevel::kRunLength},   {100, 0, 1024, CompressionLevel::kRunLength},
      {100, 0, 1025, CompressionLevel::kZlib},      {100, 1, 2000, CompressionLevel::kRunLength},
      {100, 2, 50, CompressionLevel::kNone},        {0, 0, 2000, CompressionLevel::kRunLength},
      {0, 0, 64, CompressionLevel::kNone},          {7, 0, 2000, CompressionLevel::kNone},
      {7, 1, 2000, CompressionLevel::kRunLength},
  };
  for (const Case& c : cases) {
    TrafficCompression compression = Settled(c.mode);
    compression.startupCounter = c.startupCounter;
    EXPECT_EQ(qln::remote::LevelFor(compression, c.length), c.level)
        << "mode " << c.mode << ", counter " << c.startupCounter << ", " << c.length << " bytes";
  }
}

// What goes on the wire for payloads of each kind, and that it comes back whole.
TEST(TrafficCompression, SendsTheCodedFormOnlyWhenItIsShorter) {
  // The seed goes into the trace so a failing random payload can be made again.
  const uint32_t seed = qln::testing::TestSeed();
  SCOPED_TRACE(qln::testing::SeedTrace(seed));
  std::mt19937 random(seed);
  struct Case {
    const char* name;
    int32_t mode;
    Bytes payload;
    CompressionLevel codec;
  };
  Bytes unshortenable(200);  // no three equal bytes in a row: run-length cannot shorten it
  for (size_t i = 0; i < unshortenable.size(); ++i) unshortenable[i] = static_cast<uint8_t>(i % 2 == 0 ? 'x' : i);
  const Case cases[] = {
      {"2000 bytes, mode 100", 100, Compressible(2000), CompressionLevel::kZlib},
      {"500 bytes, mode 100", 100, Compressible(500), CompressionLevel::kRunLength},
      {"50 bytes, mode 100", 100, Compressible(50), CompressionLevel::kNone},
      {"2000 bytes, mode 0", 0, Compressible(2000), CompressionLevel::kRunLength},
      {"200 bytes run-length cannot shorten", 0, unshortenable, CompressionLevel::kNone},
      {"random 3000 bytes, mode 100", 100, Random(3000, random), CompressionLevel::kNone},
      {"empty", 100, {}, CompressionLevel::kNone},
      {"70000 bytes, mode 100", 100, Compressible(70000), CompressionLevel::kZlib},
      {"70000 bytes, mode 0", 0, Compressible(70000), CompressionLevel::kRunLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBuffer sender;
    TrafficCompression sending = Settled(c.mode);
    MemoryTransport transport;
    Build(sender, c.payload);
    ASSERT_TRUE(qln::remote::SendFrame(transport, sender, sending));
    // The codec is read back from the wire bytes: a payload no codec shortens, like the random one
    // or `unshortenable`, must go plain.
    EXPECT_EQ(CodecOf(transport.Sent(), c.payload), c.codec);

    // Received a byte per read: the frame is put together from its pieces.
    MemoryTransport receiving_end(transport.Sent(), 1);
    MessageBuffer receiver;
    TrafficCompression receiving = Settled(c.mode);
    ASSERT_TRUE(qln::remote::ReceiveFrame(receiving_end, receiver, receiving, kLimit));
    // Nothing left unread: the receiver took exactly the frame's bytes and no more.
    EXPECT_EQ(receiving_end.Unread(), 0u);
    EXPECT_EQ(Received(receiver), c.payload);
  }
}

// Both ends count down the start-up counter on every completed send and receive, so the handshake
// and its reply stay off zlib and the frames after them use it.
TEST(TrafficCompression, StartUpFramesStayOffZlib) {
  // Both ends start from the default counter. Traced: the handshake and its reply use run-length;
  // by then each end has completed one send and one receive, counting two down to zero, so frames
  // 2 and 3 use zlib, and the later counts leave both at zero.
  TrafficCompression client;
  client.mode = qln::remote::kCompressionModeZlib;
  TrafficCompression server = client;
  MessageBuffer clientBuffer;
  MessageBuffer serverBuffer;
  const Bytes payload = Compressible(2000);
  const CompressionLevel expected[] = {CompressionLevel::kRunLength, CompressionLevel::kRunLength,
                                       CompressionLevel::kZlib, CompressionLevel::kZlib};
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const bool fromClient = frame % 2 == 0;
    MemoryTransport wire;
    Build(fromClient ? clientBuffer : serverBuffer, payload);
    ASSERT_TRUE(qln::remote::SendFrame(wire, fromClient ? clientBuffer : serverBuffer, fromClient ? client : server));
    EXPECT_EQ(CodecOf(wire.Sent(), payload), expected[frame]);
    // Echo hands the bytes just sent back to be read from the same wire.
    wire.Echo();
    MessageBuffer& receiver = fromClient ? serverBuffer : clientBuffer;
    ASSERT_TRUE(qln::remote::ReceiveFrame(wire, receiver, fromClient ? server : client, kLimit));
    EXPECT_EQ(Received(receiver), payload);
  }
  EXPECT_EQ(client.startupCounter, 0);
  EXPECT_EQ(server.startupCounter, 0);
}

// Frames a receiver must refuse: each fails without a crash or a read past what arrived, and leaves
// an empty, failed payload.
TEST(FrameExchange, RefusesDamagedAndHostileFrames) {
  const Bytes compressible = Compressible(500);
  MessageBuffer coder;
  TrafficCompression settled = Settled(100);
  MemoryTransport zlibWire;
  // A real zlib frame, checked as such, for the case of a receiver with no zlib to decode it.
  Build(coder, Compressible(3000));
  ASSERT_TRUE(qln::remote::SendFrame(zlibWire, coder, settled));
  const Bytes zlibFrame = zlibWire.Sent();
  ASSERT_EQ(CodecOf(zlibFrame, Compressible(3000)), CompressionLevel::kZlib);

  struct Case {
    const char* name;
    Bytes bytes;
    const qln::ZlibLoader* zlib;
  };
  const qln::ZlibLoader& zlib = qln::ProcessZlib();
  // L of 50 lies below the 64-byte threshold, so a coded frame that short cannot come from a
  // sender keeping the rules; the long frame announces kLimit bytes but carries fewer; the last
  // announces 5000 bytes its code does not expand to.
  const Case cases[] = {
      {"nothing", {}, &zlib},
      {"truncated header", {0, 0, 0, 5, 0, 0}, &zlib},
      {"truncated payload", Frame(10, 10, {1, 2, 3, 4}), &zlib},
      {"N > L", Frame(10, 5, Bytes(10, 1)), &zlib},
      {"L above the limit", Frame(8, kLimit + 1, Bytes(8, 1)), &zlib},
      {"L and N huge", Frame(0xFFFFFFFF, 0xFFFFFFFF, Bytes(16, 1)), &zlib},
      {"coded but empty", Frame(0, 500, {}), &zlib},
      {"coded below the threshold", Frame(3, 50, {1, 131, 0}), &zlib},
      {"code with a bad control byte", Frame(4, 500, {1, 241, 0, 0}), &zlib},
      {"code cut short", Frame(3, 500, {1, 5, 'a'}), &zlib},
      {"code that expands short", Frame(3, 500, {1, 138, 'a'}), &zlib},
      {"code that expands long", Frame(5, 100, {1, 239, 'a', 239, 'a'}), &zlib},
      {"zlib code that is garbage", Frame(6, 3000, {1, 2, 3, 4, 5, 6}), &zlib},
      {"zlib frame without zlib", zlibFrame, &kNoZlib},
      {"a long payload cut short while its area grows", Frame(kLimit, kLimit, Bytes(200000, 7)), &zlib},
      {"coded, announcing more than a codec makes of it", Frame(4, 5000, {1, 120, 0, 0}), &zlib},
  };
  for (const Case& c : cases) {
    // Each case is fed whole and then a byte per read, so the refusal holds wherever reads split
    // the frame.
    for (size_t segment : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (segment == 1 ? ", a byte at a time" : ""));
      MemoryTransport transport(c.bytes, segment);
      MessageBuffer buffer;
      TrafficCompression compression = Settled(100);
      EXPECT_FALSE(qln::remote::ReceiveFrame(transport, buffer, compression, kLimit, *c.zlib));
      // A refused frame leaves no payload, marks the buffer failed and leaves the settled counter
      // at zero.
      EXPECT_EQ(buffer.ReceivedLength(), 0u);
      EXPECT_TRUE(buffer.Failed());
      EXPECT_EQ(compression.startupCounter, 0);
    }
  }
}

// A transport that breaks its promise (more bytes than asked) or fails is a failed receive.
TEST(FrameExchange, ATransportThatMisbehavesFailsTheReceive) {
  // Answer -1 reports a failed read; answer 1 reports one byte more than was asked for, which the
  // receive must refuse rather than trust. SendAll always fails.
  class Misbehaving : public qln::remote::Transport {
   public:
    explicit Misbehaving(int64_t answer) : answer_(answer) {}
    bool SendAll(const uint8_t*, size_t) override { return false; }
    int64_t ReceiveSome(uint8_t* bytes, size_t length) override {
      std::memset(bytes, 0, length);
      return answer_ > 0 ? static_cast<int64_t>(length) + answer_ : answer_;
    }

   private:
    int64_t answer_;
  };
  for (int64_t answer : {int64_t{-1}, int64_t{1}}) {
    Misbehaving transport(answer);
    MessageBuffer buffer;
    TrafficCompression compression;
    EXPECT_FALSE(qln::remote::ReceiveFrame(transport, buffer, compression, kLimit)) << answer;
    Build(buffer, {1, 2, 3});
    EXPECT_FALSE(qln::remote::SendFrame(transport, buffer, compression));
    // A default TrafficCompression starts at kStartupFrames, and only completed sends and receives
    // count it down.
    EXPECT_EQ(compression.startupCounter, qln::remote::kStartupFrames) << "nothing completed";
  }
}

// An empty frame is a complete payload of no bytes, not a closed connection.
TEST(FrameExchange, AnEmptyFrameIsAnEmptyPayload) {
  MemoryTransport transport(Frame(0, 0, {}));
  MessageBuffer buffer;
  TrafficCompression compression;
  EXPECT_TRUE(qln::remote::ReceiveFrame(transport, buffer, compression, kLimit));
  EXPECT_EQ(buffer.ReceivedLength(), 0u);
  EXPECT_FALSE(buffer.Failed());
  // A completed receive counts down once, even for an empty payload.
  EXPECT_EQ(compression.startupCounter, qln::remote::kStartupFrames - 1);
}

// Round trips over real sockets, both ways, directly and through a relay that hands every byte over
// in a segment of its own.
class SocketExchange : public ::testing::TestWithParam<bool> {
 protected:
  // The listener takes port 0 and reports the port it got in port_; with the parameter set the
  // client connects through the relay instead. Connecting before accepting works on one thread
  // because the pending connection waits in the listener's queue.
  void SetUp() override {
    listener_ = qln::platform::ListenTcp("127.0.0.1", 0, &port_);
    ASSERT_NE(listener_, qln::platform::kNoSocket);
    uint16_t port = port_;
    if (GetParam()) {
      relay_ = std::make_unique<qln::testing::ByteRelay>(port_);
      ASSERT_TRUE(relay_->Started());
      port = relay_->Port();
    }
    const qln::platform::Socket client = qln::platform::ConnectTcp("127.0.0.1", port, kPatience);
    ASSERT_NE(client, qln::platform::kNoSocket);
    client_ = qln::remote::MakeSocketTransport(client, kPatience);
    const qln::platform::Socket server = qln::platform::AcceptTcp(listener_, kPatience);
    ASSERT_NE(server, qln::platform::kNoSocket);
    server_ = qln::remote::MakeSocketTransport(server, kPatience);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    relay_.reset();
    qln::platform::CloseSocket(listener_);
  }

  // Sends `payload` from one end while the other receives it; returns what arrived.
  static Bytes Pass(qln::remote::Transport& from, qln::remote::Transport& to, const Bytes& payload, int32_t mode) {
    MessageBuffer sender;
    MessageBuffer receiver;
    TrafficCompression sending = Settled(mode);
    TrafficCompression receiving = Settled(mode);
    Build(sender, payload);
    bool sent = false;
    // The send runs on its own thread because a large frame can fill the socket buffers, and
    // SendFrame would then block until the receiver reads; receiving here at the same time keeps
    // both moving.
    std::thread sending_thread([&] { sent = qln::remote::SendFrame(from, sender, sending); });
    const bool received = qln::remote::ReceiveFrame(to, receiver, receiving, kLimit);
    sending_thread.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(received);
    return Received(receiver);
  }

  qln::platform::Socket listener_ = qln::platform::kNoSocket;
  uint16_t port_ = 0;
  std::unique_ptr<qln::testing::ByteRelay> relay_;
  std::unique_ptr<qln::remote::Transport> client_;
  std::unique_ptr<qln::remote::Transport> server_;
};

TEST_P(SocketExchange, PayloadsArriveWholeAtEveryLevel) {
  const uint32_t seed = qln::testing::TestSeed();
  SCOPED_TRACE(qln::testing::SeedTrace(seed));
  std::mt19937 random(seed);
  // Lengths that reach each level with mode 100 (none, run-length, zlib), with mode 0 for run-length
  // only, compressible and random.
  const size_t big = GetParam() ? 6000 : 300000;
  for (int32_t mode : {100, 0}) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{60}, size_t{900}, big}) {
      for (const Bytes& payload : {Compressible(length), Random(length, random)}) {
        SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(length) + " bytes");
        EXPECT_TRUE(Pass(*client_, *server_, payload, mode) == payload);
        EXPECT_TRUE(Pass(*server_, *client_, payload, mode) == payload);
      }
    }
  }
  if (GetParam()) {
    // All these round trips must have gone over the one relayed connection.
    EXPECT_EQ(relay_->Connections(), 1u);
  }
}

// Frames that arrive together are received one by one, none of the later ones lost.
TEST_P(SocketExchange, FramesSentTogetherArriveInOrder) {
  MessageBuffer buffer;
  TrafficCompression sending = Settled(100);
  // All five are sent before any is received, an empty one among them, and one MessageBuffer
  // serves both sides.
  const Bytes payloads[] = {{1, 2, 3}, {}, Compressible(700), Bytes(5000, 4), {5}};
  for (const Bytes& payload : payloads) {
    Build(buffer, payload);
    ASSERT_TRUE(qln::remote::SendFrame(*client_, buffer, sending));
  }
  TrafficCompression receiving = Settled(100);
  for (const Bytes& payload : payloads) {
    ASSERT_TRUE(qln::remote::ReceiveFrame(*server_, buffer, receiving, kLimit));
    EXPECT_TRUE(Received(buffer) == payload) << payload.size() << " bytes";
  }
}

// A peer that closes ends a receive at once, and sending to it fails instead of ending the process.
TEST_P(SocketExchange, AClosedPeerFailsTheExchange) {
  // Closing the server end makes the client's receive fail on the closed connection.
  server_.reset();
  MessageBuffer buffer;
  TrafficCompression compression;
  EXPECT_FALSE(qln::remote::ReceiveFrame(*client_, buffer, compression, kLimit));
  Build(buffer, Compressible(64 * 1024));
  bool failed = false;
  // Early sends can still be taken into the local socket buffer before the close is seen, so the
  // send is retried up to 200 times, 10 ms apart; it must end in failure rather than end the
  // process by a signal.
  for (int attempt = 0; attempt < 200 && !failed; ++attempt) {
    failed = !qln::remote::SendFrame(*client_, buffer, compression);
    if (!failed) qln::platform::SleepMilliseconds(10);
  }
  EXPECT_TRUE(failed);
}

// Names the two instantiations after whether a relay sits between the ends.
INSTANTIATE_TEST_SUITE_P(Remote, SocketExchange, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ByteAtATimeRelay" : "Direct";
                         });

}  // namespace
