// A relay between a client and a server on 127.0.0.1 that splits every transfer into one-byte
// segments: each byte that arrives from either side is sent on by itself (the relay's connections
// send small writes at once), so the receiving end meets every message cut at every byte.
//
// The relay listens on a free port of 127.0.0.1 and, for each connection it accepts, connects to the
// target port and forwards both directions in threads of its own. When one side closes, the relay
// closes both. Stop (or the destructor) ends every connection and the listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace qln::testing {

class ByteRelay {
 public:
  explicit ByteRelay(uint16_t targetPort);
  ~ByteRelay();
  ByteRelay(const ByteRelay&) = delete;
  ByteRelay& operator=(const ByteRelay&) = delete;

  // Whether the relay listens; Port() is where clients connect instead of the target.
  bool Started() const { return listener_ != platform::kNoSocket; }
  uint16_t Port() const { return port_; }
  // The connections accepted so far.
  size_t Connections();
  void Stop();

 private:
  struct Connection;
  void AcceptLoop();

  uint16_t targetPort_;
  uint16_t port_ = 0;
  platform::Socket listener_ = platform::kNoSocket;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;  // guards connections_
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace qln::testing
