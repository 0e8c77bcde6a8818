/*
 * Turns a keyed file's key table, taken from the header and an optional continuation block, into
 * key definitions. Each fixed-size entry is one of three kinds: a segment, an extension that sets
 * the flags and null character of the latest segment, or an end marker. Segments are grouped into
 * keys by key number, which must ascend without gaps. Each key's flags and widths are then
 * derived, and their widths checked.
 */
#include "keyed/key_table.h"

#include <cstring>

#include "keyed/keyed_format.h"
#include "qlnio.h"

namespace qln {
namespace keyed {

namespace {

constexpr int32_t kMaxSegmentWidth = 240;  // sum of one key's segment lengths

// Byte 1 selects the source and, for a field, is the field number. The offset takes its high four
// bits from the top nibble of byte 0 and its low eight bits from byte 2. For example, byte 0 =
// 0x21 and byte 2 = 0x10 give key 1 with offset 0x210 = 528.
KeySegment SegmentFromEntry(const uint8_t* entry) {
  KeySegment segment{};
  const uint8_t source = entry[1];
  segment.source = source == kSourceWholeData     ? SegmentSource::kWholeData
                   : source == kSourceExternalKey ? SegmentSource::kExternalKey
                                                  : SegmentSource::kField;
  segment.fieldNumber = segment.source == SegmentSource::kField ? source : 0;
  segment.offset = static_cast<uint16_t>(((entry[0] & 0xF0) << 4) | entry[2]);
  segment.length = entry[3] & kSegmentLengthMask;
  segment.descending = (entry[3] & kSegmentDescending) != 0;
  return segment;
}

// Key flags follow from the segment flags: a unique flag on any segment of an alternate key, a
// duplicates flag on any segment of the primary key.
void FinishKey(KeyDefinition* key) {
  uint32_t flags = 0;
  for (const KeySegment& segment : key->segments) flags |= segment.flags;
  // Only the primary key can take duplicates, and an alternate key is unique only when one of its
  // segments says so. Every alternate key, and a primary key with duplicates, gets a suffix.
  key->duplicates = key->primary && (flags & kSegmentDuplicates) != 0;
  key->unique = key->primary ? !key->duplicates : (flags & kSegmentUniqueAlternate) != 0;
  key->hasSuffix = !key->primary || key->duplicates;
  ComputeKeyWidths(key);
}

int32_t CheckKeyWidths(const std::vector<KeyDefinition>& keys) {
  for (const KeyDefinition& key : keys) {
    // One key over the limit fails the whole table.
    if (key.segmentWidth > kMaxSegmentWidth) return RMK_E_KEY_SIZE;
  }
  return 0;
}

// Adds a segment entry to the key it names; key numbers must continue the current key or start the
// next one.
int32_t AddSegment(const uint8_t* entry, std::vector<KeyDefinition>* keys) {
  const size_t keyNumber = entry[0] & 0x0F;
  // A key number may only repeat the last key or come one past it. For example, with keys 0 and 1
  // collected, key 1 or 2 is accepted, while key 0 or 3 gives RMK_E_SEGMENT_NUMBER. The first
  // entry must therefore be key 0.
  if (keyNumber + 1 < keys->size() || keyNumber > keys->size()) return RMK_E_SEGMENT_NUMBER;
  const KeySegment segment = SegmentFromEntry(entry);
  if (segment.length == 0) return RMK_E_KEY_SIZE;
  if (segment.offset > kMaxSegmentOffset) return RMK_E_RECORD_LENGTH;
  if (keyNumber == keys->size()) {
    KeyDefinition key{};
    key.primary = keyNumber == 0;
    keys->push_back(key);
  }
  keys->back().segments.push_back(segment);
  return 0;
}

void ApplyExtension(const uint8_t* entry, std::vector<KeyDefinition>* keys) {
  if (keys->empty()) return;  // an extension before every segment is ignored
  KeySegment& segment = keys->back().segments.back();
  // A non-empty keys vector always has a segment on its last key, since AddSegment pushes one with
  // each key. Byte 1 gives the low eight flag bits and byte 2 the next eight.
  segment.flags = static_cast<uint32_t>(entry[1]) | (static_cast<uint32_t>(entry[2]) << 8);
  segment.nullCharacter = entry[3];
}

}  // namespace

int32_t CollectKeyTable(const uint8_t* header, const uint8_t* continuation, uint8_t* table) {
  std::memcpy(table, header + kHeaderKeyTable, kKeyTableHeaderBytes);
  // The continuation is used only when it is given and the header's format flags mark the table as
  // continued. The return value is the number of table bytes to parse.
  if (continuation == nullptr || !(header[kHeaderFormatFlags] & kFormatKeyTableContinued)) {
    return kKeyTableHeaderBytes;
  }
  std::memcpy(table + kKeyTableHeaderBytes, continuation, kKeyTableContinuationSize);
  return kKeyTableMaxBytes;
}

int32_t ParseKeyTable(const uint8_t* table, int32_t tableSize, int32_t externalKeyLength,
                      std::vector<KeyDefinition>* keys) {
  keys->clear();
  // A negative size counts as an empty table, and the division drops any partial trailing entry.
  const int32_t entries = (tableSize < 0 ? 0 : tableSize) / kKeyEntrySize;
  if (entries == 0) return RMK_E_SEGMENT_NUMBER;
  const bool firstIsSegment = table[0] != kKeyEntryEnd && table[0] != kKeyEntryExtension;
  // A first segment whose byte 3 is zero stands for the whole external key. The rest of the table
  // is then not read, so only key 0 exists.
  if (firstIsSegment && table[3] == 0) {
    // Key 0 is the whole external key.
    if (externalKeyLength <= 0 || externalKeyLength > kSegmentLengthMask) return RMK_E_KEY_SIZE;
    const uint8_t replacement[kKeyEntrySize] = {0x00, kSourceExternalKey, 0x00,
                                                static_cast<uint8_t>(externalKeyLength)};
    // The result is not checked: key 0 on an empty list, with offset 0 and a length already
    // checked to be in range, passes every test in AddSegment.
    AddSegment(replacement, keys);
  } else {
    for (int32_t i = 0; i < entries; ++i) {
      const uint8_t* entry = table + i * kKeyEntrySize;
      // The end marker stops the walk early; otherwise every whole entry is read.
      if (entry[0] == kKeyEntryEnd) break;
      if (entry[0] == kKeyEntryExtension) {
        ApplyExtension(entry, keys);
        continue;
      }
      if (const int32_t error = AddSegment(entry, keys)) return error;
    }
  }
  // A table that starts with the end marker, or holds only extensions, leaves no keys.
  if (keys->empty()) return RMK_E_SEGMENT_NUMBER;
  // Flags and widths are derived only after every entry is read, since they depend on all of a
  // key's segments and extensions.
  for (KeyDefinition& key : *keys) FinishKey(&key);
  return CheckKeyWidths(*keys);
}

}  // namespace keyed
}  // namespace qln
