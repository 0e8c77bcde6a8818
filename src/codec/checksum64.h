// A fast 64-bit checksum for detecting torn or stale side-file writes (not for security): eight bytes
// at a time, little-endian, each word multiplied into a rotating state, the length and a final mix
// folded in. The same bytes give the same value on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qln {

uint64_t Checksum64(const uint8_t* data, size_t length);

}  // namespace qln
