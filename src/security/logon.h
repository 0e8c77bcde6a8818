// RMLogon and RMLogoff: the logon values stored in the environment, then the logon itself through the
// external security library, the application's own security, or the connected server.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln::security {

// The texts of a logon or logoff, as the caller gave them (null or empty: keep the stored value).
struct LogonTexts {
  const char* user;
  const char* company;
  const char* password;
  const char* fourth;
};

struct LogonRequestArguments {
  LogonTexts texts;
  int32_t* flags;        // may be null; receives the flags finally used
  const char* dataPath;  // null or empty: keep the stored one
  void* passThrough1;
  void* passThrough2;
};

// Both return 1 or 0 and leave an error number in *status (0 when none); *message (at least
// RM_LOGON_MESSAGE_SIZE bytes, may be null) receives the security library's or server's message.
int32_t Logon(Environment* env, const LogonRequestArguments& arguments, int32_t* status, char* message);
int32_t Logoff(Environment* env, const LogonTexts& texts, int32_t* flags, int32_t* status, char* message);

}  // namespace qln::security
