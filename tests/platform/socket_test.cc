#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using qln::platform::kNoSocket;
using qln::platform::Socket;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPatience = 5000;  // milliseconds for anything that should happen at once

// A listener on a free port of 127.0.0.1 and one connection to it, from both ends.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = qln::platform::ListenTcp("127.0.0.1", 0, &port_);
    ASSERT_NE(listener_, kNoSocket);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    for (Socket socket : {client_, server_, listener_}) qln::platform::CloseSocket(socket);
  }
  void Connect(const std::string& host = "127.0.0.1") {
    client_ = qln::platform::ConnectTcp(host, port_, kPatience);
    ASSERT_NE(client_, kNoSocket) << host;
    server_ = qln::platform::AcceptTcp(listener_, kPatience);
    ASSERT_NE(server_, kNoSocket);
  }
  // Receives until `length` bytes came or the connection ended.
  static std::string ReceiveAll(Socket socket, size_t length) {
    std::string text;
    char buffer[4096];
    while (text.size() < length) {
      const int64_t n = qln::platform::ReceiveSome(socket, buffer, sizeof buffer, kPatience);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  Socket listener_ = kNoSocket;
  Socket client_ = kNoSocket;
  Socket server_ = kNoSocket;
  uint16_t port_ = 0;
};

TEST_F(SocketTest, BytesTravelBothWays) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Connect(host);
    if (HasFatalFailure()) return;
    std::string request(1 << 20, '\0');
    for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i * 7 + i / 251);
    bool sent = false;
    std::thread sender([&] { sent = qln::platform::SendAll(client_, request.data(), request.size()); });
    const std::string arrived = ReceiveAll(server_, request.size());
    sender.join();
    EXPECT_TRUE(sent) << host;
    EXPECT_TRUE(arrived == request) << host << ": " << arrived.size() << " bytes arrived";

    ASSERT_TRUE(qln::platform::SendAll(server_, "reply", 5));
    EXPECT_EQ(ReceiveAll(client_, 5), "reply") << host;
    qln::platform::CloseSocket(client_);
    qln::platform::CloseSocket(server_);
    client_ = server_ = kNoSocket;
  }
}

TEST_F(SocketTest, ReceivingGivesUpAfterTheTimeLimit) {
  Connect();
  char byte;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(qln::platform::ReceiveSome(client_, &byte, 1, 100), qln::platform::kReceiveTimedOut);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));
}

TEST_F(SocketTest, AClosedPeerEndsReceivingAndFailsSending) {
  Connect();
  qln::platform::CloseSocket(server_);
  server_ = kNoSocket;
  char buffer[16];
  EXPECT_EQ(qln::platform::ReceiveSome(client_, buffer, sizeof buffer, kPatience), 0);
  // The first sends may still be taken in; the peer's reset fails a later one (and on POSIX systems
  // does not end the process with a signal).
  const std::string block(64 * 1024, 'x');
  bool failed = false;
  for (int attempt = 0; attempt < 200 && !failed; ++attempt) {
    failed = !qln::platform::SendAll(client_, block.data(), block.size());
    if (!failed) qln::platform::SleepMilliseconds(10);
  }
  EXPECT_TRUE(failed);
}

TEST_F(SocketTest, ASendTimeLimitEndsASendThatCannotFinish) {
  Connect();
  ASSERT_TRUE(qln::platform::SetSendTimeout(client_, 200));
  // The peer reads nothing: more than the two ends' buffers hold cannot be sent.
  const std::string block(64 << 20, 'x');
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(qln::platform::SendAll(client_, block.data(), block.size()));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST_F(SocketTest, WaitsEndWhenNothingComes) {
  EXPECT_EQ(qln::platform::AcceptTcp(listener_, 50), kNoSocket);  // no client
  // A port nobody listens on any more refuses.
  qln::platform::CloseSocket(listener_);
  listener_ = kNoSocket;
  EXPECT_EQ(qln::platform::ConnectTcp("127.0.0.1", port_, kPatience), kNoSocket);
}

TEST(ListenTcp, TakesOnlyADottedAddress) {
  EXPECT_EQ(qln::platform::ListenTcp("not an address", 0, nullptr), kNoSocket);
}

}  // namespace
