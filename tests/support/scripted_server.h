// A fake network file server for the client's tests: a thread on a free 127.0.0.1 port that accepts one
// connection, reads each request frame the client sends, records its payload, and answers with the next
// step of its script (a well-formed reply, raw bytes that may be hostile, silence, or a closed
// connection). Requests after the script get the four bytes of status 0, so the client's tear-down
// (CloseChannel) is answered. The client's frames must be plain (the tests keep RMK_TCP_MTU high).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace qln::testing {

using Bytes = std::vector<uint8_t>;

// Builds a payload field by field, big-endian as the protocol sends it.
class PayloadBuilder {
 public:
  PayloadBuilder& U8(uint8_t v);
  PayloadBuilder& U16(uint16_t v);
  PayloadBuilder& U32(uint32_t v);
  PayloadBuilder& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  PayloadBuilder& Raw(const std::string& bytes);
  PayloadBuilder& Counted(const std::string& bytes);  // u32 length, bytes
  PayloadBuilder& String(const std::string& text);    // counted with its NUL
  const Bytes& bytes() const { return bytes_; }
  operator Bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A frame of `payload` sent plain (N = L).
Bytes PlainFrame(const Bytes& payload);

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  // "[rmt:127.0.0.1;PORT]" followed by `name`.
  std::string Name(const std::string& name) const;

  // Script steps, in the order of the requests they answer (add them before the client connects).
  void Reply(const Bytes& payload);    // a plain frame
  void ReplyRaw(const Bytes& bytes);   // these bytes as they are, then the connection stays open
  void ReplyRawAndClose(const Bytes& bytes);  // these bytes, then the connection is closed
  void Silent();                       // no answer; the connection stays open until the client goes
  // The replies of a whole connection set-up: compression agreed (flags 0), channel 7, class 0,
  // version 8000000, identified, settings 1 to 8 taken.
  void ScriptSetUp();

  // Starts the thread (after the script is written).
  void Start();
  // Waits for the connection to end and gives the payloads of every request received, in order.
  std::vector<Bytes> Finish();
  // The requests received so far.
  std::vector<Bytes> Requests();

 private:
  enum class Action { kReply, kRaw, kRawAndClose, kSilent };
  struct Step {
    Action action;
    Bytes bytes;
  };
  void Serve();
  bool ReadFrame(platform::Socket socket, Bytes* payload);

  platform::Socket listener_ = platform::kNoSocket;
  uint16_t port_ = 0;
  std::vector<Step> script_;
  std::mutex lock_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

// Sets an environment variable for the life of the object, then removes it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

}  // namespace qln::testing
