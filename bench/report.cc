/*
 * Turns the per-store phase results into the printed report: a rates table, a table of each qlnio
 * variant against each peer with its targets, and per-operation file call counts for the qlnio
 * rows. Find skips failed stores, so a ratio row appears only when both sides succeeded. Rate and
 * Target supply the numbers in each ratio cell.
 */
#include "report.h"

#include <string>

namespace qlnbench {

namespace {

// Zero seconds gives a rate of 0 instead of a division by zero.
double Rate(const PhaseResult& p) { return p.seconds > 0 ? static_cast<double>(p.operations) / p.seconds : 0.0; }

const StoreReport* Find(const std::vector<StoreReport>& reports, const std::string& name) {
  for (const StoreReport& r : reports) {
    if (r.name == name && r.error.empty()) return &r;
  }
  return nullptr;
}

// The lowest ratio the targets ask of a phase against a peer (0: no target).
double Target(const std::string& peer, int phase) {
  // sqlite and bdb must be matched in every phase. lmdb must be reached at half its rate, and only
  // in point reads and the alternate-key scan.
  if (peer == "sqlite" || peer == "bdb") return 1.0;
  if (peer == "lmdb" && (phase == kPointRead || phase == kScanAlternate)) return 0.5;
  return 0.0;
}

void PrintRates(std::FILE* out, const std::vector<StoreReport>& reports) {
  std::fprintf(out, "\nOperations per second (higher is better)\n");
  std::fprintf(out, "| %-15s |", "store");
  for (int p = 0; p < kPhaseCount; ++p) std::fprintf(out, " %17s |", PhaseName(p));
  std::fprintf(out, " %9s | %9s |\n", "peak MiB", "files MiB");
  std::fprintf(out, "|-----------------|");
  for (int p = 0; p < kPhaseCount; ++p) std::fprintf(out, "------------------:|");
  std::fprintf(out, "----------:|----------:|\n");
  for (const StoreReport& r : reports) {
    std::fprintf(out, "| %-15s |", r.name.c_str());
    // A failed store prints its error in place of all its columns.
    if (!r.error.empty()) {
      std::fprintf(out, " failed: %s\n", r.error.c_str());
      continue;
    }
    for (int p = 0; p < kPhaseCount; ++p) {
      const PhaseResult& ph = r.run.phases[p];
      // " !" marks a phase that found missing or wrong records. Otherwise two spaces keep the
      // columns aligned.
      std::fprintf(out, " %15.0f%s |", Rate(ph), ph.mismatches != 0 ? " !" : "  ");
    }
    std::fprintf(out, " %9.1f | %9.1f |\n", static_cast<double>(r.peakKiB) / 1024.0,
                 static_cast<double>(r.fileBytes) / (1024.0 * 1024.0));
  }
}

void PrintRatios(std::FILE* out, const std::vector<StoreReport>& reports) {
  std::fprintf(out, "\nRatio qlnio / peer (operations per second; memory: peer / qlnio); * = below target\n");
  std::fprintf(out, "| %-28s |", "qlnio row vs peer");
  for (int p = 0; p < kPhaseCount; ++p) std::fprintf(out, " %17s |", PhaseName(p));
  std::fprintf(out, " %9s |\n", "memory");
  std::fprintf(out, "|------------------------------|");
  for (int p = 0; p < kPhaseCount; ++p) std::fprintf(out, "------------------:|");
  std::fprintf(out, "----------:|\n");
  for (const char* mine : {"qlnio", "qlnio-ret", "qlnio-ret-cache"}) {
    const StoreReport* q = Find(reports, mine);
    if (q == nullptr) continue;
    for (const char* peer : {"sqlite", "bdb", "lmdb"}) {
      const StoreReport* o = Find(reports, peer);
      if (o == nullptr) continue;
      std::fprintf(out, "| %-28s |", (std::string(mine) + " vs " + peer).c_str());
      for (int p = 0; p < kPhaseCount; ++p) {
        const double theirs = Rate(o->run.phases[p]);
        // Example: qlnio at 50,000 point reads/s against lmdb at 120,000 gives 0.42x, which is
        // below the 0.5 target, so the cell gets a star. A peer rate of 0 prints 0.00x with no
        // star.
        const double ratio = theirs > 0 ? Rate(q->run.phases[p]) / theirs : 0.0;
        const double target = Target(peer, p);
        std::fprintf(out, " %16.2fx%s|", ratio, target > 0 && ratio < target ? "*" : " ");
      }
      // Memory is inverted, peer peak over qlnio peak, so a value above 1 means qlnio used less.
      // Only the sqlite row has a memory target: qlnio must use no more than it.
      const double memory = q->peakKiB > 0 ? static_cast<double>(o->peakKiB) / static_cast<double>(q->peakKiB) : 0;
      std::fprintf(out, " %8.2fx%s|\n", memory, std::string(peer) == "sqlite" && memory < 1.0 ? "*" : " ");
    }
  }
}

// qlnio's file calls per operation of each phase: positioned reads / writes / byte-range lock calls.
void PrintCallCounts(std::FILE* out, const std::vector<StoreReport>& reports) {
  std::fprintf(out, "\nqlnio file calls per operation (reads / writes / lock calls; the load does not change them)\n");
  std::fprintf(out, "| %-15s |", "store");
  for (int p = 0; p < kPhaseCount; ++p) std::fprintf(out, " %17s |", PhaseName(p));
  std::fprintf(out, "\n|-----------------|");
  for (int p = 0; p < kPhaseCount; ++p) std::fprintf(out, "------------------:|");
  std::fprintf(out, "\n");
  for (const StoreReport& r : reports) {
    // rfind at position 0 is a prefix test, so only stores whose names begin with qlnio are kept.
    if (!r.error.empty() || r.name.rfind("qlnio", 0) != 0) continue;
    std::fprintf(out, "| %-15s |", r.name.c_str());
    for (int p = 0; p < kPhaseCount; ++p) {
      const PhaseResult& ph = r.run.phases[p];
      // A phase with no operations divides by 1 and prints its raw counts instead.
      const double ops = ph.operations > 0 ? static_cast<double>(ph.operations) : 1.0;
      std::fprintf(out, " %5.2f/%5.2f/%5.2f |", static_cast<double>(ph.readCalls) / ops,
                   static_cast<double>(ph.writeCalls) / ops, static_cast<double>(ph.lockCalls) / ops);
    }
    std::fprintf(out, "\n");
  }
}

}  // namespace

void PrintReport(std::FILE* out, const Shape& shape, const std::vector<StoreReport>& reports, long harnessKiB) {
  std::fprintf(out, "N = %llu loaded, %llu single inserts, %llu point reads, %llu updates, %llu removes; "
                    "transactions of %llu\n",
               static_cast<unsigned long long>(shape.n), static_cast<unsigned long long>(shape.inserts),
               static_cast<unsigned long long>(shape.reads), static_cast<unsigned long long>(shape.updates),
               static_cast<unsigned long long>(shape.removes()), static_cast<unsigned long long>(shape.batch));
  std::fprintf(out, "\nSettings\n");
  // Failed stores are listed too, with whatever settings their child sent back, which may be
  // empty.
  for (const StoreReport& r : reports) std::fprintf(out, "- %s: %s\n", r.name.c_str(), r.settings.c_str());
  PrintRates(out, reports);
  PrintRatios(out, reports);
  PrintCallCounts(out, reports);
  std::fprintf(out, "\nPeak memory is each store's forked child's ru_maxrss; the harness alone: %.1f MiB.\n",
               static_cast<double>(harnessKiB) / 1024.0);
  std::fprintf(out, "\"!\" after a rate: the phase found missing or wrong records (a correctness problem).\n");
}

}  // namespace qlnbench
