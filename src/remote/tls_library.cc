#include "remote/tls_library.h"

#include <mutex>

#include "diag/log.h"
#include "platform/platform.h"

namespace qln::remote {

namespace {

// Resolves one entry point into `slot`; a missing one is logged with the library's own message.
template <typename Function>
bool Resolve(void* module, const char* name, bool inCrypto, Function* slot) {
  void* address = platform::FindSymbol(module, name);
  if (address == nullptr) {
    if (inCrypto) {
      Log("Could not locate entry point '%s' in libcrypto library.\r\nLikely an incompatible SSL Interface.", name);
    } else {
      Log("Could not locate entry point '%s' in libssl library.\r\nLikely an incompatible SSL Interface.", name);
    }
    return false;
  }
  // Casting an object pointer to a function pointer is conditionally supported; every platform with
  // run-time loading supports it, and the symbol's address is the function's.
  *slot = reinterpret_cast<Function>(address);
  return true;
}

#define QLN_RESOLVE_CRYPTO(name) Resolve(l.crypto, #name, true, &l.name)
#define QLN_RESOLVE_SSL(name) Resolve(l.ssl, #name, false, &l.name)

bool ResolveAll(TlsLibrary& l) {
  // Every name is tried, so that the log lists all that are missing, not only the first.
  bool all = true;
  all &= QLN_RESOLVE_CRYPTO(ERR_clear_error);
  all &= QLN_RESOLVE_CRYPTO(OSSL_PROVIDER_load);
  all &= QLN_RESOLVE_CRYPTO(X509_free);
  all &= QLN_RESOLVE_CRYPTO(X509_verify_cert_error_string);
  all &= QLN_RESOLVE_SSL(TLS_client_method);
  all &= QLN_RESOLVE_SSL(SSL_CTX_new);
  all &= QLN_RESOLVE_SSL(SSL_CTX_set_default_verify_paths);
  all &= QLN_RESOLVE_SSL(SSL_CTX_load_verify_locations);
  all &= QLN_RESOLVE_SSL(SSL_CTX_ctrl);
  all &= QLN_RESOLVE_SSL(SSL_CTX_free);
  all &= QLN_RESOLVE_SSL(SSL_new);
  all &= QLN_RESOLVE_SSL(SSL_set_fd);
  all &= QLN_RESOLVE_SSL(SSL_set1_host);
  all &= QLN_RESOLVE_SSL(SSL_ctrl);
  all &= QLN_RESOLVE_SSL(SSL_connect);
  all &= QLN_RESOLVE_SSL(SSL_get1_peer_certificate);
  all &= QLN_RESOLVE_SSL(SSL_get_verify_result);
  all &= QLN_RESOLVE_SSL(SSL_pending);
  all &= QLN_RESOLVE_SSL(SSL_read);
  all &= QLN_RESOLVE_SSL(SSL_write);
  all &= QLN_RESOLVE_SSL(SSL_get_error);
  all &= QLN_RESOLVE_SSL(SSL_shutdown);
  all &= QLN_RESOLVE_SSL(SSL_free);
  return all;
}

#undef QLN_RESOLVE_CRYPTO
#undef QLN_RESOLVE_SSL

// The named file, or the default beside the library and then wherever the system finds it.
void* LoadNamedOrDefault(const std::string& name, const char* defaultName) {
  if (!name.empty()) return platform::LoadModule(platform::ExpandModulePath(name).c_str());
  void* module = platform::LoadModule(platform::ExpandModulePath(std::string("~/") + defaultName).c_str());
  return module != nullptr ? module : platform::LoadModule(defaultName);
}

void Unload(TlsLibrary* library) {
  platform::UnloadModule(library->ssl);
  platform::UnloadModule(library->crypto);
  *library = TlsLibrary{};
}

struct ProcessState {
  std::mutex lock;
  TlsLibrary library;
  bool loaded = false;
};

ProcessState& State() {
  static ProcessState* state = new ProcessState;  // never destroyed: connections may outlive statics
  return *state;
}

}  // namespace

bool LoadTlsLibraryFrom(const std::string& cryptoName, const std::string& sslName, TlsLibrary* library) {
  *library = TlsLibrary{};
  TlsLibrary l;
  l.crypto = LoadNamedOrDefault(cryptoName, kCryptoModuleName);
  if (l.crypto == nullptr) {
    Log("Unable to locate SSL library (libcrypto)");
    return false;
  }
  l.ssl = LoadNamedOrDefault(sslName, kSslModuleName);
  if (l.ssl == nullptr) {
    Unload(&l);
    Log("Unable to locate SSL library (libssl)");
    return false;
  }
  if (!ResolveAll(l)) {
    Unload(&l);
    return false;
  }
  l.defaultProvider = l.OSSL_PROVIDER_load(nullptr, "default");
  if (l.defaultProvider == nullptr) {
    Unload(&l);
    Log("Unable to load default SSL provider");
    return false;
  }
  *library = l;
  return true;
}

const TlsLibrary* ProcessTlsLibrary() {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  TlsLibrary loaded;
  if (!state.loaded && LoadTlsLibraryFrom(platform::GetEnvironmentVariable(kCryptoModuleVariable),
                                          platform::GetEnvironmentVariable(kSslModuleVariable), &loaded)) {
    state.library = loaded;
    state.loaded = true;
  }
  return state.loaded ? &state.library : nullptr;
}

void ForgetTlsLibraryForTesting() {
  ProcessState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.loaded = false;  // the entries stay until a load replaces them: what they hold stays reachable
}

}  // namespace qln::remote
