// An environment's one connection to a network file server (NetConnection), the exchange of one request
// and its reply on it, and the connection's set-up and tear-down.
//
// Exchanges run under the environment lock, which the caller of Exchange holds (ExchangeScope takes
// it). A transport failure, a reply that cannot be decoded or a receive that timed out marks the
// connection broken: it stays attached to its environment, and every later request on it fails at once
// as a transport failure (error 43), since the next bytes on the wire could be the rest of the reply
// that was given up.
//
// Receive time limit: a reply is awaited at most QLN_NET_TIMEOUT milliseconds (the environment
// variable, read when a connection is made; default 120000, 0 or a non-number keeps the default). A
// server that stops answering thus gives error 43 instead of holding the caller forever; this limit is
// our own choice, since the protocol itself sets none.
//
// Transport security: with setting 26 on, the TLS libraries are loaded before the TCP connection is
// made and the frames travel over TLS (tls_transport.h); a failed load or handshake is error 43.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/records.h"
#include "remote/frame_exchange.h"
#include "remote/message_buffer.h"

namespace qln {

struct NetConnection {
  std::unique_ptr<remote::Transport> transport;
  remote::MessageBuffer buffer;
  uint32_t channelId = 0;
  bool channelOpen = false;  // the channel id was stored, so tear-down closes the channel
  remote::TrafficCompression compression;
  // The socket number under the transport, which RM_SocketClosed is called with when it is torn down
  // (0 when the transport has no socket of its own).
  uint64_t socketTag = 0;
  bool broken = false;
};

namespace remote {

// Error numbers of the set-up that the public header does not name.
constexpr int32_t kIdentifyRefused = 48;

constexpr uint32_t kDefaultReceiveTimeoutMilliseconds = 120000;
constexpr uint32_t kSendTimeoutMilliseconds = 60000;

// The environment lock around one exchange (or a few, as the set-up's); never held while an error is
// raised.
class ExchangeScope {
 public:
  explicit ExchangeScope(Environment* env);
  ~ExchangeScope();
  ExchangeScope(const ExchangeScope&) = delete;
  ExchangeScope& operator=(const ExchangeScope&) = delete;

 private:
  Environment* env_;
};

// The connection's buffer, started for a request with `code`; the caller appends the fields.
MessageBuffer& BeginRequest(NetConnection& connection, uint8_t code);

// Sends the request built in the buffer and receives its reply into it. False on transport failure,
// when the connection was broken before, or (after the caller took the reply's fields) see ReplyTaken.
bool Exchange(NetConnection& connection);

// Whether every field the caller took lay inside the reply; a reply that did not hold them breaks the
// connection like a transport failure.
bool ReplyTaken(NetConnection& connection);

// ---- Server address ----------------------------------------------------------------------------

struct ServerAddress {
  std::string host;
  int32_t port;
  const char* rest;  // the text after ']'
};

// Parses the text after "[rmt:": host up to ';' (at most 255 characters), port up to ']' (at most 5
// digits, read as a signed decimal number). False for a text without ';' or ']', a longer host or port.
bool ParseServerAddress(const char* text, ServerAddress* address);

// ---- Set-up and tear-down ----------------------------------------------------------------------

// Connects `env` for a remote name (the text after "[rmt:") unless it is connected already, and copies
// the rest of the name after ']' into `rest` (restCapacity bytes). Returns 0 or the error number (43,
// 44, 48).
int32_t ConnectForName(Environment* env, const char* text, char* rest, size_t restCapacity);

// Connects `env` to the server named by its serverName and serverPort. 0 or the error number.
int32_t ConnectToConfiguredServer(Environment* env);

// Runs the set-up conversation over a transport that is already connected (the socket's or a test's):
// attaches the connection to `env`, agrees compression, opens the channel, checks versions, identifies
// and sends settings 1 to 8. 0 or the error number; after a version failure the connection is torn
// down, after other failures it stays attached (broken or not).
int32_t SetUpOverTransport(Environment* env, std::unique_ptr<Transport> transport, uint64_t socketTag);

// Closes the channel (when there is one), calls RM_SocketClosed's registry part through the returned tag,
// closes the transport and frees the connection; env->server becomes null. Returns the socket tag.
uint64_t TearDownConnection(Environment* env);

// An environment variable read as a decimal integer: its value when it is set and above 0, else
// `fallback`.
int32_t PositiveVariableOr(const char* name, int32_t fallback);

// The cache limit of kind 24 (RMK_CACHE_ALL_FILE_RECS, read when a channel opens), library-wide.
int32_t CachedFileLimit();

// A setting's value as SetEnvMode sends it: a text for the text settings, a number for the others.
// Returns false for setting 9, which is never sent. `value` is what RMSetEnvMode received (a pointer to
// the text for text settings).
bool SendSetting(Environment* env, int32_t number, int64_t value, int32_t* status);

// A request that carries only the channel id and is answered by an i32 status (BeginTransaction,
// CommitTransaction, RollbackTransaction). False on transport failure or without a connection.
bool ChannelRequest(Environment* env, uint8_t code, int32_t* status);

// The server's own value of a setting (GetEnvMode), under the connection's channel id. False on
// transport failure.
bool AskServerSetting(Environment* env, uint32_t channelId, uint32_t number, int32_t* value);

}  // namespace remote
}  // namespace qln
