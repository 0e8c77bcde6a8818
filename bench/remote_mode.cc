// The remote mode: qlnio-serve on a free loopback port serving a loaded file, and the figures of remote
// access measured against what the same run can do without it:
//   - the loopback limit: a small request and its reply bounced by a bare socket thread, one at a time
//     (what one-request-per-record access could reach at best);
//   - point reads (one RMK_read_FIRST each, a single exchange) against that limit;
//   - a scan in key order with read-ahead against the same scan on the local file;
//   - a scan of a small file cached whole (kind 24) against the same scan on the local file;
//   - point reads from 8 clients at once against one client;
//   - the server's memory per idle connection;
//   - point reads and the key-order scan over TLS (a second server with a self-signed certificate the
//     client is told to trust) against the same over plain TCP.
#include "remote_mode.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "scan_mode.h"

namespace qlnbench {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr size_t kPingBytes = 13;  // the frame of a request for a file number: header, code, u32
constexpr uint32_t kPatience = 5000;  // milliseconds a bounce may take before the measure gives up

// A thread that answers each 13-byte message with 13 bytes, until the peer closes.
double LoopbackRoundTripsPerSecond(uint64_t rounds) {
  uint16_t port = 0;
  const qln::platform::Socket listener = qln::platform::ListenTcp("127.0.0.1", 0, &port);
  std::thread echo([&] {
    const qln::platform::Socket s = qln::platform::AcceptTcp(listener, 5000);
    uint8_t buffer[kPingBytes];
    for (;;) {
      size_t got = 0;
      while (got < kPingBytes) {
        const int64_t n = qln::platform::ReceiveSome(s, buffer + got, kPingBytes - got, kPatience);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < kPingBytes || !qln::platform::SendAll(s, buffer, kPingBytes)) break;
    }
    qln::platform::CloseSocket(s);
  });
  const qln::platform::Socket c = qln::platform::ConnectTcp("127.0.0.1", port, 5000);
  uint8_t buffer[kPingBytes] = {0, 0, 0, 5, 0, 0, 0, 5, 12, 0, 0, 0, 7};
  const Clock::time_point start = Clock::now();
  for (uint64_t i = 0; i < rounds; ++i) {
    qln::platform::SendAll(c, buffer, kPingBytes);
    size_t got = 0;
    while (got < kPingBytes) {
      const int64_t n = qln::platform::ReceiveSome(c, buffer + got, kPingBytes - got, kPatience);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  const double seconds = SecondsSince(start);
  qln::platform::CloseSocket(c);
  echo.join();
  qln::platform::CloseSocket(listener);
  return static_cast<double>(rounds) / seconds;
}

// qlnio-serve as a child process; its port is read from the startup line on its standard output.
class Server {
 public:
  Server(const std::string& binary, const std::string& root, std::vector<std::string> options = {}) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    std::vector<std::string> arguments{binary, "--root", root, "--port", "0", "--max-clients", "64"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipeFds[1], 1);
      close(pipeFds[0]);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(pipeFds[1]);
    std::string line;
    char c = 0;
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    output_ = pipeFds[0];
    // The startup line names the address as 127.0.0.1:PORT.
    const size_t at = line.find("127.0.0.1:");
    if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 10);
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int output_ = -1;
};

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Opened {
  Environment* env = nullptr;
  FileHandle* h = RMK_BAD_HANDLE;
  Opened(const std::string& name, uint16_t flags, bool secure = false) {
    env = RMK_AllocEnv();
    RMSetEnvMode(env, RM_ENV_SECURE_TRANSPORT, secure ? 1 : 0);
    int32_t error = 0;
    h = RMK_OpenExt(env, name.c_str(), nullptr, 0, flags, &error);
    if (h == RMK_BAD_HANDLE) std::fprintf(stderr, "cannot open %s: error %d\n", name.c_str(), error);
  }
  ~Opened() {
    if (h != RMK_BAD_HANDLE) RMK_close(h);
    RMK_DeAllocEnv(env);
  }
};

// A point read in one call: a request packet with no restrictions and the key to seek on key 1.
int32_t PointRead(FileHandle* h, const char* key, char* record, int32_t capacity) {
  uint8_t packet[2 + 2 + 2 + kKeyLength];
  packet[0] = 0;
  packet[1] = 0;  // no restrictions
  packet[2] = 0;
  packet[3] = static_cast<uint8_t>(kKeyLength);
  packet[4] = 0;
  packet[5] = 1;  // key number 1
  std::memcpy(packet + 6, key, kKeyLength);
  uint8_t keyLength = 0;
  char keyOut[256];
  return RMK_read_FIRST(h, record, capacity, RMK_READ_CURRENT, keyOut, &keyLength, nullptr, nullptr, 0, packet,
                        sizeof packet);
}

// Point reads of `count` records in a shuffled order; operations per second (0 when one fails).
double PointReadsPerSecond(FileHandle* h, const Dataset& data, uint64_t count, uint64_t seed) {
  char key[kKeyLength];
  char record[kMaxRecordLength];
  const Permutation order(data.total(), seed);
  const Clock::time_point start = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    data.Key(order(i % data.total()), key);
    if (PointRead(h, key, record, sizeof record) < 0) {
      std::fprintf(stderr, "point read failed: error %d\n", RMK_geterrno(h));
      return 0;
    }
  }
  return static_cast<double>(count) / SecondsSince(start);
}

// A scan in key 1 order with the restricted read that asks for read-ahead; records per second.
double ScanPerSecond(FileHandle* h, uint64_t expected) {
  char record[kMaxRecordLength];
  char keyOut[256];
  uint8_t keyLength = 0;
  const Clock::time_point start = Clock::now();
  RMK_seek(h, "", -1, 1);
  uint64_t count = 0;
  while (RMK_RestrictedRead(h, record, sizeof record, RMK_READ_NEXT, keyOut, &keyLength, nullptr, 0, 255,
                            RMK_RESTRICT_IGNORE | kReadAheadFlags) >= 0) {
    ++count;
  }
  const double seconds = SecondsSince(start);
  if (count != expected) std::fprintf(stderr, "scan read %llu records of %llu\n", static_cast<unsigned long long>(count), static_cast<unsigned long long>(expected));
  return static_cast<double>(count) / seconds;
}

// A scan in key 1 order with plain reads (what a cached file serves from memory); records per second.
double PlainScanPerSecond(FileHandle* h, uint64_t expected, int rounds) {
  char record[kMaxRecordLength];
  const Clock::time_point start = Clock::now();
  uint64_t count = 0;
  for (int round = 0; round < rounds; ++round) {
    RMK_seek(h, "", -1, 1);
    while (RMK_read(h, record, sizeof record, RMK_READ_NEXT) >= 0) ++count;
  }
  const double seconds = SecondsSince(start);
  if (count != expected * static_cast<uint64_t>(rounds)) std::fprintf(stderr, "plain scan read %llu records\n", static_cast<unsigned long long>(count));
  return static_cast<double>(count) / seconds;
}

// A self-signed certificate for 127.0.0.1 and its key, made with the openssl command in `dir`; false
// when the command fails.
bool MakeCertificate(const std::string& dir) {
  const std::string command = "cd '" + dir + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                              "-nodes -keyout tls.key -out tls.pem -days 1 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

void Row(const char* what, double value, double reference, const char* against, double target) {
  const double ratio = reference > 0 ? value / reference : 0;
  std::printf("| %s | %.0f | %.0f (%s) | %.2f | %s %.2f |\n", what, value, reference, against, ratio,
              ratio >= target ? "met, target" : "MISSED, target", target);
}

}  // namespace

int RunRemoteMode(const std::string& serveBinary, uint64_t n, uint64_t seed, int clients) {
  char pattern[] = "/tmp/qlnio-remote-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  constexpr uint64_t kCachedRecords = 3000;
  if (MakeScanFile(root + "/big.dat", n, seed, false) != 0) return 1;
  if (MakeScanFile(root + "/small.dat", kCachedRecords, seed, false) != 0) return 1;

  Server server(serveBinary, root);
  if (server.port() == 0) {
    std::fprintf(stderr, "qlnio-serve did not start (%s)\n", serveBinary.c_str());
    return 1;
  }
  const std::string remote = "[rmt:127.0.0.1;" + std::to_string(server.port()) + "]";
  const Dataset data(n, kFieldSeparator, seed);
  const uint64_t pointReads = n < 50000 ? n : 50000;

  const double limit = LoopbackRoundTripsPerSecond(pointReads);
  std::printf("loopback round trip: %.2f us, so at most %.0f one-request operations/s per connection\n\n",
              1e6 / limit, limit);
  std::printf("| phase | qlnio remote, ops/s | reference, ops/s | ratio | target |\n|---|---|---|---|---|\n");

  double onePointClient = 0;
  double plainScan = 0;
  {
    Opened big(remote + "big.dat", RMK_OPEN_READONLY);
    if (big.h == RMK_BAD_HANDLE) return 1;
    onePointClient = PointReadsPerSecond(big.h, data, pointReads, seed + 1);
    Row("point reads (RMK_read_FIRST), 1 client", onePointClient, limit, "loopback limit", 0.60);
    Opened local(root + "/big.dat", RMK_OPEN_READONLY);
    const double localScan = ScanPerSecond(local.h, n);
    plainScan = ScanPerSecond(big.h, n);
    Row("scan in key order, read-ahead", plainScan, localScan, "local scan", 0.50);
  }
  if (!MakeCertificate(root)) {
    std::fprintf(stderr, "no certificate could be made with the openssl command: the TLS rows are left out\n");
  } else {
    Server secureServer(serveBinary, root, {"--tls-cert", root + "/tls.pem", "--tls-key", root + "/tls.key"});
    setenv("QLN_TLS_CA_FILE", (root + "/tls.pem").c_str(), 1);
    Opened big("[rmt:127.0.0.1;" + std::to_string(secureServer.port()) + "]big.dat", RMK_OPEN_READONLY, true);
    Opened plain(remote + "big.dat", RMK_OPEN_READONLY);
    if (big.h == RMK_BAD_HANDLE || plain.h == RMK_BAD_HANDLE) return 1;
    // Plain TCP is measured again beside TLS, so that both meet the same warm caches.
    const double plainPoints = PointReadsPerSecond(plain.h, data, pointReads, seed + 2);
    Row("point reads over TLS, 1 client", PointReadsPerSecond(big.h, data, pointReads, seed + 2), plainPoints,
        "plain TCP", 0.60);
    plainScan = ScanPerSecond(plain.h, n);
    Row("scan in key order over TLS, read-ahead", ScanPerSecond(big.h, n), plainScan, "plain TCP", 0.80);
    unsetenv("QLN_TLS_CA_FILE");
  }
  {
    Opened cached(remote + "small.dat", RMK_OPEN_READONLY | kCachedOpenFlags);
    Opened local(root + "/small.dat", RMK_OPEN_READONLY);
    if (cached.h == RMK_BAD_HANDLE || local.h == RMK_BAD_HANDLE) return 1;
    constexpr int kRounds = 20;
    const double localScan = PlainScanPerSecond(local.h, kCachedRecords, kRounds);
    const double cachedScan = PlainScanPerSecond(cached.h, kCachedRecords, kRounds);
    Row("scan of a cached file (3,000 records)", cachedScan, localScan, "local scan", 0.80);
  }
  {
    std::atomic<uint64_t> done{0};
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        Opened big(remote + "big.dat", RMK_OPEN_READONLY);
        if (big.h == RMK_BAD_HANDLE) return;
        const double rate = PointReadsPerSecond(big.h, data, pointReads / 2, seed + 10 + c);
        if (rate > 0) done += pointReads / 2;
      });
    }
    for (std::thread& t : threads) t.join();
    const double together = static_cast<double>(done.load()) / SecondsSince(start);
    char what[64];
    std::snprintf(what, sizeof what, "point reads, %d clients at once", clients);
    Row(what, together, onePointClient, "1 client", 1.6);
  }
  {
    constexpr int kIdle = 100;
    const long before = ResidentKiB(server.pid());
    std::vector<Environment*> idle;
    for (int i = 0; i < kIdle; ++i) {
      Environment* env = RMK_AllocEnv();
      RMSetEnvMode(env, RM_ENV_SERVER_NAME, reinterpret_cast<int64_t>("127.0.0.1"));
      RMSetEnvMode(env, RM_ENV_SERVER_PORT, server.port());
      RMGetEnvMode(env, RM_ENV_CONNECT);
      idle.push_back(env);
    }
    const long after = ResidentKiB(server.pid());
    std::printf("\nserver memory per idle connection: %.1f KiB (%d connections: %ld KiB -> %ld KiB resident)\n",
                static_cast<double>(after - before) / kIdle, kIdle, before, after);
    for (Environment* env : idle) RMK_DeAllocEnv(env);
  }
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}

}  // namespace qlnbench
