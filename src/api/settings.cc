// RMSetEnvMode and RMGetEnvMode: an environment's settings, one table row per setting number, and the
// file facts read through negative numbers. A refused number or value returns RM_REFUSED and changes
// nothing. Setting 1 also starts and stops the environment's header-retention thread.
#include <cstdint>
#include <cstring>

#include "core/header_retention.h"
#include "core/live_objects.h"
#include "core/records.h"
#include "api/settings_file_facts.h"
#include "api/settings_server.h"
#include "qlnio.h"

namespace qln::settings {

namespace {

// Which values RMSetEnvMode accepts, and what it stores.
enum class SetRule {
  kRefused,
  kZeroOrOne,
  kUpTo2000,
  kLockBits,        // the three low bits are 1 to 4; higher bits are free
  kNonNegative,
  kAnyInteger,
  kNonZeroNoEffect, // accepted, stored nowhere
  kAnyPointer,      // the catalog list head
  kText,            // a non-null text within the field's capacity
  kTextOrNull,      // as kText; null clears the field
};

// What RMGetEnvMode returns.
enum class GetRule { kRefused, kInteger, kText, kCatalogHead, kLibraryVersion, kServerVersion, kConnect };

// An integer setting's field, plain or atomic (the retention thread reads headerRetention without a
// lock): how to read it and how to store it.
struct IntegerField {
  int32_t (*read)(const Environment*);
  void (*store)(Environment*, int32_t);
};
using TextField = char* (*)(Environment*);

template <auto Member>
int32_t ReadInteger(const Environment* env) {
  return env->*Member;
}

template <auto Member>
void StoreInteger(Environment* env, int32_t value) {
  env->*Member = value;
}

template <typename Array, Array Environment::*Member>
char* TextOf(Environment* env) {
  return env->*Member;
}

enum class Answer { kPreviousValue, kZero };     // what an accepted set returns (texts always give 0)
enum class Server { kForwarded, kLocalOnly };    // whether a change is sent to a connected server

struct Setting {
  int32_t number;
  SetRule set;
  GetRule get;
  IntegerField integer;  // integer settings
  TextField text;        // text settings
  size_t capacity;       // of the text field, its NUL included
  Answer answer;
  Server server;
};

constexpr Setting Integer(int32_t number, SetRule set, GetRule get, IntegerField field,
                          Server server = Server::kForwarded, Answer answer = Answer::kPreviousValue) {
  return {number, set, get, field, nullptr, 0, answer, server};
}

constexpr Setting Text(int32_t number, SetRule set, TextField field, size_t capacity,
                       Server server = Server::kForwarded, GetRule get = GetRule::kText) {
  return {number, set, get, IntegerField{}, field, capacity, Answer::kZero, server};
}

constexpr Setting Other(int32_t number, SetRule set, GetRule get, Server server = Server::kLocalOnly,
                        Answer answer = Answer::kPreviousValue) {
  return {number, set, get, IntegerField{}, nullptr, 0, answer, server};
}

#define QLN_INTEGER(field) IntegerField{ReadInteger<&Environment::field>, StoreInteger<&Environment::field>}
#define QLN_TEXT(field) TextOf<decltype(Environment::field), &Environment::field>, sizeof(Environment::field)

constexpr Setting kSettings[] = {
    Integer(RM_ENV_COMPRESS_SWITCH, SetRule::kAnyInteger, GetRule::kRefused, QLN_INTEGER(compressTraffic),
            Server::kLocalOnly, Answer::kZero),
    Integer(RM_ENV_HEADER_RETENTION, SetRule::kZeroOrOne, GetRule::kInteger, QLN_INTEGER(headerRetention)),
    Integer(RM_ENV_CACHED_STEPPING, SetRule::kZeroOrOne, GetRule::kInteger, QLN_INTEGER(cachedStepping)),
    Integer(RM_ENV_LOCK_OPTIONS, SetRule::kLockBits, GetRule::kInteger, QLN_INTEGER(lockOptions)),
    Integer(RM_ENV_READ_ONLY_FALLBACK, SetRule::kZeroOrOne, GetRule::kInteger, QLN_INTEGER(readOnlyFallback)),
    Integer(RM_ENV_SETTING5, SetRule::kUpTo2000, GetRule::kInteger, QLN_INTEGER(setting5)),
    Text(RM_ENV_DATA_PATH, SetRule::kText, QLN_TEXT(dataPath)),
    Text(RM_ENV_CONFIG_TEXT, SetRule::kText, QLN_TEXT(configText)),
    Text(RM_ENV_TEXT8, SetRule::kText, QLN_TEXT(text8)),
    Other(RM_ENV_CATALOG_HANDLES, SetRule::kAnyPointer, GetRule::kCatalogHead),  // a local pointer
    Other(RM_ENV_VERSION, SetRule::kRefused, GetRule::kLibraryVersion),
    Other(RM_ENV_SERVER_VERSION, SetRule::kRefused, GetRule::kServerVersion),
    Text(RM_ENV_SERVER_NAME, SetRule::kTextOrNull, QLN_TEXT(serverName)),
    Integer(RM_ENV_SERVER_PORT, SetRule::kAnyInteger, GetRule::kInteger, QLN_INTEGER(serverPort)),
    Other(RM_ENV_CONNECT, SetRule::kRefused, GetRule::kConnect),
    Text(RM_ENV_COMPANY_CODE, SetRule::kText, QLN_TEXT(companyCode)),
    Text(RM_ENV_USER_CODE, SetRule::kText, QLN_TEXT(userCode)),
    // Read back, like every logon text, as a pointer to the field: only the caller that holds the
    // environment sees it. The value is never written to the log or into an error text.
    Text(RM_ENV_PASSWORD, SetRule::kText, QLN_TEXT(password)),
    Text(RM_ENV_LOGON_STRING4, SetRule::kText, QLN_TEXT(logonString4)),
    Integer(RM_ENV_SETTING20, SetRule::kZeroOrOne, GetRule::kRefused, QLN_INTEGER(setting20), Server::kLocalOnly),
    Other(RM_ENV_SETTING21, SetRule::kNonZeroNoEffect, GetRule::kRefused, Server::kLocalOnly, Answer::kZero),
    Integer(RM_ENV_SETTING22, SetRule::kNonNegative, GetRule::kRefused, QLN_INTEGER(setting22)),
    Integer(RM_ENV_COMPRESS_TRAFFIC, SetRule::kZeroOrOne, GetRule::kRefused, QLN_INTEGER(compressTraffic)),
    Text(RM_ENV_TEXT24, SetRule::kRefused, QLN_TEXT(text24), Server::kLocalOnly),
    Text(RM_ENV_TEXT25, SetRule::kText, QLN_TEXT(text25)),
    Integer(RM_ENV_SECURE_TRANSPORT, SetRule::kZeroOrOne, GetRule::kRefused, QLN_INTEGER(secureTransport)),
};

#undef QLN_TEXT
#undef QLN_INTEGER

const Setting* FindSetting(int32_t number) {
  for (const Setting& setting : kSettings) {
    if (setting.number == number) return &setting;
  }
  return nullptr;
}

int64_t AsValue(const void* pointer) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(pointer)); }
const char* AsText(int64_t value) { return reinterpret_cast<const char*>(static_cast<intptr_t>(value)); }

