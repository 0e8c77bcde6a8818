// The small modes run under strace by scripts/bench: make a loaded qlnio file, and scan it by key 1
// with default settings or with header retention and cached stepping, counting nothing but the reads.
#pragma once

#include <cstdint>
#include <string>

namespace qlnbench {

// Creates `path` and loads `n` records (transactions of 1,000), in random key order or, when `ordered`,
// in key order (so that the data blocks follow key 1). Returns a process exit code.
int MakeScanFile(const std::string& path, uint64_t n, uint64_t seed, bool ordered);
// Reads up to `limit` records of `path` in key 1 order, with header retention and cached stepping when
// `tuned`, and with setting 3 = 0x1 (record locks only when asked) when `lockWhenAsked`. Returns a
// process exit code.
int ScanFile(const std::string& path, bool tuned, bool lockWhenAsked, uint64_t limit);

}  // namespace qlnbench
