// The server's side of TLS: a context made once from the certificate and key files given on the
// command line, and per connection a TLS session accepted over the connection's socket. The server
// links OpenSSL directly (the library does not); a build without it offers no TLS, and asking for it
// is refused at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace qln::serve {

// One connection's TLS session. The TLS library writes to the socket itself, without MSG_NOSIGNAL:
// a server offering TLS ignores the broken-pipe signal (RunServer), so a client that goes away gives
// a failed write, not the end of the process.
class TlsSession {
 public:
  virtual ~TlsSession() = default;
  // Whether decrypted bytes wait to be read (a read then returns without touching the socket).
  virtual bool Pending() = 0;
  // Reads up to `length` bytes: their number, 0 when the peer closed, -1 on failure,
  // platform::kReceiveTimedOut when a record without data was read and bytes are still to come.
  virtual int64_t Read(uint8_t* bytes, size_t length) = 0;
  virtual bool Write(const uint8_t* bytes, size_t length) = 0;
};

class TlsServerContext {
 public:
  virtual ~TlsServerContext() = default;
  // Runs the server handshake on `socket`, waiting at most `limitMilliseconds` for each of the client's
  // messages; null with *why set when it fails.
  virtual std::unique_ptr<TlsSession> Accept(platform::Socket socket, uint32_t limitMilliseconds,
                                             std::string* why) = 0;
};

// The context for the certificate chain in `certificateFile` (PEM) and its private key in `keyFile`;
// null with *error set when they cannot be used (or this build has no TLS).
std::unique_ptr<TlsServerContext> MakeTlsServerContext(const std::string& certificateFile, const std::string& keyFile,
                                                       std::string* error);

}  // namespace qln::serve
