// Key values built from records, field location, and caller-key conversion.
#include "keys/key_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qln {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters as raw bytes, without any terminator.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A segment over the whole record data at `offset`, `length` bytes wide. For a numeric segment the
// last argument gives the digits after the point: 2 turns "12.5" into "00012.50".
KeySegment Data(uint16_t offset, uint8_t length, uint32_t flags = 0, bool descending = false,
                uint8_t nullCharacter = 0) {
  return {SegmentSource::kWholeData, 0, offset, length, descending, flags, nullCharacter};
}
// A segment taking field `field`, located through the layout's separator or length codes.
KeySegment Field(uint16_t field, uint8_t length, uint32_t flags = 0, uint8_t nullCharacter = 0) {
  return {SegmentSource::kField, field, 0, length, false, flags, nullCharacter};
}
// A segment over the record's external key rather than its data.
KeySegment External(uint8_t length) { return {SegmentSource::kExternalKey, 0, 0, length, false, 0, 0}; }

// A primary key is unique unless duplicates are allowed, and only a duplicate primary key carries
// a suffix; ComputeKeyWidths then fills in the widths the builder and the converters read.
KeyDefinition Primary(std::vector<KeySegment> segments, bool duplicates = false) {
  KeyDefinition key{};
  key.segments = std::move(segments);
  key.primary = true;
  key.duplicates = duplicates;
  key.unique = !duplicates;
  key.hasSuffix = duplicates;
  ComputeKeyWidths(&key);
  return key;
}
// An alternate key always carries a suffix and is never unique.
KeyDefinition Alternate(std::vector<KeySegment> segments) {
  KeyDefinition key{};
  key.segments = std::move(segments);
  key.hasSuffix = true;
  ComputeKeyWidths(&key);
  return key;
}

// The separated layouts split fields at byte 0x8A; kPadded also counts the last segment's padding
// in the length byte; kPrefixed reads fields by their length codes.
constexpr KeyLayout kSeparated{false, 0x8A, false};
constexpr KeyLayout kPadded{false, 0x8A, true};
constexpr KeyLayout kPrefixed{true, 0, false};

// Builds from exact-size copies so that any read past the record shows under the sanitizer.
Bytes Build(const KeyDefinition& key, const KeyLayout& layout, const std::string& data,
            const uint32_t* suffix = nullptr, const std::string& externalKey = "", bool* isNull = nullptr) {
  const Bytes dataCopy = B(data);
  const Bytes externalCopy = B(externalKey);
  const RecordView record{externalCopy.data(), static_cast<int32_t>(externalCopy.size()), dataCopy.data(),
                          static_cast<int32_t>(dataCopy.size())};
  // The buffer is prefilled with 0xEE, so any byte the builder leaves unwritten shows up in the
  // comparison; no expected value holds 0xEE.
  Bytes value(static_cast<size_t>(key.storedLength) + 1, 0xEE);
  bool null = false;
  EXPECT_EQ(0, BuildKeyValue(key, layout, record, suffix, value.data(), static_cast<int32_t>(value.size()), &null));
  if (isNull != nullptr) *isNull = null;
  return value;
}

