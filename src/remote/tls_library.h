// The TLS libraries (libcrypto and libssl of OpenSSL 3), loaded at run time: the library never links
// them, so it runs without them as long as no secure connection is asked for.
//
// The files are named by the environment variables QLN_CRYPTO_LIB and QLN_SSL_LIB; unset or empty,
// the platform's OpenSSL 3 file is looked for beside the library's own file first and then found the
// system's usual way. A leading "~/" in a name stands for the library's directory. After both load,
// the default provider is loaded and every entry point below is resolved by name and kept. Each failure
// is written to the library log with its own text, and the whole load fails: a library without one of
// the entry points is refused, so no call is ever made through a missing address. A failed load leaves
// nothing loaded and is tried again by the next call; a successful one stands for the process.
//
// OpenSSL's types are used only through pointers here, so they are declared as opaque structures.
#pragma once

#include <string>

namespace qln::remote {

#ifdef _WIN32
constexpr const char kCryptoModuleName[] = "libcrypto-3-x64.dll";
constexpr const char kSslModuleName[] = "libssl-3-x64.dll";
#else
constexpr const char kCryptoModuleName[] = "libcrypto.so.3";
constexpr const char kSslModuleName[] = "libssl.so.3";
#endif
constexpr const char kCryptoModuleVariable[] = "QLN_CRYPTO_LIB";
constexpr const char kSslModuleVariable[] = "QLN_SSL_LIB";

struct SslContext;  // SSL_CTX
struct SslConnection;  // SSL
struct SslMethod;  // SSL_METHOD
struct Certificate;  // X509
struct LibraryContext;  // OSSL_LIB_CTX
struct Provider;  // OSSL_PROVIDER

// OpenSSL's values that the callers use (fixed by its interface).
constexpr int kSslErrorNone = 0;
constexpr int kSslErrorSsl = 1;
constexpr int kSslErrorWantRead = 2;
constexpr int kSslErrorWantWrite = 3;
constexpr int kSslErrorSyscall = 5;
constexpr int kSslErrorWantAsyncJob = 8;  // the highest code that is not reported to the log
constexpr long kVerifyOk = 0;
constexpr long kVerifySelfSignedLeaf = 18;
constexpr long kVerifySelfSignedInChain = 19;
constexpr int kCtrlSetServerName = 55;  // SSL_CTRL_SET_TLSEXT_HOSTNAME
constexpr long kServerNameTypeHost = 0;  // TLSEXT_NAMETYPE_host_name
constexpr int kCtrlClearMode = 78;  // SSL_CTRL_CLEAR_MODE
constexpr long kModeAutoRetry = 4;  // SSL_MODE_AUTO_RETRY

struct TlsLibrary {
  void* crypto = nullptr;
  void* ssl = nullptr;
  Provider* defaultProvider = nullptr;  // held for the process's life, like the modules
  // libcrypto
  void (*ERR_clear_error)() = nullptr;
  Provider* (*OSSL_PROVIDER_load)(LibraryContext*, const char*) = nullptr;
  void (*X509_free)(Certificate*) = nullptr;
  const char* (*X509_verify_cert_error_string)(long) = nullptr;
  // libssl
  const SslMethod* (*TLS_client_method)() = nullptr;
  SslContext* (*SSL_CTX_new)(const SslMethod*) = nullptr;
  int (*SSL_CTX_set_default_verify_paths)(SslContext*) = nullptr;
  int (*SSL_CTX_load_verify_locations)(SslContext*, const char*, const char*) = nullptr;
  long (*SSL_CTX_ctrl)(SslContext*, int, long, void*) = nullptr;
  void (*SSL_CTX_free)(SslContext*) = nullptr;
  SslConnection* (*SSL_new)(SslContext*) = nullptr;
  int (*SSL_set_fd)(SslConnection*, int) = nullptr;
  int (*SSL_set1_host)(SslConnection*, const char*) = nullptr;
  long (*SSL_ctrl)(SslConnection*, int, long, void*) = nullptr;
  int (*SSL_connect)(SslConnection*) = nullptr;
  Certificate* (*SSL_get1_peer_certificate)(const SslConnection*) = nullptr;
  long (*SSL_get_verify_result)(const SslConnection*) = nullptr;
  int (*SSL_pending)(const SslConnection*) = nullptr;
  int (*SSL_read)(SslConnection*, void*, int) = nullptr;
  int (*SSL_write)(SslConnection*, const void*, int) = nullptr;
  int (*SSL_get_error)(const SslConnection*, int) = nullptr;
  int (*SSL_shutdown)(SslConnection*) = nullptr;
  void (*SSL_free)(SslConnection*) = nullptr;
};

// Loads the two named files (empty: the platform's default, beside the library first), the default
// provider and every entry point into *library. False after logging why; nothing is left loaded then
// (libcrypto is unloaded again when libssl fails) and *library is empty.
bool LoadTlsLibraryFrom(const std::string& cryptoName, const std::string& sslName, TlsLibrary* library);

// The process's TLS library, loaded by the first call that succeeds (from QLN_CRYPTO_LIB and
// QLN_SSL_LIB); null when this call's load failed. Thread-safe.
const TlsLibrary* ProcessTlsLibrary();

// For tests: makes the next ProcessTlsLibrary load again, reading the variables anew. The libraries
// stay loaded (OpenSSL keeps itself in the process once started).
void ForgetTlsLibraryForTesting();

}  // namespace qln::remote
