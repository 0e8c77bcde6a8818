// The directory and callback requests (searching the server's directories, a file's mode bits, a
// command run by the server) and the logon requests of a connected environment, one function each. Each
// takes the environment lock and returns the failure value given with it when the exchange fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"

namespace qln::remote {

// FindFirst: the search id (-1: nothing found or the exchange failed) and the first name.
int32_t FindFirstRequest(Environment* env, const char* pattern, std::string* name);
// FindNext: 0 when no further name was found (also on failure), else not 0 with the name.
uint32_t FindNextRequest(Environment* env, uint32_t searchId, std::string* name);
// FindClose: the server's status (0 on failure).
uint32_t FindCloseRequest(Environment* env, uint32_t searchId);
// FileMode: the mode bits, or 0xFFFF when the server refuses or the exchange fails.
constexpr uint32_t kNoFileMode = 0xFFFF;
uint32_t FileModeRequest(Environment* env, const char* path);
// RemoteCommand: the server's u16 result, or -1 when the exchange fails. `texts` holds the callback's
// six text arguments (null: absent).
int32_t RemoteCommandRequest(Environment* env, const char* const texts[6]);

// Logon: the result (-1 on failure) and the rest of the reply.
struct LogonReply {
  int32_t result = -1;
  std::vector<uint8_t> securityData;  // the server's data for the security library (its B bytes)
  uint32_t status = 0;
  std::string securityLibrary;        // when the status is 2
  std::string message;
};
constexpr uint32_t kLogonLoadLibrary = 2;
// The four logon texts and the data path come from the environment (settings 17, 16, 18, 19 and 6).
bool LogonRequest(Environment* env, LogonReply* reply);

struct LogoffReply {
  int32_t result = -1;
  uint32_t status = 0;
  std::string message;
};
// `texts`: the user code, company code, password and fourth string given to the logoff.
bool LogoffRequest(Environment* env, const char* const texts[4], uint32_t flags, LogoffReply* reply);

}  // namespace qln::remote
