// The pieces of the qlnio store that the scan-only mode shares with the benchmark.
#pragma once

#include <cstdint>
#include <string>

#include "qlnio.h"

namespace qlnbench {

// Makes the benchmark's empty file; "" or what went wrong.
std::string CreateQlnioBenchFile(const std::string& path);
// A new environment, with header retention and cached stepping on when `tuned`.
Environment* OpenQlnioEnvironment(bool tuned);
// Setting 3 = 0x1: reads lock records only when the call asks for a lock.
void SetLockOnlyWhenAsked(Environment* env);
// Reads up to `limit` records in the order of key `keyNumber` from its start; the count read.
uint64_t ScanQlnioKey(FileHandle* h, int32_t keyNumber, uint64_t limit);

}  // namespace qlnbench
