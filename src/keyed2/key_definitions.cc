/*
 * Converts between the shared key model's KeyDefinition and the payload of a key definition chain
 * record. Encoding writes the key number, the segment count, a truncated name, the key flags and
 * one fixed-size entry per segment. Decoding checks the record against the expected key number and
 * this format's limits before it fills the model and computes its widths. FieldOf and SegmentFrom
 * map a segment's source to and from the stored field word, with reserved codes for the
 * external-key and whole-data sources.
 */
#include "keyed2/key_definitions.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "keyed2/keyed2_format.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

// External-key and whole-data segments store their reserved code, and field segments store their
// own field number.
uint16_t FieldOf(const KeySegment& segment) {
  switch (segment.source) {
    case SegmentSource::kExternalKey: return kFieldExternalKey;
    case SegmentSource::kWholeData: return kFieldWholeData;
    case SegmentSource::kField: break;
  }
  return segment.fieldNumber;
}

KeySegment SegmentFrom(const uint8_t* at) {
  KeySegment segment{};
  const uint16_t field = GetBE16(at + kSegField);
  segment.source = field == kFieldExternalKey ? SegmentSource::kExternalKey
                   : field == kFieldWholeData ? SegmentSource::kWholeData
                                              : SegmentSource::kField;
  segment.fieldNumber = segment.source == SegmentSource::kField ? field : 0;
  segment.offset = GetBE16(at + kSegOffset);
  segment.length = at[kSegLength];
  segment.flags = GetBE32(at + kSegFlags);
  // Derived from the stored flags, so after decoding the bool and the flag bit agree.
  segment.descending = (segment.flags & kSegmentDescendingFlag) != 0;
  segment.nullCharacter = at[kSegNull];
  return segment;
}

}  // namespace

std::vector<uint8_t> EncodeKeyDefinition(int32_t number, const std::string& name, const KeyDefinition& key) {
  const int32_t segments = static_cast<int32_t>(key.segments.size());
  std::vector<uint8_t> payload(static_cast<size_t>(KeyDefinitionPayloadSize(segments)), 0);
  payload[kKeyDefNumber] = static_cast<uint8_t>(number);
  payload[kKeyDefSegmentCount] = static_cast<uint8_t>(segments);
  // The payload is zero-filled and the name is cut to one byte short of its area, so the stored
  // name always ends in a zero byte.
  std::memcpy(payload.data() + kKeyDefName, name.data(), std::min<size_t>(name.size(), kKeyDefNameSize - 1));
  uint16_t flags = 0;
  // Uniqueness on key 0 is never stored: decoding takes it as the opposite of the duplicates bit.
  if (number == 0 && key.duplicates) flags = kKeyFlagSuffix | kKeyFlagDuplicates;
  if (number != 0 && key.unique) flags = kKeyFlagUnique;
  PutBE16(payload.data() + kKeyDefFlags, flags);
  for (int32_t s = 0; s < segments; ++s) {
    const KeySegment& segment = key.segments[static_cast<size_t>(s)];
    uint8_t* at = payload.data() + kKeyDefSegments + kSegmentSize * s;
    at[kSegLength] = segment.length;
    at[kSegNull] = segment.nullCharacter;
    // Uniqueness and duplicates are key flags in this format, never segment flags.
    const uint32_t segmentFlags = segment.flags & ~(kSegmentUniqueAlternate | kSegmentDuplicates);
    // The descending bool is ORed back in, so it is kept even when segment.flags lacks the bit.
    PutBE32(at + kSegFlags, segmentFlags | (segment.descending ? kSegmentDescendingFlag : 0));
    PutBE16(at + kSegField, FieldOf(segment));
    PutBE16(at + kSegOffset, segment.offset);
  }
  return payload;
}

int32_t DecodeKeyDefinition(const uint8_t* payload, int32_t length, int32_t number, KeyDefinition* key,
                            std::string* name) {
  // The length is checked before the number byte is read, so a short record is never read past its
  // end.
  if (length < KeyDefinitionPayloadSize(1) || payload[kKeyDefNumber] != number) return RMK_E_BAD_FILE_TYPE;
  // A count byte of 0 is read as one segment, so a decoded key always has at least one segment.
  const int32_t segments = payload[kKeyDefSegmentCount] == 0 ? 1 : payload[kKeyDefSegmentCount];
  if (length < KeyDefinitionPayloadSize(segments)) return RMK_E_BAD_FILE_TYPE;
  const uint16_t flags = GetBE16(payload + kKeyDefFlags);
  *key = KeyDefinition{};
  key->primary = number == 0;
  if (key->primary) {
    key->duplicates = (flags & kKeyFlagDuplicates) != 0;
    key->hasSuffix = (flags & kKeyFlagSuffix) != 0;
    // With duplicates set and the suffix bit clear the record is rejected; with both bits set,
    // duplicates is true and unique is false.
    if (key->duplicates && !key->hasSuffix) return RMK_E_BAD_FILE_TYPE;
    key->unique = !key->duplicates;
  } else {
    key->hasSuffix = true;
    key->unique = (flags & kKeyFlagUnique) != 0;
  }
  for (int32_t s = 0; s < segments; ++s) {
    const KeySegment segment = SegmentFrom(payload + kKeyDefSegments + kSegmentSize * s);
    if (segment.length == 0 || segment.length > 127) return RMK_E_BAD_FILE_TYPE;
    key->segments.push_back(segment);
  }
  // Widths must be computed before the segment sum can be checked against its limit.
  ComputeKeyWidths(key);
  if (key->segmentWidth > kMaxSegmentSum) return RMK_E_BAD_FILE_TYPE;
  const char* text = reinterpret_cast<const char*>(payload + kKeyDefName);
  // Reads up to the first zero byte, and never more than the encoder's limit.
  name->assign(text, strnlen(text, kKeyDefNameSize - 1));
  return 0;
}

}  // namespace qln::keyed2
