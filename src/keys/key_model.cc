/*
 * Turns records into stored key values and turns caller keys into stored form and back.
 * BuildKeyValue walks a key's segments in order. Each segment's bytes come from the external key,
 * the whole data or a located field. They pass through character translation, inversion, reversal,
 * sign-bit flipping or numeric encoding, and are padded to the segment's width. The suffix goes at
 * the end of the value, and PlaceKeySuffix inserts one into a value built without it.
 * CallerKeyToStored and StoredKeyToCaller apply these per-segment transforms in place to a
 * caller's key bytes, each in an order of its own.
 */
#include "keys/key_model.h"

#include <algorithm>
#include <cstring>

#include "codec/field_walk.h"
#include "codec/numeric_key.h"
#include "common/bytes.h"
#include "qlnio.h"

namespace qln {

namespace {

// ----- Translation tables -----

using Table = std::array<uint8_t, 256>;

// Starting from the identity means any byte a table does not list maps to itself.
constexpr Table IdentityTable() {
  Table t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  return t;
}

// Shifts a run keeping its order: MapRange(t, 10, 12, 20) maps 10 to 20, 11 to 21 and 12 to 22.
constexpr void MapRange(Table& t, int first, int last, int to) {
  for (int i = first; i <= last; ++i) t[i] = static_cast<uint8_t>(to + (i - first));
}

// Maps every byte of the run to the same byte, so this mapping cannot be reversed.
constexpr void MapAll(Table& t, int first, int last, uint8_t to) {
  for (int i = first; i <= last; ++i) t[i] = to;
}

constexpr Table MakeUpperCaseTable() {
  Table t = IdentityTable();
  MapRange(t, 0x61, 0x7A, 0x41);
  t[0x9A] = 0x8A;
  t[0x9C] = 0x8C;
  t[0xFF] = 0x9F;
  MapRange(t, 0xE0, 0xFE, 0xC0);
  t[0xF7] = 0xF7;  // division sign has no upper case
  return t;
}

constexpr Table MakeLowerCaseTable() {
  Table t = IdentityTable();
  MapRange(t, 0x41, 0x5A, 0x61);
  t[0x8A] = 0x9A;
  t[0x8C] = 0x9C;
  t[0x9F] = 0xFF;
  MapRange(t, 0xC0, 0xDE, 0xE0);
  t[0xD7] = 0xD7;  // multiplication sign has no lower case
  return t;
}

constexpr Table MakePlainLetterTable() {
  Table t = IdentityTable();
  t[0x8A] = 0x53;
  t[0x9A] = 0x73;
  t[0x9F] = 0x59;
  MapAll(t, 0xC0, 0xC6, 0x41);
  t[0xC7] = 0x43;
  MapAll(t, 0xC8, 0xCB, 0x45);
  MapAll(t, 0xCC, 0xCF, 0x49);
  t[0xD1] = 0x4E;
  MapAll(t, 0xD2, 0xD6, 0x4F);
  MapAll(t, 0xD9, 0xDC, 0x55);
  t[0xDD] = 0x59;
  MapAll(t, 0xE0, 0xE6, 0x61);
  t[0xE7] = 0x63;
  MapAll(t, 0xE8, 0xEB, 0x65);
  MapAll(t, 0xEC, 0xEF, 0x69);
  t[0xF1] = 0x6E;
  MapAll(t, 0xF2, 0xF6, 0x6F);
  MapAll(t, 0xF9, 0xFC, 0x75);
  t[0xFD] = 0x79;
  t[0xFF] = 0x79;
  return t;
}

// Built once at compile time; the accessors below hand out references to these same tables.
constexpr Table kUpperCase = MakeUpperCaseTable();
constexpr Table kLowerCase = MakeLowerCaseTable();
constexpr Table kPlainLetters = MakePlainLetterTable();

// ----- Segment transforms -----

uint32_t SegmentType(const KeySegment& segment) { return segment.flags & kSegmentTypeMask; }
bool IsNumeric(const KeySegment& segment) { return SegmentType(segment) == kSegmentTypeNumeric; }
bool IsReversed(const KeySegment& segment) {
  // A binary serial segment is byte-reversed just like one flagged reversed.
  return (segment.flags & (kSegmentReversed | kSegmentBinarySerial)) != 0;
}

// Plain letters first, then upper case or else lower case.
uint8_t Translate(const KeySegment& segment, uint8_t byte) {
  // The plain-letter mapping runs first, so its output is then cased. Upper case wins when both
  // case flags are set.
  if (segment.flags & kSegmentPlainLetters) byte = kPlainLetters[byte];
  if (segment.flags & kSegmentUpperCase) {
    byte = kUpperCase[byte];
  } else if (segment.flags & kSegmentLowerCase) {
    byte = kLowerCase[byte];
  }
  return byte;
}

void TranslateBytes(const KeySegment& segment, uint8_t* bytes, int32_t count) {
  for (int32_t i = 0; i < count; ++i) bytes[i] = Translate(segment, bytes[i]);
}

void InvertBytes(uint8_t* bytes, int32_t count) {
  for (int32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
}

void InvertSignBit(const KeySegment& segment, uint8_t* bytes, int32_t count) {
  // Only signed segments with at least one byte are touched, and only the top bit of their first
  // byte.
  if (SegmentType(segment) == kSegmentTypeSigned && count > 0) bytes[0] ^= 0x80;
}

void ZeroAfterFirstZero(uint8_t* bytes, int32_t count) {
  // Everything from the first zero to count becomes zero; without a zero the bytes stay as they
  // are.
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(bytes, 0, static_cast<size_t>(count)));
  if (zero != nullptr) std::fill(bytes + (zero - bytes), bytes + count, 0);
}

// The bytes a segment takes from, before its offset is applied.
struct SourceBytes {
  const uint8_t* bytes;
  int32_t length;
};

SourceBytes SelectSource(const KeySegment& segment, const KeyLayout& layout, const RecordView& record) {
  switch (segment.source) {
    case SegmentSource::kExternalKey:
      return {record.externalKey, record.externalKeyLength};
    case SegmentSource::kWholeData:
      return {record.data, record.dataLength};
    case SegmentSource::kField:
      break;
  }
  // A field segment takes its bytes from the field that LocateField finds by segment.fieldNumber.
  const FieldExtent field = LocateField(layout, record.data, record.dataLength, segment.fieldNumber);
  return {record.data + field.offset, field.length};
}

// One segment's contribution: `taken` bytes written at the output (the rest of the width is padding)
// and whether they all equal the null character.
struct SegmentBytes {
  int32_t taken;
  bool allNull;
};

SegmentBytes TakeNumeric(const KeySegment& segment, const uint8_t* from, int32_t available, uint8_t* out) {
  // A numeric segment always fills its whole width. It counts as all-null when EncodeNumericKey
  // returns nonzero.
  const int32_t count = std::min<int32_t>(segment.length, available);
  const bool zeroOrEmpty = EncodeNumericKey(from, count, out, segment.length, segment.nullCharacter) != 0;
  if (segment.descending) InvertBytes(out, segment.length);
  return {segment.length, zeroOrEmpty};
}

SegmentBytes TakeBytes(const KeySegment& segment, const uint8_t* from, int32_t available, uint8_t* out) {
  // Taking stops at the source's end or at a translated zero of a zero-terminated segment. An
  // empty take keeps allNull true.
  const int32_t count = std::min<int32_t>(segment.length, available);
  SegmentBytes result{0, true};
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t byte = Translate(segment, from[i]);
    if ((segment.flags & kSegmentZeroTerminated) && byte == 0) break;
    if (byte != segment.nullCharacter) result.allNull = false;
    out[result.taken++] = byte;
  }
  if (segment.descending) InvertBytes(out, result.taken);
  // Inversion, reversal and the sign flip apply only to the bytes taken, never to the padding.
  if (IsReversed(segment)) std::reverse(out, out + result.taken);
  InvertSignBit(segment, out, result.taken);
  return result;
}

SegmentBytes TakeSegment(const KeySegment& segment, const KeyLayout& layout, const RecordView& record,
                         uint8_t* out) {
  const SourceBytes source = SelectSource(segment, layout, record);
  // An offset at or past the source's end leaves nothing: a 10-byte source with offset 12 gives 0
  // bytes and a null pointer.
  const int32_t available = source.length > segment.offset ? source.length - segment.offset : 0;
  const uint8_t* from = available > 0 ? source.bytes + segment.offset : nullptr;
  return IsNumeric(segment) ? TakeNumeric(segment, from, available, out)
                            : TakeBytes(segment, from, available, out);
}

// A descending segment pads with 0xFF, which is an inverted 0x00.
uint8_t PadByte(const KeySegment& segment) { return segment.descending ? 0xFF : 0x00; }

bool MakesKeyNull(const KeyDefinition& key, const KeySegment& segment, bool last, bool allNull) {
  // A primary key is never null. Otherwise all-null bytes make the key null when the segment is
  // nullable, or when it is the only segment and flagged nullable-single.
  if (key.primary || !allNull) return false;
  if (segment.flags & kSegmentNullable) return true;
  return last && (segment.flags & kSegmentNullableSingle) && key.segments.size() == 1;
}

}  // namespace

