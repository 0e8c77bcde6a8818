// qlnio_bench: the same workload on qlnio (default settings, then header retention and cached stepping)
// and on the peer stores built in, each in a forked child and its own temporary directory.
//
//   qlnio_bench [--n N] [--seed S] [--stores a,b,...] [--peer-cache-mib M]
//   qlnio_bench --make-file PATH [--n N] [--ordered]   a loaded file for the scan-only mode (--ordered:
//                                                      loaded in key order)
//   qlnio_bench --scan-file PATH [--retention] [--lock-when-asked] [--limit K]
//                                                      read K records (all) by key 1
//   qlnio_bench --remote SERVE [--n N] [--clients C]  remote figures against qlnio-serve (program SERVE)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "remote_mode.h"
#include "report.h"
#include "runner.h"
#include "scan_mode.h"
#include "store.h"
#include "workload.h"

namespace {

struct Options {
  uint64_t n = 1000000;
  uint64_t seed = 20240607;
  uint64_t peerCacheMiB = 8;
  std::set<std::string> stores;  // empty: all built in
  std::string makeFile;
  std::string scanFile;
  bool retention = false;
  bool lockWhenAsked = false;
  bool ordered = false;
  uint64_t limit = UINT64_MAX;
  std::string serveBinary;
  int clients = 8;
};

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr, "qlnio_bench: %s\n", problem);
  std::fprintf(stderr,
               "usage: qlnio_bench [--n N] [--seed S] [--stores a,b] [--peer-cache-mib M]\n"
               "       qlnio_bench --make-file PATH [--n N] [--ordered]\n"
               "       qlnio_bench --scan-file PATH [--retention] [--lock-when-asked] [--limit K]\n"
               "       qlnio_bench --remote SERVE [--n N] [--clients C]\n");
  std::exit(2);
}

uint64_t Number(int argc, char** argv, int* i) {
  if (*i + 1 >= argc) Usage("a number is missing");
  char* end = nullptr;
  const unsigned long long value = std::strtoull(argv[++*i], &end, 10);
  if (end == nullptr || *end != 0) Usage("not a number");
  return value;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--n") {
      o.n = Number(argc, argv, &i);
      if (o.n < 10 || o.n > 20000000) Usage("--n must be 10 to 20,000,000");
    } else if (a == "--seed") {
      o.seed = Number(argc, argv, &i);
    } else if (a == "--peer-cache-mib") {
      o.peerCacheMiB = Number(argc, argv, &i);
    } else if (a == "--stores" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');) o.stores.insert(name);
    } else if (a == "--make-file" && i + 1 < argc) {
      o.makeFile = argv[++i];
    } else if (a == "--scan-file" && i + 1 < argc) {
      o.scanFile = argv[++i];
    } else if (a == "--retention") {
      o.retention = true;
    } else if (a == "--lock-when-asked") {
      o.lockWhenAsked = true;
    } else if (a == "--ordered") {
      o.ordered = true;
    } else if (a == "--remote" && i + 1 < argc) {
      o.serveBinary = argv[++i];
    } else if (a == "--clients") {
      o.clients = static_cast<int>(Number(argc, argv, &i));
      if (o.clients < 1 || o.clients > 64) Usage("--clients must be 1 to 64");
    } else if (a == "--limit") {
      o.limit = Number(argc, argv, &i);
    } else {
      Usage(("unknown argument " + a).c_str());
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (!o.makeFile.empty()) return qlnbench::MakeScanFile(o.makeFile, o.n, o.seed, o.ordered);
  if (!o.serveBinary.empty()) return qlnbench::RunRemoteMode(o.serveBinary, o.n, o.seed, o.clients);
  if (!o.scanFile.empty()) return qlnbench::ScanFile(o.scanFile, o.retention, o.lockWhenAsked, o.limit);

  qlnbench::SetPeerCacheBytes(o.peerCacheMiB << 20);
  const qlnbench::Shape shape = qlnbench::ShapeFor(o.n, o.seed);
  std::vector<qlnbench::StoreReport> reports;
  for (const qlnbench::StoreChoice& choice : qlnbench::AvailableStores()) {
    if (!o.stores.empty() && o.stores.count(choice.name) == 0) continue;
    std::fprintf(stderr, "running %s ...\n", choice.name.c_str());
    reports.push_back(qlnbench::RunStoreInChild(choice, shape));
    if (!reports.back().error.empty()) std::fprintf(stderr, "  %s failed: %s\n", choice.name.c_str(), reports.back().error.c_str());
  }
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  qlnbench::PrintReport(stdout, shape, reports, self.ru_maxrss);
  for (const qlnbench::StoreReport& r : reports) {
    if (!r.error.empty()) return 1;
  }
  return 0;
}
