// Fuzzes the client's reading of server replies: the input is everything a server sends back on one
// connection, as one byte stream (frames back to back, split and damaged as the fuzzer likes), while the
// client runs a fixed sequence of calls: the connection set-up, an open of kind 23, a direct read, a
// batched and a single restricted read, a seek, a key, a dictionary text, an open for caching with its
// load and reads from the cache, and the environment's tear-down. The requests go nowhere.
//
// Every buffer handed to the library is a heap block exactly as long as its stated length, so that the
// address sanitizer catches a byte stored beyond it. A call that succeeds must return a length that fits
// its buffer; the tear-down must free everything (the leak checker watches).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qlnio.h"
#include "remote/connection.h"

namespace {

// The server's side of the connection: sends vanish, receives are served from the fuzz input, and the
// end of the input is the server closing the connection.
class ReplayTransport : public qln::remote::Transport {
 public:
  ReplayTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool SendAll(const uint8_t* /*bytes*/, size_t /*length*/) override { return true; }
  int64_t ReceiveSome(uint8_t* bytes, size_t length) override {
    // Hands out at most 7 bytes at a time, so that reads of a frame are reassembled from pieces.
    const size_t n = std::min({length, size_ - offset_, static_cast<size_t>(7)});
    std::memcpy(bytes, data_ + offset_, n);
    offset_ += n;
    return static_cast<int64_t>(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

struct Block {
  explicit Block(int32_t size) : bytes(new uint8_t[static_cast<size_t>(size)]), size(size) {}
  std::unique_ptr<uint8_t[]> bytes;
  int32_t size;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

// A read's result against its buffer: a length within it, or a failure or end.
void CheckRead(int32_t result, int32_t capacity) { Check(result <= capacity); }

void ReadThrough(FileHandle* h) {
  Block record(24);
  Block key(8);
  uint8_t keyLength = 0;
  CheckRead(RMK_read(h, record.bytes.get(), record.size, RMK_READ_NEXT), record.size);
  for (int i = 0; i < 3; ++i) {
    CheckRead(RMK_RestrictedRead(h, record.bytes.get(), record.size, i == 0 ? RMK_READ_CURRENT : RMK_READ_NEXT,
                                 key.bytes.get(), &keyLength, nullptr, 0, static_cast<uint8_t>(key.size), 0x0C),
              record.size);
  }
  CheckRead(RMK_RestrictedRead(h, record.bytes.get(), record.size, RMK_READ_NEXT, key.bytes.get(), &keyLength, nullptr,
                               0, static_cast<uint8_t>(key.size), 0),
            record.size);
  RMK_seek(h, "key", 3, 0);
  CheckRead(RMK_read(h, record.bytes.get(), record.size, RMK_READ_CURRENT), record.size);
  CheckRead(RMK_read(h, record.bytes.get(), record.size, RMK_READ_PREVIOUS), record.size);
  RMK_GetKey(h, key.bytes.get(), key.size, 0);
  Block text(12);
  std::memset(text.bytes.get(), 0, static_cast<size_t>(text.size));
  RMK_dict(h, 1, text.bytes.get(), text.size);
  RMK_getpos(h);
  RMK_geterrno(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Environment* env = RMK_AllocEnv();
  if (env == nullptr) return 0;
  const int32_t error = qln::remote::SetUpOverTransport(env, std::make_unique<ReplayTransport>(data, size), 0);
  if (error == 0) {
    for (uint16_t flags : {uint16_t{0}, uint16_t{0x08}}) {
      FileHandle* h = RMK_OpenExt(env, "[rmt:x;1]f", nullptr, 0, flags, nullptr);
      if (h != RMK_BAD_HANDLE) ReadThrough(h);
    }
  }
  RMK_DeAllocEnv(env);
  return 0;
}