const std::array<uint8_t, 256>& UpperCaseTable() { return kUpperCase; }
const std::array<uint8_t, 256>& LowerCaseTable() { return kLowerCase; }
const std::array<uint8_t, 256>& PlainLetterTable() { return kPlainLetters; }

void ComputeKeyWidths(KeyDefinition* key) {
  int32_t width = 0;
  for (const KeySegment& segment : key->segments) width += segment.length;
  key->segmentWidth = width;
  // Segments of 6 and 4 bytes give a segmentWidth of 10 and, with a suffix, a storedLength of 14.
  key->storedLength = width + (key->hasSuffix ? kKeySuffixSize : 0);
}

bool IsSerialSegment(const KeySegment& segment) {
  const uint32_t type = SegmentType(segment);
  return (segment.flags & kSegmentBinarySerial) || type == kSegmentTypeZeroFilledSerial ||
         type == kSegmentTypeBlankFilledSerial;
}

int32_t LastSerialSegment(const std::vector<KeyDefinition>& keys) {
  // The index counts segments across all keys in order: with keys of 2 and 3 segments, a serial in
  // key 1's second segment gives 3. The result is -1 when there is none.
  int32_t index = 0;
  int32_t last = -1;
  for (const KeyDefinition& key : keys) {
    for (const KeySegment& segment : key.segments) {
      if (IsSerialSegment(segment)) last = index;
      ++index;
    }
  }
  return last;
}

