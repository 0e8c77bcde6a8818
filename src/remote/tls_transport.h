// Frames over TLS: the client handshake on a connected socket, and the transport that reads and writes
// through the TLS connection it made (tls_library.h supplies the functions).
//
// Certificate rule. By default the server's certificate chain must verify against the system's trusted
// certificates plus those of the PEM file named by QLN_TLS_CA_FILE (where a user puts a self-signed
// server certificate, or a private CA, to trust it), and the host of the remote name (a host name or an
// IP address) must match the certificate. A server without a certificate is refused, and so is a
// handshake that SSL_connect does not report as complete. QLN_TLS_VERIFY=0 turns the rule off for
// servers that cannot be given a proper certificate: then any certificate that verifies or is
// self-signed, or none at all, is accepted and the host name is not compared; anyone on the path can
// pose as such a server, so every such connection writes a warning to the library log.
//
// The handshake runs on a worker thread while the set-up waits at most the handshake limit (15 s). When
// the limit passes, the socket is shut down, which wakes the worker's blocked read, and the set-up waits
// for the worker to end before it goes on, so nothing is left running on the socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "remote/frame_exchange.h"
#include "remote/tls_library.h"

namespace qln::remote {

constexpr uint32_t kHandshakeLimitMilliseconds = 15000;
constexpr const char kTrustedCertificatesVariable[] = "QLN_TLS_CA_FILE";
constexpr const char kVerifyVariable[] = "QLN_TLS_VERIFY";

// Runs the client handshake over `socket`, connected to `host`, and returns the transport over it, or
// null after logging why (the socket is then closed). Receives wait at most
// `receiveTimeoutMilliseconds` (0: no limit). The socket belongs to the result, which closes it.
std::unique_ptr<Transport> ConnectTls(const TlsLibrary& tls, platform::Socket socket, const std::string& host,
                                      uint32_t receiveTimeoutMilliseconds);

// For tests: the handshake limit in milliseconds (0: back to kHandshakeLimitMilliseconds).
void SetHandshakeLimitForTesting(uint32_t milliseconds);

}  // namespace qln::remote
