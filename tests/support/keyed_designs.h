// Key designs the keyed-file tests share. Most of them store records of '|'-separated fields
// ("code|name|...") and key each of the first fields on its own; FieldKeyDesign states that once, and a
// test changes what its case needs (format, compression, sizes) on the design it returns. The tests of
// length-prefixed fields start from LengthPrefixedDesign.
#pragma once

#include <cstdint>
#include <vector>

#include "create/keyed_create.h"

namespace qln::testing {

// Key k of a FieldKeyDesign: the first `length` bytes of field k + 1.
struct FieldKey {
  uint8_t length;
  uint16_t flags = 0;          // the key model's segment flags
  uint8_t nullCharacter = 0;   // numeric segments: the number of decimal places
};

// Records of at most `maxRecordLength` bytes in '|'-separated fields; key k is one segment over
// field k + 1, as `keys[k]` describes it.
tools::KeyedFileDesign FieldKeyDesign(int16_t maxRecordLength, const std::vector<FieldKey>& keys);

// Records of at most `maxRecordLength` bytes whose fields each start with a length code; key k is the
// one segment `keys[k]`.
tools::KeyedFileDesign LengthPrefixedDesign(int16_t maxRecordLength, const std::vector<tools::SegmentDesign>& keys);

}  // namespace qln::testing
