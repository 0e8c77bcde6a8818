/*
 * Drives a real qlnio-serve process from the tests. ServeProcess starts it as a child on port 0
 * and reads the chosen port from its announcement line. RawClient speaks the protocol by hand over
 * TestTransport. Begin builds a request in buffer_, and Exchange sends it and leaves the reply in
 * the same buffer to be taken from. SetUp must come before Open, ChannelRequest or Position,
 * because they depend on the channel and compression mode it agrees on.
 */
#include "support/serve_client.h"

#include <cstdlib>

#include "platform/platform.h"
#include "qlnio.h"
#include "remote/protocol.h"

namespace qln::testing {

namespace {

constexpr uint32_t kReplyLimitMilliseconds = 10000;

const char kServePath[] = QLNIO_SERVE_PATH;

// "qlnio-serve listening on 127.0.0.1:PORT root DIR": the port.
uint16_t PortOf(const std::string& line) {
  const std::string prefix = "qlnio-serve listening on 127.0.0.1:";
  if (line.compare(0, prefix.size(), prefix) != 0) return 0;
  // A line without this prefix gives port 0, and so does a number that does not parse.
  return static_cast<uint16_t>(std::strtoul(line.c_str() + prefix.size(), nullptr, 10));
}

}  // namespace

// The test's side of a connection: a receive that gets nothing in time says so, apart from a closed or
// failed connection.
class TestTransport : public remote::Transport {
 public:
  explicit TestTransport(platform::Socket socket) : socket_(socket) {}
  ~TestTransport() override { platform::CloseSocket(socket_); }
  TestTransport(const TestTransport&) = delete;
  TestTransport& operator=(const TestTransport&) = delete;
  bool SendAll(const uint8_t* bytes, size_t length) override { return platform::SendAll(socket_, bytes, length); }
  int64_t ReceiveSome(uint8_t* bytes, size_t length) override {
    const int64_t received = platform::ReceiveSome(socket_, bytes, length, kReplyLimitMilliseconds);
    // Remembers whether the last receive timed out, so ClosedByServer can tell a silent server
    // from a closed one. The timeout itself is passed on as -1, like any other failure.
    timedOut_ = received == platform::kReceiveTimedOut;
    return received < 0 ? -1 : received;
  }
  bool timedOut() const { return timedOut_; }

