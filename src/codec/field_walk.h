// Where a field lies in a record's data. Fields are either separated by one separator byte, or each
// starts with a length code:
//
//   code            length bytes after it   field length
//   0..127          none                    the code
//   241             1                       those bytes
//   242             2                       those bytes, big-endian
//   0x90..0x9F      none                    (code AND 7) + 1
//   any other       none                    code AND 7        (so 244 is a field of 4 bytes)
//
// except in the walk that locates serial fields when a record is written, where 244 is followed by a
// 4-byte big-endian length. A field longer than what is left of the data is clipped; a code whose
// length bytes run past the end ends the walk.
#pragma once

#include <cstdint>

namespace qln {

struct FieldExtent {
  int32_t offset;   // of the field's first byte (after any length code)
  int32_t length;   // clipped to the data
  bool found;       // false when the data has fewer fields; offset/length then name an empty field
};

struct FieldLayout {
  bool lengthPrefixed;  // fields carry a length code instead of being separated
  uint8_t separator;    // the separator when not length-prefixed
};

// How a walk over length-prefixed fields reads the code 244; every other code reads the same in both.
enum class FieldWalk : uint8_t {
  kKeyFields,     // 244 is a field of 4 bytes (244 AND 7) without length bytes
  kSerialFields,  // 244 is followed by a 4-byte length
};

// Locates field `fieldNumber` (1-based) of `data`.
FieldExtent LocateRecordField(FieldWalk walk, const FieldLayout& layout, const uint8_t* data, int32_t dataLength,
                              uint32_t fieldNumber);

}  // namespace qln
