/*
 * Builds KeyedFileDesign values for the tests, with one single-segment key per entry given.
 * FieldKeyDesign keys the '|'-separated fields in order, and LengthPrefixedDesign keys
 * length-prefixed fields. The caller then adjusts the design that comes back.
 */
#include "support/keyed_designs.h"

namespace qln::testing {

tools::KeyedFileDesign FieldKeyDesign(int16_t maxRecordLength, const std::vector<FieldKey>& keys) {
  tools::KeyedFileDesign design;
  design.maxRecordLength = maxRecordLength;
  design.separator = '|';
  for (size_t k = 0; k < keys.size(); ++k) {
    tools::SegmentDesign segment;
    // Sources count from 1, so the first key (k = 0) reads field 1.
    segment.source = static_cast<uint8_t>(k + 1);
    segment.length = keys[k].length;
    segment.flags = keys[k].flags;
    segment.nullCharacter = keys[k].nullCharacter;
    design.keys.push_back({{segment}});
  }
  return design;
}

tools::KeyedFileDesign LengthPrefixedDesign(int16_t maxRecordLength, const std::vector<tools::SegmentDesign>& keys) {
  tools::KeyedFileDesign design;
  design.maxRecordLength = maxRecordLength;
  design.lengthPrefixedFields = true;
  for (const tools::SegmentDesign& segment : keys) design.keys.push_back({{segment}});
  return design;
}

}  // namespace qln::testing
