// Reading the key table of the first keyed format into key definitions of the shared key model.
//
// The table is a run of 4-byte entries (header bytes 104..231, continued at 256..511 when the format
// flags say so; see keyed_format.h) that ends at the first entry starting with 255 or at the end of
// the area. Segment entries of one key are contiguous, keys run 0, 1, 2 ... without gaps, and an
// extension entry gives the segment before it its flags and null character.
//
// A damaged table is reported, never read past:
//   28  no key at all, a first segment that does not belong to key 0, a key number that goes back or
//       skips a key
//   12  a segment of length 0 (also an external-key replacement with an external key length of 0 or
//       above 127), or a key whose segments add up to more than 240 bytes
//   27  a segment offset beyond the largest a table is made with (3829)
#pragma once

#include <cstdint>
#include <vector>

#include "keys/key_model.h"

namespace qln {
namespace keyed {

// Collects the table area of a header (and its continuation when format flag 0x02 is set) into
// `table`, which must hold kKeyTableMaxBytes; returns the number of bytes collected.
int32_t CollectKeyTable(const uint8_t* header, const uint8_t* continuation, uint8_t* table);

// Parses `tableSize` bytes of key table entries. When the first entry is a segment entry whose length
// byte is 0, the table is read as a single segment holding the whole external key
// (`externalKeyLength` bytes) as key 0; an end or extension entry in first place has no length byte
// and never triggers this.
// Returns 0 and fills `keys` (one definition per key, key 0 first), or an error number.
int32_t ParseKeyTable(const uint8_t* table, int32_t tableSize, int32_t externalKeyLength,
                      std::vector<KeyDefinition>* keys);

}  // namespace keyed
}  // namespace qln
