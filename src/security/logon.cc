/*
 * Carries out a logon or logoff for an environment. The caller's texts and data path are first
 * stored in the environment's fixed fields, and the caller's flags replace the stored flags. When
 * either server bit is set, the request goes to the connected server. Otherwise a local logon runs
 * the security library named by the settings file, or the application's own security when there is
 * no settings file. The server may answer by naming a security library for the client to run
 * before it asks again. The flags finally used are written back to the caller.
 */
#include "security/logon.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/registry.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "remote/directory_requests.h"
#include "security/application_security.h"
#include "security/security_library.h"

namespace qln::security {

namespace {

// A server may ask the client to run a security library and repeat the logon this many times.
constexpr int kMostServerRepeats = 10;
// Either bit alone sends a logon or logoff to the server instead of the local path.
constexpr int32_t kServerFlags = RM_LOGON_AT_SERVER | RM_LOGON_AT_SERVER_ONLY;

// True for null, which means "keep the stored value", or for a text whose length plus its
// terminating NUL fits the field: for a 16-byte field, 15 characters at most.
template <size_t N>
bool Fits(const char* text, const char (&)[N]) {
  return text == nullptr || std::strlen(text) < N;
}

template <size_t N>
void StoreText(char (&field)[N], const char* text) {
  // Null or empty keeps the old field. Otherwise the field is zeroed first, and because Fits has
  // already guaranteed strlen < N, the copied bytes always leave at least one NUL at the end.
  if (text == nullptr || text[0] == '\0') return;
  std::memset(field, 0, N);
  std::memcpy(field, text, std::strlen(text));
}

// Stores the texts; false (nothing stored) when one is longer than its field.
bool StoreTexts(Environment* env, const LogonTexts& texts, const char* dataPath) {
  // Every text is checked before any is stored, so a too-long text leaves the environment exactly
  // as it was.
  if (!Fits(texts.user, env->userCode) || !Fits(texts.company, env->companyCode) ||
      !Fits(texts.password, env->password) || !Fits(texts.fourth, env->logonString4) ||
      !Fits(dataPath, env->dataPath)) {
    return false;
  }
  StoreText(env->userCode, texts.user);
  StoreText(env->companyCode, texts.company);
  // The old password is wiped with the platform's secret-clearing call, not just overwritten, and
  // only when a new one replaces it.
  if (texts.password != nullptr && texts.password[0] != '\0') platform::ClearSecret(env->password, sizeof env->password);
  StoreText(env->password, texts.password);
  StoreText(env->logonString4, texts.fourth);
  StoreText(env->dataPath, dataPath);
  return true;
}

// Copies at most RM_LOGON_MESSAGE_SIZE - 1 characters plus a NUL. A null buffer or an empty text
// leaves the caller's message untouched.
void PassMessage(char* message, const char* text) {
  if (message != nullptr && text != nullptr && text[0] != '\0') std::snprintf(message, RM_LOGON_MESSAGE_SIZE, "%s", text);
}

// Every refusal path goes through here: the error number lands in *status and the call reports 0.
int32_t Refused(int32_t* status, int32_t number) {
  *status = number;
  return 0;
}

// Returns 1 when the library accepts the logon (nonzero result) or reports
// RM_LOGON_STATUS_NO_DIALOG. Otherwise it returns 0 with status RM_LOGON_STATUS_REFUSED and the
// library's message. Only called after LoadSecurityLibrary returned 0, so env->securityHooks is
// set.
int32_t CallLogonHook(Environment* env, int32_t* flags, void* passThrough1, void* passThrough2, int32_t* status,
                      char* message) {
  SecurityHooks* hooks = env->securityHooks;
  char hookMessage[RM_LOGON_MESSAGE_SIZE] = {};
  const int32_t result = hooks->logon(env->userCode, env->companyCode, env->password, env->logonString4, flags,
                                      env->dataPath, hooks->state, passThrough1, passThrough2, status, hookMessage);
  // The library may fill all RM_LOGON_MESSAGE_SIZE bytes, so the last byte is forced to NUL before
  // the text is read.
  hookMessage[RM_LOGON_MESSAGE_SIZE - 1] = '\0';
  if (result != 0 || *status == RM_LOGON_STATUS_NO_DIALOG) return 1;
  PassMessage(message, hookMessage);
  return Refused(status, RM_LOGON_STATUS_REFUSED);
}

// The settings file decides the path. Loaded (0) uses the library; missing (RMK_E_NO_SUCH_FILE)
// falls back to the application's security; any other load error is returned as the refusal
// status.
int32_t LocalLogon(Environment* env, const LogonRequestArguments& arguments, int32_t* status, char* message) {
  const int32_t loaded = LoadSecurityLibrary(env);
  if (loaded == 0) {
    // The library may change the flags, so they pass through a local and are stored back in the
    // environment afterwards.
    int32_t flags = env->setting20;
    const int32_t result = CallLogonHook(env, &flags, arguments.passThrough1, arguments.passThrough2, status, message);
    env->setting20 = flags;
    return result;
  }
  if (loaded != RMK_E_NO_SUCH_FILE) return Refused(status, loaded);
  int32_t applicationStatus = 0;
  if (ApplicationLogon(env, &applicationStatus)) return 1;
  // Codes that do not validate while the dialog is forbidden: not logged on, and status 2 tells the
  // caller that only a signon could have helped.
  return Refused(status, applicationStatus != 0 ? applicationStatus : RM_LOGON_STATUS_REFUSED);
}

// The name a server gives for its security library is used only as a bare file name, found beside the
// data path or in the system's library directories: never a path of the server's choosing.
bool IsBareLibraryName(const std::string& name) {
  return !name.empty() && name.find_first_of("/\\:") == std::string::npos && name != "." && name != "..";
}

// Each round sends a logon request. When the reply asks for a security library, that library is
// loaded, run once with the server's data, and the request is repeated. Repeats 0 through 9 run
// the library, so at most 11 requests are sent.
int32_t ServerLogon(Environment* env, int32_t* status, char* message) {
  if (env->server == nullptr) return Refused(status, RMK_E_NETWORK);
  remote::LogonReply reply;
  for (int repeat = 0;; ++repeat) {
    // The reply is reset each round so that no field of an earlier reply survives into the final
    // answer.
    reply = remote::LogonReply();
    if (!remote::LogonRequest(env, &reply)) return Refused(status, RMK_E_NETWORK);
    // The loop stops when the reply is final, when the caller allowed the server only, or after
    // the tenth library run. In every case the last reply's status, message and result are what
    // the caller gets.
    if (reply.status != remote::kLogonLoadLibrary || (env->setting20 & RM_LOGON_AT_SERVER_ONLY) != 0 ||
        repeat == kMostServerRepeats) {
      break;
    }
    std::snprintf(env->serverSecurityLibrary, sizeof env->serverSecurityLibrary, "%s", reply.securityLibrary.c_str());
    // From here on the flags hold only RM_LOGON_AT_SERVER, which also clears
    // RM_LOGON_AT_SERVER_ONLY for the following rounds.
    env->setting20 = RM_LOGON_AT_SERVER;
    if (!IsBareLibraryName(reply.securityLibrary) || LoadNamedSecurityLibrary(env, reply.securityLibrary) != 0) {
      return Refused(status, RMK_E_LOGON);
    }
    // The server's data reaches the library as the two pass-through values: its bytes and their count.
    int32_t hookStatus = 0;
    int32_t flags = env->setting20;
    SecurityHooks* hooks = env->securityHooks;
    char hookMessage[RM_LOGON_MESSAGE_SIZE] = {};
    hooks->logon(env->userCode, env->companyCode, env->password, env->logonString4, &flags, env->dataPath,
                 hooks->state, reply.securityData.data(), reinterpret_cast<void*>(reply.securityData.size()),
                 &hookStatus, hookMessage);
    env->setting20 = flags;
  }
  *status = static_cast<int32_t>(reply.status);
  PassMessage(message, reply.message.c_str());
  return reply.result == 1 ? 1 : 0;
}

}  // namespace

// Returns 1 on a successful logon. The status is zeroed before anything else, so a success leaves
// 0 unless the server or library set a number.
int32_t Logon(Environment* env, const LogonRequestArguments& arguments, int32_t* status, char* message) {
  EnvironmentScope scope(env);
  *status = 0;
  if (!StoreTexts(env, arguments.texts, arguments.dataPath)) return Refused(status, RMK_E_LENGTH);
  if (arguments.flags != nullptr) env->setting20 = *arguments.flags;
  const int32_t result = (env->setting20 & kServerFlags) != 0 ? ServerLogon(env, status, message)
                                                               : LocalLogon(env, arguments, status, message);
  // Written back on both success and refusal, so the caller sees any flag changes made by the
  // library or server path.
  if (arguments.flags != nullptr) *arguments.flags = env->setting20;
  return result;
}

// Same storage and routing rules as Logon, but with no data path. The server receives the caller's
// own text pointers, not the stored fields.
int32_t Logoff(Environment* env, const LogonTexts& texts, int32_t* flags, int32_t* status, char* message) {
  EnvironmentScope scope(env);
  *status = 0;
  if (!StoreTexts(env, texts, nullptr)) return Refused(status, RMK_E_LENGTH);
  if (flags != nullptr) env->setting20 = *flags;
  if ((env->setting20 & kServerFlags) != 0) {
    if (env->server == nullptr) return Refused(status, RMK_E_NETWORK);
    const char* const sent[4] = {texts.user, texts.company, texts.password, texts.fourth};
    remote::LogoffReply reply;
    if (!remote::LogoffRequest(env, sent, static_cast<uint32_t>(env->setting20), &reply)) return Refused(status, RMK_E_NETWORK);
    *status = static_cast<int32_t>(reply.status);
    PassMessage(message, reply.message.c_str());
    return reply.result == 1 ? 1 : 0;
  }
  SecurityHooks* hooks = env->securityHooks;
  // With no library loaded there is nothing to log off from locally, and the call succeeds.
  if (hooks == nullptr) return 1;
  char hookMessage[RM_LOGON_MESSAGE_SIZE] = {};
  int32_t hookFlags = env->setting20;
  const int32_t result = hooks->logoff(env->userCode, env->companyCode, env->password, env->logonString4, &hookFlags,
                                       hooks->state, status, hookMessage);
  hookMessage[RM_LOGON_MESSAGE_SIZE - 1] = '\0';
  // The library's flag changes are kept in the environment and, when the caller passed flags,
  // returned to it.
  env->setting20 = hookFlags;
  if (flags != nullptr) *flags = hookFlags;
  if (result != 0) return 1;
  PassMessage(message, hookMessage);
  return Refused(status, RM_LOGON_STATUS_REFUSED);
}

}  // namespace qln::security