TEST(KeyModelBuild, EachSegmentFlagShapesTheValue) {
  struct Case {
    const char* name;
    KeyDefinition key;
    KeyLayout layout;
    std::string data;
    Bytes expected;  // length byte + L bytes
  };
  // The length byte counts copied bytes, not trailing padding: "short record pads" copies 2 of 4.
  // Descending inverts each byte ('A' 0x41 becomes 0xBE) and pads with 0xFF. "signed after
  // reversal" reverses FF 7F to 7F FF, then flips the top bit to FF FF. "numeric descending"
  // writes "007" and inverts it to CF CF C8. Padding between two segments counts: A padded to 3
  // plus C gives 4.
  const std::vector<Case> cases = {
      {"offset and length", Primary({Data(1, 3)}), kSeparated, "XABCD", {3, 'A', 'B', 'C'}},
      {"short record pads", Primary({Data(0, 4)}), kSeparated, "AB", {2, 'A', 'B', 0, 0}},
      {"offset beyond record", Primary({Data(9, 2)}), kSeparated, "AB", {0, 0, 0}},
      {"descending pads with 0xFF", Primary({Data(0, 4, 0, true)}), kSeparated, "AB", {2, 0xBE, 0xBD, 0xFF, 0xFF}},
      {"upper case", Primary({Data(0, 4, kSegmentUpperCase)}), kSeparated, "ab\xE9\xFF", {4, 'A', 'B', 0xC9, 0x9F}},
      {"division sign stays", Primary({Data(0, 1, kSegmentUpperCase)}), kSeparated, "\xF7", {1, 0xF7}},
      {"lower case", Primary({Data(0, 3, kSegmentLowerCase)}), kSeparated, "AB\xC9", {3, 'a', 'b', 0xE9}},
      {"upper wins over lower", Primary({Data(0, 1, kSegmentUpperCase | kSegmentLowerCase)}), kSeparated, "a", {1, 'A'}},
      {"plain letters", Primary({Data(0, 4, kSegmentPlainLetters)}), kSeparated, "\xE9\xC7\x9F\xD8", {4, 'e', 'C', 'Y', 0xD8}},
      {"plain letters before upper", Primary({Data(0, 2, kSegmentPlainLetters | kSegmentUpperCase)}), kSeparated,
       "\xE9\xFF", {2, 'E', 'Y'}},
      {"reversed", Primary({Data(0, 4, kSegmentReversed)}), kSeparated, "\x01\x02\x03\x04", {4, 4, 3, 2, 1}},
      {"binary serial reversed", Primary({Data(0, 2, kSegmentBinarySerial)}), kSeparated, "\x05\x01", {2, 1, 5}},
      {"signed inverts top bit", Primary({Data(0, 2, kSegmentTypeSigned)}), kSeparated, "\x80\x01", {2, 0x00, 0x01}},
      {"signed after reversal", Primary({Data(0, 2, kSegmentTypeSigned | kSegmentReversed)}), kSeparated,
       std::string("\xFF\x7F", 2), {2, 0xFF, 0xFF}},
      {"zero-terminated", Primary({Data(0, 5, kSegmentZeroTerminated)}), kSeparated, std::string("AB\0CD", 5),
       {2, 'A', 'B', 0, 0, 0}},
      {"numeric", Primary({Data(0, 8, kSegmentTypeNumeric, false, 2)}), kSeparated, "12.5", B("\x08" "00012.50")},
      {"numeric descending", Primary({Data(0, 3, kSegmentTypeNumeric, true, 0)}), kSeparated, "7",
       {3, 0xCF, 0xCF, 0xC8}},
      {"numeric empty counts its width", Primary({Data(0, 3, kSegmentTypeNumeric)}), kSeparated, "", {3, 0, 0, 0}},
      {"two segments, first padding counts", Primary({Field(1, 3), Field(2, 2)}), kSeparated, "A\x8A" "C",
       {4, 'A', 0, 0, 'C', 0}},
      {"padded keys count the last padding", Primary({Data(0, 4)}), kPadded, "AB", {4, 'A', 'B', 0, 0}},
      {"separated field", Primary({Field(2, 3)}), kSeparated, "A\x8A" "BC\x8A" "D", {2, 'B', 'C', 0}},
      {"missing field is padding", Primary({Field(4, 2)}), kSeparated, "A\x8A" "B", {0, 0, 0}},
      {"own separator", Primary({Field(3, 1)}), {false, ',', false}, "a,b,c", {1, 'c'}},
      {"prefixed 1-byte code", Primary({Field(2, 3)}), kPrefixed, "\x02" "AB" "\xF1\x03" "CDE", {3, 'C', 'D', 'E'}},
      {"prefixed 242 big-endian", Primary({Field(2, 2)}), kPrefixed, std::string("\x01" "A" "\xF2\x00\x02" "FG", 7),
       {2, 'F', 'G'}},
      {"prefixed 244 is a field of four", Primary({Field(2, 1)}), kPrefixed, "\xF4" "HHHH" "\x01" "I", {1, 'I'}},
      {"prefixed small code", Primary({Field(2, 4)}), kPrefixed, "\x93" "IJKL" "\x01" "M", {1, 'M', 0, 0, 0}},
      {"prefixed 0x9_ code adds one", Primary({Field(1, 4)}), kPrefixed, "\x93" "IJKL", {4, 'I', 'J', 'K', 'L'}},
  };
  // The case name is printed so a failing row can be found among the rest.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Build(c.key, c.layout, c.data)) << c.name;
  }
}

