// The exported logon calls and the signon handler's installation.
#include "core/live_objects.h"
#include "diag/ui_hooks.h"
#include "qlnio.h"
#include "security/logon.h"

namespace {

// Runs a logon or logoff: an unknown environment gives 0 with status RMK_E_MISSING_INFO; memory
// running out gives 0 with RMK_E_NO_MEMORY.
template <typename Body>
int32_t GuardedLogonCall(Environment* env, int32_t* status, Body&& body) noexcept {
  int32_t ignored = 0;
  if (status == nullptr) status = &ignored;
  *status = 0;
  if (!qln::IsLiveEnvironment(env)) {
    *status = RMK_E_MISSING_INFO;
    return 0;
  }
  try {
    // The body writes its own status through the pointer it is given. Any exception, not just
    // running out of memory, becomes RMK_E_NO_MEMORY.
    return body(status);
  } catch (...) {
    *status = RMK_E_NO_MEMORY;
    return 0;
  }
}

}  // namespace

extern "C" {

QLNIO_API int32_t RMLogon(Environment* env, const char* user, const char* company, const char* password,
                          const char* fourth, int32_t* flags, const char* dataPath, void* passThrough1,
                          void* passThrough2, int32_t* status, char* message) noexcept {
  return GuardedLogonCall(env, status, [&](int32_t* out) {
    // The four credential strings are grouped in the order user, company, password, fourth, and
    // are passed on without null checks here.
    const qln::security::LogonRequestArguments arguments{{user, company, password, fourth}, flags, dataPath,
                                                         passThrough1, passThrough2};
    return qln::security::Logon(env, arguments, out, message);
  });
}

QLNIO_API int32_t RMLogoff(Environment* env, const char* user, const char* company, const char* password,
                           const char* fourth, int32_t* flags, int32_t* status, char* message) noexcept {
  return GuardedLogonCall(env, status, [&](int32_t* out) {
    // A logoff takes the same credentials but no data path or pass-through values.
    return qln::security::Logoff(env, {user, company, password, fourth}, flags, out, message);
  });
}

QLNIO_API RMSignonHandler RMSetSignonHandler(RMSignonHandler handler) noexcept {
  // Whatever InstallSignonHook returns is passed back to the caller unchanged.
  return qln::InstallSignonHook(handler);
}

}  // extern "C"
