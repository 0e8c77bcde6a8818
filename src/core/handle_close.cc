/*
 * Closes one handle under its environment's lock, dropping the file's bulk buffer before the
 * kind's close slot runs.
 */
#include "core/handle_close.h"

#include "core/driver.h"
#include "core/entry.h"
#include "core/errors.h"
#include "core/registry.h"

namespace qln {

int32_t CloseHandle(FileHandle* handle) {
  if (handle == BadHandle()) return 0;
  if (handle == nullptr) return -1;
  Environment* env = handle->env;
  EnterEnv(env);
  const int32_t result = CatchRaised(handle, -1, [&] {
    ArmCall(handle);
    if (handle->file != nullptr) {
      // shrink_to_fit after clear asks the vector to give back its memory, not only its contents.
      handle->file->bulkBuffer.clear();
      handle->file->bulkBuffer.shrink_to_fit();
    }
    return handle->driver->close(handle);
  });
  LeaveEnv(env);
  return result;
}

}  // namespace qln
