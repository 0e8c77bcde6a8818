/*
 * Keeps one process-wide record of the loaded run-time module, its three resolved entry points and
 * a count of views using it, all behind one mutex. AcquireRuntime loads the module through Load
 * for the first user only, ReleaseRuntime unloads it when the count falls back to zero, and
 * RunRuntimeCommand forwards each command record to the resolved entry under the same mutex, so a
 * command never overlaps loading or unloading. RuntimeCandidates builds the ordered list of paths
 * that Load tries.
 */
#include "views/view_runtime.h"

#include <mutex>

#include "platform/platform.h"

namespace qln::views {

namespace {

using InitializeEntry = int32_t (*)();
using CommandEntry = int32_t (*)(uint8_t* record);
using UninitializeEntry = void (*)();

struct Runtime {
  std::mutex lock;  // the command lock
  void* module = nullptr;
  InitializeEntry initialize = nullptr;
  CommandEntry command = nullptr;
  UninitializeEntry uninitialize = nullptr;
  int32_t users = 0;
};

Runtime& TheRuntime() {
  // A function-local static is built on first use, so the mutex exists before the first acquire,
  // command or release.
  static Runtime runtime;
  return runtime;
}

template <typename Entry>
Entry Resolve(void* module, const char* name) {
  // Casting an object pointer to a function pointer is conditionally supported; every platform with
  // run-time loading supports it.
  return reinterpret_cast<Entry>(platform::FindSymbol(module, name));
}

void Unload(Runtime& runtime) {
  platform::UnloadModule(runtime.module);
  runtime.module = nullptr;
  runtime.initialize = nullptr;
  runtime.command = nullptr;
  runtime.uninitialize = nullptr;
  platform::DiscardQuitMessage();
}

// Loads the first candidate that loads; the caller holds the command lock.
bool Load(Runtime& runtime, const std::vector<std::string>& candidates) {
  // Candidates are tried in order and the first one that loads wins; when none does, module stays
  // null.
  for (const std::string& candidate : candidates) {
    runtime.module = platform::LoadModule(candidate.c_str());
    if (runtime.module != nullptr) break;
  }
  if (runtime.module == nullptr) {
    platform::DiscardQuitMessage();
    return false;
  }
  runtime.initialize = Resolve<InitializeEntry>(runtime.module, "TwkInitializeViews");
  runtime.command = Resolve<CommandEntry>(runtime.module, "TwkCommand");
  runtime.uninitialize = Resolve<UninitializeEntry>(runtime.module, "TwkUnInitialize");
  // The short circuit calls initialize only once all three entries resolved; a zero result from it
  // counts as failure, and the module is unloaded.
  const bool ready = runtime.initialize != nullptr && runtime.command != nullptr &&
                     runtime.uninitialize != nullptr && runtime.initialize() != 0;
  if (!ready) Unload(runtime);
  return ready;
}

}  // namespace

std::vector<std::string> RuntimeCandidates(const std::string& variable, const std::string& runtimeDirectory,
                                           const std::vector<std::string>& directories) {
  // A set variable is the only candidate, so no directory is searched even when that file fails to
  // load.
  if (!variable.empty()) return {variable};
  const auto inDirectory = [](const std::string& directory) {
    // A separator is added only when the directory lacks a trailing one, so both spellings of a
    // directory give the same path.
    if (directory.back() == platform::kPathSeparator) return directory + kRuntimeFileName;
    return directory + platform::kPathSeparator + kRuntimeFileName;
  };
  if (!runtimeDirectory.empty()) return {inDirectory(runtimeDirectory)};
  std::vector<std::string> candidates;
  for (const std::string& directory : directories) candidates.push_back(inDirectory(directory));
  candidates.emplace_back(kRuntimeFileName);
  return candidates;
}

bool AcquireRuntime(const std::vector<std::string>& candidates) {
  Runtime& runtime = TheRuntime();
  std::lock_guard<std::mutex> guard(runtime.lock);
  if (runtime.module == nullptr && !Load(runtime, candidates)) return false;
  ++runtime.users;
  return true;
}

void ReleaseRuntime() {
  Runtime& runtime = TheRuntime();
  std::lock_guard<std::mutex> guard(runtime.lock);
  // A release with no users is ignored instead of driving the count negative; only the release
  // that brings it to 0 shuts the run-time down.
  if (runtime.users == 0 || --runtime.users > 0) return;
  runtime.uninitialize();
  Unload(runtime);
}

int32_t RunRuntimeCommand(uint8_t* record) {
  Runtime& runtime = TheRuntime();
  std::lock_guard<std::mutex> guard(runtime.lock);
  if (runtime.command == nullptr) return 0;
  return runtime.command(record);
}

int32_t RuntimeUsers() {
  Runtime& runtime = TheRuntime();
  std::lock_guard<std::mutex> guard(runtime.lock);
  return runtime.users;
}

}  // namespace qln::views
