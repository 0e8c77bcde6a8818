/*
 * Runs the benchmark's seven phases in a fixed order on one store, timing each with a steady
 * clock. RunWorkload wraps every phase in Counted, which subtracts qlnio's file call counters read
 * before and after it. The phases build on each other: the load writes records 0 to n-1, the
 * single inserts add n to total()-1, and the reads, scans, updates and removals then work over all
 * total() records.
 */
#include "workload.h"

#include <chrono>
#include <cstring>

#include "platform/platform.h"

namespace qlnbench {

namespace {

using Clock = std::chrono::steady_clock;

class Timer {
 public:
  Timer() : start_(Clock::now()) {}
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  Clock::time_point start_;
};

// Inserts records [first, first + count), in transactions of `batch` when batch > 0.
PhaseResult InsertRange(Store* store, const Dataset& data, uint64_t first, uint64_t count, uint64_t batch) {
  char key[kKeyLength];
  char alt[kAltLength];
  char record[kMaxRecordLength];
  Timer timer;
  for (uint64_t i = first; i < first + count; ++i) {
    // Opens a transaction every batch records and commits after the batch's last record or the
    // range's last one; with first 0, count 2500 and batch 1000 that commits after 999, 1999 and
    // 2499. A batch of 0 runs without transactions.
    if (batch > 0 && (i - first) % batch == 0) store->Begin();
    data.Key(i, key);
    data.Alt(i, alt);
    const size_t length = data.Record(i, 0, record);
    store->Insert(key, alt, record, length);
    if (batch > 0 && ((i - first) % batch == batch - 1 || i + 1 == first + count)) store->Commit();
  }
  return {count, timer.Seconds(), 0};
}

PhaseResult PointReads(Store* store, const Shape& shape, const Dataset& data) {
  char key[kKeyLength];
  char record[kMaxRecordLength];
  uint64_t mismatches = 0;
  store->BeginReads();
  Timer timer;
  for (uint64_t j = 0; j < shape.reads; ++j) {
    // Indices come from hashing, so reads may repeat and reach records of both insert phases.
    const uint64_t i = Mix64(shape.seed * 1000003 + j) % shape.total();
    data.Key(i, key);
    const size_t n = store->Get(key, record);
    // A hit counts only when the record starts with the same kKeyLength bytes as its key.
    if (n == 0 || std::memcmp(record, key, kKeyLength) != 0) ++mismatches;
  }
  // Taken before EndReads, so closing the read session is not timed.
  const double seconds = timer.Seconds();
  store->EndReads();
  return {shape.reads, seconds, mismatches};
}

PhaseResult Scan(Store* store, const Shape& shape, bool alternate) {
  store->BeginReads();
  Timer timer;
  const uint64_t count = alternate ? store->ScanAlternate() : store->ScanPrimary();
  const double seconds = timer.Seconds();
  store->EndReads();
  // The scans run before any removal, so every record must be seen; any other count is one
  // mismatch.
  return {count, seconds, count == shape.total() ? uint64_t{0} : uint64_t{1}};
}

PhaseResult Updates(Store* store, const Shape& shape, const Dataset& data) {
  char key[kKeyLength];
  char record[kMaxRecordLength];
  Timer timer;
  for (uint64_t j = 0; j < shape.updates; ++j) {
    // Unlike InsertRange this loop always batches, so shape.batch must be above zero.
    if (j % shape.batch == 0) store->Begin();
    const uint64_t i = Mix64(shape.seed * 7919 + j + 1) % shape.total();
    data.Key(i, key);
    // Version j+1 makes each written record differ from the version 0 that the load wrote.
    const size_t length = data.Record(i, static_cast<uint32_t>(j + 1), record);  // new counter field
    store->Update(key, record, length);
    if (j % shape.batch == shape.batch - 1 || j + 1 == shape.updates) store->Commit();
  }
  return {shape.updates, timer.Seconds(), 0};
}

PhaseResult Removals(Store* store, const Shape& shape, const Dataset& data) {
  // Takes the first removes() indices, e.g. 102,000 of the default 1,020,000.
  const Permutation victims(shape.total(), shape.seed + 99);
  char key[kKeyLength];
  Timer timer;
  for (uint64_t j = 0; j < shape.removes(); ++j) {
    data.Key(victims(j), key);
    store->Remove(key);
  }
  return {shape.removes(), timer.Seconds(), 0};
}

// Runs one phase and notes the file calls that qlnio made during it.
template <typename Body>
PhaseResult Counted(Body body) {
  const qln::platform::FileCallCounts before = qln::platform::FileCallCountsSoFar();
  PhaseResult result = body();
  const qln::platform::FileCallCounts after = qln::platform::FileCallCountsSoFar();
  result.readCalls = after.reads - before.reads;
  result.writeCalls = after.writes - before.writes;
  result.lockCalls = after.locks - before.locks;
  return result;
}

}  // namespace

const char* PhaseName(int phase) {
  static const char* const kNames[kPhaseCount] = {"load (tx 1000)", "single inserts", "point reads",
                                                  "scan key 0",     "scan alt key",   "updates (tx 1000)",
                                                  "removes 10%"};
  // phase must lie in [0, kPhaseCount).
  return kNames[phase];
}

Shape ShapeFor(uint64_t n, uint64_t seed) {
  Shape shape;
  shape.n = n;
  // With n = 30, n/50 is 0, so inserts becomes 1 and updates 3. The batch keeps its default of
  // 1000.
  shape.inserts = n / 50 > 0 ? n / 50 : 1;
  shape.reads = n;
  shape.updates = n / 10 > 0 ? n / 10 : 1;
  shape.seed = seed;
  return shape;
}

PhaseResult RunLoad(Store* store, const Shape& shape, const Dataset& data) {
  return InsertRange(store, data, 0, shape.n, shape.batch);
}

RunResult RunWorkload(Store* store, const Shape& shape, const Dataset& data) {
  RunResult result{};
  result.phases[kLoad] = Counted([&] { return RunLoad(store, shape, data); });
  result.phases[kInsert] = Counted([&] { return InsertRange(store, data, shape.n, shape.inserts, 0); });
  result.phases[kPointRead] = Counted([&] { return PointReads(store, shape, data); });
  result.phases[kScanPrimary] = Counted([&] { return Scan(store, shape, false); });
  result.phases[kScanAlternate] = Counted([&] { return Scan(store, shape, true); });
  result.phases[kUpdate] = Counted([&] { return Updates(store, shape, data); });
  result.phases[kRemove] = Counted([&] { return Removals(store, shape, data); });
  return result;
}

}  // namespace qlnbench
