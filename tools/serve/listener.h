// The network side of the server: a listening socket, one thread per connection up to a limit, the
// idle limit of a connection, and the clean stop on a stop signal. Each connection's requests are
// served by its own Session.
#pragma once

#include <cstdint>
#include <string>

namespace qln::serve {

struct ServeOptions {
  std::string root;
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;
  uint32_t maxClients = 64;
  uint32_t idleTimeoutSeconds = 0;  // 0: a connection may stay silent for ever
  bool requireLogon = false;        // refuse files to a connection until its logon succeeds
  // Both given: every connection speaks TLS with this certificate chain and key (PEM files).
  std::string tlsCertificateFile;
  std::string tlsKeyFile;
};

// Serves until a stop signal: prints the startup line on standard output, one line per connection
// event on standard error. Returns the process's exit status (0 after a clean stop, 2 when the root,
// the address or the TLS certificate and key cannot be used).
int RunServer(const ServeOptions& options);

}  // namespace qln::serve
