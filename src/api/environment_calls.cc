// The exported calls that create, free and find environments, and count what is open. The five
// introspection calls read the lists without taking a lock, as their callers expect.
#include "core/registry.h"
#include "qlnio.h"

extern "C" {

QLNIO_API Environment* RMK_AllocEnv(void) noexcept { return qln::AllocateEnvironment(); }

QLNIO_API void RMK_DeAllocEnv(Environment* env) noexcept { qln::FreeEnvironment(env); }

QLNIO_API void RM_SocketClosed(uint64_t tag) noexcept { qln::FreeEnvironmentsTagged(tag); }

QLNIO_API int32_t GetNumConnections(void) noexcept {
  int32_t count = 0;
  for (Environment* env = qln::NewestEnvironment(); env != nullptr; env = env->next) ++count;
  return count;
}

QLNIO_API int32_t GetNumOpenFiles(void) noexcept {
  int32_t count = 0;
  for (Environment* env = qln::NewestEnvironment(); env != nullptr; env = env->next) {
    for (FileHandle* h = env->handles; h != nullptr; h = h->next) ++count;
  }
  return count;
}

QLNIO_API Environment* GetLocalEnvironmentById(uint32_t id) noexcept {
  for (Environment* env = qln::NewestEnvironment(); env != nullptr; env = env->next) {
    if (env->envId == id) return env;
  }
  return nullptr;
}

QLNIO_API FileHandle* GetLocalFileById(uint32_t id) noexcept {
  for (Environment* env = qln::NewestEnvironment(); env != nullptr; env = env->next) {
    for (FileHandle* h = env->handles; h != nullptr; h = h->next) {
      if (h->handleId == id) return h;
    }
  }
  return nullptr;
}

}  // extern "C"
