/*
 * Builds and keeps an environment's connection to a network file server: it parses the
 * "host;port]" text of a remote name, opens a TCP or TLS transport, runs the set-up conversation
 * and later closes the channel and frees the connection. Every request follows the same path on
 * the connection's one buffer. BeginRequest starts it, the caller appends fields, Exchange sends
 * it and receives the reply into the same buffer, the caller takes the reply's fields, and
 * ReplyTaken checks them. A failure in Exchange or ReplyTaken sets `broken` for good. The
 * environment's `server` pointer owns the connection, and the entry points hold ExchangeScope
 * while they use it.
 */
#include "remote/connection.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/zlib_loader.h"
#include "core/registry.h"
#include "core/server_hooks.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "remote/remote_file.h"
#include "remote/tls_library.h"
#include "remote/tls_transport.h"

namespace qln::remote {

namespace {

constexpr size_t kHostMostLength = 255;
constexpr size_t kPortMostDigits = 5;
constexpr size_t kServerNameKept = sizeof(Environment::serverName) - 1;  // 126 characters

// Setting 100's upper 16 bits name the server's class; this one refuses our clients.
constexpr uint32_t kVersionClassShift = 16;

// Library-wide rather than per environment, and replaced only when a channel opens with
// RMK_CACHE_ALL_FILE_RECS set to 0 or more; atomic so that a reader in another thread sees a whole
// value.
std::atomic<int32_t> cachedFileLimit{kDefaultCachedFileLimit};

// An environment variable as a decimal integer, and whether it was set at all.
bool IntegerVariable(const char* name, int32_t* value) {
  // strtol reads leading digits only, so a set variable that is not a number counts as set with
  // value 0 (for example "abc" gives 0 and true).
  bool isSet = false;
  const std::string text = platform::GetEnvironmentVariable(name, &isSet);
  if (!isSet) return false;
  *value = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
  return true;
}

// PositiveVariableOr works in int32_t, so the fallback passes through a signed cast and back.
uint32_t PositiveOr(const char* name, uint32_t fallback) {
  return static_cast<uint32_t>(PositiveVariableOr(name, static_cast<int32_t>(fallback)));
}

// Read again for each new connection, so a change to the variable affects only later connections;
// unset, 0 or a non-number gives 120000.
uint32_t ReceiveTimeout() { return PositiveOr("QLN_NET_TIMEOUT", kDefaultReceiveTimeoutMilliseconds); }

// Truncates to capacity - 1 bytes and zero-fills the whole field first, so the field always ends
// in NUL; capacity must be at least 1. Example: capacity 8 and "abcdefghij" store "abcdefg" and a
// NUL.
void CopyText(char* field, size_t capacity, const std::string& text) {
  const size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memset(field, 0, capacity);
  std::memcpy(field, text.data(), length);
}

// What the client asks for, before the server answers in AgreeCompression. Run-length is the
// default, and zlib is asked only with traffic compression on and the zlib module loaded. A set
// RMK_COMPRESSION_MODE overrides both: below 1 gives run-length, anything else zlib.
TrafficCompression AskedCompression(const Environment* env) {
  TrafficCompression compression;
  compression.mode = kCompressionModeRunLength;
  if (env->compressTraffic != 0 && ProcessZlib().module != nullptr) compression.mode = kCompressionModeZlib;
  int32_t forced = 0;
  if (IntegerVariable("RMK_COMPRESSION_MODE", &forced))
    compression.mode = forced < 1 ? kCompressionModeRunLength : kCompressionModeZlib;
  compression.threshold = PositiveOr("RMK_TCP_MTU", kDefaultCompressionThreshold);
  compression.zlibThreshold = PositiveOr("RMK_TCP_ZLIB", kDefaultZlibThreshold);
  compression.startupCounter = kStartupFrames;
  return compression;
}

// Handshake: the server's flags decide the codec both ends use from now on.
int32_t AgreeCompression(NetConnection& c) {
  MessageBuffer& m = BeginRequest(c, kHandshake);
  m.PutU8(c.compression.mode == kCompressionModeZlib ? kHandshakeZlibFlag : 0);
  m.PutU32(c.compression.threshold);
  m.PutU32(c.compression.zlibThreshold);
  if (!Exchange(c)) return RMK_E_NETWORK;
  uint8_t flags = m.TakeU8();
  if (!ReplyTaken(c)) return RMK_E_NETWORK;
  if ((flags & kHandshakeZlibFlag) != 0) {
    c.compression.mode = kCompressionModeZlib;
    flags = static_cast<uint8_t>(flags & ~kHandshakeZlibFlag);
  } else {
    c.compression.mode = kCompressionModeRunLength;
  }
  return flags == 0 ? 0 : RMK_E_NETWORK;
}

// The id is handed back rather than stored on the connection; CheckVersions stores it only after
// the server's version class passes, and -1 from the server means no channel.
int32_t OpenChannel(NetConnection& c, uint32_t* channelId) {
  MessageBuffer& m = BeginRequest(c, kOpenChannel);
  if (!Exchange(c)) return RMK_E_NETWORK;
  const int32_t id = m.TakeI32();
  if (!ReplyTaken(c) || id == -1) return RMK_E_NETWORK;
  *channelId = static_cast<uint32_t>(id);
  int32_t limit = 0;
  if (IntegerVariable("RMK_CACHE_ALL_FILE_RECS", &limit) && limit >= 0) cachedFileLimit = limit;
  return 0;
}

// The class query runs on channel 0, because the channel is not yet stored. A refused class
// returns with the connection still attached. Marking the channel open before the second query is
// what makes the tear-down send CloseChannel.
int32_t CheckVersions(Environment* env, NetConnection& c, uint32_t channelId) {
  int32_t serverClass = 0;
  if (!AskServerSetting(env, 0, kVersionSetting, &serverClass)) return RMK_E_NETWORK;
  // Only the upper 16 bits are compared: a server value of 0x00030001 has class 3.
  if ((static_cast<uint32_t>(serverClass) >> kVersionClassShift) == kRefusedVersionClass) return RMK_E_VERSION;
  c.channelId = channelId;
  c.channelOpen = true;
  int32_t serverVersion = 0;
  if (!AskServerSetting(env, channelId, RM_ENV_VERSION, &serverVersion)) return RMK_E_NETWORK;
  if (RM_LIBRARY_VERSION < kMinimumVersion || serverVersion < kMinimumVersion) {
    // This frees `c`, so nothing after this point may touch the connection; Converse returns
    // straight away for that reason.
    TearDownConnection(env);
    return RMK_E_VERSION;
  }
  env->serverVersion = serverVersion;
  return 0;
}

// Identify: our text 25 goes out, four texts of the server come back into settings 6, 24, 7 and 8.
int32_t Identify(Environment* env, NetConnection& c) {
  MessageBuffer& m = BeginRequest(c, kIdentify);
  m.PutU32(c.channelId);
  m.PutString(env->text25);
  if (!Exchange(c)) return RMK_E_NETWORK;
  const uint32_t status = m.TakeU32();
  if (!ReplyTaken(c)) return RMK_E_NETWORK;
  if (status == 0) return kIdentifyRefused;
  const std::string dataPath = m.TakeCountedText();
  const std::string text24 = m.TakeCountedText();
  const std::string configText = m.TakeCountedText();
  const std::string text8 = m.TakeCountedText();
  if (!ReplyTaken(c)) return RMK_E_NETWORK;
  CopyText(env->dataPath, sizeof env->dataPath, dataPath);
  CopyText(env->text24, sizeof env->text24, text24);
  CopyText(env->configText, sizeof env->configText, configText);
  CopyText(env->text8, sizeof env->text8, text8);
  return 0;
}

// Settings 1 to 8 as the environment holds them, as RMSetEnvMode would have received them.
int64_t SettingValue(const Environment* env, int32_t number) {
  switch (number) {
    case RM_ENV_HEADER_RETENTION: return env->headerRetention;
    case RM_ENV_CACHED_STEPPING: return env->cachedStepping;
    case RM_ENV_LOCK_OPTIONS: return env->lockOptions;
    case RM_ENV_READ_ONLY_FALLBACK: return env->readOnlyFallback;
    case RM_ENV_SETTING5: return env->setting5;
    case RM_ENV_DATA_PATH: return reinterpret_cast<intptr_t>(env->dataPath);
    case RM_ENV_CONFIG_TEXT: return reinterpret_cast<intptr_t>(env->configText);
    case RM_ENV_TEXT8: return reinterpret_cast<intptr_t>(env->text8);
    default: return 0;
  }
}

bool IsTextSetting(int32_t number) {
  switch (number) {
    case RM_ENV_DATA_PATH: case RM_ENV_CONFIG_TEXT: case RM_ENV_TEXT8: case RM_ENV_SERVER_NAME:
    case RM_ENV_COMPANY_CODE: case RM_ENV_USER_CODE: case RM_ENV_PASSWORD: case RM_ENV_LOGON_STRING4:
    case RM_ENV_SETTING21: case RM_ENV_TEXT25:
      return true;
    default:
      return false;
  }
}

// Each step runs only after the previous one succeeded. The settings loop runs only when Identify
// succeeded. The settings' statuses and SendSetting's own failures are ignored, so the result is
// the first step error or Identify's.
int32_t Converse(Environment* env, NetConnection& c) {
  int32_t error = AgreeCompression(c);
  uint32_t channelId = 0;
  if (error == 0) error = OpenChannel(c, &channelId);
  if (error == 0) error = CheckVersions(env, c, channelId);
  if (error != 0) return error;  // after a version failure `c` is gone
  error = Identify(env, c);
  for (int32_t number = RM_ENV_HEADER_RETENTION; error == 0 && number <= RM_ENV_TEXT8; ++number) {
    int32_t ignored = 0;
    SendSetting(env, number, SettingValue(env, number), &ignored);
  }
  return error;
}

uint64_t TearDownHook(Environment* env) { return TearDownConnection(env); }

constexpr ServerHooks kHooks{TearDownHook, ReportRaisedError};

}  // namespace

// The lock is released on every return path; scopes nest (ConnectForName holds one while
// SetUpOverTransport and the requests take their own), so the holding thread takes it again.
ExchangeScope::ExchangeScope(Environment* env) : env_(env) { EnterEnv(env_); }
ExchangeScope::~ExchangeScope() { LeaveEnv(env_); }

// Every request on a connection shares this one buffer, so a caller takes all its reply's fields
// before the next request begins.
MessageBuffer& BeginRequest(NetConnection& connection, uint8_t code) {
  connection.buffer.BeginRequest(code);
  return connection.buffer;
}

// A broken or transport-less connection fails without any I/O; a send or receive failure,
// including a reply larger than kClientMaxReplyPayload, breaks it.
bool Exchange(NetConnection& connection) {
  if (connection.broken || connection.transport == nullptr) return false;
  if (!SendFrame(*connection.transport, connection.buffer, connection.compression) ||
      !ReceiveFrame(*connection.transport, connection.buffer, connection.compression, kClientMaxReplyPayload)) {
    connection.broken = true;
    return false;
  }
  return true;
}

// The buffer's failure flag stays set once any Take ran past the reply, so one call after all
// takes covers every field.
bool ReplyTaken(NetConnection& connection) {
  if (!connection.buffer.Failed()) return true;
  connection.broken = true;
  return false;
}

// The length of the run of `text` before `end`, looked for over at most `most` + 1 characters; more
// than `most` when `end` is not there (the text stops at its NUL).
size_t RunBefore(const char* text, char end, size_t most) {
  size_t length = 0;
  while (length <= most && text[length] != end && text[length] != '\0') ++length;
  return text[length] == end ? length : most + 1;
}

// Example: "srv;7001]data/f" gives host "srv", port 7001 and rest "data/f". The port digits are
// not checked here, so a non-number or an empty port reads as 0. `rest` points into `text`, which
// must outlive `address`.
bool ParseServerAddress(const char* text, ServerAddress* address) {
  const size_t hostLength = RunBefore(text, ';', kHostMostLength);
  if (hostLength > kHostMostLength) return false;
  const char* digits = text + hostLength + 1;
  const size_t portLength = RunBefore(digits, ']', kPortMostDigits);
  if (portLength > kPortMostDigits) return false;
  address->host.assign(text, hostLength);
  address->port = static_cast<int32_t>(std::strtol(std::string(digits, portLength).c_str(), nullptr, 10));
  address->rest = digits + portLength + 1;
  return true;
}

// With a connection already present, the host and port are parsed but not compared with it, and
// only `rest` is copied. The rest is length-checked before connecting, so an overlong name never
// opens a socket.
int32_t ConnectForName(Environment* env, const char* text, char* rest, size_t restCapacity) {
  ExchangeScope scope(env);
  ServerAddress address;
  if (!ParseServerAddress(text, &address)) return RMK_E_NETWORK;
  if (std::strlen(address.rest) >= restCapacity) return RMK_E_CANT_OPEN;
  if (env->server == nullptr) {
    if (address.port < 1 || address.port > 0xFFFF) return RMK_E_NETWORK;
    const TlsLibrary* tls = nullptr;
    // The TLS library is loaded before the TCP connect, so a load failure leaves no socket behind.
    if (env->secureTransport != 0 && (tls = ProcessTlsLibrary()) == nullptr) return RMK_E_NETWORK;
    const uint32_t timeout = ReceiveTimeout();
    const platform::Socket socket = platform::ConnectTcp(address.host, static_cast<uint16_t>(address.port), timeout);
    if (socket == platform::kNoSocket) return RMK_E_NETWORK;
    platform::SetSendTimeout(socket, kSendTimeoutMilliseconds);
    std::unique_ptr<Transport> transport =
        tls != nullptr ? ConnectTls(*tls, socket, address.host, timeout) : MakeSocketTransport(socket, timeout);
    if (transport == nullptr) return RMK_E_NETWORK;
    CopyText(env->serverName, sizeof env->serverName, address.host.substr(0, kServerNameKept));
    env->serverPort = address.port;
    const int32_t error = SetUpOverTransport(env, std::move(transport), static_cast<uint64_t>(socket.value));
    // On a set-up error `rest` is left unwritten; the connection may stay attached, as
    // SetUpOverTransport describes.
    if (error != 0) return error;
  }
  std::strcpy(rest, address.rest);
  return 0;
}

// Rebuilds the "name;port]" text and reuses ConnectForName. The text ends at ']', so the rest is
// empty and the 4-byte `rest` is enough. Example: "db1" and 7001 give "db1;7001]". The extra 16
// bytes hold ';', a signed int's digits, ']' and the NUL.
int32_t ConnectToConfiguredServer(Environment* env) {
  ExchangeScope scope(env);
  if (env->server != nullptr) return 0;
  char text[sizeof env->serverName + 16];
  std::snprintf(text, sizeof text, "%s;%d]", env->serverName, static_cast<int>(env->serverPort));
  char rest[4];
  return ConnectForName(env, text, rest, sizeof rest);
}

// The connection is attached before the conversation because the setting requests inside Converse
// find it through env->server. The hooks let the core tear it down and report errors.
int32_t SetUpOverTransport(Environment* env, std::unique_ptr<Transport> transport, uint64_t socketTag) {
  ExchangeScope scope(env);
  auto* connection = new NetConnection();
  connection->transport = std::move(transport);
  connection->socketTag = socketTag;
  connection->compression = AskedCompression(env);
  env->server = connection;
  InstallServerHooks(&kHooks);
  return Converse(env, *connection);
}

// The CloseChannel on a broken connection fails at once inside Exchange without any I/O; deleting
// the connection destroys its transport.
uint64_t TearDownConnection(Environment* env) {
  ExchangeScope scope(env);
  NetConnection* connection = env->server;
  if (connection == nullptr) return 0;
  if (connection->channelOpen) {
    BeginRequest(*connection, kCloseChannel).PutU32(connection->channelId);
    Exchange(*connection);  // its status changes nothing: the connection goes anyway
  }
  const uint64_t tag = connection->socketTag;
  env->server = nullptr;
  delete connection;
  return tag;
}

// Example: unset, "0" or "-5" give `fallback`; "250" gives 250.
int32_t PositiveVariableOr(const char* name, int32_t fallback) {
  int32_t value = 0;
  if (!IntegerVariable(name, &value) || value < 1) return fallback;
  return value;
}

int32_t CachedFileLimit() { return cachedFileLimit.load(); }

// Returns false before taking the lock when there is no connection or for the catalog-handle
// setting. Setting 21 travels as its decimal text (42 as "42"), text settings as the text at the
// pointer held in `value`, and any other as its low 32 bits.
bool SendSetting(Environment* env, int32_t number, int64_t value, int32_t* status) {
  NetConnection* c = env->server;
  if (c == nullptr || number == RM_ENV_CATALOG_HANDLES) return false;
  ExchangeScope scope(env);
  MessageBuffer& m = BeginRequest(*c, kSetEnvMode);
  m.PutU32(c->channelId);
  m.PutU32(static_cast<uint32_t>(number));
  if (number == RM_ENV_SETTING21) {
    m.PutString(std::to_string(value).c_str());
  } else if (IsTextSetting(number)) {
    m.PutString(reinterpret_cast<const char*>(static_cast<intptr_t>(value)));  // null: the empty string
  } else {
    m.PutU32(static_cast<uint32_t>(value));
  }
  if (!Exchange(*c)) return false;
  *status = m.TakeI32();
  return ReplyTaken(*c);
}

bool ChannelRequest(Environment* env, uint8_t code, int32_t* status) {
  NetConnection* c = env->server;
  if (c == nullptr) return false;
  ExchangeScope scope(env);
  BeginRequest(*c, code).PutU32(c->channelId);
  if (!Exchange(*c)) return false;
  *status = c->buffer.TakeI32();
  return ReplyTaken(*c);
}

// The channel id is a parameter because CheckVersions asks once on channel 0, before the
// connection's id is stored.
bool AskServerSetting(Environment* env, uint32_t channelId, uint32_t number, int32_t* value) {
  NetConnection* c = env->server;
  if (c == nullptr) return false;
  ExchangeScope scope(env);
  MessageBuffer& m = BeginRequest(*c, kGetEnvMode);
  m.PutU32(channelId);
  m.PutU32(number);
  if (!Exchange(*c)) return false;
  *value = m.TakeI32();
  return ReplyTaken(*c);
}

}  // namespace qln::remote
