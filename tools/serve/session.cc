#include "serve/session.h"

#include <cstdlib>
#include <utility>

#include "remote/protocol.h"
#include "catalog/access_hooks.h"
#include "cli/open_file.h"
#include "serve/confinement.h"
#include "serve/file_requests.h"

namespace qln::serve {

using remote::MessageBuffer;

namespace {
// OpenFile's file flag for a file that keeps records longer than its maximum in continuation pieces.
constexpr uint32_t kLongRecordsFlag = 0x100;
}  // namespace

Session::Session(std::string canonicalRoot, uint32_t channelId)
    : root_(std::move(canonicalRoot)), channelId_(channelId), env_(RMK_AllocEnv()) {
  // The catalog reads data files and column .INI files named inside catalog files: a symbolic link among
  // them that leads out of the root is refused like a client's name would be.
  if (env_ != nullptr) {
    const std::string root = root_;
    catalog::InstallPathGuard(env_, [root](const std::string& path) { return IsUnderRoot(root, path); });
  }
}

Session::~Session() { End(); }

void Session::CloseAllFiles() {
  for (auto& [number, file] : files_) RMK_close(file.handle);
  files_.clear();
}

void Session::End() {
  if (env_ == nullptr) return;
  // A transaction the client did not finish is undone before its files go.
  if (inTransaction_) RMK_RollbackTX(env_);
  inTransaction_ = false;
  CloseAllFiles();
  catalog::InstallPathGuard(env_, nullptr);
  RMK_DeAllocEnv(env_);
  env_ = nullptr;
}

bool Session::Serve(MessageBuffer& request, MessageBuffer& reply, std::string* why) {
  reply.BeginReply();
  const uint8_t code = request.TakeU8();
  if (request.Failed()) {
    *why = "empty request";
    return false;
  }
  const bool served = IsFileRequest(code) ? ServeFileRequest(code, request, reply) : ServeChannelRequest(code, request, reply);
  if (!served) *why = "unreadable request (code " + std::to_string(code) + ")";
  return served;
}

bool Session::ServeFileRequest(uint8_t code, MessageBuffer& in, MessageBuffer& out) {
  const uint32_t number = in.TakeU32();
  if (in.Failed()) return false;
  const auto found = files_.find(number);
  if (found == files_.end()) {
    ReplyUnknownFile(code, out);
    return true;
  }
  if (code != remote::kCloseFile) return ServeOnFile(code, found->second, in, out);
  out.PutI32(RMK_close(found->second.handle));
  files_.erase(found);
  return true;
}

bool Session::OpenFile(MessageBuffer& in, MessageBuffer& out) {
  const std::string name = in.TakeString();
  const uint32_t passwordLength = in.TakeU32();
  std::string password;
  if (passwordLength >= 1 && passwordLength <= static_cast<uint32_t>(remote::kPasswordMostSent)) password = in.TakeString();
  uint16_t flags = in.TakeU16();
  const uint32_t writable = in.TakeU32();
  if (in.Failed()) return false;
  // A client that will not write has the file opened for reading only.
  if (writable == 0) flags |= RMK_OPEN_READONLY;

  int32_t error = 0;
  if (LogonMissing()) error = RMK_E_LOGON;
  const std::string path = error == 0 ? ConfinedPath(root_, name, &error) : std::string();
  FileHandle* handle = RMK_BAD_HANDLE;
  if (error == 0) {
    handle = RMK_OpenExt(env_, path.c_str(), password.empty() ? nullptr : password.c_str(),
                         static_cast<int32_t>(password.size()), flags, &error);
  }
  if (handle == RMK_BAD_HANDLE || handle == nullptr) {
    out.PutI32(remote::kStatusFailed);
    out.PutU32(static_cast<uint32_t>(error != 0 ? error : RMK_E_CANT_OPEN));
    return true;
  }
  const uint32_t number = nextFileNumber_++;
  ServedFile& file = files_[number];
  file.handle = handle;
  file.path = path;
  file.indexed = tools::IsIndexedFile(path);
  const int32_t keyLength = static_cast<int32_t>(RMGetEnvMode(handle, RM_FILE_KEY_LENGTH));
  const int64_t recordCount = RMGetEnvMode(handle, RM_FILE_RECORD_COUNT);
  out.PutI32(static_cast<int32_t>(number));
  // A negative key length keeps the client from caching the file's records: only keyed files are
  // loaded key by key.
  out.PutI32(file.indexed ? -keyLength : keyLength);
  out.PutU32(static_cast<uint32_t>(RMGetEnvMode(handle, RM_FILE_MAX_RECORD)));
  out.PutU32(static_cast<uint32_t>(RMGetEnvMode(handle, RM_FILE_FIELD1_OFFSET)));
  out.PutU32(static_cast<uint32_t>(recordCount < 0 ? 0 : recordCount));
  out.PutU32(static_cast<uint32_t>(RMGetEnvMode(handle, RM_FILE_SEPARATOR)));
  out.PutU32(RMGetEnvMode(handle, RM_FILE_LONG_RECORDS) == 1 ? kLongRecordsFlag : 0);
  return true;
}

}  // namespace qln::serve

namespace qln::serve {

std::string Session::Run(remote::Transport& transport) {
  MessageBuffer request;
  MessageBuffer reply;
  std::string why;
  for (;;) {
    if (!remote::ReceiveFrame(transport, request, compression_, remote::kServerMaxRequestPayload)) break;
    if (!Serve(request, reply, &why)) break;
    if (!remote::SendFrame(transport, reply, compression_)) {
      why = "the reply could not be sent";
      break;
    }
  }
  End();
  return why;
}

}  // namespace qln::serve
