// Evaluating one field restriction against a record: locating the field (by separators or by length
// codes), cutting out the compared text, and comparing it with the restriction's value as bytes or as
// a decimal number. Pure functions over a record's bytes; the restricted read raises what they report.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln {

// How the fields of a kind's records are laid out in the bytes a read hands to the caller.
struct RecordFields {
  int32_t fieldStart;     // where field 1 starts (after the record's key part)
  int32_t separator;      // the field separator, or kLengthPrefixedFields
};
constexpr int32_t kLengthPrefixedFields = -1;
constexpr int32_t kDefaultFieldSeparator = 0x8A;

// The compared text of a restriction within a record: `length` bytes from `offset`; found is false
// when the record has fewer fields than the restriction names.
struct ComparedText {
  int32_t offset;
  int32_t length;
  bool found;
};

// Field `entry.field` of `record` (`length` bytes), cut to the entry's offset and length: the text
// starts fieldOffset bytes into the field (never beyond its end) and ends at the field's end, after
// fieldLength bytes (when above 0), or at the end of the record.
ComparedText LocateComparedText(const RestrictionEntry& entry, const RecordFields& fields, const uint8_t* record,
                                int32_t length);

enum class RestrictionVerdict { kPasses, kFails, kUnknownOperator };

// Compares the compared text with the entry's value and applies its operator.
RestrictionVerdict EvaluateRestriction(const RestrictionEntry& entry, const uint8_t* text, int32_t textLength);

// Reads a decimal number (leading blanks and one sign allowed, trailing text ignored) from
// [begin, end); false when the text does not start with a number. The reading does not depend on the
// process's locale.
bool ParseDecimal(const char* begin, const char* end, double* value);

}  // namespace qln
