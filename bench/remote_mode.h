// The remote mode of the benchmark: qlnio-serve on loopback, measured against the same run's loopback
// limit and local reads.
#pragma once

#include <cstdint>
#include <string>

namespace qlnbench {

// Read flags that ask a remote file for read-ahead, and open flags that ask for a small file cached whole.
constexpr int32_t kReadAheadFlags = 0x0C;
constexpr uint16_t kCachedOpenFlags = 0x08;

// Serves a loaded file of `n` records (and one of 3,000) with the qlnio-serve program `serveBinary`
// and prints the remote figures; `clients` point-reading clients run at once in the concurrency phase.
// Returns a process exit code.
int RunRemoteMode(const std::string& serveBinary, uint64_t n, uint64_t seed, int clients);

}  // namespace qlnbench
