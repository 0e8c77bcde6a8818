// The exported directory callback table. Local searches run over the platform's directory listing and
// are kept as library objects (the search handle is the object's address, checked before use); a
// connected environment's searches, and "[rmt:" patterns and paths, run at the server.
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/live_objects.h"
#include "platform/platform.h"
#include "qlnio.h"
#include "remote/connection.h"
#include "remote/directory_requests.h"

namespace qln::catalog {

namespace {

// Matches the 256-byte name buffers of the callback signatures; CopyName keeps at most 255 bytes
// plus the terminating NUL.
constexpr size_t kNameCapacity = 256;
constexpr char kRemotePrefix[] = "[rmt:";
// sizeof counts the array's NUL, hence the minus one: five characters are compared.
constexpr size_t kRemotePrefixLength = sizeof kRemotePrefix - 1;

struct LocalSearch {
  std::vector<std::string> names;
  size_t next = 0;
};

// live holds the address of every open local search; a handle is dereferenced only after it is
// found here under the lock.
struct LocalSearches {
  std::mutex lock;
  std::set<LocalSearch*> live;
};

LocalSearches& Searches() {
  // Allocated once and never deleted, so it is not destroyed with other statics at exit.
  static LocalSearches* searches = new LocalSearches();
  return *searches;
}

void CopyName(char* buffer, const std::string& name) {
  if (buffer == nullptr) return;
  const size_t n = name.size() < kNameCapacity ? name.size() : kNameCapacity - 1;
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
}

bool IsRemoteName(const char* text) {
  return text != nullptr && std::strncmp(text, kRemotePrefix, kRemotePrefixLength) == 0;
}

// Connects for a "[rmt:" name; the name after "]" in *rest. False when no connection could be made.
bool ConnectedFor(Environment* env, const char* text, std::string* rest) {
  char buffer[kNameCapacity] = {};
  // The text after the prefix goes to ConnectForName, which writes the name to use at the server
  // into buffer; a nonzero result counts as no connection.
  if (!IsLiveEnvironment(env) || remote::ConnectForName(env, text + kRemotePrefixLength, buffer, sizeof buffer) != 0) {
    return false;
  }
  *rest = buffer;
  return true;
}

bool Connected(Environment* env) { return IsLiveEnvironment(env) && env->server != nullptr; }

// A local pattern: the directory before its last separator ("." when none) and the name pattern after.
intptr_t LocalFindFirst(const std::string& pattern, char* name) {
  const size_t slash = pattern.find_last_of("/\\");
  const std::string directory = slash == std::string::npos ? std::string(".") : pattern.substr(0, slash + 1);
  const std::string names = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  auto* search = new (std::nothrow) LocalSearch();
  if (search == nullptr) return RM_NO_SEARCH;
  search->names = platform::FindFiles(directory, names);
  // An empty match list returns RM_NO_SEARCH instead of a handle, so every registered search has
  // already given one name.
  if (search->names.empty()) {
    delete search;
    return RM_NO_SEARCH;
  }
  CopyName(name, search->names[search->next++]);
  // Registration follows the copy of the first name; the returned handle is the object's address.
  std::lock_guard<std::mutex> guard(Searches().lock);
  Searches().live.insert(search);
  return reinterpret_cast<intptr_t>(search);
}

intptr_t FindFirst(Environment* env, const char* pattern, char name[256]) noexcept {
  try {
    CopyName(name, "");
    if (pattern == nullptr) return RM_NO_SEARCH;
    std::string rest;
    // A "[rmt:" pattern goes to the server even for an environment not yet connected; other
    // patterns run locally only while the environment has no server.
    if (IsRemoteName(pattern)) {
      if (!ConnectedFor(env, pattern, &rest)) return RM_NO_SEARCH;
    } else if (!Connected(env)) {
      return LocalFindFirst(pattern, name);
    } else {
      rest = pattern;
    }
    std::string first;
    const int32_t id = remote::FindFirstRequest(env, rest.c_str(), &first);
    // A negative id from the server means the search failed.
    if (id < 0) return RM_NO_SEARCH;
    CopyName(name, first);
    return id;
  } catch (...) {
    return RM_NO_SEARCH;
  }
}

int32_t FindNext(Environment* env, intptr_t search, char name[256]) noexcept {
  try {
    // The branch depends on whether the environment is connected now, not on where the search was
    // started.
    if (Connected(env)) {
      std::string next;
      if (remote::FindNextRequest(env, static_cast<uint32_t>(search), &next) == 0) return 0;
      CopyName(name, next);
      return 1;
    }
    auto* local = reinterpret_cast<LocalSearch*>(search);
    std::lock_guard<std::mutex> guard(Searches().lock);
    // A value that is not a live local search ends the walk with 0 without being dereferenced, as
    // does a search whose names are used up.
    if (Searches().live.count(local) == 0 || local->next >= local->names.size()) return 0;
    CopyName(name, local->names[local->next++]);
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t FindClose(Environment* env, intptr_t search) noexcept {
  if (Connected(env)) return static_cast<int32_t>(remote::FindCloseRequest(env, static_cast<uint32_t>(search)));
  auto* local = reinterpret_cast<LocalSearch*>(search);
  std::lock_guard<std::mutex> guard(Searches().lock);
  // Closing an unknown or already closed handle returns 0 and frees nothing.
  if (Searches().live.erase(local) == 0) return 0;
  delete local;
  return 1;
}

uint16_t FileMode(Environment* env, const char* path) noexcept {
  try {
    if (path == nullptr) return remote::kNoFileMode;
    if (IsRemoteName(path)) {
      std::string rest;
      if (!ConnectedFor(env, path, &rest)) return remote::kNoFileMode;
      return static_cast<uint16_t>(remote::FileModeRequest(env, rest.c_str()));
    }
    // Paths without the prefix are looked up locally even when the environment is connected.
    const int32_t bits = platform::FileModeBits(path);
    return bits < 0 ? remote::kNoFileMode : static_cast<uint16_t>(bits);
  } catch (...) {
    return remote::kNoFileMode;
  }
}

// Runs nothing locally: a command is only ever the server's to run (and a server may refuse it).
int32_t RemoteCommand(Environment* env, const char* a, const char* b, const char* c, const char* d, const char* e,
                      const char* f) noexcept {
  try {
    if (!Connected(env)) return -1;
    const char* const texts[6] = {a, b, c, d, e, f};
    return remote::RemoteCommandRequest(env, texts);
  } catch (...) {
    return -1;
  }
}

}  // namespace

}  // namespace qln::catalog

extern "C" {
// C linkage exports the table; its members follow the callback table's order: first, next, close,
// file mode, command.
const RmkCallbackTable rmk_callback = {qln::catalog::FindFirst, qln::catalog::FindNext,
                                       qln::catalog::FindClose, qln::catalog::FileMode,
                                       qln::catalog::RemoteCommand};
}
