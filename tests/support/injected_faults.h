// Faults of the disk, injected through the platform layer's transfer gates: a write that fails with
// nothing written (an I/O error), a write cut short, a disk that fills up, a read that fails. The
// fault fires at the n-th transfer counted from arming, so a test can walk n over every transfer an
// operation makes.
#pragma once

#include <cstdint>

namespace qln::testing {

enum class FaultKind {
  kWriteError,  // the n-th write fails, nothing of it written; later writes go through
  kShortWrite,  // the n-th write puts what lies before its first sector boundary (512 bytes) on disk, then
                // fails (a write within one sector: nothing); later writes go through
  kDiskFull,    // from the n-th write on, no file grows: a write past a file's end is cut at the end and
                // fails (a write inside a file goes through), as on a full disk or at a file size limit
  kReadError,   // the n-th read fails
};

// Arms the fault for the life of the object (one at a time); the counts start at zero.
class InjectedFault {
 public:
  InjectedFault(FaultKind kind, int32_t at);
  ~InjectedFault();
  InjectedFault(const InjectedFault&) = delete;
  InjectedFault& operator=(const InjectedFault&) = delete;

  // Ends the fault now: transfers go through again (the counts stay).
  void Clear();
  bool Fired() const;
  int32_t Writes() const;  // transfers seen since arming
  int32_t Reads() const;
};

// Counts transfers without failing any: the number of writes (or reads) an operation makes.
class TransferCounter {
 public:
  TransferCounter();
  ~TransferCounter();
  TransferCounter(const TransferCounter&) = delete;
  TransferCounter& operator=(const TransferCounter&) = delete;
  int32_t Writes() const;
  int32_t Reads() const;
};

}  // namespace qln::testing
