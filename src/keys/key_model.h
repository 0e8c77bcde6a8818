// The key segment model shared by both keyed formats and the remote driver: how a key is described
// (segments with flags), how its value is cut out of a record, and how a caller's key is converted to
// the stored form and back. Everything here is a pure function over plain descriptions; nothing
// depends on a file, a handle or a driver, and errors come back as error numbers.
//
// A key is a list of segments. Each segment takes `length` bytes from `offset` on of its source (the
// record's data, one field of the data, or the external key) and transforms them by its flags. The
// stored key value is a length byte followed by L bytes (zero-padded beyond the length):
//
//   [len] [segment 1 ........][segment 2 ........] ... [last segment ....][suffix]
//          full width, padding    full width              copied bytes       4 bytes, big-endian
//
//   S = sum of the segment lengths; L = S + 4 when the key carries a suffix, else S.
//   Alternate keys always carry a suffix (the record address, or the record serial in the second
//   format); the primary key carries one when it allows duplicates (a serial number).
//   Padding is 0x00, or 0xFF for a descending segment. Every segment but the last counts its padding in
//   the length byte. Without padded keys the last segment's padding does not count: the suffix follows
//   its copied bytes directly and the padding comes after the suffix, outside the length. With padded
//   keys the padding of the last segment counts too and the suffix comes last, at S.
//
// Rules of the model that the drawing does not show:
//
// * Suffix of a duplicate primary key with padded keys: it sits at the end of the segments' width
//   (offset S, after the last segment's padding), like an alternate key's address, so that the value
//   ends with the suffix as the key-fetching and removing operations expect; without padded keys it
//   directly follows the copied bytes of the last segment (PlaceKeySuffix implements both).
// * A null segment is judged on the bytes taken from the record after the translation tables and
//   before the descending inversion, reversal and sign inversion; a segment that takes no bytes (its
//   field is missing or empty, or the record ends before its offset) counts as all null characters.
// * A numeric segment has no null character (its extension byte holds the decimal places instead): it
//   counts as null when the conversion reports a zero or empty value. It always occupies and counts its
//   full width in the length byte, in key building as in caller-key conversion.
// * The primary key is never null: the null flags are honoured for alternate keys only, since a
//   record without a primary key entry could not be reached.
// * A duplicates flag on any segment of the primary key (not only the first) makes the key allow
//   duplicates and widens it by the 4-byte serial suffix.
// * Caller keys: each segment takes min(its length, what remains) bytes of the caller's key; bytes
//   beyond S (a suffix handed back by GetKey) are carried through unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "codec/field_walk.h"

