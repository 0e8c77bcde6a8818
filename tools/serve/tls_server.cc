/*
 * Implements the server side of TLS over OpenSSL when QLNIO_SERVE_TLS is defined, and otherwise a
 * factory that always refuses. MakeTlsServerContext loads the certificate chain and key into one
 * SSL_CTX owned by an OpenSslContext. Accept runs each connection's handshake, bounding every wait
 * by a limit, and returns an OpenSslSession that owns the SSL object, shuts it down and frees it
 * on destruction. Before each OpenSSL call, the thread's error queue is cleared so that
 * SSL_get_error and OpenSslError report that call's failure and not a stale one.
 */
#include "serve/tls_server.h"

#ifdef QLNIO_SERVE_TLS

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>

namespace qln::serve {

namespace {

// Takes the oldest queued error, or keeps "unknown error" when the queue is empty, then empties
// the queue so the next failure starts clean.
std::string OpenSslError() {
  char text[256] = "unknown error";
  const unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// SSL_read and SSL_write take int lengths, so a larger request is cut to INT_MAX; Write's loop
// then sends the remainder.
int Chunk(size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

class OpenSslSession : public TlsSession {
 public:
  explicit OpenSslSession(SSL* ssl) : ssl_(ssl) {}
  ~OpenSslSession() override {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  OpenSslSession(const OpenSslSession&) = delete;
  OpenSslSession& operator=(const OpenSslSession&) = delete;

  bool Pending() override { return SSL_pending(ssl_) > 0; }

  // Maps OpenSSL's outcomes onto the TlsSession contract: a positive count passes through,
  // WANT_READ means a record without application data was consumed, a clean close_notify gives 0,
  // and anything else gives -1.
  int64_t Read(uint8_t* bytes, size_t length) override {
    ERR_clear_error();
    const int result = SSL_read(ssl_, bytes, Chunk(length));
    if (result > 0) return result;
    const int code = SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_WANT_READ) return platform::kReceiveTimedOut;
    return code == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }

  bool Write(const uint8_t* bytes, size_t length) override {
    size_t done = 0;
    while (done < length) {
      ERR_clear_error();
      const int sent = SSL_write(ssl_, bytes + done, Chunk(length - done));
      // Any result that is not positive fails the whole write, with no retry; by this time Accept
      // has put the socket back into blocking mode.
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }

 private:
  SSL* ssl_;
};

class OpenSslContext : public TlsServerContext {
 public:
  explicit OpenSslContext(SSL_CTX* context) : context_(context) {}
  ~OpenSslContext() override { SSL_CTX_free(context_); }
  OpenSslContext(const OpenSslContext&) = delete;
  OpenSslContext& operator=(const OpenSslContext&) = delete;

  std::unique_ptr<TlsSession> Accept(platform::Socket socket, uint32_t limitMilliseconds, std::string* why) override {
    SSL* ssl = SSL_new(context_);
    // SSL_free accepts null, so this single branch covers both a failed SSL_new and a failed
    // SSL_set_fd.
    if (ssl == nullptr || SSL_set_fd(ssl, static_cast<int>(socket.value)) != 1) {
      SSL_free(ssl);
      *why = "TLS handshake: " + OpenSslError();
      return nullptr;
    }
    // The socket reads without blocking during the handshake, so that a client that stops in the
    // middle of it costs at most the limit per message.
    platform::SetNonBlocking(socket, true);
    int result;
    for (;;) {
      ERR_clear_error();
      result = SSL_accept(ssl);
      const int code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
      // Only WANT_READ and WANT_WRITE continue the loop; success and every other error leave it
      // with `result` telling which.
      if (result == 1 || (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)) break;
      // Waits in the direction OpenSSL asked for; a wait that does not return 1 (a timeout or an
      // error) abandons the handshake, with `result` still not 1.
      if (code == SSL_ERROR_WANT_READ ? platform::WaitToReceive(socket, limitMilliseconds) != 1
                                      : platform::WaitToSend(socket, limitMilliseconds) != 1) {
        break;
      }
    }
    // Blocking mode is restored on both success and failure, so the session's later reads and
    // writes block.
    platform::SetNonBlocking(socket, false);
    if (result != 1) {
      *why = "TLS handshake failed: " + OpenSslError();
      SSL_free(ssl);
      return nullptr;
    }
    // From here the session owns `ssl` and frees it.
    return std::make_unique<OpenSslSession>(ssl);
  }

 private:
  SSL_CTX* context_;
};

}  // namespace

std::unique_ptr<TlsServerContext> MakeTlsServerContext(const std::string& certificateFile, const std::string& keyFile,
                                                       std::string* error) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    *error = "no TLS context: " + OpenSslError();
    return nullptr;
  }
  // The chain file lists the server certificate first, then any intermediates; each step runs only
  // if the one before succeeded.
  if (SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1) {
    *error = "the certificate " + certificateFile + " cannot be used: " + OpenSslError();
  } else if (SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "the key " + keyFile + " cannot be used: " + OpenSslError();
  } else if (SSL_CTX_check_private_key(context) != 1) {
    *error = "the key " + keyFile + " does not belong to the certificate " + certificateFile;
  } else {
    return std::make_unique<OpenSslContext>(context);
  }
  // Every failure path frees the context here; on success its ownership passes to the
  // OpenSslContext, whose destructor frees it.
  SSL_CTX_free(context);
  return nullptr;
}

}  // namespace qln::serve

#else  // built without OpenSSL

namespace qln::serve {

std::unique_ptr<TlsServerContext> MakeTlsServerContext(const std::string&, const std::string&, std::string* error) {
  *error = "this build of qlnio-serve has no TLS";
  return nullptr;
}

}  // namespace qln::serve

#endif
