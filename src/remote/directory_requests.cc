/*
 * Client side of the directory search, file-mode, remote-command, logon and logoff requests. Each
 * function takes the environment lock, fails with its own failure value when there is no
 * connection or the exchange fails, and builds its request in the connection's shared buffer. It
 * takes every reply field first and checks ReplyTaken once before writing any output, so outputs
 * stay untouched on failure. Several replies carry a field only when an earlier one has a given
 * value.
 */
#include "remote/directory_requests.h"

#include <cstring>

#include "remote/connection.h"

namespace qln::remote {

namespace {

// A null text goes out as length 0.
void PutTwiceCountedText(MessageBuffer& m, const char* text) {
  m.PutTwiceCounted(text, text != nullptr ? std::strlen(text) : 0);
}

}  // namespace

// The name follows only when the id is not -1; a valid "nothing found" reply sets `name` to the
// empty string and returns -1.
int32_t FindFirstRequest(Environment* env, const char* pattern, std::string* name) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return -1;
  BeginRequest(*c, kFindFirst).PutString(pattern);
  if (!Exchange(*c)) return -1;
  const int32_t id = c->buffer.TakeI32();
  std::string first;
  if (id != -1) first = c->buffer.TakeCountedText();
  if (!ReplyTaken(*c)) return -1;
  *name = first;
  return id;
}

// As with FindFirst, the name follows only when `found` is not 0; otherwise `name` becomes empty.
uint32_t FindNextRequest(Environment* env, uint32_t searchId, std::string* name) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return 0;
  BeginRequest(*c, kFindNext).PutU32(searchId);
  if (!Exchange(*c)) return 0;
  const uint32_t found = c->buffer.TakeU32();
  std::string next;
  if (found != 0) next = c->buffer.TakeCountedText();
  if (!ReplyTaken(*c)) return 0;
  *name = next;
  return found;
}

uint32_t FindCloseRequest(Environment* env, uint32_t searchId) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return 0;
  BeginRequest(*c, kFindClose).PutU32(searchId);
  if (!Exchange(*c)) return 0;
  const uint32_t status = c->buffer.TakeU32();
  return ReplyTaken(*c) ? status : 0;
}

uint32_t FileModeRequest(Environment* env, const char* path) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return kNoFileMode;
  BeginRequest(*c, kFileMode).PutString(path);
  if (!Exchange(*c)) return kNoFileMode;
  const int32_t status = c->buffer.TakeI32();
  // The mode field follows only a status other than -1, so it is taken only then.
  const uint16_t mode = status != -1 ? c->buffer.TakeU16() : 0;
  return ReplyTaken(*c) && status != -1 ? mode : kNoFileMode;
}

int32_t RemoteCommandRequest(Environment* env, const char* const texts[6]) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return -1;
  MessageBuffer& m = BeginRequest(*c, kRemoteCommand);
  for (int i = 0; i < 6; ++i) m.PutFlaggedString(texts[i]);
  if (!Exchange(*c)) return -1;
  // The u16 result widened to int32 keeps 0 to 65535 apart from the failure value -1.
  const uint16_t result = m.TakeU16();
  return ReplyTaken(*c) ? result : -1;
}

// The reply carries a length B, and when B is not 0 a counted block of at most B bytes. The block
// is zero-padded to B: B = 16 with 10 counted bytes gives 10 data bytes and 6 zeros. The library
// name follows only for status 2.
bool LogonRequest(Environment* env, LogonReply* reply) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return false;
  MessageBuffer& m = BeginRequest(*c, kLogon);
  m.PutU32(c->channelId);
  PutTwiceCountedText(m, env->userCode);
  PutTwiceCountedText(m, env->companyCode);
  PutTwiceCountedText(m, env->password);
  PutTwiceCountedText(m, env->logonString4);
  PutTwiceCountedText(m, env->dataPath);
  if (!Exchange(*c)) return false;
  LogonReply taken;
  taken.result = m.TakeI32();
  const uint32_t dataLength = m.TakeU32();
  if (dataLength != 0) {
    uint32_t counted = 0;
    const uint8_t* data = m.TakeCounted(&counted);
    if (counted > dataLength) {
      c->broken = true;  // more than the caller's buffer of B bytes holds
      return false;
    }
    if (data != nullptr) taken.securityData.assign(data, data + counted);
    taken.securityData.resize(dataLength);
  }
  taken.status = m.TakeU32();
  if (taken.status == kLogonLoadLibrary) taken.securityLibrary = m.TakeCountedText();
  taken.message = m.TakeCountedText();
  if (!ReplyTaken(*c)) return false;
  *reply = std::move(taken);
  return true;
}

// The same shared-buffer sequence as Logon; the four texts go twice-counted, with null as length
// 0, and a damaged reply leaves `reply` unchanged.
bool LogoffRequest(Environment* env, const char* const texts[4], uint32_t flags, LogoffReply* reply) {
  ExchangeScope scope(env);
  NetConnection* c = env->server;
  if (c == nullptr) return false;
  MessageBuffer& m = BeginRequest(*c, kLogoff);
  m.PutU32(c->channelId);
  for (int i = 0; i < 4; ++i) PutTwiceCountedText(m, texts[i]);
  m.PutU32(flags);
  if (!Exchange(*c)) return false;
  LogoffReply taken;
  taken.result = m.TakeI32();
  taken.status = m.TakeU32();
  taken.message = m.TakeCountedText();
  if (!ReplyTaken(*c)) return false;
  *reply = std::move(taken);
  return true;
}

}  // namespace qln::remote