int32_t ViewRecordImage(const uint8_t* image, int32_t imageSize, int32_t externalKeyLength, RecordView* out) {
  // The image is: one byte with the given external key length in its low 7 bits, externalKeyLength
  // key bytes, a 2-byte big-endian data length in its low 15 bits, then the data. For
  // externalKeyLength 8, the length sits at bytes 9 and 10 and the data starts at 11.
  if (externalKeyLength < 0 || imageSize < externalKeyLength + 3) return RMK_E_RECORD_SIZE;
  const int32_t given = image[0] & 0x7F;  // bit 7 marks a continuation piece
  if (given > externalKeyLength) return RMK_E_KEY_SIZE;
  const int32_t dataLength = GetBE16(image + externalKeyLength + 1) & 0x7FFF;
  if (dataLength > imageSize - externalKeyLength - 3) return RMK_E_RECORD_SIZE;
  *out = {image + 1, given, image + externalKeyLength + 3, dataLength};
  return 0;
}

FieldExtent LocateField(const KeyLayout& layout, const uint8_t* data, int32_t dataLength, uint32_t fieldNumber) {
  return LocateRecordField(FieldWalk::kKeyFields, FieldsOf(layout), data, dataLength, fieldNumber);
}

FieldExtent LocateSerialField(const KeyLayout& layout, const uint8_t* data, int32_t dataLength, uint32_t fieldNumber) {
  return LocateRecordField(FieldWalk::kSerialFields, FieldsOf(layout), data, dataLength, fieldNumber);
}

