/*
 * Maps the tool's segment flag names to the key model's flag bits, both for reading designs and
 * for printing info. DescribeSegmentFlags walks the map in std::map's name order, so the names it
 * prints are alphabetical rather than in bit order.
 */
#include "cli/segment_flags.h"

#include "keys/key_model.h"

namespace qln::tools {

const std::map<std::string, uint16_t>& SegmentFlagNames() {
  static const std::map<std::string, uint16_t> names = {
      {"unique", kSegmentUniqueAlternate},
      {"upper", kSegmentUpperCase},
      {"lower", kSegmentLowerCase},
      {"plain", kSegmentPlainLetters},
      {"reversed", kSegmentReversed},
      {"duplicates", kSegmentDuplicates},
      {"nullable", kSegmentNullable},
      {"nullable-single", kSegmentNullableSingle},
      {"binary-serial", kSegmentBinarySerial},
      {"zero-terminated", kSegmentZeroTerminated},
      {"decimal-serial-zero", kSegmentTypeZeroFilledSerial},
      {"decimal-serial-blank", kSegmentTypeBlankFilledSerial},
      {"signed", kSegmentTypeSigned},
      {"numeric", kSegmentTypeNumeric},
  };
  return names;
}

std::string DescribeSegmentFlags(uint32_t flags) {
  std::string text;
  for (const auto& [name, bits] : SegmentFlagNames()) {
    // Type names are values of the type field and are matched by equality, so a segment shows at
    // most one of them; every other name is a bit tested on its own.
    const bool isType = (bits & kSegmentTypeMask) != 0;
    const bool present = isType ? (flags & kSegmentTypeMask) == bits : (flags & bits) != 0;
    if (present) text += (text.empty() ? "" : ", ") + name;
  }
  return text.empty() ? "none" : text;
}

}  // namespace qln::tools
