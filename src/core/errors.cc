/*
 * Maps error numbers to fixed texts and carries out raising. The number goes into the handle, the
 * raising thread's environment and file locks are let go, and then RaisedError is thrown for an
 * exported entry to catch. The release comes before the throw, so the thread holds none of these
 * locks when the exception leaves the driver. RetakeEnvironment lets a caller that must stay
 * inside the environment lock restore its depth afterwards.
 */
#include "core/errors.h"

#include <array>

#include "core/driver.h"
#include "core/registry.h"
#include "core/server_hooks.h"

namespace qln {

namespace {

struct ErrorEntry {
  int32_t number;
  const char* text;
};

constexpr std::array<ErrorEntry, 45> kErrorTable{{
    {0, "Okay"},
    {1, "Can't open data file"},
    {2, "Bad file handle number"},
    {3, "Invalid key specified"},
    {4, "End of file reached"},
    {5, "Bad file type -- Not a KEYED file"},
    {6, "Key number invalid"},
    {7, "Length invalid"},
    {8, "No system memory available"},
    {9, "File error : Offset error"},
    {10, "File error : Read of key buffer failed"},
    {11, "File error : Key header address invalid"},
    {12, "File error : Key size invalid"},
    {13, "File error : Record size invalid"},
    {14, "File error : Seek failed"},
    {15, "File error : Read failed"},
    {16, "File error : Truncated read"},
    {17, "Bad internal function code"},
    {18, "File type is indexed"},
    {19, "Write command failed"},
    {20, "Keyed Io returned bad address"},
    {21, "Deleted record chain corrupted"},
    {22, "No EOF marker found in keyed file"},
    {23, "File header or record busy -- retry later"},
    {24, "File full"},
    {26, "Duplicate key not allowed"},
    {27, "File error : Record length invalid"},
    {28, "File error : Invalid Segment number"},
    {29, "Unable to access Indexed file header"},
    {30, "File error : Decompression failed"},
    {31, "File error : Password Incorrect"},
    {32, "Bad record offset"},
    {33, "File does not exist"},
    {34, "Unknown operator in restrict routine"},
    {35, "Access Violation: File is in Read Only mode"},
    {36, "Begin transaction without ending previous transaction"},
    {37, "Rollback/Commit without Begin transaction"},
    {38, "File header is busy -- retry later"},
    {39, "Required information missing"},
    {40, "Views object version wrong"},
    {41, "File error : Incorrect buffer contents"},
    {42, "No more file handles available (too many open files)"},
    {43, "Network error"},
    {44, "Version mismatch"},
    {45, "Logon failed"},
}};

// Releases the environment lock completely and the FileControl lock that the calling thread holds
// through this handle (through the kind's UnlockHeader, which also writes what the header needs).
void ReleaseLocksOfRaisingThread(FileHandle* handle) {
  const platform::ThreadId self = platform::CurrentThreadId();
  Environment* env = handle->env;
  if (env != nullptr && env->lockOwner.load(std::memory_order_relaxed) == self) {
    // Forcing the depth to 1 lets a single LeaveEnv drop the whole nesting, however many EnterEnv
    // calls this thread made.
    env->lockDepth = 1;
    LeaveEnv(env);
  }
  FileControl* file = handle->file;
  if (file != nullptr && handle->lockOwner.load(std::memory_order_relaxed) == self) {
    // The extra nesting levels taken through this handle come off the shared count in one step: at
    // depth 3, lockCount drops by 2, and the last level goes with the release below.
    if (handle->lockDepth > 1) file->lockCount -= handle->lockDepth - 1;
    handle->lockDepth = 1;
    // An UnlockHeader that raises in turn must not recurse into this release.
    static thread_local bool unlocking = false;
    if (!unlocking && handle->driver != nullptr) {
      unlocking = true;
      try {
        handle->driver->UnlockHeader(handle, 1, 1);
      } catch (...) {
        // A failure while unlocking must not hide the error being raised; the lock is left below.
      }
      unlocking = false;
    }
    // UnlockHeader may already have given up the lock, so LeaveFile runs only while this thread
    // still owns it.
    if (handle->lockOwner.load(std::memory_order_relaxed) == self) LeaveFile(handle);
  }
}

}  // namespace

const char* ErrorText(int32_t number) {
  // A linear search over the table; a number without an entry, including any negative number,
  // yields "Unknown error".
  for (const ErrorEntry& entry : kErrorTable) {
    if (entry.number == number) return entry.text;
  }
  return "Unknown error";
}

void RecordError(FileHandle* handle, int32_t number) {
  // The handle shows -1 while the locks are released, and the requested number is written last, so
  // anything a nested raise in UnlockHeader recorded is overwritten.
  handle->errorNumber = -1;
  ReleaseLocksOfRaisingThread(handle);
  handle->errorNumber = number;
}

void RaiseError(FileHandle* handle, int32_t number) {
  // A file held by a server first reports the error to it.
  if (const ServerHooks* hooks = InstalledServerHooks()) hooks->reportRaisedError(handle, number);
  RecordError(handle, number);
  throw RaisedError{number};
}

void RaiseUnsupported(FileHandle* handle) { RaiseError(handle, RMK_E_BAD_FILE_TYPE); }

int32_t HeldEnvironmentDepth(Environment* env) {
  // Ownership by another thread, or by none, counts as 0, so a caller never retakes a lock it only
  // saw held elsewhere.
  return env->lockOwner.load() == platform::CurrentThreadId() ? env->lockDepth : 0;
}

void RetakeEnvironment(Environment* env, int32_t depth) {
  // Enters once per missing level: a depth of 2 before the raise and 0 after gives two EnterEnv
  // calls, while a thread already at that depth enters none.
  for (int32_t i = HeldEnvironmentDepth(env); i < depth; ++i) EnterEnv(env);
}

}  // namespace qln