int32_t BuildKeyValue(const KeyDefinition& key, const KeyLayout& layout, const RecordView& record,
                      const uint32_t* suffix, uint8_t* value, int32_t valueCapacity, bool* isNull) {
  *isNull = false;
  // The whole stored length plus the length byte is zeroed first, so a null result or a short take
  // leaves zeros.
  if (key.storedLength > kMaxKeyWidth || valueCapacity < key.storedLength + 1) return RMK_E_LENGTH;
  std::memset(value, 0, static_cast<size_t>(key.storedLength) + 1);
  uint8_t* out = value + 1;
  int32_t at = 0;  // bytes produced so far
  for (size_t i = 0; i < key.segments.size(); ++i) {
    const KeySegment& segment = key.segments[i];
    const bool last = i + 1 == key.segments.size();
    const SegmentBytes taken = TakeSegment(segment, layout, record, out + at);
    // A null key is returned fully zeroed with isNull set and no error.
    if (MakesKeyNull(key, segment, last, taken.allNull)) {
      std::memset(value, 0, static_cast<size_t>(key.storedLength) + 1);
      *isNull = true;
      return 0;
    }
    const int32_t padding = segment.length - taken.taken;
    // A segment that is not last, or any segment with padded keys, is padded to its full width
    // before the next one starts.
    if (!last || layout.paddedKeys) {
      std::memset(out + at + taken.taken, PadByte(segment), static_cast<size_t>(padding));
      at += segment.length;
      continue;
    }
    // Last segment without padded keys: the suffix follows the copied bytes, the padding comes after
    // it and stays outside the length.
    at += taken.taken;
    // With segment widths 4 and 8 and 3 bytes taken for the last segment, at is 7: the length is
    // 7, or 11 with the suffix at out + 7, followed by 5 padding bytes.
    value[0] = static_cast<uint8_t>(at);
    if (suffix != nullptr && key.hasSuffix) {
      PutBE32(out + at, *suffix);
      value[0] = static_cast<uint8_t>(at + kKeySuffixSize);
      std::memset(out + at + kKeySuffixSize, PadByte(segment), static_cast<size_t>(padding));
    } else {
      std::memset(out + at, PadByte(segment), static_cast<size_t>(padding));
    }
    return 0;
  }
  // Padded keys (or a key without segments): everything so far counts, the suffix comes last.
  value[0] = static_cast<uint8_t>(at);
  if (suffix != nullptr && key.hasSuffix) {
    PutBE32(out + at, *suffix);
    value[0] = static_cast<uint8_t>(at + kKeySuffixSize);
  }
  return 0;
}

int32_t PlaceKeySuffix(const KeyDefinition& key, const KeyLayout& layout, uint8_t* value, uint32_t suffix) {
  if (!key.hasSuffix) return RMK_E_LENGTH;
  // A value longer than segmentWidth already has room taken past the segments, so it is refused.
  if (value[0] > key.segmentWidth) return RMK_E_LENGTH;
  const int32_t at = layout.paddedKeys ? key.segmentWidth : value[0];
  uint8_t* place = value + 1 + at;
  // Without padded keys the padding that followed the copied bytes moves behind the suffix.
  std::memmove(place + kKeySuffixSize, place, static_cast<size_t>(key.segmentWidth - at));
  PutBE32(place, suffix);
  value[0] = static_cast<uint8_t>(at + kKeySuffixSize);
  return 0;
}

int32_t CallerKeyToStored(const KeyDefinition& key, uint8_t* keyBytes, int32_t* length, int32_t capacity) {
  if (*length < 0 || capacity < *length) return RMK_E_LENGTH;
  int32_t start = 0;
  for (const KeySegment& segment : key.segments) {
    // Segments starting at or past the caller's length are left out, and a partly given segment
    // converts only the bytes given.
    if (start >= *length) break;
    const int32_t count = std::min<int32_t>(segment.length, *length - start);
    uint8_t* bytes = keyBytes + start;
    if (segment.flags & kSegmentZeroTerminated) ZeroAfterFirstZero(bytes, count);
    if (IsReversed(segment)) std::reverse(bytes, bytes + count);
    InvertSignBit(segment, bytes, count);
    TranslateBytes(segment, bytes, count);
    int32_t converted = count;
    if (IsNumeric(segment)) {
      // A numeric segment grows to its full width and lengthens the key, so that width must fit in
      // capacity.
      if (start + segment.length > capacity) return RMK_E_LENGTH;
      EncodeNumericKey(bytes, count, bytes, segment.length, segment.nullCharacter);
      converted = segment.length;
      *length = std::max(*length, start + segment.length);
    }
    if (segment.descending) InvertBytes(bytes, converted);
    start += segment.length;
  }
  return 0;
}

int32_t StoredKeyToCaller(const KeyDefinition& key, uint8_t* keyBytes, int32_t length) {
  // Decoding runs the transforms in place on stored bytes, numeric decoding last and only over the
  // bytes present.
  if (length < 0) return RMK_E_LENGTH;
  int32_t start = 0;
  for (const KeySegment& segment : key.segments) {
    if (start >= length) break;
    const int32_t count = std::min<int32_t>(segment.length, length - start);
    uint8_t* bytes = keyBytes + start;
    if (segment.flags & kSegmentZeroTerminated) ZeroAfterFirstZero(bytes, count);
    if (IsReversed(segment)) std::reverse(bytes, bytes + count);
    InvertSignBit(segment, bytes, count);
    TranslateBytes(segment, bytes, count);
    if (segment.descending) InvertBytes(bytes, count);
    if (IsNumeric(segment)) DecodeNumericKey(bytes, count);
    start += segment.length;
  }
  return 0;
}

}  // namespace qln
