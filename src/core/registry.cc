#include "core/registry.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/catalog_teardown.h"
#include "core/driver.h"
#include "core/errors.h"
#include "core/handle_close.h"
#include "core/header_retention.h"
#include "core/live_objects.h"
#include "core/server_hooks.h"
#include "core/transactions.h"
#include "qlnio.h"

namespace qln {

namespace {

constexpr uint32_t kCounterExhausted = 0xFFFFFFFFu;

// Library-wide state. The list lock exists for the life of the process: creating and deleting it with
// the first and last environment would race between two threads allocating the first environments.
// The handle and catalog counters are atomic: opens in different environments take them under
// different environment locks, and the list lock comes before an environment lock, never after.
struct Registry {
  std::mutex listLock;
  Environment* head = nullptr;
  uint32_t envCounter = 1;
  std::atomic<uint32_t> handleCounter{1};
  std::atomic<uint32_t> catalogCounter{1};
  const void* moduleInstance = nullptr;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: detach may still walk it
  return *registry;
}

void FreeEnvironmentLocked(Registry& registry, Environment* env);

// Frees every environment tagged `tag` (0 frees none), under the list lock.
void FreeTaggedLocked(Registry& registry, uint64_t tag) {
  if (tag == 0) return;
  for (;;) {
    Environment* env = registry.head;
    while (env != nullptr && env->connectionTag != tag) env = env->next;
    if (env == nullptr) return;
    FreeEnvironmentLocked(registry, env);
  }
}

// Unlinks `env` from the list (under the list lock), tears it down and frees it.
void FreeEnvironmentLocked(Registry& registry, Environment* env) {
  Environment** link = &registry.head;
  while (*link != nullptr && *link != env) link = &(*link)->next;
  if (*link == nullptr) return;
  *link = env->next;
  const uint64_t closedTag = TearDownEnvironment(env);
  ForgetEnvironment(env);
  delete env;
  // The closed connection's tag frees the environments a host tagged with it, as RM_SocketClosed does.
  FreeTaggedLocked(registry, closedTag);
  if (registry.head == nullptr) {
    registry.envCounter = 1;
    registry.handleCounter = 1;
    registry.catalogCounter = 1;
  }
}

// Hands out the counter's value and advances it; false, leaving it alone, once it is used up.
bool TakeFrom(std::atomic<uint32_t>& counter, uint32_t* value) {
  uint32_t current = counter.load();
  do {
    if (current == kCounterExhausted) return false;
  } while (!counter.compare_exchange_weak(current, current + 1));
  *value = current;
  return true;
}

}  // namespace

// ---- Locks --------------------------------------------------------------------------------------

void EnterEnv(Environment* env) {
  const platform::ThreadId self = platform::CurrentThreadId();
  if (env->lockOwner.load(std::memory_order_relaxed) != self) {
    env->lock.lock();
    env->lockOwner.store(self, std::memory_order_relaxed);
  }
  env->lockDepth += 1;
}

void LeaveEnv(Environment* env) {
  if (env->lockDepth == 0 && env->lockOwner.load(std::memory_order_relaxed) == 0) return;
  env->lockDepth -= 1;
  if (env->lockDepth < 1) {
    env->lockDepth = 0;
    env->lockOwner.store(0, std::memory_order_relaxed);
    env->lock.unlock();
  }
}

void EnterFile(FileHandle* handle) {
  const platform::ThreadId self = platform::CurrentThreadId();
  if (handle->lockOwner.load(std::memory_order_relaxed) != self) {
    handle->file->lock.lock();
    handle->lockOwner.store(self, std::memory_order_relaxed);
  }
  handle->file->lockCount += 1;
  handle->lockDepth += 1;
}

void LeaveFile(FileHandle* handle) {
  handle->file->lockCount -= 1;
  handle->lockDepth -= 1;
  if (handle->lockDepth > 0) return;
  handle->lockDepth = 0;
  handle->lockOwner.store(0, std::memory_order_relaxed);
  handle->file->lock.unlock();
}

// ---- Memory ---------------------------------------------------------------------------------------

void* AllocZeroed(FileHandle* handle, size_t size) {
  void* block = AllocZeroedOr(size);
  if (block == nullptr) RaiseError(handle, RMK_E_NO_MEMORY);
  return block;
}

void* AllocZeroedOr(size_t size) { return std::calloc(size == 0 ? 1 : size, 1); }

void FreeZeroed(void* block) { std::free(block); }

// ---- Handles -----------------------------------------------------------------------------------------

void LinkHandle(Environment* env, FileHandle* handle) {
  handle->env = env;
  RegisterHandle(handle, env);  // when memory runs out, the open routine's caller finds it unregistered
  handle->next = env->handles;
  env->handles = handle;
}

void UnlinkHandle(FileHandle* handle) {
  ForgetHandle(handle);
  FileHandle** link = &handle->env->handles;
  while (*link != nullptr && *link != handle) link = &(*link)->next;
  if (*link != nullptr) *link = handle->next;
  handle->next = nullptr;
}

bool HandleCounterExhausted() { return TheRegistry().handleCounter.load() == kCounterExhausted; }
bool TakeHandleId(uint32_t* id) { return TakeFrom(TheRegistry().handleCounter, id); }
bool CatalogCounterExhausted() { return TheRegistry().catalogCounter.load() == kCounterExhausted; }
bool TakeCatalogId(uint32_t* id) { return TakeFrom(TheRegistry().catalogCounter, id); }

Environment* NewestEnvironment() { return TheRegistry().head; }

FileControl* FindSharedFile(Environment* env, int32_t kind, const char* path, uint32_t fileId) {
  EnterEnv(env);
  if (kind != RMK_KIND_KEYED && kind != RMK_KIND_KEYED2) {
    LeaveEnv(env);
    throw RaisedError{RMK_E_BAD_FILE_TYPE};
  }
  FileControl* found = nullptr;
  for (FileHandle* h = env->handles; h != nullptr && found == nullptr; h = h->next) {
    if (h->fileKind == kind && h->file != nullptr && h->file->fileId == fileId &&
        platform::SamePath(h->file->path, path)) {
      found = h->file;
    }
  }
  LeaveEnv(env);
  return found;
}

bool IsLastUser(const FileHandle* handle) {
  for (const FileHandle* h = handle->env->handles; h != nullptr; h = h->next) {
    if (h != handle && h->fileKind == handle->fileKind && h->file == handle->file) return false;
  }
  return true;
}

void ReleaseKeyedHandle(FileHandle* handle, void (*freeHandle)(FileHandle*), void (*freeFile)(FileControl*)) {
  FileControl* file = handle->file;
  const bool lastUser = IsLastUser(handle);
  UnlinkHandle(handle);
  handle->env->keyedHandleCount -= 1;
  freeHandle(handle);
  if (lastUser) freeFile(file);
}

void ReleaseIdleHeaders(Environment* env) {
  EnterEnv(env);
  for (FileHandle* h = env->handles; h != nullptr; h = h->next) {
    FileControl* file = h->file;
    if (file == nullptr || (h->flags & kHandleReadOnly) != 0) continue;
    if ((file->flags & (kFileHeaderKeptAcrossCalls | kFileHeaderKeptByExclusiveOpen)) != 0 || (file->flags & kFileHeaderLocked) == 0)
      continue;
    EnterFile(h);
    file->flags &= ~kFileIdle;
    h->driver->UnlockHeader(h, 1, 1);
  }
  LeaveEnv(env);
}

// ---- Environments --------------------------------------------------------------------------------

void ReleaseSecurityHooks(Environment* env) {
  SecurityHooks* hooks = env->securityHooks;
  if (hooks == nullptr) return;
  env->securityHooks = nullptr;
  platform::UnloadModule(hooks->module);
  platform::ClearSecret(hooks->state, sizeof hooks->state);
  delete hooks;
}

uint64_t TearDownEnvironment(Environment* env) {
  env->headerRetention = 0;  // tells the retention thread to stop
  WaitForHeaderRetentionEnd(env);
  EnterEnv(env);
  if (env->inTransaction != 0) EndTransaction(env, TransactionEnd::kRollback);
  while (env->handles != nullptr) {
    FileHandle* head = env->handles;
    CloseHandle(head);
    if (env->handles == head) env->handles = head->next;  // its close did not unlink it
  }
  WaitForHeaderRetentionEnd(env);
  TearDownCatalogHandles(env);
  uint64_t closedTag = 0;
  const ServerHooks* hooks = InstalledServerHooks();
  if (env->server != nullptr && hooks != nullptr) closedTag = hooks->tearDownConnection(env);
  env->server = nullptr;
  ReleaseSecurityHooks(env);
  platform::ClearSecret(env->password, sizeof env->password);
  // A close or rollback that raised has already released the lock completely.
  if (env->lockOwner.load(std::memory_order_relaxed) == platform::CurrentThreadId()) {
    env->lockDepth = 1;
    LeaveEnv(env);
  }
  return closedTag;
}

Environment* AllocateEnvironment() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.listLock);
  if (registry.envCounter == kCounterExhausted) return nullptr;
  Environment* env = NewRecordOr<Environment>();
  if (env == nullptr) return nullptr;
  if (!RegisterEnvironment(env)) {
    delete env;
    return nullptr;
  }
  env->next = registry.head;
  registry.head = env;
  env->envId = registry.envCounter++;
  return env;
}

void FreeEnvironment(Environment* env) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.listLock);
  FreeEnvironmentLocked(registry, env);
}

void FreeEnvironmentsTagged(uint64_t tag) {
  if (tag == 0) return;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.listLock);
  FreeTaggedLocked(registry, tag);
}

void OnProcessAttach() {
  Registry& registry = TheRegistry();
  registry.moduleInstance = platform::CurrentModuleInstance();
}

void OnProcessDetach(bool otherThreadsEnded) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.listLock);
  for (Environment* env = registry.head; env != nullptr; env = env->next) {
    // A retention thread that the system ended never marks its own end: the teardown need not wait.
    if (otherThreadsEnded) env->retentionThreadRunning = 0;
    TearDownEnvironment(env);
  }
}

}  // namespace qln
