// Printing the benchmark's results: operations per second per phase and store, peak memory, the
// ratios of each qlnio row to each peer, and where each ratio stands against its target.
#pragma once

#include <cstdio>
#include <vector>

#include "runner.h"

namespace qlnbench {

void PrintReport(std::FILE* out, const Shape& shape, const std::vector<StoreReport>& reports, long harnessKiB);

}  // namespace qlnbench