namespace qln {

// Segment flags (16 bits in the first format, 32 in the second).
constexpr uint32_t kSegmentUniqueAlternate = 0x0001;   // any segment of an alternate key
constexpr uint32_t kSegmentUpperCase = 0x0002;
constexpr uint32_t kSegmentLowerCase = 0x0004;         // ignored with kSegmentUpperCase
constexpr uint32_t kSegmentPlainLetters = 0x0008;      // applied before upper/lower case
constexpr uint32_t kSegmentReversed = 0x0010;
constexpr uint32_t kSegmentDuplicates = 0x0020;        // any segment of the primary key
constexpr uint32_t kSegmentNullable = 0x0040;
constexpr uint32_t kSegmentDescendingFlag = 0x0080;    // the second format's descending flag
constexpr uint32_t kSegmentNullableSingle = 0x0100;    // nullable only in a key of one segment
constexpr uint32_t kSegmentBinarySerial = 0x0200;      // little-endian, reversed in the key
constexpr uint32_t kSegmentZeroTerminated = 0x0400;
constexpr uint32_t kSegmentTypeMask = 0x3800;
constexpr uint32_t kSegmentTypeZeroFilledSerial = 0x0800;
constexpr uint32_t kSegmentTypeBlankFilledSerial = 0x1000;
constexpr uint32_t kSegmentTypeSigned = 0x2000;
constexpr uint32_t kSegmentTypeNumeric = 0x3800;

enum class SegmentSource : uint8_t { kWholeData, kField, kExternalKey };

struct KeySegment {
  SegmentSource source;
  uint16_t fieldNumber;    // 1.. for SegmentSource::kField (the readers map 255 / 0xFFFF to kExternalKey)
  uint16_t offset;         // within the source
  uint8_t length;          // 1..127
  bool descending;         // first format: bit 7 of the length byte; second: kSegmentDescendingFlag
  uint32_t flags;          // kSegment*
  uint8_t nullCharacter;   // numeric segments: the number of decimal places
};

struct KeyDefinition {
  std::vector<KeySegment> segments;
  bool primary;            // key 0
  bool unique;             // no two records may share a value (primary without duplicates, or flagged)
  bool duplicates;         // primary key allowing duplicates
  bool hasSuffix;          // the stored value carries 4 more bytes
  int32_t segmentWidth;    // S
  int32_t storedLength;    // L
};

// Sets segmentWidth and storedLength from the segments and hasSuffix.
void ComputeKeyWidths(KeyDefinition* key);

// How records and keys of a file are laid out.
struct KeyLayout {
  bool lengthPrefixedFields;   // fields carry a length code instead of being separated
  uint8_t separator;           // field separator when not length-prefixed
  bool paddedKeys;             // keys always stored at full width
};

inline FieldLayout FieldsOf(const KeyLayout& layout) { return {layout.lengthPrefixedFields, layout.separator}; }

// A record as the key builder sees it.
struct RecordView {
  const uint8_t* externalKey;
  int32_t externalKeyLength;   // bytes actually given
  const uint8_t* data;
  int32_t dataLength;
};

// Views a record image (external-key length byte, X external key bytes, 16-bit data length, data) of
// `imageSize` bytes. Returns 0, 12 when the external key length byte exceeds X, or 13 when the image
// is too short for X or for its data length.
int32_t ViewRecordImage(const uint8_t* image, int32_t imageSize, int32_t externalKeyLength, RecordView* out);

// Field `fieldNumber` (1-based) of `data` as key building and restricted reads see it (the field walk
// of codec/field_walk.h over the file's layout).
FieldExtent LocateField(const KeyLayout& layout, const uint8_t* data, int32_t dataLength, uint32_t fieldNumber);

// Locates a field as writing a record does when it fills serial fields: the same walk, except that
// the code 244 is followed by a 4-byte length.
FieldExtent LocateSerialField(const KeyLayout& layout, const uint8_t* data, int32_t dataLength,
                              uint32_t fieldNumber);

// True for a segment that holds a serial number filled in on insert.
bool IsSerialSegment(const KeySegment& segment);
// Index of the last segment, over all keys in key order, that holds a serial field; -1 when none does.
int32_t LastSerialSegment(const std::vector<KeyDefinition>& keys);

// Size of a stored key value buffer: the length byte and at most 240 + 4 key bytes, rounded up.
constexpr int32_t kMaxKeyWidth = 244;
constexpr int32_t kKeyValueCapacity = 256;
constexpr int32_t kKeySuffixSize = 4;

// Builds the stored value of `key` from `record` into value[0..L] (value[0] the length byte; the
// capacity must be at least L + 1). `suffix` (record address or serial) is appended when the key
// carries one and it is not null. Returns 0, or 7 when the capacity is too small. *isNull tells that
// the record gets no entry in this key; the value is then all zero.
int32_t BuildKeyValue(const KeyDefinition& key, const KeyLayout& layout, const RecordView& record,
                      const uint32_t* suffix, uint8_t* value, int32_t valueCapacity, bool* isNull);

// Writes `suffix` into a value built without one, where BuildKeyValue would have put it, and raises
// its length byte by 4. Returns 0, or 7 when the key carries no suffix or the value is already full.
int32_t PlaceKeySuffix(const KeyDefinition& key, const KeyLayout& layout, uint8_t* value, uint32_t suffix);

// Converts a caller's key (bytes `key[0..*length)`, in place) to stored form: the bytes are laid over
// the segments in order. A numeric segment is converted over its full width, which may raise *length;
// `capacity` is the size of the key buffer (at least S for numeric segments). Returns 0, or 7 when a
// length is negative or the buffer cannot take a converted segment.
int32_t CallerKeyToStored(const KeyDefinition& key, uint8_t* keyBytes, int32_t* length, int32_t capacity);

// The opposite conversion, for handing a stored value back to a caller (in place, same length).
int32_t StoredKeyToCaller(const KeyDefinition& key, uint8_t* keyBytes, int32_t length);

// The three fixed 256-byte translation tables (Windows-1252).
const std::array<uint8_t, 256>& UpperCaseTable();
const std::array<uint8_t, 256>& LowerCaseTable();
const std::array<uint8_t, 256>& PlainLetterTable();

}  // namespace qln
