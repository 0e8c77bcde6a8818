// The requests that do not name a file: connection set-up, settings, transactions and opening files;
// the catalog, directory and logon requests are dispatched from here to their own files.
#include <cstdlib>
#include <string>

#include "codec/zlib_loader.h"
#include "remote/protocol.h"
#include "serve/confinement.h"
#include "serve/session.h"

namespace qln::serve {

using remote::MessageBuffer;

namespace {

// Settings whose value travels as a string.
bool IsTextSetting(uint32_t number) {
  switch (number) {
    case 6: case 7: case 8: case 12: case 16: case 17: case 18: case 19: case 21: case 25:
      return true;
    default:
      return false;
  }
}

// Settings a client may not change on the server's environment: the catalog handle list (never sent),
// and everything about connections the environment would make itself (server name, port, connecting,
// compression and secure transport of outgoing connections). The server never connects elsewhere.
bool IsRefusedSetting(uint32_t number) {
  switch (number) {
    case RM_ENV_CATALOG_HANDLES: case RM_ENV_SERVER_NAME: case RM_ENV_SERVER_PORT: case RM_ENV_CONNECT:
    case RM_ENV_COMPRESS_TRAFFIC: case RM_ENV_SECURE_TRANSPORT:
      return true;
    default:
      return false;
  }
}

// Settings whose value RMGetEnvMode gives as the address of a text: not a value to send.
bool IsTextValue(uint32_t number) {
  return number == RM_ENV_DATA_PATH || number == RM_ENV_CONFIG_TEXT || number == RM_ENV_TEXT8 ||
         number == RM_ENV_SERVER_NAME || (number >= RM_ENV_COMPANY_CODE && number <= RM_ENV_LOGON_STRING4) ||
         number == RM_ENV_TEXT24 || number == RM_ENV_TEXT25;
}

std::string EnvironmentText(Environment* env, int32_t number) {
  const auto* text = reinterpret_cast<const char*>(static_cast<intptr_t>(RMGetEnvMode(env, number)));
  return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

bool Session::Handshake(MessageBuffer& in, MessageBuffer& out) {
  const uint8_t flags = in.TakeU8();
  const uint32_t threshold = in.TakeU32();
  const uint32_t zlibThreshold = in.TakeU32();
  if (in.Failed()) return false;
  if (threshold != 0) compression_.threshold = threshold;
  if (zlibThreshold != 0) compression_.zlibThreshold = zlibThreshold;
  const bool zlib = flags == remote::kHandshakeZlibFlag && ProcessZlib().module != nullptr;
  compression_.mode = zlib ? remote::kCompressionModeZlib : remote::kCompressionModeRunLength;
  out.PutU8(zlib ? remote::kHandshakeZlibFlag : 0);
  return true;
}

bool Session::GetEnvMode(MessageBuffer& in, MessageBuffer& out) {
  in.TakeU32();  // channel id (0 while the connection is being set up)
  const uint32_t number = in.TakeU32();
  if (in.Failed()) return false;
  if (number == remote::kVersionSetting) {
    out.PutI32(0);  // never refuses a client's version
  } else if (number == RM_ENV_VERSION) {
    out.PutI32(RM_LIBRARY_VERSION);
  } else if (IsTextValue(number) || number == RM_ENV_CONNECT || number > INT32_MAX) {
    out.PutI32(remote::kStatusFailed);
  } else {
    out.PutI32(static_cast<int32_t>(RMGetEnvMode(env_, static_cast<int32_t>(number))));
  }
  return true;
}

bool Session::SetEnvMode(MessageBuffer& in, MessageBuffer& out) {
  in.TakeU32();  // channel id
  const uint32_t number = in.TakeU32();
  std::string text;
  uint32_t value = 0;
  if (IsTextSetting(number)) {
    text = in.TakeString();
  } else {
    value = in.TakeU32();
  }
  if (in.Failed()) return false;
  int64_t answer = remote::kStatusFailed;
  if (IsRefusedSetting(number) || number > INT32_MAX) {
    // refused: the failure status
  } else if (number == RM_ENV_DATA_PATH && !text.empty() && !IsAcceptableName(text)) {
    // a data path that leads out of the root is refused, not stored
  } else if (number == RM_ENV_SETTING21) {
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0') answer = RMSetEnvMode(env_, RM_ENV_SETTING21, parsed);
  } else if (IsTextSetting(number)) {
    answer = RMSetEnvMode(env_, static_cast<int32_t>(number), RM_TEXT_VALUE(text.c_str()));
  } else if (RMGetEnvMode(env_, static_cast<int32_t>(number)) == static_cast<int32_t>(value)) {
    // The value the environment holds already: nothing changes (a fresh environment's own lock options,
    // 0, would be refused as a new value, and every client sends its settings at set-up).
    answer = static_cast<int32_t>(value);
  } else {
    answer = RMSetEnvMode(env_, static_cast<int32_t>(number), static_cast<int32_t>(value));
  }
  out.PutI32(static_cast<int32_t>(answer));
  return true;
}

bool Session::Identify(MessageBuffer& in, MessageBuffer& out) {
  in.TakeU32();  // channel id
  const std::string text25 = in.TakeString();
  if (in.Failed()) return false;
  RMSetEnvMode(env_, RM_ENV_TEXT25, RM_TEXT_VALUE(text25.c_str()));
  out.PutU32(1);
  for (const int32_t number : {RM_ENV_DATA_PATH, RM_ENV_TEXT24, RM_ENV_CONFIG_TEXT, RM_ENV_TEXT8}) {
    out.PutCountedText(EnvironmentText(env_, number).c_str());
  }
  return true;
}

bool Session::ServeChannelRequest(uint8_t code, MessageBuffer& in, MessageBuffer& out) {
  switch (code) {
    case remote::kHandshake:
      return Handshake(in, out);
    case remote::kOpenChannel:
      out.PutU32(channelId_);
      return true;
    case remote::kGetEnvMode:
      return GetEnvMode(in, out);
    case remote::kSetEnvMode:
      return SetEnvMode(in, out);
    case remote::kIdentify:
      return Identify(in, out);
    case remote::kOpenFile:
      in.TakeU32();  // channel id
      return OpenFile(in, out);
    case remote::kLogon:
      return Logon(in, out);
    case remote::kLogoff:
      return Logoff(in, out);
    case remote::kBeginTransaction:
    case remote::kCommitTransaction:
    case remote::kRollbackTransaction:
    case remote::kCloseChannel: {
      in.TakeU32();  // channel id
      if (in.Failed()) return false;
      int32_t status = 0;
      if (code == remote::kBeginTransaction) {
        status = RMK_BeginTX(env_);
        if (status == 0) inTransaction_ = true;
      } else if (code == remote::kCommitTransaction) {
        status = RMK_CommitTX(env_);
        inTransaction_ = false;  // a failed commit rolls back: the transaction ends either way
      } else if (code == remote::kRollbackTransaction) {
        status = RMK_RollbackTX(env_);
        inTransaction_ = false;
      } else {
        if (inTransaction_) RMK_RollbackTX(env_);
        inTransaction_ = false;
        CloseAllFiles();
      }
      out.PutI32(status);
      return true;
    }
    case remote::kRequestHandle:
    case remote::kFreeHandle:
    case remote::kGetTables:
    case remote::kGetColumns:
    case remote::kFetchTable:
    case remote::kFetchColumn:
      return ServeCatalogRequest(code, in, out);
    case remote::kFindFirst:
    case remote::kFindNext:
    case remote::kFindClose:
    case remote::kFileMode:
    case remote::kRemoteCommand:
      return ServeDirectoryRequest(code, in, out);
    default:
      return false;
  }
}

}  // namespace qln::serve
