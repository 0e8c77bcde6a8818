// The restricted read shared by every local file kind: reads forward from the handle's position and
// returns only records whose key stays within the upper key limit and that pass the handle's field
// restrictions. Kinds put LocalRestrictedRead in the RestrictedRead slot of their driver.
#pragma once

#include <cstdint>

#include "api/records.h"

namespace qln {

// The RestrictedRead slot: `mode` is the read mode of the first read (later ones read the next
// record); flags 0x2 applies the restrictions, 0x1 does not (and wins). Returns the length of the
// record read, -4 at the end of the file or past the key limit, or -1 with the error number set.
int32_t LocalRestrictedRead(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                            uint8_t* keyLengthOut, int32_t reserved, uint8_t keyCapacity, int32_t flags);

}  // namespace qln
