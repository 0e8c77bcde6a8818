// qlnio-serve started for a test, and a client that speaks raw frames to it: each request is built in
// the client's message buffer, sent as one frame, and the reply read back into the same buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remote/frame_exchange.h"
#include "remote/message_buffer.h"
#include "support/child_process.h"

namespace qln::testing {

// The server serving `root` on a free port of 127.0.0.1, with further command-line options.
class ServeProcess {
 public:
  explicit ServeProcess(const std::string& root, const std::vector<std::string>& options = {});
  // True once the server printed the port it listens on.
  bool Started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  int ProcessId() const { return child_.ProcessId(); }
  ChildProcess& child() { return child_; }

 private:
  ChildProcess child_;
  uint16_t port_ = 0;
};

class TestTransport;

class RawClient {
 public:
  ~RawClient();
  // Connects to the server's port (no requests yet). Replies are awaited at most 10 s.
  explicit RawClient(uint16_t port);
  bool Connected() const { return transport_ != nullptr; }

  // Starts request `code`; its fields are then put into buffer().
  remote::MessageBuffer& Begin(uint8_t code);
  // Sends the request and receives the reply, whose fields are then taken from buffer().
  bool Exchange();
  remote::MessageBuffer& buffer() { return buffer_; }

  // The client's set-up: Handshake (asking for `compressionFlags`), OpenChannel, GetEnvMode 100 with
  // channel 0, GetEnvMode 10, Identify, and SetEnvMode 1 to 8 with a fresh environment's values. ""
  // or what went wrong.
  std::string SetUp(uint8_t compressionFlags = 0);
  uint32_t channel() const { return channel_; }

  // OpenFile for `name` (flags 0, writable): the file number, or -1 with the error in *error.
  int32_t Open(const std::string& name, uint32_t* error = nullptr);
  // A channel request with no field but the channel id (transactions): its status.
  int32_t ChannelRequest(uint8_t code);
  // GetPosition of `file`: a cheap request that shows the connection works. -100 when the exchange
  // failed.
  int32_t Position(int32_t file);

  // Sends bytes as they are, outside any frame.
  bool SendBytes(const std::string& bytes);
  // True when the server ends the connection (within the receive limit) without sending anything.
  bool ClosedByServer();
  // Closes the connection from this side.
  void Drop();

 private:
  std::unique_ptr<TestTransport> transport_;
  remote::MessageBuffer buffer_;
  remote::TrafficCompression compression_;
  uint32_t channel_ = 0;
};

}  // namespace qln::testing
