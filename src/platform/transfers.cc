#include "platform/transfers.h"

#include <atomic>

namespace qln::platform {

namespace {
std::atomic<WriteGate> g_writeGate{nullptr};
std::atomic<ReadGate> g_readGate{nullptr};
}  // namespace

void SetWriteGateForTesting(WriteGate gate) { g_writeGate.store(gate); }
void SetReadGateForTesting(ReadGate gate) { g_readGate.store(gate); }

int64_t GatedWrite(FileDescriptor fd, uint64_t offset, const void* buffer, size_t length,
                   int64_t (*raw)(FileDescriptor, uint64_t, const void*, size_t)) {
  const WriteGate gate = g_writeGate.load(std::memory_order_relaxed);
  if (gate == nullptr) return raw(fd, offset, buffer, length);
  const size_t allowed = gate(fd, offset, buffer, length);
  if (allowed >= length) return raw(fd, offset, buffer, length);
  if (allowed > 0) raw(fd, offset, buffer, allowed);
  return -1;
}

int64_t GatedRead(FileDescriptor fd, uint64_t offset, void* buffer, size_t length,
                  int64_t (*raw)(FileDescriptor, uint64_t, void*, size_t)) {
  const ReadGate gate = g_readGate.load(std::memory_order_relaxed);
  if (gate != nullptr && gate(fd, offset, length)) return -1;
  return raw(fd, offset, buffer, length);
}

}  // namespace qln::platform
