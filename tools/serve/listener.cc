#include "serve/listener.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "remote/frame_exchange.h"
#include "serve/session.h"
#include "serve/tls_server.h"

namespace qln::serve {

namespace {

// How often a waiting accept or receive looks at the stop flag and the idle limit.
constexpr uint32_t kPollMilliseconds = 200;
// The longest a reply may wait for a client that does not read.
constexpr uint32_t kSendLimitMilliseconds = 60000;
// The longest a TLS handshake waits for each of the client's messages.
constexpr uint32_t kHandshakeLimitMilliseconds = 15000;

std::mutex g_logLock;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_logLock);
  std::fprintf(stderr, "qlnio-serve: %s\n", line.c_str());
  std::fflush(stderr);
}

// A connection's socket as a transport, plain or through a TLS session over it. A receive waits in
// short slices, so that a stop signal and the idle limit end it; why the connection ended is kept for
// the log.
class ConnectionTransport : public remote::Transport {
 public:
  ConnectionTransport(platform::Socket socket, uint32_t idleSeconds) : socket_(socket), idleSeconds_(idleSeconds) {
    platform::SetSendTimeout(socket_, kSendLimitMilliseconds);
  }
  ~ConnectionTransport() override {
    tls_.reset();  // its closing message goes out before the socket closes
    platform::CloseSocket(socket_);
  }
  ConnectionTransport(const ConnectionTransport&) = delete;
  ConnectionTransport& operator=(const ConnectionTransport&) = delete;

  // Runs the TLS handshake; false with the reason noted when it fails.
  bool StartTls(TlsServerContext& context) {
    std::string why;
    tls_ = context.Accept(socket_, kHandshakeLimitMilliseconds, &why);
    if (tls_ == nullptr) Note(why);
    return tls_ != nullptr;
  }

  bool SendAll(const uint8_t* bytes, size_t length) override {
    if (tls_ != nullptr ? tls_->Write(bytes, length) : platform::SendAll(socket_, bytes, length)) return true;
    Note("the reply could not be sent");
    return false;
  }

  int64_t ReceiveSome(uint8_t* bytes, size_t length) override {
    const int64_t silentSince = platform::WallClockSeconds();
    for (;;) {
      if (platform::StopSignalled()) return Note("the server is stopping"), -1;
      const int64_t received = tls_ != nullptr ? ReceiveTls(bytes, length)
                                               : platform::ReceiveSome(socket_, bytes, length, kPollMilliseconds);
      if (received > 0) return received;
      if (received == 0) return Note("closed by the client"), 0;
      if (received != platform::kReceiveTimedOut) return Note("the connection failed"), -1;
      if (idleSeconds_ > 0 && platform::WallClockSeconds() - silentSince >= idleSeconds_) {
        return Note("silent for " + std::to_string(idleSeconds_) + " s"), -1;
      }
    }
  }

  const std::string& why() const { return why_; }

 private:
  // One slice of a receive through TLS, with platform::ReceiveSome's results.
  int64_t ReceiveTls(uint8_t* bytes, size_t length) {
    if (!tls_->Pending()) {
      const int ready = platform::WaitToReceive(socket_, kPollMilliseconds);
      if (ready <= 0) return ready == 0 ? platform::kReceiveTimedOut : -1;
    }
    return tls_->Read(bytes, length);
  }

  void Note(const std::string& why) {
    if (why_.empty()) why_ = why;
  }

  platform::Socket socket_;
  int64_t idleSeconds_;
  std::unique_ptr<TlsSession> tls_;
  std::string why_;
};

class Server {
 public:
  // `tls`: the context every connection's handshake uses, or null for plain connections.
  Server(const ServeOptions& options, std::string canonicalRoot, TlsServerContext* tls)
      : options_(options), root_(std::move(canonicalRoot)), tls_(tls) {}

