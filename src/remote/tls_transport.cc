#include "remote/tls_transport.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "diag/log.h"

namespace qln::remote {

namespace {

constexpr int kMostRetries = 5;  // attempts in all for a transfer that reports -2
constexpr int kRetryResult = -2;
// With no receive limit, a wait for bytes looks again after this long.
constexpr uint32_t kWaitStepMilliseconds = 60000;

std::atomic<uint32_t> handshakeLimitForTesting{0};

uint32_t HandshakeLimit() {
  const uint32_t injected = handshakeLimitForTesting.load();
  return injected != 0 ? injected : kHandshakeLimitMilliseconds;
}

int NativeDescriptor(platform::Socket socket) { return static_cast<int>(socket.value); }

// What the user asked of the certificate check.
struct CertificateRule {
  bool verify = true;
  std::string trustedFile;  // QLN_TLS_CA_FILE, or empty
};

CertificateRule AskedRule() {
  CertificateRule rule;
  rule.verify = platform::GetEnvironmentVariable(kVerifyVariable) != "0";
  rule.trustedFile = platform::GetEnvironmentVariable(kTrustedCertificatesVariable);
  return rule;
}

// What the handshake made: all three are freed by whoever ends up owning them.
struct TlsObjects {
  SslContext* context = nullptr;
  SslConnection* connection = nullptr;
  Certificate* certificate = nullptr;
};

void FreeObjects(const TlsLibrary& tls, TlsObjects* objects) {
  if (objects->certificate != nullptr) tls.X509_free(objects->certificate);
  if (objects->connection != nullptr) tls.SSL_free(objects->connection);
  if (objects->context != nullptr) tls.SSL_CTX_free(objects->context);
  *objects = TlsObjects{};
}

// A dotted IPv4 address, as the remote name gives it (its first character is a digit).
bool IsAddress(const std::string& host) { return !host.empty() && host[0] >= '0' && host[0] <= '9'; }

int64_t ConnectBody(void* argument) {
  auto* pair = static_cast<std::pair<const TlsLibrary*, SslConnection*>*>(argument);
  return pair->first->SSL_connect(pair->second);
}

bool Refuse(const TlsLibrary& tls, TlsObjects* objects, const char* why) {
  FreeObjects(tls, objects);
  Log("Certificate validation error:%s ", why);
  return false;
}

// The client handshake; true with *objects filled, false after logging why with nothing left made.
bool Handshake(const TlsLibrary& tls, platform::Socket socket, const std::string& host, const CertificateRule& rule,
               TlsObjects* objects) {
  objects->context = tls.SSL_CTX_new(tls.TLS_client_method());
  if (objects->context == nullptr) {
    Log("Unable to define Client CTX");
    return false;
  }
  tls.SSL_CTX_set_default_verify_paths(objects->context);
  if (!rule.trustedFile.empty() &&
      tls.SSL_CTX_load_verify_locations(objects->context, rule.trustedFile.c_str(), nullptr) != 1) {
    FreeObjects(tls, objects);
    Log("Unable to read the trusted certificates of QLN_TLS_CA_FILE (%s)", rule.trustedFile.c_str());
    return false;
  }
  // Records that carry no data (session tickets) end a read instead of blocking in it, so that every
  // wait for data goes through the receive's time limit.
  tls.SSL_CTX_ctrl(objects->context, kCtrlClearMode, kModeAutoRetry, nullptr);
  objects->connection = tls.SSL_new(objects->context);
  if (objects->connection == nullptr) {
    FreeObjects(tls, objects);
    Log("Unable to create new SSL connection");
    return false;
  }
  if (!IsAddress(host)) tls.SSL_ctrl(objects->connection, kCtrlSetServerName, kServerNameTypeHost, const_cast<char*>(host.c_str()));
  if ((rule.verify && tls.SSL_set1_host(objects->connection, host.c_str()) != 1) ||
      tls.SSL_set_fd(objects->connection, NativeDescriptor(socket)) != 1) {
    FreeObjects(tls, objects);
    Log("Unable to create new SSL connection");
    return false;
  }
  std::pair<const TlsLibrary*, SslConnection*> call{&tls, objects->connection};
  if (platform::WithoutBrokenPipeSignal(ConnectBody, &call) != 1) {  // 0 too: the handshake did not finish
    FreeObjects(tls, objects);
    Log("Unable to connect securely");
    return false;
  }
  objects->certificate = tls.SSL_get1_peer_certificate(objects->connection);
  const long result = tls.SSL_get_verify_result(objects->connection);
  if (!rule.verify) {
    Log("QLN_TLS_VERIFY=0: the server's certificate is not checked; anyone on the path could pose as %s",
        host.c_str());
    if (objects->certificate == nullptr || result == kVerifyOk || result == kVerifySelfSignedLeaf ||
        result == kVerifySelfSignedInChain) {
      return true;
    }
  } else {
    if (objects->certificate == nullptr) return Refuse(tls, objects, "the server presented no certificate");
    if (result == kVerifyOk) return true;
  }
  return Refuse(tls, objects, tls.X509_verify_cert_error_string(result));
}

// One handshake on a worker thread. Shared by the waiting set-up and the worker, so that whichever
// ends last frees it.
struct HandshakeJob {
  const TlsLibrary* tls;
  platform::Socket socket;
  std::string host;
  CertificateRule rule;
  TlsObjects objects;
  bool succeeded = false;
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
};

void RunHandshakeJob(void* argument) {
  std::unique_ptr<std::shared_ptr<HandshakeJob>> hold(static_cast<std::shared_ptr<HandshakeJob>*>(argument));
  HandshakeJob& job = **hold;
  const bool succeeded = Handshake(*job.tls, job.socket, job.host, job.rule, &job.objects);
  std::lock_guard<std::mutex> guard(job.lock);
  job.succeeded = succeeded;
  job.done = true;
  job.finished.notify_all();
}

// Runs the handshake on a worker thread within the limit. True with *objects filled.
bool HandshakeWithinLimit(const TlsLibrary& tls, platform::Socket socket, const std::string& host,
                          TlsObjects* objects) {
  auto job = std::make_shared<HandshakeJob>();
  job->tls = &tls;
  job->socket = socket;
  job->host = host;
  job->rule = AskedRule();
  auto* workerHold = new std::shared_ptr<HandshakeJob>(job);
  if (!platform::StartThread(RunHandshakeJob, workerHold)) {
    delete workerHold;
    return false;
  }
  std::unique_lock<std::mutex> guard(job->lock);
  const bool inTime = job->finished.wait_for(guard, std::chrono::milliseconds(HandshakeLimit()), [&] { return job->done; });
  if (!inTime) {
    platform::ShutDownSocket(socket);  // the worker's blocked read returns, and the handshake fails
    job->finished.wait(guard, [&] { return job->done; });
    if (job->succeeded) {  // it finished just as the limit passed, on a socket now shut down
      FreeObjects(tls, &job->objects);
      Log("Unable to connect securely");
    }
    return false;
  }
  if (!job->succeeded) return false;
  *objects = job->objects;
  return true;
}

// A transport through a TLS connection over a socket, which it shuts down and closes when destroyed.
class TlsTransport : public Transport {
 public:
  TlsTransport(const TlsLibrary& tls, platform::Socket socket, const TlsObjects& objects,
               uint32_t receiveTimeoutMilliseconds)
      : tls_(tls), socket_(socket), objects_(objects), receiveTimeout_(receiveTimeoutMilliseconds) {}

