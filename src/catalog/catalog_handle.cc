/*
 * Creates, tracks and frees catalog handles. Each handle is recorded in a process-wide live set
 * under its own mutex and appended to its environment's singly linked list under the environment
 * lock. Freeing removes a handle from the set first, so freeing the same pointer again returns
 * without touching it; it is then unlinked and deleted. FreeEnvironmentHandles deletes all of one
 * environment's handles at once and empties its list.
 */
#include "catalog/catalog_handle.h"

#include <mutex>
#include <new>
#include <set>

#include "core/catalog_teardown.h"
#include "core/registry.h"

namespace qln::catalog {

namespace {

// Every handle made and not yet freed: a pointer a caller hands back (or a list head set through the
// environment settings) is used only when it is here.
struct LiveHandles {
  std::mutex lock;
  std::set<const CatalogHandle*> handles;
};

LiveHandles& Live() {
  static LiveHandles* live = new LiveHandles();
  return *live;
}

void Unlink(CatalogHandle* handle) {
  Environment* env = handle->env;
  EnterEnv(env);
  CatalogHandle** link = &env->catalogHandles;
  while (*link != nullptr && *link != handle && IsLiveCatalogHandle(*link)) link = &(*link)->next;
  if (*link == handle) *link = handle->next;
  LeaveEnv(env);
}

}  // namespace

CatalogHandle* RequestHandle(Environment* env, int32_t* error) {
  *error = 0;
  uint32_t number = 0;
  CatalogHandle* handle = new (std::nothrow) CatalogHandle();
  // Deleting a null handle does nothing, so both failures share this path.
  if (handle == nullptr || !TakeCatalogId(&number)) {
    delete handle;
    *error = RMK_E_NO_MEMORY;
    return nullptr;
  }
  handle->handleNumber = number;
  handle->env = env;
  // Registered on every request, before the handle becomes visible.
  InstallCatalogTeardown(FreeEnvironmentHandles);
  {
    std::lock_guard<std::mutex> guard(Live().lock);
    Live().handles.insert(handle);
  }
  EnterEnv(env);
  CatalogHandle** link = &env->catalogHandles;
  while (*link != nullptr && IsLiveCatalogHandle(*link)) link = &(*link)->next;
  *link = handle;
  LeaveEnv(env);
  return handle;
}

bool IsLiveCatalogHandle(const CatalogHandle* handle) {
  std::lock_guard<std::mutex> guard(Live().lock);
  return Live().handles.count(handle) != 0;
}

void FreeHandle(CatalogHandle* handle) {
  {
    std::lock_guard<std::mutex> guard(Live().lock);
    // Zero erased means an unknown or already freed pointer.
    if (Live().handles.erase(handle) == 0) return;
  }
  Unlink(handle);
  delete handle;
}

void FreeEnvironmentHandles(Environment* env) {
  std::vector<CatalogHandle*> owned;
  {
    std::lock_guard<std::mutex> guard(Live().lock);
    for (const CatalogHandle* handle : Live().handles) {
      if (handle->env == env) owned.push_back(const_cast<CatalogHandle*>(handle));
    }
    for (CatalogHandle* handle : owned) Live().handles.erase(handle);
  }
  // Deleted after the mutex is released; the list head is cleared without walking it, since its
  // members were just deleted.
  for (CatalogHandle* handle : owned) delete handle;
  env->catalogHandles = nullptr;
}

CatalogHandle* FindHandle(uint32_t number) {
  std::lock_guard<std::mutex> guard(Live().lock);
  for (const CatalogHandle* handle : Live().handles) {
    // Linear search over every live handle of every environment.
    if (handle->handleNumber == number) return const_cast<CatalogHandle*>(handle);
  }
  return nullptr;
}

}  // namespace qln::catalog
