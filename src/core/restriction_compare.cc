// Field location and comparison of the restricted read.
//
// Rules of a restriction:
//
// * The compared text never reaches past its field: a fieldOffset beyond the field's end gives an empty
//   text (it does not run on into the next field). A fieldLength of 0 or less does not cut the text.
// * Field 1 is always present, even in a record whose data is empty; a record with fewer fields than
//   a restriction names is reported as not found.
// * Files with length-prefixed fields locate fields by their length codes (the same walk the key
//   builder uses); the field ends where its length says.
// * The "fewer characters" and "more characters" rules of operators 4 and 6 compare the length of the
//   field's compared text with the value's length; they apply to byte comparisons only. A numeric
//   comparison and the empty-field rule give an exact result (equal means equal).
// * Operator 0 passes without looking at the field's contents.
#include "core/restriction_compare.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "codec/field_walk.h"
#include "qlnio.h"

namespace qln {

namespace {

constexpr int32_t kComparisonFlags = RMK_RESTRICT_NUMERIC | RMK_RESTRICT_EMPTY_IS_ZERO;
constexpr double kNumericTolerance = 1e-14;

int SignOf(int value) { return (value > 0) - (value < 0); }

bool IsAllZeroDigits(const RestrictionEntry& entry) {
  const uint8_t* value = entry.value.data();
  return std::all_of(value, value + entry.valueLength, [](uint8_t c) { return c == '0'; });
}

// -1, 0 or 1: the field's number (scaled) against the entry's number; false when the field holds none.
bool CompareNumbers(const RestrictionEntry& entry, const uint8_t* text, int32_t textLength, int* cmp) {
  double number = 0;
  const auto* begin = reinterpret_cast<const char*>(text);
  if (!ParseDecimal(begin, begin + textLength, &number)) return false;
  if (entry.scale != 0 && number != 0) number /= std::pow(10.0, entry.scale);
  const double difference = number - entry.number;
  if (difference > -kNumericTolerance && difference < kNumericTolerance) {
    *cmp = 0;
  } else {
    *cmp = difference < 0 ? -1 : 1;
  }
  return true;
}

// The operator's verdict on `cmp`, where fieldChars and valueChars decide the ties of operators 4 and 6.
bool ComparisonPasses(int32_t comparison, int cmp, int32_t fieldChars, int32_t valueChars) {
  switch (comparison) {
    case RMK_RESTRICT_EQUAL: return cmp == 0;
    case RMK_RESTRICT_NOT_EQUAL: return cmp != 0;
    case RMK_RESTRICT_LESS_OR_EQUAL: return cmp <= 0;
    case RMK_RESTRICT_LESS: return cmp < 0 || (cmp == 0 && fieldChars < valueChars);
    case RMK_RESTRICT_GREATER_OR_EQUAL: return cmp >= 0;
    case RMK_RESTRICT_GREATER: return cmp > 0 || (cmp == 0 && fieldChars > valueChars);
    default: return true;  // RMK_RESTRICT_ANY
  }
}

}  // namespace

bool ParseDecimal(const char* begin, const char* end, double* value) {
  while (begin < end && *begin == ' ') ++begin;
  if (begin < end && *begin == '+') ++begin;
  const std::from_chars_result parsed = std::from_chars(begin, end, *value);
  return parsed.ec == std::errc();
}

ComparedText LocateComparedText(const RestrictionEntry& entry, const RecordFields& fields, const uint8_t* record,
                                int32_t length) {
  const int32_t start = std::clamp(fields.fieldStart, 0, std::max(length, 0));
  const uint8_t* data = record + start;
  const int32_t dataLength = std::max(length, 0) - start;
  const uint32_t fieldNumber = entry.field > 1 ? static_cast<uint32_t>(entry.field) : 1u;
  FieldExtent field{0, 0, true};  // field 1 of an empty record: present and empty
  if (dataLength > 0 || fieldNumber > 1) {
    const FieldLayout layout{fields.separator == kLengthPrefixedFields, static_cast<uint8_t>(fields.separator)};
    field = LocateRecordField(FieldWalk::kKeyFields, layout, data, dataLength, fieldNumber);
    if (!field.found) return {start, 0, false};
  }
  const int32_t skip = std::clamp(entry.fieldOffset, 0, field.length);
  int32_t textLength = field.length - skip;
  if (entry.fieldLength > 0) textLength = std::min(textLength, entry.fieldLength);
  return {start + field.offset + skip, textLength, true};
}

RestrictionVerdict EvaluateRestriction(const RestrictionEntry& entry, const uint8_t* text, int32_t textLength) {
  const int32_t comparison = entry.compareOperator & ~kComparisonFlags;
  if (comparison < RMK_RESTRICT_ANY || comparison > RMK_RESTRICT_GREATER) return RestrictionVerdict::kUnknownOperator;
  if (comparison == RMK_RESTRICT_ANY) return RestrictionVerdict::kPasses;
  int cmp = 0;
  int32_t fieldChars = 0;
  int32_t valueChars = 0;
  if (textLength == 0) {
    const bool emptyIsZero = (entry.compareOperator & RMK_RESTRICT_EMPTY_IS_ZERO) != 0;
    cmp = emptyIsZero && IsAllZeroDigits(entry) ? 0 : -1;
  } else if ((entry.compareOperator & RMK_RESTRICT_NUMERIC) != 0) {
    if (!CompareNumbers(entry, text, textLength, &cmp)) return RestrictionVerdict::kFails;
  } else {
    const int32_t compared = std::min(textLength, entry.valueLength);
    cmp = SignOf(std::memcmp(text, entry.value.data(), static_cast<size_t>(compared)));
    fieldChars = textLength;
    valueChars = entry.valueLength;
  }
  return ComparisonPasses(comparison, cmp, fieldChars, valueChars) ? RestrictionVerdict::kPasses
                                                                    : RestrictionVerdict::kFails;
}

}  // namespace qln
