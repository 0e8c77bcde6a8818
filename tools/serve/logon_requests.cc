// The logon requests: a client's logon is checked against this server's own security, the security
// library named in RMODBSEC64.INI under the root, or the company and user files under the root, never
// with a dialog. The server never asks the client to run a security library of its own.
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "remote/protocol.h"
#include "serve/session.h"

namespace qln::serve {

using remote::MessageBuffer;

namespace {

// The status a client is told: 0 once logged on; a refusal is never 2, which would ask the client to
// load a security library.
uint32_t StatusForClient(int32_t result, int32_t status) {
  if (result == 1) return 0;
  return static_cast<uint32_t>(status == RM_LOGON_STATUS_NO_DIALOG || status == 0 ? RM_LOGON_STATUS_REFUSED : status);
}

// The request's texts, cleared from memory when the request is done.
struct ReceivedTexts {
  std::string values[5];
  ~ReceivedTexts() {
    for (std::string& value : values) platform::ClearSecret(value.data(), value.size());
  }
  const char* operator[](int i) const { return values[i].c_str(); }
};

}  // namespace

bool Session::Logon(MessageBuffer& in, MessageBuffer& out) {
  in.TakeU32();  // channel id
  ReceivedTexts texts;
  for (int i = 0; i < 4; ++i) texts.values[i] = in.TakeTwiceCounted();
  in.TakeTwiceCounted();  // the client's data path: a name on the client's side, not used here
  if (in.Failed()) return false;
  int32_t flags = RM_LOGON_NO_DIALOG;
  int32_t status = 0;
  char message[RM_LOGON_MESSAGE_SIZE] = {};
  const int32_t result =
      RMLogon(env_, texts[0], texts[1], texts[2], texts[3], &flags, root_.c_str(), nullptr, nullptr, &status, message);
  loggedOn_ = result == 1;
  out.PutI32(result);
  out.PutU32(0);  // no data for a security library
  out.PutU32(StatusForClient(result, status));
  out.PutCountedText(message);
  return true;
}

bool Session::Logoff(MessageBuffer& in, MessageBuffer& out) {
  in.TakeU32();  // channel id
  ReceivedTexts texts;
  for (int i = 0; i < 4; ++i) texts.values[i] = in.TakeTwiceCounted();
  int32_t flags = static_cast<int32_t>(in.TakeU32()) & ~(RM_LOGON_AT_SERVER | RM_LOGON_AT_SERVER_ONLY);
  if (in.Failed()) return false;
  int32_t status = 0;
  char message[RM_LOGON_MESSAGE_SIZE] = {};
  const int32_t result = RMLogoff(env_, texts[0], texts[1], texts[2], texts[3], &flags, &status, message);
  if (result == 1) loggedOn_ = false;
  out.PutI32(result);
  out.PutU32(result == 1 ? 0 : static_cast<uint32_t>(status));
  out.PutCountedText(message);
  return true;
}

}  // namespace qln::serve