  ~TlsTransport() override {
    tls_.X509_free(objects_.certificate);
    objects_.certificate = nullptr;
    platform::WithoutBrokenPipeSignal(ShutdownBody, this);
    platform::CloseSocket(socket_);
    FreeObjects(tls_, &objects_);
  }
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  bool SendAll(const uint8_t* bytes, size_t length) override {
    size_t done = 0;
    while (done < length) {
      Write write{this, bytes + done, length - done > INT_MAX ? INT_MAX : static_cast<int>(length - done), 0};
      const int64_t sent = platform::WithoutBrokenPipeSignal(WriteBody, &write);
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }

  int64_t ReceiveSome(uint8_t* bytes, size_t length) override {
    const int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    for (;;) {
      if (tls_.SSL_pending(objects_.connection) == 0 && !WaitForBytes()) return -1;
      int code = kSslErrorNone;
      const int received = Transfer(
          [&] { return tls_.SSL_read(objects_.connection, bytes, chunk); }, &code);
      if (received > 0) return received;
      // A record without data (a session ticket) was read: wait for the next one.
      if (code != kSslErrorWantRead) return received < 0 ? -1 : 0;
    }
  }

 private:
  struct Write {
    TlsTransport* transport;
    const uint8_t* bytes;
    int length;
    int code;
  };

  static int64_t WriteBody(void* argument) {
    auto* write = static_cast<Write*>(argument);
    TlsTransport& self = *write->transport;
    return self.Transfer([&] { return self.tls_.SSL_write(self.objects_.connection, write->bytes, write->length); },
                         &write->code);
  }

  static int64_t ShutdownBody(void* argument) {
    auto* self = static_cast<TlsTransport*>(argument);
    return self->tls_.SSL_shutdown(self->objects_.connection);
  }

  // Waits for bytes within the receive limit; false when none came in time or the wait failed.
  bool WaitForBytes() {
    for (;;) {
      const int ready = platform::WaitToReceive(socket_, receiveTimeout_ != 0 ? receiveTimeout_ : kWaitStepMilliseconds);
      if (ready != 0) return ready > 0;
      if (receiveTimeout_ != 0) return false;
    }
  }

  // One read or write with the retry rule: the error queue is cleared first; a result above 0 is the
  // count; otherwise the error code is asked (into *code), reported to the log when it is a failure
  // (SSL_ERROR_SSL, SSL_ERROR_SYSCALL or an unknown code), and a result of -2 is tried again, at most
  // kMostRetries attempts in all, after which 0 is returned.
  template <typename Call>
  int Transfer(Call call, int* code) {
    for (int attempt = 0; attempt < kMostRetries; ++attempt) {
      tls_.ERR_clear_error();
      const int result = call();
      if (result > 0) return result;
      *code = tls_.SSL_get_error(objects_.connection, result);
      if (*code == kSslErrorSsl || *code == kSslErrorSyscall || *code > kSslErrorWantAsyncJob) {
        Log("SSL Chkerror socket %d sts %d yields %d", NativeDescriptor(socket_), result, *code);
      }
      if (result != kRetryResult) return result;
    }
    return 0;
  }

  const TlsLibrary& tls_;
  platform::Socket socket_;
  TlsObjects objects_;
  uint32_t receiveTimeout_;
};

}  // namespace

std::unique_ptr<Transport> ConnectTls(const TlsLibrary& tls, platform::Socket socket, const std::string& host,
                                      uint32_t receiveTimeoutMilliseconds) {
  TlsObjects objects;
  if (!HandshakeWithinLimit(tls, socket, host, &objects)) {
    platform::CloseSocket(socket);
    return nullptr;
  }
  return std::make_unique<TlsTransport>(tls, socket, objects, receiveTimeoutMilliseconds);
}

void SetHandshakeLimitForTesting(uint32_t milliseconds) { handshakeLimitForTesting = milliseconds; }

}  // namespace qln::remote
