/*
 * Counts every positioned read, write and byte-range lock call in relaxed atomics that
 * FileCallCountsSoFar reports, and lets tests install gates that ReadAt and WriteAt consult before
 * handing the transfer to ReadAtNow or WriteAtNow.
 */
#include "platform/transfers.h"

#include <atomic>

namespace qln::platform {

namespace {
std::atomic<WriteGate> g_writeGate{nullptr};
std::atomic<ReadGate> g_readGate{nullptr};
std::atomic<uint64_t> g_reads{0};
std::atomic<uint64_t> g_writes{0};
std::atomic<uint64_t> g_locks{0};
}  // namespace

void SetWriteGateForTesting(WriteGate gate) { g_writeGate.store(gate); }
void SetReadGateForTesting(ReadGate gate) { g_readGate.store(gate); }

int64_t WriteAt(FileDescriptor fd, uint64_t offset, const void* buffer, size_t length) {
  g_writes.fetch_add(1, std::memory_order_relaxed);
  const WriteGate gate = g_writeGate.load(std::memory_order_relaxed);
  if (gate == nullptr) return WriteAtNow(fd, offset, buffer, length);
  const size_t allowed = gate(fd, offset, buffer, length);
  if (allowed >= length) return WriteAtNow(fd, offset, buffer, length);
  // A gate allowing part of the buffer writes that prefix and still fails: length 100, allowed 40
  // writes bytes 0 to 39 and returns -1.
  if (allowed > 0) WriteAtNow(fd, offset, buffer, allowed);
  return -1;
}

int64_t ReadAt(FileDescriptor fd, uint64_t offset, void* buffer, size_t length) {
  g_reads.fetch_add(1, std::memory_order_relaxed);
  const ReadGate gate = g_readGate.load(std::memory_order_relaxed);
  // A gate returning true fails the read without touching the file.
  if (gate != nullptr && gate(fd, offset, length)) return -1;
  return ReadAtNow(fd, offset, buffer, length);
}

void NoteLockCall() { g_locks.fetch_add(1, std::memory_order_relaxed); }

FileCallCounts FileCallCountsSoFar() {
  return {g_reads.load(std::memory_order_relaxed), g_writes.load(std::memory_order_relaxed),
          g_locks.load(std::memory_order_relaxed)};
}

}  // namespace qln::platform
