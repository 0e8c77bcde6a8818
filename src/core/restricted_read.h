// The restricted read shared by every local file kind: reads forward from the handle's position and
// returns only records whose key stays within the upper key limit and that pass the handle's field
// restrictions. Kinds put LocalRestrictedRead in the RestrictedRead slot of their driver.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "qlnio.h"

namespace qln {

// The RestrictedRead slot: `mode` is the read mode of the first read (later ones read the next
// record); flags 0x2 applies the restrictions, 0x1 does not (and wins). Returns the length of the
// record read, -4 at the end of the file or past the key limit, or -1 with the error number set.
int32_t LocalRestrictedRead(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                            uint8_t* keyLengthOut, int32_t reserved, uint8_t keyCapacity, int32_t flags);

// Stores restriction `index` (0 to 49) in the handle, replacing the entry there. An index out of range,
// a missing descriptor, a negative value length or a missing value raise error 41.
void StoreRestriction(FileHandle* h, int32_t index, const RMK_RESTRICTION* restriction);

// Makes entry `index` end the list of restrictions (later entries are no longer applied).
void EndRestrictionsAt(FileHandle* h, int32_t index);

// Sets the upper key limit: `length` bytes of `key` (1 to 256; any other length turns it off, an empty
// key sets a limit that every key stays within).
void StoreKeyLimit(FileHandle* h, const void* key, int32_t length);

// The RestrictedRead slot of the handle's driver, then the handle's position into `position` when given.
int32_t ReadRestricted(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                       uint8_t* keyLengthOut, uint32_t* position, int32_t reserved, uint8_t keyCapacity,
                       int32_t flags);

}  // namespace qln
