// A frame transport in memory: what is sent is kept, and what is received comes from a byte string
// handed over in segments of a chosen size, then as a closed connection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "remote/frame_exchange.h"

namespace qln::testing {

class MemoryTransport : public remote::Transport {
 public:
  MemoryTransport() = default;
  // Receives come from `incoming`, at most `segment` bytes each (0: as many as asked).
  explicit MemoryTransport(std::vector<uint8_t> incoming, size_t segment = 0)
      : incoming_(std::move(incoming)), segment_(segment) {}

  bool SendAll(const uint8_t* bytes, size_t length) override {
    sent_.insert(sent_.end(), bytes, bytes + length);
    return true;
  }

  int64_t ReceiveSome(uint8_t* bytes, size_t length) override {
    size_t count = std::min(length, incoming_.size() - position_);
    if (segment_ != 0) count = std::min(count, segment_);
    if (count > 0) std::memcpy(bytes, incoming_.data() + position_, count);
    position_ += count;
    return static_cast<int64_t>(count);  // 0 once everything was received: the peer closed
  }

  const std::vector<uint8_t>& Sent() const { return sent_; }
  // What was sent becomes what is received next (a peer that echoes), from its start.
  void Echo() {
    incoming_ = sent_;
    position_ = 0;
    sent_.clear();
  }
  size_t Unread() const { return incoming_.size() - position_; }

 private:
  std::vector<uint8_t> incoming_;
  size_t position_ = 0;
  size_t segment_ = 0;
  std::vector<uint8_t> sent_;
};

}  // namespace qln::testing
