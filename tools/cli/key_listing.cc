// Printing the keys of a file (both keyed formats) for qlnio info.
#include "cli/key_listing.h"

#include <cstdio>
#include <iostream>

#include "cli/segment_flags.h"

namespace qln::tools {

// Formats the value as uppercase hex with a 0x prefix, for example 255 as "0xFF". Sixteen bytes
// hold the longest result, "0xFFFFFFFF", plus its terminator.
std::string HexText(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

namespace {

// Names the whole-data and external-key sources. Any other source is shown by its field number.
std::string SourceText(const KeySegment& segment) {
  if (segment.source == SegmentSource::kWholeData) return "data";
  if (segment.source == SegmentSource::kExternalKey) return "external key";
  return "field " + std::to_string(segment.fieldNumber);
}

}  // namespace

// roots[k] is read for each key k, so roots must hold at least keys.size() entries.
void PrintKeys(const std::vector<KeyDefinition>& keys, const std::vector<uint32_t>& roots) {
  std::cout << "keys:                " << keys.size() << "\n";
  for (size_t k = 0; k < keys.size(); ++k) {
    const KeyDefinition& key = keys[k];
    std::cout << "  key " << k + 1 << ": " << key.segmentWidth << " bytes, stored " << key.storedLength << ", "
              << (key.primary ? (key.duplicates ? "primary, duplicates allowed" : "primary, unique")
                              : (key.unique ? "alternate, unique" : "alternate"))
              << ", root " << HexText(roots[k]) << "\n";
    for (size_t s = 0; s < key.segments.size(); ++s) {
      const KeySegment& segment = key.segments[s];
      // For a numeric segment the nullCharacter byte is labeled as decimals, matching how the
      // design parser stores it.
      const bool numeric = (segment.flags & kSegmentTypeMask) == kSegmentTypeNumeric;
      std::cout << "    segment " << s + 1 << ": " << SourceText(segment) << ", offset " << segment.offset << ", length "
                << int{segment.length} << (segment.descending ? ", descending" : "") << ", flags "
                << DescribeSegmentFlags(segment.flags)
                << (numeric ? ", decimals " : ", null character ") << int{segment.nullCharacter} << "\n";
    }
  }
}

}  // namespace qln::tools
