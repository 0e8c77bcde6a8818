#include "core/header_retention.h"

#include "core/driver.h"
#include "core/registry.h"
#include "platform/platform.h"

namespace qln {

namespace {

constexpr int kRetentionPassSleeps = 3;
constexpr uint32_t kRetentionSleepMilliseconds = 100;
constexpr int kRetentionStopPolls = 20;
constexpr uint32_t kRetentionStopPollMilliseconds = 50;

// One pass of the retention thread over the environment's handles: a header kept by a handle is
// marked idle on first sight and released on the next sight while still idle. Only kinds that hold a
// header across calls ever set the header flags, so the flags alone select the handles.
void RetentionPass(Environment* env) {
  EnterEnv(env);
  env->epoch += 1;
  for (FileHandle* h = env->handles; h != nullptr; h = h->next) {
    if (h->file == nullptr || !HeaderHeld(h->file)) continue;
    if ((h->file->flags & kFileIdle) == 0) {
      h->file->flags |= kFileIdle;
      continue;
    }
    if (h->file->lockCount.load() != 0) continue;
    EnterFile(h);
    bool released = true;
    if (HeaderHeld(h->file) && (h->flags & kHandleClosing) == 0) {
      try {
        h->driver->LockHeader(h);
        h->driver->UnlockHeader(h, 1, 1);
      } catch (...) {
        released = false;  // the raise has released this thread's locks; end the pass
      }
    }
    if (!released) return;
    LeaveFile(h);
  }
  LeaveEnv(env);
}

void RetentionThread(void* argument) {
  auto* env = static_cast<Environment*>(argument);
  while (env->headerRetention == 1) {
    for (int i = 0; i < kRetentionPassSleeps && env->headerRetention == 1; ++i) {
      platform::SleepMilliseconds(kRetentionSleepMilliseconds);
    }
    if (env->headerRetention != 1) break;
    if (env->inTransaction == 0) RetentionPass(env);
  }
  env->retentionThreadRunning = 0;
}

}  // namespace

void StartHeaderRetention(Environment* env) {
  if (env->headerRetention != 1 || env->retentionThreadRunning != 0) return;
  // The thread counts as running from here on, so nobody starts a second one or misses its end.
  env->retentionThreadRunning = 1;
  if (!platform::StartThread(RetentionThread, env)) env->retentionThreadRunning = 0;
}

void WaitForHeaderRetentionEnd(Environment* env) {
  for (int i = 0; i < kRetentionStopPolls && env->retentionThreadRunning.load() != 0; ++i) {
    platform::SleepMilliseconds(kRetentionStopPollMilliseconds);
  }
}

}  // namespace qln