 private:
  platform::Socket socket_;
  bool timedOut_ = false;
};

QLN_CHILD_MAIN(ServeProgram) { BecomeProgram(kServePath, arguments); }

ServeProcess::ServeProcess(const std::string& root, const std::vector<std::string>& options)
    : child_("ServeProgram", [&] {
        std::vector<std::string> arguments{"--root", root, "--port", "0"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return arguments;
      }()) {
  // The port comes from the line Listen returns; PortOf gives 0 when that line is not the
  // announcement.
  if (child_.Started()) port_ = PortOf(child_.Listen());
}

RawClient::RawClient(uint16_t port) {
  const platform::Socket socket = platform::ConnectTcp("127.0.0.1", port, kReplyLimitMilliseconds);
  // When the connection fails, transport_ stays empty. Exchange, SendBytes and ClosedByServer then
  // all return false.
  if (socket != platform::kNoSocket) transport_ = std::make_unique<TestTransport>(socket);
}

RawClient::~RawClient() = default;

remote::MessageBuffer& RawClient::Begin(uint8_t code) {
  buffer_.BeginRequest(code);
  return buffer_;
}

bool RawClient::Exchange() {
  if (transport_ == nullptr) return false;
  return remote::SendFrame(*transport_, buffer_, compression_) &&
         remote::ReceiveFrame(*transport_, buffer_, compression_, remote::kClientMaxReplyPayload);
}

std::string RawClient::SetUp(uint8_t compressionFlags) {
  Begin(remote::kHandshake).PutU8(compressionFlags);
  buffer_.PutU32(remote::kDefaultCompressionThreshold);
  buffer_.PutU32(remote::kDefaultZlibThreshold);
  if (!Exchange()) return "Handshake failed";
  const uint8_t flags = buffer_.TakeU8();
  if ((flags & ~remote::kHandshakeZlibFlag) != 0) return "Handshake answered flags " + std::to_string(flags);
  // Any flag bit other than the zlib one is refused. The answer picks zlib, or run-length when it
  // is 0, for every later frame.
  compression_.mode = flags != 0 ? remote::kCompressionModeZlib : remote::kCompressionModeRunLength;

  Begin(remote::kOpenChannel);
  if (!Exchange()) return "OpenChannel failed";
  channel_ = buffer_.TakeU32();
  // A reply of all ones means the server gave no channel.
  if (channel_ == 0xFFFFFFFFu) return "OpenChannel refused";

  Begin(remote::kGetEnvMode).PutU32(0);
  buffer_.PutU32(remote::kVersionSetting);
  if (!Exchange()) return "GetEnvMode 100 failed";
  // The top 16 bits of the answer hold the class, and the refused class ends the set-up.
  if ((buffer_.TakeU32() >> 16) == remote::kRefusedVersionClass) return "GetEnvMode 100 refused the version";

  Begin(remote::kGetEnvMode).PutU32(channel_);
  buffer_.PutU32(RM_ENV_VERSION);
  if (!Exchange()) return "GetEnvMode 10 failed";
  const int32_t version = buffer_.TakeI32();
  if (version < remote::kMinimumVersion) return "server version " + std::to_string(version);

  Begin(remote::kIdentify).PutU32(channel_);
  buffer_.PutString("test client");
  if (!Exchange()) return "Identify failed";
  if (buffer_.TakeU32() == 0) return "Identify refused";
  for (int i = 0; i < 4; ++i) buffer_.TakeCountedText();
  if (buffer_.Failed()) return "Identify's reply is short";

  Environment* local = RMK_AllocEnv();
  std::string problem;
  // Sends settings 1 to 8 with the values of a fresh local environment, text settings as strings
  // and the rest as 32-bit numbers. The loop stops after the first problem.
  for (int32_t number = 1; number <= 8 && problem.empty(); ++number) {
    Begin(remote::kSetEnvMode).PutU32(channel_);
    buffer_.PutU32(static_cast<uint32_t>(number));
    const int64_t value = RMGetEnvMode(local, number);
    if (number >= RM_ENV_DATA_PATH && number <= RM_ENV_TEXT8) {
      // For the text settings, RMGetEnvMode's value is used as a pointer to the string.
      buffer_.PutString(reinterpret_cast<const char*>(static_cast<intptr_t>(value)));
    } else {
      buffer_.PutU32(static_cast<uint32_t>(value));
    }
    if (!Exchange()) problem = "SetEnvMode " + std::to_string(number) + " failed";
    const int32_t status = buffer_.TakeI32();
    if (status == remote::kStatusFailed || status == RM_REFUSED) {
      problem = "SetEnvMode " + std::to_string(number) + " answered " + std::to_string(status);
    }
  }
  RMK_DeAllocEnv(local);
  return problem;
}

int32_t RawClient::Open(const std::string& name, uint32_t* error) {
  Begin(remote::kOpenFile).PutU32(channel_);
  buffer_.PutString(name.c_str());
  buffer_.PutU32(0);  // no password
  buffer_.PutU16(0);
  buffer_.PutU32(1);
  if (!Exchange()) return -1;
  const int32_t number = buffer_.TakeI32();
  // Only a failed open reads the error code that follows the status.
  if (number == remote::kStatusFailed && error != nullptr) *error = buffer_.TakeU32();
  return number;
}

int32_t RawClient::ChannelRequest(uint8_t code) {
  Begin(code).PutU32(channel_);
  // -100 stands for a failed exchange.
  return Exchange() ? buffer_.TakeI32() : -100;
}

int32_t RawClient::Position(int32_t file) {
  Begin(remote::kGetPosition).PutU32(static_cast<uint32_t>(file));
  return Exchange() ? buffer_.TakeI32() : -100;
}

bool RawClient::SendBytes(const std::string& bytes) {
  return transport_ != nullptr &&
         transport_->SendAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void RawClient::Drop() { transport_.reset(); }

bool RawClient::ClosedByServer() {
  if (transport_ == nullptr) return false;
  uint8_t byte;
  const int64_t received = transport_->ReceiveSome(&byte, 1);
  // Reads one byte. A 0 (orderly close) or a failure other than a timeout counts as closed; a
  // received byte or a timeout does not.
  return received == 0 || (received < 0 && !transport_->timedOut());
}

}  // namespace qln::testing