  // Starts serving `socket` on a thread of its own, or refuses it when the limit is reached.
  void Admit(platform::Socket socket) {
    const uint32_t number = ++connections_;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (active_ >= options_.maxClients) {
        platform::CloseSocket(socket);
        Log("connection " + std::to_string(number) + " refused: " + std::to_string(active_) +
            " clients already connected (--max-clients)");
        return;
      }
      ++active_;
    }
    auto* work = new Connection{this, socket, number};
    if (!platform::StartThread(Serve, work)) {
      delete work;
      platform::CloseSocket(socket);
      Log("connection " + std::to_string(number) + " refused: no thread could be started");
      Finished();
      return;
    }
    Log("connection " + std::to_string(number) + " opened");
  }

  // Waits until every connection's thread has ended.
  void WaitForConnections() {
    std::unique_lock<std::mutex> hold(lock_);
    if (active_ > 0) Log("stopping: ending " + std::to_string(active_) + " connection(s)");
    allEnded_.wait(hold, [this] { return active_ == 0; });
  }

 private:
  struct Connection {
    Server* server;
    platform::Socket socket;
    uint32_t number;
  };

  static void Serve(void* argument) {
    std::unique_ptr<Connection> work(static_cast<Connection*>(argument));
    Server& server = *work->server;
    std::string why;
    {
      ConnectionTransport transport(work->socket, server.options_.idleTimeoutSeconds);
      Session session(server.root_, work->number);
      if (server.options_.requireLogon) session.RequireLogon();
      if (server.tls_ != nullptr && !transport.StartTls(*server.tls_)) {
        why = transport.why();
      } else if (!session.Started()) {
        why = "no environment could be made";
      } else {
        why = session.Run(transport);
        if (why.empty()) why = transport.why();
        if (why.empty()) why = "a frame was refused (too long, or damaged)";
      }
    }
    Log("connection " + std::to_string(work->number) + " closed: " + why);
    server.Finished();
  }

  void Finished() {
    std::lock_guard<std::mutex> hold(lock_);
    --active_;
    allEnded_.notify_all();
  }

  const ServeOptions& options_;
  const std::string root_;
  TlsServerContext* tls_;
  std::mutex lock_;
  std::condition_variable allEnded_;
  uint32_t active_ = 0;
  uint32_t connections_ = 0;
};

}  // namespace

int RunServer(const ServeOptions& options) {
  std::string root = platform::CanonicalPath(options.root);
  if (root.empty() || platform::CanonicalPath(root + platform::kPathSeparator + ".").empty()) {
    std::fprintf(stderr, "qlnio-serve: the root %s is not a directory\n", options.root.c_str());
    return 2;
  }
  std::unique_ptr<TlsServerContext> tls;
  if (!options.tlsCertificateFile.empty() || !options.tlsKeyFile.empty()) {
    std::string error;
    tls = MakeTlsServerContext(options.tlsCertificateFile, options.tlsKeyFile, &error);
    if (tls == nullptr) {
      std::fprintf(stderr, "qlnio-serve: TLS cannot be offered: %s\n", error.c_str());
      return 2;
    }
    platform::IgnoreBrokenPipeSignal();  // the TLS library's writes do not ask for the signal to be spared
  }
  platform::WatchStopSignals();
  uint16_t port = 0;
  const platform::Socket listener = platform::ListenTcp(options.bindAddress, options.port, &port);
  if (listener == platform::kNoSocket) {
    std::fprintf(stderr, "qlnio-serve: cannot listen on %s port %u\n", options.bindAddress.c_str(),
                 static_cast<unsigned>(options.port));
    return 2;
  }
  std::printf("qlnio-serve listening on %s:%u root %s\n", options.bindAddress.c_str(), static_cast<unsigned>(port),
              root.c_str());
  std::fflush(stdout);
  if (tls != nullptr) Log("every connection speaks TLS, with the certificate " + options.tlsCertificateFile);

  Server server(options, root, tls.get());
  while (!platform::StopSignalled()) {
    const platform::Socket socket = platform::AcceptTcp(listener, kPollMilliseconds);
    if (socket != platform::kNoSocket) server.Admit(socket);
  }
  platform::CloseSocket(listener);
  server.WaitForConnections();
  Log("stopped");
  return 0;
}

}  // namespace qln::serve