bool FitsInteger(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

bool AcceptsInteger(SetRule rule, int64_t value) {
  if (!FitsInteger(value)) return false;
  switch (rule) {
    case SetRule::kZeroOrOne:
      return value == 0 || value == 1;
    case SetRule::kUpTo2000:
      return value >= 0 && value <= 2000;
    case SetRule::kLockBits: {
      const int64_t low = value & 0x7;
      return low >= 1 && low <= 4;
    }
    case SetRule::kNonNegative:
      return value >= 0;
    case SetRule::kAnyInteger:
      return true;
    default:
      return false;
  }
}

// Copies `text` into the field, refusing a text that does not fit (the field keeps its old contents).
// The whole field is cleared first so that nothing of a longer previous text stays behind it.
bool CopyText(const Setting& setting, Environment* env, const char* text) {
  char* field = setting.text(env);
  if (text == nullptr) {
    if (setting.set != SetRule::kTextOrNull) return false;
    std::memset(field, 0, setting.capacity);
    return true;
  }
  const size_t length = strnlen(text, setting.capacity);
  if (length >= setting.capacity) return false;
  std::memset(field, 0, setting.capacity);
  std::memcpy(field, text, length);
  return true;
}

void ApplySideEffects(const Setting& setting, Environment* env) {
  if (setting.number != RM_ENV_HEADER_RETENTION) return;
  if (env->headerRetention == 1) {
    // When no thread can be made, the setting stays on and the next keyed open tries again.
    StartHeaderRetention(env);
  } else {
    // The thread ends once it reads headerRetention 0; wait for it as the teardown does.
    WaitForHeaderRetentionEnd(env);
  }
}

// The outcome of a set: whether the value was taken, and what RMSetEnvMode answers then (a previous
// value may itself be -5, so the answer alone cannot tell).
struct Change {
  bool accepted;
  int64_t answer;
};

constexpr Change kRefusal{false, RM_REFUSED};

Change ChangeSetting(const Setting& setting, Environment* env, int64_t value) {
  switch (setting.set) {
    case SetRule::kRefused:
      return kRefusal;
    case SetRule::kNonZeroNoEffect:
      return value != 0 ? Change{true, 0} : kRefusal;
    case SetRule::kAnyPointer: {
      const int64_t previous = AsValue(env->catalogHandles);
      env->catalogHandles = reinterpret_cast<CatalogHandle*>(static_cast<intptr_t>(value));
      return {true, previous};
    }
    case SetRule::kText:
    case SetRule::kTextOrNull:
      return CopyText(setting, env, AsText(value)) ? Change{true, 0} : kRefusal;
    default: {
      if (!AcceptsInteger(setting.set, value)) return kRefusal;
      const int32_t previous = setting.integer.read(env);
      setting.integer.store(env, static_cast<int32_t>(value));
      return {true, setting.answer == Answer::kZero ? 0 : previous};
    }
  }
}

// Setting 14: 0 when connected (or connected now), RM_REFUSED without a server address, otherwise the
// negated error number of the failed connection.
int64_t ConnectSetting(Environment* env) {
  if (env->server != nullptr) return 0;
  if (env->serverName[0] == '\0' || env->serverPort < 1) return RM_REFUSED;
  const int32_t error = ConnectToConfiguredServer(env);
  return error == 0 ? 0 : -static_cast<int64_t>(error);
}

int64_t ServerVersionSetting(Environment* env) {
  if (ConnectSetting(env) != 0) return RM_REFUSED;
  if (env->serverVersion == 0) env->serverVersion = AskServerVersion(env);
  return env->serverVersion;
}

int64_t GetEnvironmentSetting(Environment* env, int32_t number) {
  const Setting* setting = FindSetting(number);
  if (setting == nullptr) return RM_REFUSED;
  switch (setting->get) {
    case GetRule::kInteger:
      return setting->integer.read(env);
    case GetRule::kText:
      return AsValue(setting->text(env));
    case GetRule::kCatalogHead:
      return AsValue(env->catalogHandles);
    case GetRule::kLibraryVersion:
      return RM_LIBRARY_VERSION;
    case GetRule::kServerVersion:
      return ServerVersionSetting(env);
    case GetRule::kConnect:
      return ConnectSetting(env);
    case GetRule::kRefused:
      break;
  }
  return RM_REFUSED;
}

}  // namespace

}  // namespace qln::settings

extern "C" {

QLNIO_API int64_t RMSetEnvMode(Environment* env, int32_t number, int64_t value) noexcept {
  if (!qln::IsLiveEnvironment(env)) return RM_REFUSED;
  const qln::settings::Setting* setting = qln::settings::FindSetting(number);
  if (setting == nullptr) return RM_REFUSED;
  const qln::settings::Change change = qln::settings::ChangeSetting(*setting, env, value);
  if (!change.accepted) return RM_REFUSED;
  qln::settings::ApplySideEffects(*setting, env);
  if (setting->server == qln::settings::Server::kForwarded) qln::settings::ForwardSettingToServer(env, number, value);
  return change.answer;
}

QLNIO_API int64_t RMGetEnvMode(void* target, int32_t number) noexcept {
  if (number < 0) {
    auto* handle = static_cast<FileHandle*>(target);
    if (!qln::IsLiveHandle(handle)) return RM_REFUSED;
    return qln::settings::ReadFileFact(handle, number);
  }
  auto* env = static_cast<Environment*>(target);
  if (!qln::IsLiveEnvironment(env)) return RM_REFUSED;
  return qln::settings::GetEnvironmentSetting(env, number);
}

}  // extern "C"
