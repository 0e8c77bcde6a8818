// qlnio-serve: serves the files under one directory to the library's remote driver over TCP.
#include <CLI/CLI.hpp>

#include <string>

#include "serve/listener.h"

#ifdef QLNIO_SERVE_TLS
// Empty when TLS is built in; otherwise this note is appended to the --tls-cert help, so the help
// itself tells the user that the option will be refused.
constexpr const char kTlsAvailability[] = "";
#else
constexpr const char kTlsAvailability[] = " (this build has no TLS: the option is refused)";
#endif

int main(int argc, char** argv) {
  qln::serve::ServeOptions options;
  CLI::App app{
      "qlnio-serve: a network file server for the qlnio remote driver. It serves the data files under\n"
      "--root (names that lead outside it are refused) to clients connecting to --bind:--port, one\n"
      "environment and thread per connection. It prints 'qlnio-serve listening on ADDRESS:PORT root DIR'\n"
      "once it listens, and a line per connection on standard error. SIGTERM or SIGINT stops it: open\n"
      "transactions of connected clients are rolled back and their files closed; exit status 0.\n"
      "A client's logon is checked against the security of --root (see --require-logon)."};
  // required() with ExistingDirectory makes CLI11 reject a missing root, or one that is not a
  // directory, before RunServer is reached.
  app.add_option("--root", options.root, "Directory whose files are served")->required()->check(CLI::ExistingDirectory);
  app.add_option("--port", options.port, "TCP port to listen on (0: any free port, printed at start)")->required();
  app.add_option("--bind", options.bindAddress, "Local IPv4 address to listen on (default 127.0.0.1)");
  // PositiveNumber refuses 0 and negative counts, so the limit on concurrent connections is at
  // least 1.
  app.add_option("--max-clients", options.maxClients, "Most connections served at once; more are closed (default 64)")
      ->check(CLI::PositiveNumber);
  // No validator is attached here; the help gives 0 as the value meaning connections are never
  // closed for silence.
  app.add_option("--idle-timeout", options.idleTimeoutSeconds,
                 "Close a connection silent this many seconds, rolling back its transaction (default 0: never)");
  app.add_flag("--require-logon", options.requireLogon,
               "Refuse to open files for a connection until it logs on. A logon is checked against the\n"
               "security of --root: the security library its RMODBSEC64.INI names, or the company and user\n"
               "files under its qcx directory (no dialog); without either every logon succeeds");
  auto* certificate = app.add_option("--tls-cert", options.tlsCertificateFile,
                                     "Speak TLS on every connection, presenting this certificate (PEM; the server's\n"
                                     "certificate first, then any intermediate CA certificates). Clients check it\n"
                                     "against their trusted CAs and the host name they connect to. Needs --tls-key" +
                                         std::string(kTlsAvailability))
                          ->check(CLI::ExistingFile);
  auto* key = app.add_option("--tls-key", options.tlsKeyFile, "The private key (PEM, unencrypted) of --tls-cert")
                  ->check(CLI::ExistingFile);
  // Together with the next line, this makes the pair all-or-nothing: naming either file without
  // the other fails parsing, so RunServer sees both paths or neither.
  certificate->needs(key);
  key->needs(certificate);
  // On --help or a parse error, CLI11_PARSE returns from main with the parser's exit code, so
  // RunServer only ever gets options that passed every check above.
  CLI11_PARSE(app, argc, argv);
  // The server's result becomes the process's exit status.
  return qln::serve::RunServer(options);
}
