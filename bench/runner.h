// Runs one store's phases in a forked child, in a fresh temporary directory, and collects its timings
// and its peak resident memory.
#pragma once

#include <string>

#include "store.h"
#include "workload.h"

namespace qlnbench {

struct StoreReport {
  std::string name;
  std::string settings;
  std::string error;     // empty when every phase ran
  RunResult run{};
  long peakKiB = 0;      // the child's ru_maxrss
  long hwmKiB = 0;       // VmHWM read by the child at its end (the same measure, from /proc)
  uint64_t fileBytes = 0;
};

StoreReport RunStoreInChild(const StoreChoice& choice, const Shape& shape);

// A fresh directory under $TMPDIR (or /tmp); removed with RemoveTree.
std::string MakeTempDirectory(const std::string& label);
void RemoveTree(const std::string& path);
// The sum of the sizes of the files in a directory.
uint64_t DirectoryBytes(const std::string& path);

}  // namespace qlnbench
