#include "core/live_objects.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace qln {

namespace {

struct LiveObjects {
  std::mutex lock;
  std::unordered_set<const Environment*> environments;
  std::unordered_map<const FileHandle*, const Environment*> handles;  // each handle's environment
};

LiveObjects& TheLiveObjects() {
  static LiveObjects* objects = new LiveObjects();  // never destroyed: detach may still ask
  return *objects;
}

// Runs `step` on the sets under their lock. False when it ran out of memory (an insertion failed and
// left the sets as they were).
template <typename Step>
bool UnderLock(Step&& step) noexcept {
  LiveObjects& live = TheLiveObjects();
  std::lock_guard<std::mutex> guard(live.lock);
  try {
    return step(live);
  } catch (...) {
    return false;
  }
}

}  // namespace

bool RegisterEnvironment(const Environment* env) noexcept {
  return UnderLock([&](LiveObjects& live) {
    live.environments.insert(env);
    return true;
  });
}

void ForgetEnvironment(const Environment* env) noexcept {
  UnderLock([&](LiveObjects& live) {
    live.environments.erase(env);
    for (auto it = live.handles.begin(); it != live.handles.end();) {
      it = it->second == env ? live.handles.erase(it) : std::next(it);
    }
    return true;
  });
}

bool IsLiveEnvironment(const Environment* env) noexcept {
  return env != nullptr && UnderLock([&](LiveObjects& live) { return live.environments.count(env) != 0; });
}

bool RegisterHandle(const FileHandle* handle, const Environment* env) noexcept {
  return UnderLock([&](LiveObjects& live) {
    live.handles[handle] = env;
    return true;
  });
}

void ForgetHandle(const FileHandle* handle) noexcept {
  UnderLock([&](LiveObjects& live) { return live.handles.erase(handle) != 0; });
}

bool IsLiveHandle(const FileHandle* handle) noexcept {
  return IsUsableHandle(handle) && UnderLock([&](LiveObjects& live) { return live.handles.count(handle) != 0; });
}

}  // namespace qln
