#include "support/byte_relay.h"

namespace qln::testing {

namespace {

// How long a relay thread waits for data before it looks whether it is to stop.
constexpr uint32_t kPollMilliseconds = 20;
constexpr uint32_t kConnectMilliseconds = 5000;

}  // namespace

// One relayed connection: the client's socket, the one to the target, and a thread per direction.
// When one direction ends the other follows within a poll, and the thread that ends last closes both
// sockets, so the peers see the connection end and neither thread uses a closed socket.
struct ByteRelay::Connection {
  platform::Socket client = platform::kNoSocket;
  platform::Socket target = platform::kNoSocket;
  std::atomic<bool> ended{false};
  std::atomic<int> running{2};
  std::thread toTarget;
  std::thread toClient;

  ~Connection() {
    if (toTarget.joinable()) toTarget.join();
    if (toClient.joinable()) toClient.join();
    if (running != 0) Close();  // the threads never started
  }

  void Close() {
    platform::CloseSocket(client);
    platform::CloseSocket(target);
    client = target = platform::kNoSocket;
  }

  void Start(const std::atomic<bool>& stopping) {
    toTarget = std::thread([this, &stopping] { Pump(client, target, stopping); });
    toClient = std::thread([this, &stopping] { Pump(target, client, stopping); });
  }

  // Forwards what arrives on `from` to `to` one byte per send, until either side closes or fails,
  // the other direction ends, or the relay stops.
  void Pump(platform::Socket from, platform::Socket to, const std::atomic<bool>& stopping) {
    uint8_t bytes[4096];
    while (!ended && !stopping) {
      const int64_t received = platform::ReceiveSome(from, bytes, sizeof bytes, kPollMilliseconds);
      if (received == platform::kReceiveTimedOut) continue;
      if (received <= 0) break;
      bool sent = true;
      for (int64_t i = 0; i < received && sent; ++i) sent = platform::SendAll(to, bytes + i, 1);
      if (!sent) break;
    }
    ended = true;
    if (--running == 0) Close();
  }
};

ByteRelay::ByteRelay(uint16_t targetPort) : targetPort_(targetPort) {
  listener_ = platform::ListenTcp("127.0.0.1", 0, &port_);
  if (Started()) acceptor_ = std::thread([this] { AcceptLoop(); });
}

ByteRelay::~ByteRelay() { Stop(); }

size_t ByteRelay::Connections() {
  std::lock_guard<std::mutex> guard(mutex_);
  return connections_.size();
}

void ByteRelay::Stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    connections.swap(connections_);
  }
  connections.clear();  // joins each connection's threads, then closes its sockets
  platform::CloseSocket(listener_);
  listener_ = platform::kNoSocket;
}

void ByteRelay::AcceptLoop() {
  while (!stopping_) {
    const platform::Socket client = platform::AcceptTcp(listener_, kPollMilliseconds);
    if (client == platform::kNoSocket) continue;
    auto connection = std::make_unique<Connection>();
    connection->client = client;
    connection->target = platform::ConnectTcp("127.0.0.1", targetPort_, kConnectMilliseconds);
    if (connection->target != platform::kNoSocket) {
      connection->Start(stopping_);
    } else {
      connection->Close();  // the client sees its connection end at once
    }
    std::lock_guard<std::mutex> guard(mutex_);
    connections_.push_back(std::move(connection));
  }
}

}  // namespace qln::testing
