/*
 * Fills the serial fields of a record image before it is stored. NumberSerialFields walks the key
 * segments in order, up to the last serial one. It reads each serial field taken from the data as
 * a little-endian binary number or as decimal text. A value the caller gave is checked against the
 * counter; an empty field gets counter + 1 from WriteSerial, after WidenField has grown the field
 * if it is too short.
 */
#include "keys/serial_fields.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "core/errors.h"
#include "qlnio.h"

namespace qln {

namespace {

constexpr uint16_t kImageLengthMask = 0x7FFF;

// Image layout: byte 0, then the external key's x bytes from byte 1, then the data length at x +
// 1, then the data at x + 3.
int32_t DataLengthOffset(int32_t x) { return x + 1; }
int32_t DataOffset(int32_t x) { return x + 3; }
int32_t DataLength(const uint8_t* image, int32_t x) { return GetBE16(image + DataLengthOffset(x)) & kImageLengthMask; }

// Reads a decimal serial field: its number, 0 for an empty field, or -1 for anything that is not a
// number (leading blanks and zero bytes are skipped, trailing blanks end the number).
int64_t ReadDecimalSerial(const uint8_t* bytes, int32_t length) {
  int32_t i = 0;
  while (i < length && (bytes[i] == ' ' || bytes[i] == 0)) ++i;
  int64_t value = 0;
  bool digits = false;
  for (; i < length; ++i) {
    if (bytes[i] >= '0' && bytes[i] <= '9') {
      value = value * 10 + (bytes[i] - '0');
      // A value past 32 bits counts as not a number, so "4294967296" gives -1.
      if (value > 0xFFFFFFFFLL) return -1;
      digits = true;
    } else if (bytes[i] == ' ' && digits) {
      for (++i; i < length; ++i) {
        if (bytes[i] != ' ') return -1;
      }
    } else {
      return -1;
    }
  }
  return value;
}

// Writes `value` into a serial field of `length` bytes, as the segment's kind asks.
void WriteSerial(FileHandle* h, const KeySegment& segment, uint8_t* bytes, uint32_t value) {
  if ((segment.flags & kSegmentBinarySerial) != 0) {
    const int32_t length = segment.length;
    // Binary serials are little-endian; a value too large for a 1- or 2-byte field is refused.
    if ((length == 1 && value > 0xFF) || (length == 2 && value > 0xFFFF)) RaiseError(h, RMK_E_END_OF_FILE);
    for (int32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return;
  }
  const uint8_t fill = (segment.flags & kSegmentTypeMask) == kSegmentTypeZeroFilledSerial ? '0' : ' ';
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%u", value);
  // Decimal serials are right-aligned: 7 in a 4-byte zero-filled field is "0007", in a
  // blank-filled one "   7"; more digits than the field holds is refused.
  if (n > segment.length) RaiseError(h, RMK_E_END_OF_FILE);
  std::memset(bytes, fill, segment.length);
  std::memcpy(bytes + segment.length - n, digits, static_cast<size_t>(n));
}

// Widens a field that is shorter than its serial segment by inserting zero bytes at its start.
void WidenField(FileHandle* h, const SerialFieldFile& file, uint8_t* image, const KeySegment& segment,
                const FieldExtent& field, int32_t missing) {
  const int32_t x = file.externalKeyLength;
  if (segment.source != SegmentSource::kField || segment.offset != 0 || file.layout.lengthPrefixedFields) {
    RaiseError(h, RMK_E_LENGTH);
  }
  const int32_t length = DataLength(image, x);
  if (length + missing > file.maxRecordLength) RaiseError(h, RMK_E_RECORD_SIZE);
  uint8_t* data = image + DataOffset(x);
  // The field and all data after it move up by `missing` bytes, and the zeroed bytes go in front
  // of the old field bytes.
  std::memmove(data + field.offset + missing, data + field.offset, static_cast<size_t>(length - field.offset));
  std::memset(data + field.offset, 0, static_cast<size_t>(missing));
  PutBE16(image + DataLengthOffset(x), static_cast<uint16_t>(length + missing));
}

}  // namespace

bool NumberSerialFields(FileHandle* h, const SerialFieldFile& file, uint8_t* image, bool mayReplace,
                        uint64_t* counter) {
  const int32_t x = file.externalKeyLength;
  bool numberedByCaller = false;
  int32_t index = 0;
  for (const KeyDefinition& key : file.keys) {
    for (const KeySegment& segment : key.segments) {
      // index counts segments across every key, so the walk stops after lastSerialSegment; with -1
      // it stops at the first segment.
      if (index++ > file.lastSerialSegment) return numberedByCaller;
      if (!IsSerialSegment(segment) || segment.source == SegmentSource::kExternalKey) continue;
      const bool binary = (segment.flags & kSegmentBinarySerial) != 0;
      if (binary && segment.length != 1 && segment.length != 2 && segment.length != 4) RaiseError(h, RMK_E_LENGTH);
      uint8_t* data = image + DataOffset(x);
      FieldExtent field = segment.source == SegmentSource::kWholeData
                              ? FieldExtent{0, DataLength(image, x), true}
                              : LocateSerialField(file.layout, data, DataLength(image, x), segment.fieldNumber);
      const int32_t available = std::max(0, field.length - segment.offset);
      const int32_t readable = std::min<int32_t>(available, segment.length);
      uint8_t* bytes = data + field.offset + segment.offset;
      int64_t number = 0;
      if (binary) {
        for (int32_t i = 0; i < readable; ++i) number |= static_cast<int64_t>(bytes[i]) << (8 * i);
      } else {
        number = ReadDecimalSerial(bytes, readable);
      }
      // Any non-zero reading counts as supplied, including -1 for text that is not a number; only
      // a positive one can raise the counter.
      if (number != 0) {
        numberedByCaller = true;
        if (number > 0 && static_cast<uint64_t>(number) > *counter) *counter = static_cast<uint64_t>(number);
        continue;
      }
      if (mayReplace) RaiseError(h, RMK_E_INVALID_KEY);
      // Only the counter's low 32 bits are given out; a 4-byte binary field has no number after
      // 0xFFFFFFFF.
      const auto low = static_cast<uint32_t>(*counter);
      if (binary && segment.length == 4 && low == 0xFFFFFFFFu) RaiseError(h, RMK_E_END_OF_FILE);
      if (available < segment.length) {
        WidenField(h, file, image, segment, field, segment.length - available);
        data = image + DataOffset(x);
        bytes = data + field.offset + segment.offset;
      }
      // The counter is not advanced here, so every empty serial field of one image gets the same
      // number: with counter 41, each gets 42.
      WriteSerial(h, segment, bytes, low + 1);
    }
  }
  return numberedByCaller;
}

}  // namespace qln
