/*
 * Turns a caller's file name into an opened file handle. ResolveName picks one of three routes: a
 * name starting with "[rmt:" in any letter case is connected to a server, a name containing '@' is
 * passed on unopened as a view name, and any other name is completed, made canonical and opened
 * locally, with its kind read from its first eight bytes. OpenUnderLock hands the resolved name
 * and descriptor to the open routine for that kind, turns thrown errors into error numbers and
 * gives the new handle an id. RMK_OpenExt holds the environment's lock around all of this, and
 * RMK_openEx and RMK_open use the newest environment.
 */
#include "api/open_path.h"

#include <array>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/handle_close.h"
#include "common/path_rules.h"
#include "core/handle_close.h"
#include "core/live_objects.h"
#include "core/registry.h"
#include "qlnio.h"

namespace qln {

namespace {

// Names are limited to 255 characters plus the terminator; CopyName refuses 256 or more.
constexpr size_t kNameCapacity = 256;
constexpr char kRemotePrefix[] = "[rmt:";
// sizeof counts the terminator, so the prefix length is 5.
constexpr size_t kRemotePrefixLength = sizeof kRemotePrefix - 1;

struct Magic {
  // Nine bytes hold the eight magic characters and the literal's terminator; only the first eight
  // are compared.
  char bytes[9];
  int32_t kind;
};

// The first eight bytes of a local data file name its kind (compared case-sensitively).
constexpr std::array<Magic, 5> kMagics{{
    {"[Zodido]", RMK_KIND_INDEXED},
    {"[Rodivu]", RMK_KIND_INDEXED},
    {"[Radoro]", RMK_KIND_KEYED},
    {"[Zuvori]", RMK_KIND_KEYED},
    {"[Twkky2]", RMK_KIND_KEYED2},
}};

int32_t KindOfMagic(const uint8_t* first8) {
  for (const Magic& magic : kMagics) {
    if (std::memcmp(first8, magic.bytes, 8) == 0) return magic.kind;
  }
  // 0 means no known kind, which OpenLocalFile reports as RMK_E_BAD_FILE_TYPE.
  return 0;
}

bool HasRemotePrefix(const char* name) {
  // The comparison stops at the first mismatch. A name shorter than the prefix fails at its
  // terminator, so no byte past it is read.
  for (size_t i = 0; i < kRemotePrefixLength; ++i) {
    const char c = name[i];
    // Only ASCII A to Z are folded, so "[RMT:" and "[Rmt:" both match.
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kRemotePrefix[i]) return false;
  }
  return true;
}

bool CopyName(char* out, const std::string& name) {
  if (name.size() >= kNameCapacity) return false;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return true;
}

// The name the operating system is given: the caller's name completed against the current directory
// and then replaced by its canonical form; the caller's name when either step gives nothing.
std::string LocalNameToOpen(const char* callerName) {
  std::string name = WithSeparator(callerName, platform::kPathSeparator);
  const std::optional<std::string> completed =
      CompleteLocalName(platform::CurrentDirectory(), name, platform::kPathSeparator);
  // When completion gives nothing, the separator-adjusted name is opened as it is.
  if (!completed) return name;
  std::string canonical = platform::CanonicalPath(*completed);
  // An empty canonical form, or one too long for the name buffer, falls back to the
  // uncanonicalised name.
  if (canonical.empty() || canonical.size() >= kNameCapacity) return name;
  return canonical;
}

int32_t OpenLocalFile(Environment* env, uint16_t flags, ResolvedName* out) {
  const bool readOnly = (flags & RMK_OPEN_READONLY) != 0;
  const platform::FileSharing sharing =
      (flags & RMK_OPEN_EXCLUSIVE) != 0 ? platform::FileSharing::DenyReadWrite : platform::FileSharing::DenyNone;
  platform::OpenFailure failure;
  out->fd = platform::OpenFile(out->name, readOnly ? platform::FileAccess::ReadOnly : platform::FileAccess::ReadWrite,
                               sharing, &failure);
  out->writable = readOnly ? 0 : 1;
  if (out->fd == platform::kNoFile) {
    if (failure == platform::OpenFailure::NotFound) return RMK_E_NO_SUCH_FILE;
    if (failure == platform::OpenFailure::NotAFile) return RMK_E_BAD_FILE_TYPE;  // a device cannot be a data file
    // The file is retried read-only only when access was denied, the environment's
    // readOnlyFallback is exactly 1 and the caller did not already ask for read-only. The handle
    // then becomes not writable.
    if (failure != platform::OpenFailure::AccessDenied || env->readOnlyFallback != 1 || readOnly)
      return RMK_E_CANT_OPEN;
    out->fd = platform::OpenFile(out->name, platform::FileAccess::ReadOnly, sharing, &failure);
    out->writable = 0;
    if (out->fd == platform::kNoFile) return RMK_E_CANT_OPEN;
  }
  uint8_t first8[8];
  // A file shorter than eight bytes or with an unknown magic is closed here, so a failed open
  // hands back no open descriptor.
  if (platform::ReadAt(out->fd, 0, first8, sizeof first8) != 8 || (out->kind = KindOfMagic(first8)) == 0) {
    platform::CloseFile(out->fd);
    out->fd = platform::kNoFile;
    return RMK_E_BAD_FILE_TYPE;
  }
  return 0;
}

}  // namespace

