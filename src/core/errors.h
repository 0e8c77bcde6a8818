// Error numbers, their texts, and error raising.
//
// A driver never returns a failure through its own levels: it calls RaiseError, which records the
// number in the handle, releases the environment lock and the FileControl lock that the calling thread
// holds, and throws RaisedError. Every exported entry catches it and returns its failure value, so no
// exception crosses the C interface.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "qlnio.h"

namespace qln {

// Thrown by RaiseError after the locks are released; carries nothing, the number is in the handle.
struct RaisedError {
  int32_t number;
};

// The fixed text of an error number; "Unknown error" for numbers without an entry.
const char* ErrorText(int32_t number);

// Records `number` in the handle, releases the calling thread's locks and throws RaisedError.
[[noreturn]] void RaiseError(FileHandle* handle, int32_t number);

// The same lock release and recording as RaiseError, without throwing: for exported entries that caught
// a foreign exception (out of memory) from inside a driver.
void RecordError(FileHandle* handle, int32_t number);

// The driver entry of every operation a kind does not offer: raises error 5.
[[noreturn]] void RaiseUnsupported(FileHandle* handle);

// Runs `body` as the catch boundary of an exported call on a handle: a raised error, or memory running
// out, gives `failure` with the number in the handle.
template <typename Body>
int32_t CatchRaised(FileHandle* handle, int32_t failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const RaisedError&) {
    return failure;
  } catch (...) {
    // std::bad_alloc (or a length error) from a container: memory ran out.
    RecordError(handle, RMK_E_NO_MEMORY);
    return failure;
  }
}

// The depth of the environment lock that the calling thread holds (0: none), and taking it again up
// to `depth` after a raise released it.
int32_t HeldEnvironmentDepth(Environment* env);
void RetakeEnvironment(Environment* env, int32_t depth);

// Runs `body` for a caller that holds the environment lock and must keep it through a raise (an open
// routine reading its file): a raise releases the lock completely, so it is taken again to the depth
// it had. Returns what `body` returns, or -1 after a raise (the number is in the handle).
template <typename Body>
int32_t ReturnRaisedKeepingEnvironment(FileHandle* handle, Body&& body) {
  const int32_t depth = HeldEnvironmentDepth(handle->env);
  try {
    return body();
  } catch (const RaisedError&) {
    RetakeEnvironment(handle->env, depth);
    return -1;
  }
}

}  // namespace qln
