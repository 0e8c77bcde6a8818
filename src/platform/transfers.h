// What every implementation of the platform layer shares around its transfers (ReadAt, WriteAt and
// SendAll): the loop that moves a buffer in as many system calls as it takes, and the test gates that
// see every file transfer before it happens (SetWriteGateForTesting and SetReadGateForTesting in
// platform.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace qln::platform {

// Moves `length` bytes in steps. step(done) moves some of the bytes that start `done` bytes into the
// buffer and returns how many it moved: 0 at the end of a file (the transfer stops short), -1 on
// failure. Returns the number of bytes moved, or -1.
template <typename Step>
int64_t TransferInSteps(size_t length, Step step) {
  size_t done = 0;
  while (done < length) {
    const int64_t moved = step(done);
    if (moved < 0) return -1;
    if (moved == 0) break;
    done += static_cast<size_t>(moved);
  }
  return static_cast<int64_t>(done);
}

// The implementation's own positioned transfers, as ReadAt and WriteAt describe them; ReadAt and
// WriteAt (transfers.cc) call them through the test gates.
int64_t ReadAtNow(FileDescriptor fd, uint64_t offset, void* buffer, size_t length);
int64_t WriteAtNow(FileDescriptor fd, uint64_t offset, const void* buffer, size_t length);

// Counts one byte-range lock call for FileCallCountsSoFar; each implementation's lock calls note it.
void NoteLockCall();

}  // namespace qln::platform