int32_t ResolveName(Environment* env, const char* name, uint16_t flags, ResolvedName* out) {
  out->fd = platform::kNoFile;
  out->kind = 0;
  // These defaults are set before the route is chosen, so remote and view results carry no
  // descriptor.
  out->writable = (flags & RMK_OPEN_READONLY) != 0 ? 0 : 1;
  if (HasRemotePrefix(name)) {
    // Only the text after the prefix is passed on; ConnectForRemoteName fills out->name.
    const int32_t error = ConnectForRemoteName(env, name + kRemotePrefixLength, out->name);
    if (error != 0) return error;
    out->kind = RMK_KIND_REMOTE;
    return 0;
  }
  // The view check comes after the remote prefix check, so a remote name that contains '@' stays
  // remote.
  if (std::strchr(name, '@') != nullptr) {
    // A view name goes to the view driver as the caller gave it; nothing is opened here.
    if (!CopyName(out->name, name)) return RMK_E_CANT_OPEN;
    out->kind = RMK_KIND_VIEW;
    return 0;
  }
  if (!CopyName(out->name, LocalNameToOpen(name))) return RMK_E_CANT_OPEN;
  return OpenLocalFile(env, flags, out);
}

}  // namespace qln

namespace {

FileHandle* OpenUnderLock(Environment* env, const char* name, const char* password, int32_t passwordLength,
                          uint16_t flags, int32_t* error) {
  qln::ResolvedName resolved{};
  *error = qln::ResolveName(env, name, flags, &resolved);
  // ResolveName's error number reaches the caller unchanged.
  if (*error != 0) return qln::BadHandle();
  const qln::KindOpenRoutine open = qln::OpenRoutineFor(resolved.kind);
  if (open == nullptr) {
    qln::platform::CloseFile(resolved.fd);
    *error = RMK_E_BAD_FILE_TYPE;
    return qln::BadHandle();
  }
  const qln::OpenRequest request{env, resolved.name, resolved.fd, password, passwordLength,
                                 flags, resolved.writable, error};
  FileHandle* handle;
  // A RaisedError carries its own error number; any other exception is reported as running out of
  // memory.
  try {
    handle = open(request);
  } catch (const qln::RaisedError& raised) {
    *error = raised.number;
    handle = qln::BadHandle();
  } catch (...) {
    *error = RMK_E_NO_MEMORY;
    handle = qln::BadHandle();
  }
  if (!qln::IsUsableHandle(handle)) return qln::BadHandle();
  if (!qln::IsLiveHandle(handle)) {
    // Memory ran out while the handle was registered: callers could not use it.
    qln::CloseHandle(handle);
    *error = RMK_E_NO_MEMORY;
    return qln::BadHandle();
  }
  if (handle->file != nullptr) handle->file->self = handle->file;
  if (!qln::TakeHandleId(&handle->handleId)) {
    // Another environment's open took the counter's last value after the check in RMK_OpenExt.
    qln::CloseHandle(handle);
    return qln::BadHandle();
  }
  return handle;
}

}  // namespace

extern "C" {

QLNIO_API FileHandle* RMK_OpenExt(Environment* env, const char* name, const char* password,
                                  int32_t passwordLength, uint16_t flags, int32_t* error) noexcept {
  int32_t ignored = 0;
  if (error == nullptr) error = &ignored;
  if (!qln::IsLiveEnvironment(env) || name == nullptr) {
    *error = RMK_E_MISSING_INFO;
    return qln::BadHandle();
  }
  qln::EnterEnv(env);
  // The counter is checked under the environment's lock, before any file is resolved.
  if (qln::HandleCounterExhausted()) {
    qln::LeaveEnv(env);
    return qln::BadHandle();
  }
  *error = 0;
  FileHandle* handle = OpenUnderLock(env, name, password, passwordLength, flags, error);
  qln::LeaveEnv(env);
  return handle;
}

QLNIO_API FileHandle* RMK_openEx(const char* name, const char* password, int32_t passwordLength,
                                 uint16_t flags) noexcept {
  Environment* env = qln::NewestEnvironment();
  // With no environment there is nowhere to report an error, so only the bad handle is returned.
  if (env == nullptr) return qln::BadHandle();
  return RMK_OpenExt(env, name, password, passwordLength, flags, nullptr);
}

// Opens with no password and no flags, so the file is opened read-write and shared.
QLNIO_API FileHandle* RMK_open(const char* name) noexcept { return RMK_openEx(name, nullptr, 0, 0); }

}  // extern "C"

