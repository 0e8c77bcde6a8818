/*
 * Installs write and read gates in the platform layer that number every transfer in one shared
 * state and fail the chosen one. Arm resets the counts and installs both gates; Disarm removes
 * them. InjectedFault and TransferCounter call these from their constructors and destructors. Only
 * one of them works at a time: a second object resets the shared counts, and either destructor
 * removes the gates. A TransferCounter arms with at = 0, which lets every transfer through while
 * still counting.
 */
#include "support/injected_faults.h"

#include <atomic>

#include "platform/platform.h"

namespace qln::testing {

namespace {

struct FaultState {
  FaultKind kind = FaultKind::kWriteError;
  int32_t at = 0;  // 0: count only
  // Set by Clear. Transfers then pass again while the counts keep growing.
  bool cleared = false;
  // The counters are atomic, so concurrent transfers each get a distinct number.
  std::atomic<int32_t> writes{0};
  std::atomic<int32_t> reads{0};
  std::atomic<bool> fired{false};
};

FaultState g_fault;

// A disk writes whole sectors: a write cut short keeps the part before a sector boundary.
constexpr uint64_t kSectorSize = 512;

size_t BeforeSectorBoundary(uint64_t offset, size_t length) {
  // Example: offset 1000 and length 100 cross 1024, so 24 bytes are kept. Offset 1000 and length
  // 20 end before 1024, so 0 bytes are kept. Offset 1024 and length 600 keep 512.
  const uint64_t boundary = (offset / kSectorSize + 1) * kSectorSize;
  return boundary < offset + length ? static_cast<size_t>(boundary - offset) : 0;
}

// Returns how many of the length bytes the write is let through with; returning length leaves the
// write untouched.
size_t GateWrite(platform::FileDescriptor fd, uint64_t offset, const void*, size_t length) {
  // The count is taken before any check, so writes are numbered from 1 even while cleared or only
  // counting.
  const int32_t n = ++g_fault.writes;
  if (g_fault.cleared || g_fault.at == 0) return length;
  switch (g_fault.kind) {
    case FaultKind::kWriteError:
    case FaultKind::kShortWrite:
      if (n != g_fault.at) return length;
      g_fault.fired = true;
      return g_fault.kind == FaultKind::kWriteError ? 0 : BeforeSectorBoundary(offset, length);
    case FaultKind::kDiskFull: {
      // Unlike the one-shot kinds, a full disk stays in force for every write from the at-th one
      // on.
      if (n < g_fault.at) return length;
      const int64_t size = platform::FileSize(fd);
      // A size that cannot be read, or a write that ends within the current file, goes through;
      // only growth is refused.
      if (size < 0 || offset + length <= static_cast<uint64_t>(size)) return length;
      g_fault.fired = true;
      // Example: with a size of 4096, a write at 4000 of 200 bytes keeps 96 bytes, and a write at
      // 5000 keeps none.
      return offset >= static_cast<uint64_t>(size) ? 0 : static_cast<size_t>(static_cast<uint64_t>(size) - offset);
    }
    case FaultKind::kReadError:
      return length;
  }
  return length;
}

bool GateRead(platform::FileDescriptor, uint64_t, size_t) {
  const int32_t n = ++g_fault.reads;
  // Reads are counted whatever fault is armed. Returning true fails this read.
  if (g_fault.cleared || g_fault.kind != FaultKind::kReadError || n != g_fault.at) return false;
  g_fault.fired = true;
  return true;
}

void Arm(FaultKind kind, int32_t at) {
  g_fault.kind = kind;
  g_fault.at = at;
  g_fault.cleared = false;
  g_fault.writes = 0;
  g_fault.reads = 0;
  g_fault.fired = false;
  // The gates are installed only after the state is reset, so the first transfer they see is
  // numbered 1.
  platform::SetWriteGateForTesting(GateWrite);
  platform::SetReadGateForTesting(GateRead);
}

void Disarm() {
  // Only the gates are removed, so the counts stay readable afterwards.
  platform::SetWriteGateForTesting(nullptr);
  platform::SetReadGateForTesting(nullptr);
}

}  // namespace

InjectedFault::InjectedFault(FaultKind kind, int32_t at) { Arm(kind, at); }
InjectedFault::~InjectedFault() { Disarm(); }
void InjectedFault::Clear() { g_fault.cleared = true; }
bool InjectedFault::Fired() const { return g_fault.fired; }
int32_t InjectedFault::Writes() const { return g_fault.writes; }
int32_t InjectedFault::Reads() const { return g_fault.reads; }

TransferCounter::TransferCounter() { Arm(FaultKind::kWriteError, 0); }
TransferCounter::~TransferCounter() { Disarm(); }
int32_t TransferCounter::Writes() const { return g_fault.writes; }
int32_t TransferCounter::Reads() const { return g_fault.reads; }

}  // namespace qln::testing
