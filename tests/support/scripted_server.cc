/*
 * Implements the fake server. PayloadBuilder appends big-endian fields, PlainFrame puts the 8-byte
 * header on a payload, and ScriptedServer plays its script on its own thread. A test adds steps,
 * calls Start, drives the client, and then calls Finish, which joins the thread and returns every
 * recorded payload. requests_ is shared between the threads under lock_. The thread reads script_
 * without the lock, so every step must be added before Start.
 */
#include "support/scripted_server.h"

#include "common/bytes.h"
#include "support/system.h"

namespace qln::testing {

namespace {

// How long the fake server waits for the client at each step: long enough never to be reached by a
// working client, short enough that a broken one does not hold the test run.
constexpr uint32_t kServerWaitMilliseconds = 20000;

// Loops because one receive may return fewer bytes than asked. A timeout, an error or a closed
// connection (0 or less) ends it with false.
bool ReceiveExactly(platform::Socket socket, uint8_t* bytes, size_t length) {
  while (length > 0) {
    const int64_t got = platform::ReceiveSome(socket, bytes, length, kServerWaitMilliseconds);
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

PayloadBuilder& PayloadBuilder::U8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}
PayloadBuilder& PayloadBuilder::U16(uint16_t v) {
  uint8_t b[2];
  PutBE16(b, v);
  bytes_.insert(bytes_.end(), b, b + 2);
  return *this;
}
PayloadBuilder& PayloadBuilder::U32(uint32_t v) {
  uint8_t b[4];
  PutBE32(b, v);
  bytes_.insert(bytes_.end(), b, b + 4);
  return *this;
}
PayloadBuilder& PayloadBuilder::Raw(const std::string& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}
PayloadBuilder& PayloadBuilder::Counted(const std::string& bytes) {
  return U32(static_cast<uint32_t>(bytes.size())).Raw(bytes);
}
// String("ab") appends the length 3, then 'a', 'b' and a NUL.
PayloadBuilder& PayloadBuilder::String(const std::string& text) { return Counted(text + std::string(1, '\0')); }

Bytes PlainFrame(const Bytes& payload) {
  // Both header words hold the payload length (N = L), which marks the frame as plain. For
  // example, a 4-byte payload gets 00 00 00 04 00 00 00 04 in front of it.
  Bytes frame = PayloadBuilder().U32(static_cast<uint32_t>(payload.size())).U32(static_cast<uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Port 0 lets the system choose a free port, which ListenTcp stores in port_ for Name.
ScriptedServer::ScriptedServer() { listener_ = platform::ListenTcp("127.0.0.1", 0, &port_); }

ScriptedServer::~ScriptedServer() {
  // Joins the serving thread before closing the listener it accepted on.
  if (thread_.joinable()) thread_.join();
  platform::CloseSocket(listener_);
}

std::string ScriptedServer::Name(const std::string& name) const {
  return "[rmt:127.0.0.1;" + std::to_string(port_) + "]" + name;
}

void ScriptedServer::Reply(const Bytes& payload) { script_.push_back({Action::kReply, payload}); }
void ScriptedServer::ReplyRaw(const Bytes& bytes) { script_.push_back({Action::kRaw, bytes}); }
void ScriptedServer::ReplyRawAndClose(const Bytes& bytes) { script_.push_back({Action::kRawAndClose, bytes}); }
void ScriptedServer::Silent() { script_.push_back({Action::kSilent, {}}); }

void ScriptedServer::ScriptSetUp() {
  Reply(PayloadBuilder().U8(0));          // Handshake: no zlib
  Reply(PayloadBuilder().I32(7));         // OpenChannel
  Reply(PayloadBuilder().I32(0));         // GetEnvMode 100
  Reply(PayloadBuilder().I32(8000000));   // GetEnvMode 10
  Reply(PayloadBuilder().U32(1).Counted("/data").Counted("t24").Counted("cfg").Counted("rt"));  // Identify
  for (int setting = 1; setting <= 8; ++setting) Reply(PayloadBuilder().I32(0));  // SetEnvMode
}

void ScriptedServer::Start() { thread_ = std::thread([this] { Serve(); }); }

bool ScriptedServer::ReadFrame(platform::Socket socket, Bytes* payload) {
  uint8_t header[8];
  if (!ReceiveExactly(socket, header, sizeof header)) return false;
  // Only the first header word, the payload length, is used. The whole payload is read and
  // recorded before any reply is sent.
  payload->assign(GetBE32(header), 0);
  if (!ReceiveExactly(socket, payload->data(), payload->size())) return false;
  std::lock_guard<std::mutex> guard(lock_);
  requests_.push_back(*payload);
  return true;
}

void ScriptedServer::Serve() {
  const platform::Socket socket = platform::AcceptTcp(listener_, kServerWaitMilliseconds);
  if (socket == platform::kNoSocket) return;
  Bytes payload;
  bool open = true;
  for (const Step& step : script_) {
    if (!ReadFrame(socket, &payload)) {
      open = false;
      break;
    }
    // Reply steps are sent framed, so the length sent adds the 8 header bytes.
    if (step.action == Action::kReply) platform::SendAll(socket, PlainFrame(step.bytes).data(), step.bytes.size() + 8);
    if (step.action == Action::kRaw || step.action == Action::kRawAndClose)
      platform::SendAll(socket, step.bytes.data(), step.bytes.size());
    if (step.action == Action::kRawAndClose) {
      open = false;
      break;
    }
    if (step.action == Action::kSilent) {
      // Waits until the client gives up and closes (or sends more, which is read and left unanswered).
      uint8_t ignored[256];
      while (platform::ReceiveSome(socket, ignored, sizeof ignored, kServerWaitMilliseconds) > 0) {
      }
      open = false;
      break;
    }
  }
  const Bytes zero = PlainFrame(PayloadBuilder().I32(0));
  while (open && ReadFrame(socket, &payload)) platform::SendAll(socket, zero.data(), zero.size());
  platform::CloseSocket(socket);
}

std::vector<Bytes> ScriptedServer::Finish() {
  if (thread_.joinable()) thread_.join();
  return Requests();
}

std::vector<Bytes> ScriptedServer::Requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

ScopedVariable::ScopedVariable(const char* name, const std::string& value) : name_(name) {
  SetEnvironmentVariable(name, value.c_str());
}

ScopedVariable::~ScopedVariable() { UnsetEnvironmentVariable(name_); }

}  // namespace qln::testing
