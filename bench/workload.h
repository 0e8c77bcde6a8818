// The benchmark's phases, run in order on one store, each timed on its own.
#pragma once

#include <cstdint>

#include "dataset.h"
#include "store.h"

namespace qlnbench {

enum Phase {
  kLoad,          // N records in random key order, transactions of 1,000
  kInsert,        // single inserts without transactions
  kPointRead,     // random reads by key 0
  kScanPrimary,   // every record in key 0 order
  kScanAlternate, // every record in field 2 order
  kUpdate,        // random updates of a non-key field, transactions of 1,000
  kRemove,        // random removal of 10 % of the records
  kPhaseCount
};

const char* PhaseName(int phase);

struct Shape {
  uint64_t n = 1000000;         // records loaded
  uint64_t inserts = 20000;     // single inserts (N / 50)
  uint64_t reads = 1000000;     // point reads (N)
  uint64_t updates = 100000;    // updates (N / 10)
  uint64_t batch = 1000;        // records per transaction
  uint64_t seed = 20240607;
  uint64_t total() const { return n + inserts; }
  uint64_t removes() const { return total() / 10; }
};

Shape ShapeFor(uint64_t n, uint64_t seed);

struct PhaseResult {
  uint64_t operations;
  double seconds;
  uint64_t mismatches;  // reads that found nothing or the wrong record, scans of the wrong length
  // qlnio's positioned reads, writes and byte-range lock calls in the phase (0 for the peers)
  uint64_t readCalls = 0;
  uint64_t writeCalls = 0;
  uint64_t lockCalls = 0;
};

struct RunResult {
  PhaseResult phases[kPhaseCount];
};

// Runs every phase on an opened store. Throws what the store throws.
RunResult RunWorkload(Store* store, const Shape& shape, const Dataset& data);

// Only the load phase (used to prepare a file for the scan-only mode).
PhaseResult RunLoad(Store* store, const Shape& shape, const Dataset& data);

}  // namespace qlnbench