// "K1" fills 2 of the 4 bytes; the record data "data" is never read.
TEST(KeyModelBuild, ExternalKeySegmentTakesTheGivenBytes) {
  const Bytes value = Build(Primary({External(4)}), kSeparated, "data", nullptr, "K1");
  EXPECT_EQ((Bytes{2, 'K', '1', 0, 0}), value);
}

TEST(KeyModelBuild, SuffixPlacement) {
  const uint32_t address = 0x01020304;
  struct Case {
    const char* name;
    KeyDefinition key;
    KeyLayout layout;
    const uint32_t* suffix;
    Bytes expected;
  };
  // The suffix is the 4-byte big-endian address: after the copied bytes when separated (length 2 +
  // 4 = 6), at the very end when padded (4 + 4 = 8). A unique primary key writes no suffix even
  // when one is given.
  const std::vector<Case> cases = {
      {"alternate: address after the copied bytes", Alternate({Data(0, 4)}), kSeparated, &address,
       {6, 'A', 'B', 1, 2, 3, 4, 0, 0}},
      {"alternate padded: address last", Alternate({Data(0, 4)}), kPadded, &address, {8, 'A', 'B', 0, 0, 1, 2, 3, 4}},
      {"alternate without address", Alternate({Data(0, 4)}), kSeparated, nullptr, {2, 'A', 'B', 0, 0, 0, 0, 0, 0}},
      {"descending padding follows the suffix", Alternate({Data(0, 3, 0, true)}), kSeparated, &address,
       {6, 0xBE, 0xBD, 1, 2, 3, 4, 0xFF}},
      {"duplicate primary: serial suffix", Primary({Data(0, 4)}, true), kSeparated, &address,
       {6, 'A', 'B', 1, 2, 3, 4, 0, 0}},
      {"duplicate primary padded: serial last", Primary({Data(0, 4)}, true), kPadded, &address,
       {8, 'A', 'B', 0, 0, 1, 2, 3, 4}},
      {"unique primary ignores a suffix", Primary({Data(0, 4)}), kSeparated, &address, {2, 'A', 'B', 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Build(c.key, c.layout, "AB", c.suffix)) << c.name;
  }
}

TEST(KeyModelBuild, PlaceKeySuffixMatchesTheBuilder) {
  const uint32_t serial = 0xA0B0C0D0;
  // Two segments, the last one descending, so the suffix must land before its 0xFF padding in the
  // separated layout.
  for (const KeyLayout& layout : {kSeparated, kPadded}) {
    const KeyDefinition key = Primary({Data(0, 3), Data(3, 4, 0, true)}, true);
    Bytes value = Build(key, layout, "ABCde");
    // Places the suffix into a value built without one; the result must equal a value built with
    // the suffix from the start.
    ASSERT_EQ(0, PlaceKeySuffix(key, layout, value.data(), serial));
    EXPECT_EQ(Build(key, layout, "ABCde", &serial), value) << "padded " << layout.paddedKeys;
    // The value now has no room left for the suffix, so a second placement is refused.
    EXPECT_NE(0, PlaceKeySuffix(key, layout, value.data(), serial)) << "a second suffix does not fit";
  }
}

TEST(KeyModelBuild, NullSegments) {
  struct Case {
    const char* name;
    KeyDefinition key;
    std::string data;
    bool null;
  };
  // A null value needs every byte of a nullable segment to equal its null character, judged on the
  // translated but not yet inverted bytes: "a" upper-cased is "A", the null character. A missing
  // field counts as null. The single-segment flag works only when the key has one segment, and a
  // numeric segment is null when its value is zero.
  const std::vector<Case> cases = {
      {"all null characters", Alternate({Data(0, 3, kSegmentNullable, false, ' ')}), "   ", true},
      {"one other byte", Alternate({Data(0, 3, kSegmentNullable, false, ' ')}), "  x", false},
      {"judged before descending inversion", Alternate({Data(0, 2, kSegmentNullable, true, ' ')}), "  ", true},
      {"judged after translation", Alternate({Data(0, 1, kSegmentNullable | kSegmentUpperCase, false, 'A')}), "a", true},
      {"missing field", Alternate({Field(3, 2, kSegmentNullable, ' ')}), "a\x8A" "b", true},
      {"not flagged", Alternate({Data(0, 2, 0, false, ' ')}), "  ", false},
      {"any nullable segment", Alternate({Data(0, 1), Data(1, 1, kSegmentNullable)}), std::string("A\0", 2), true},
      {"single-segment flag, one segment", Alternate({Data(0, 2, kSegmentNullableSingle)}), std::string("\0\0", 2), true},
      {"single-segment flag, two segments", Alternate({Data(0, 1), Data(1, 1, kSegmentNullableSingle)}),
       std::string("\0\0", 2), false},
      {"numeric zero", Alternate({Data(0, 4, kSegmentNullable | kSegmentTypeNumeric, false, 1)}), "0.0", true},
      {"numeric non-zero", Alternate({Data(0, 4, kSegmentNullable | kSegmentTypeNumeric, false, 1)}), "0.5", false},
      {"primary key is never null", Primary({Data(0, 2, kSegmentNullable, false, ' ')}), "  ", false},
  };
  const uint32_t address = 0x1000;
  for (const Case& c : cases) {
    bool isNull = false;
    const Bytes value = Build(c.key, kSeparated, c.data, &address, "", &isNull);
    EXPECT_EQ(c.null, isNull) << c.name;
    // A null value is written as all zeros, length byte included.
    if (c.null) {
      EXPECT_EQ(Bytes(value.size(), 0), value) << c.name;
    }
  }
}

// The alternate key needs 1 length byte + 4 data bytes + 4 suffix bytes = 9, one more than the
// buffer.
TEST(KeyModelBuild, RefusesAValueBufferTooSmall) {
  const KeyDefinition key = Alternate({Data(0, 4)});
  uint8_t value[8];
  bool isNull = false;
  const RecordView record{nullptr, 0, nullptr, 0};
  // The room check comes before any read of the record, so an empty record is enough.
  EXPECT_EQ(7, BuildKeyValue(key, kSeparated, record, nullptr, value, sizeof value, &isNull));
}

// Selects LocateField (key fields) or LocateSerialField (serial fields), both over the prefixed
// layout.
enum class Walk { kKeyFields, kSerialFields };

// Locates a field in an exact-size copy, so that any read past the data shows under the sanitizer.
FieldExtent Locate(Walk walk, const std::string& data, uint32_t field) {
  const Bytes copy = B(data);
  const int32_t length = static_cast<int32_t>(copy.size());
  return walk == Walk::kKeyFields ? LocateField(kPrefixed, copy.data(), length, field)
                                  : LocateSerialField(kPrefixed, copy.data(), length, field);
}

// Formats an extent as text so a mismatch prints offset, length and whether it was found.
std::string Describe(const FieldExtent& e) {
  return "offset " + std::to_string(e.offset) + " length " + std::to_string(e.length) +
         (e.found ? " found" : " missing");
}

// Field 2 behind a first field written with each kind of length code. Only 244 reads differently in
// the two walks: a field of four bytes, or (filling serial fields) a 4-byte length.
TEST(KeyModelFields, EveryLengthCodeGivesItsLength) {
  // The expected extents of field 2 under each walk.
  struct Case {
    const char* name;
    std::string data;
    FieldExtent keyWalk;
    FieldExtent serialWalk;
  };
  // Small codes are traced as the names say: 0x93 AND 7 is 3, plus 1 gives 4 bytes, so field 2
  // starts at 1 + 4 + 1 = 6; 0x98 AND 7 is 0, plus 1 gives 1; 0x80 and 240 AND 7 give 0, so field
  // 2 starts at offset 2.
  const std::vector<Case> cases = {
      {"below 128: the length", "\x02" "AB" "\x01" "Z", {4, 1, true}, {4, 1, true}},
      {"241: one length byte", "\xF1\x02" "AB" "\x01" "Z", {5, 1, true}, {5, 1, true}},
      {"242: two length bytes, big-endian", std::string("\xF2\x00\x02" "AB" "\x01" "Z", 7), {6, 1, true},
       {6, 1, true}},
      {"0x80: AND 7", "\x80" "\x01" "Z", {2, 1, true}, {2, 1, true}},
      {"0x93: AND 7, plus 1", "\x93" "ABCD" "\x01" "Z", {6, 1, true}, {6, 1, true}},
      {"0x98: AND 7, plus 1", "\x98" "A" "\x01" "Z", {3, 1, true}, {3, 1, true}},
      {"240: AND 7", "\xF0" "\x01" "Z", {2, 1, true}, {2, 1, true}},
      {"243: AND 7", "\xF3" "ABC" "\x01" "Z", {5, 1, true}, {5, 1, true}},
      // Key walk: field 1 is the four bytes 00 00 00 01, field 2 starts with the code 'Q' (81 bytes,
      // clipped). Serial walk: field 1 is the one byte "Q".
      {"244", std::string("\xF4\x00\x00\x00\x01" "Q" "\x01" "Z", 8), {6, 2, true}, {7, 1, true}},
      {"245: AND 7", "\xF5" "ABCDE" "\x01" "Z", {7, 1, true}, {7, 1, true}},
      {"255: AND 7", "\xFF" "ABCDEFG" "\x01" "Z", {9, 1, true}, {9, 1, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(c.keyWalk), Describe(Locate(Walk::kKeyFields, c.data, 2))) << c.name;
    EXPECT_EQ(Describe(c.serialWalk), Describe(Locate(Walk::kSerialFields, c.data, 2))) << c.name;
  }
}

TEST(KeyModelFields, LengthCodesNeverReachPastTheData) {
  struct Case {
    const char* name;
    Walk walk;
    std::string data;
    uint32_t field;
    FieldExtent expected;
  };
  // A length running past the data is cut to what remains ("\x05AB" yields 2 bytes at offset 1). A
  // length code cut short finds nothing, and a field after a clipped one starts at the end with
  // length 0. In the serial walk, a 244 length of FFFFFFFF is still clipped to the 2 bytes left.
  const std::vector<Case> cases = {
      {"length beyond the data is clipped", Walk::kKeyFields, "\x05" "AB", 1, {1, 2, true}},
      {"241 cut short", Walk::kKeyFields, "\xF1", 1, {1, 0, false}},
      {"242 cut short", Walk::kKeyFields, std::string("\x01" "A" "\xF2\x00", 4), 2, {4, 0, false}},
      {"244 field of four clipped", Walk::kKeyFields, "\xF4" "AB", 1, {1, 2, true}},
      {"244 length cut short", Walk::kSerialFields, std::string("\xF4\x00\x00", 3), 1, {3, 0, false}},
      {"huge 244 length", Walk::kSerialFields, std::string("\xF4\xFF\xFF\xFF\xFF" "AB", 7), 1, {5, 2, true}},
      {"field after a clipped one", Walk::kKeyFields, "\x05" "AB", 2, {3, 0, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(c.expected), Describe(Locate(c.walk, c.data, c.field))) << c.name;
  }
}

// The third argument is the external key's width in the image.
TEST(KeyModelImage, ViewsARecordImageWithinItsBuffer) {
  // X = 3: [len] [3 bytes external key] [2 bytes data length] [data]
  Bytes image = {2, 'K', '1', 0, 0x00, 0x02, 'D', 'E'};
  RecordView view{};
  ASSERT_EQ(0, ViewRecordImage(image.data(), static_cast<int32_t>(image.size()), 3, &view));
  EXPECT_EQ(2, view.externalKeyLength);
  EXPECT_EQ(2, view.dataLength);
  EXPECT_EQ('D', view.data[0]);

  // A length of 4 exceeds the width of 3, so the image is refused with 12.
  image[0] = 4;  // more external key than the file has
  EXPECT_EQ(12, ViewRecordImage(image.data(), static_cast<int32_t>(image.size()), 3, &view));
  // 0x82 reads as length 2 with its top bit ignored.
  image[0] = 0x82;  // a continuation piece's mark is not part of the length
  EXPECT_EQ(0, ViewRecordImage(image.data(), static_cast<int32_t>(image.size()), 3, &view));
  // A data length of 3 with only 2 data bytes left is refused with 13.
  image[5] = 3;  // data length past the image
  EXPECT_EQ(13, ViewRecordImage(image.data(), static_cast<int32_t>(image.size()), 3, &view));
  // Cut to 4 bytes, the image ends before its data-length field, which also gives 13.
  EXPECT_EQ(13, ViewRecordImage(image.data(), 4, 3, &view));
}

// A caller's key converted to stored form must equal the value built from a record holding it, and
// converting back gives the caller's form (translations are not undone).
TEST(KeyModelCallerKey, ConvertsToStoredFormAndBack) {
  // Each case traces caller bytes to stored bytes and back to the caller's form.
  struct Case {
    const char* name;
    KeyDefinition key;
    Bytes caller;
    Bytes stored;
    Bytes back;
  };
  // Descending is undone on the way back, but translations are not: "ab" stays "AB". A numeric
  // segment widens "12.5" to eight digits and comes back space-padded. A partial last segment
  // converts only its given byte ('a' 0x61 becomes 0x9E), and the 4 suffix bytes pass through
  // without inversion.
  const std::vector<Case> cases = {
      {"descending", Primary({Data(0, 2, 0, true)}), B("AB"), {0xBE, 0xBD}, B("AB")},
      {"upper case is not undone", Primary({Data(0, 2, kSegmentUpperCase)}), B("ab"), B("AB"), B("AB")},
      {"plain letters", Primary({Data(0, 1, kSegmentPlainLetters)}), {0xE9}, B("e"), B("e")},
      {"reversed", Primary({Data(0, 3, kSegmentReversed)}), {1, 2, 3}, {3, 2, 1}, {1, 2, 3}},
      {"signed", Primary({Data(0, 2, kSegmentTypeSigned)}), {0x80, 0x01}, {0x00, 0x01}, {0x80, 0x01}},
      {"zero-terminated", Primary({Data(0, 4, kSegmentZeroTerminated)}), {'A', 0, 'C', 'D'}, {'A', 0, 0, 0},
       {'A', 0, 0, 0}},
      {"numeric widens", Primary({Data(0, 8, kSegmentTypeNumeric, false, 2)}), B("12.5"), B("00012.50"),
       B("   12.50")},
      {"numeric negative descending", Primary({Data(0, 4, kSegmentTypeNumeric, true, 0)}), B("-7"),
       {0xF0, 0xF0, 0xF0, 0xF7}, B("  -7")},
      {"segments take their widths", Primary({Data(0, 2, 0, true), Data(2, 3, kSegmentUpperCase)}), B("XYabc"),
       {0xA7, 0xA6, 'A', 'B', 'C'}, {'X', 'Y', 'A', 'B', 'C'}},
      {"partial last segment", Primary({Data(0, 2), Data(2, 3, 0, true)}), B("XYa"), {'X', 'Y', 0x9E},
       B("XYa")},
      {"suffix carried through", Alternate({Data(0, 2, 0, true)}), {'A', 'B', 0, 0, 0, 7},
       {0xBE, 0xBD, 0, 0, 0, 7}, {'A', 'B', 0, 0, 0, 7}},
  };
  for (const Case& c : cases) {
    Bytes bytes = c.caller;
    // The buffer gets room for the larger form, since a numeric segment grows during conversion.
    bytes.resize(c.stored.size() > bytes.size() ? c.stored.size() : bytes.size());
    int32_t length = static_cast<int32_t>(c.caller.size());
    // `length` goes in as the caller's length and comes out as the stored length.
    ASSERT_EQ(0, CallerKeyToStored(c.key, bytes.data(), &length, static_cast<int32_t>(bytes.size()))) << c.name;
    EXPECT_EQ(c.stored, Bytes(bytes.begin(), bytes.begin() + length)) << c.name;
    ASSERT_EQ(0, StoredKeyToCaller(c.key, bytes.data(), length)) << c.name;
    EXPECT_EQ(c.back, Bytes(bytes.begin(), bytes.begin() + length)) << c.name;
  }
}

TEST(KeyModelCallerKey, AgreesWithTheBuiltValue) {
  const KeyDefinition key = Primary({Data(0, 3, kSegmentUpperCase), Data(3, 2, kSegmentReversed, true),
                                     Data(5, 6, kSegmentTypeNumeric, false, 1)});
  // 10 bytes: 3 letters, 2 reversed bytes and the numeric text "-3.25", which the numeric segment
  // widens to its 6 bytes.
  const std::string record = "abc\x01\x02" "-3.25";
  const Bytes built = Build(key, kSeparated, record);
  Bytes caller = B(record);
  // Room for the full segment width, 3 + 2 + 6 = 11, so the numeric text can widen.
  caller.resize(static_cast<size_t>(key.segmentWidth));
  int32_t length = 10;  // the numeric text "-3.25" given as is
  ASSERT_EQ(0, CallerKeyToStored(key, caller.data(), &length, static_cast<int32_t>(caller.size())));
  ASSERT_EQ(built[0], length);
  EXPECT_EQ(Bytes(built.begin() + 1, built.end()), caller);
}

TEST(KeyModelCallerKey, NumericSegmentNeedsRoomForItsWidth) {
  const KeyDefinition key = Primary({Data(0, 8, kSegmentTypeNumeric, false, 2)});
  Bytes bytes = B("12");
  int32_t length = 2;
  // The buffer holds 2 bytes but the numeric segment needs 8, so the conversion is refused with 7
  // and the bytes stay as given.
  EXPECT_EQ(7, CallerKeyToStored(key, bytes.data(), &length, 2));
  EXPECT_EQ(B("12"), bytes);
}

TEST(KeyModelTables, TranslationTablesAreInverseOnLetters) {
  const auto& upper = UpperCaseTable();
  const auto& lower = LowerCaseTable();
  // Each byte either table changes must map back through the other table.
  for (int c = 0; c < 256; ++c) {
    if (upper[c] != c) {
      EXPECT_EQ(c, lower[upper[c]]) << c;
    }
    if (lower[c] != c) {
      EXPECT_EQ(c, upper[lower[c]]) << c;
    }
  }
  // These two bytes have no case partner, so each table leaves them unchanged.
  EXPECT_EQ(0xD7, lower[0xD7]);
  EXPECT_EQ(0xDF, upper[0xDF]);
  // The plain-letter table leaves each of these bytes as it is.
  const auto& plain = PlainLetterTable();
  for (int c : {0xD0, 0xD7, 0xD8, 0xDE, 0xDF, 0xF0, 0xF7, 0xF8, 0xFE}) EXPECT_EQ(c, plain[c]) << c;
}

}  // namespace
}  // namespace qln
