// Reading key tables: segments, extension entries, the external-key replacement and damaged tables.
#include "keyed/key_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "keyed/keyed_format.h"

namespace qln {
namespace keyed {
namespace {

using Bytes = std::vector<uint8_t>;
using Entry = std::array<uint8_t, 4>;

// An exact-size table, so that a read past it shows under the sanitizer.
Bytes Table(std::initializer_list<Entry> entries) {
  Bytes table;
  for (const Entry& e : entries) table.insert(table.end(), e.begin(), e.end());
  return table;
}

// The end entry: parsing stops here, and the entry after it in the first test is not read.
constexpr Entry kEnd = {0xFF, 0, 0, 0};

// Passes the vector's data with its size narrowed to int32_t; the result is 0 or an error number,
// and keys gets one KeyDefinition per key.
int32_t Parse(const Bytes& table, int32_t externalKeyLength, std::vector<KeyDefinition>* keys) {
  return ParseKeyTable(table.data(), static_cast<int32_t>(table.size()), externalKeyLength, keys);
}

// Each segment here is followed by an extension entry whose flags go to that segment. Key 0 has
// width 9 (5 + 4) and, with duplicates set, a stored length of 13; key 2, an alternate key, stores
// 3 + 4 = 7.
TEST(KeyTableParse, SegmentsExtensionsAndKeyWidths) {
  const Bytes table = Table({
      {0x00, 0x00, 0x02, 0x85},  // key 0: data, offset 2, length 5, descending
      {0xFE, 0x22, 0x00, 0x00},  // upper case | duplicates
      {0x50, 0x03, 0x23, 0x04},  // key 0: field 3, offset 0x523, length 4
      {0xFE, 0x00, 0x38, 0x02},  // numeric, 2 decimals
      {0x01, 0xFF, 0x00, 0x06},  // key 1: external key, length 6
      {0xFE, 0x41, 0x00, 0x20},  // unique | nullable, null character blank
      {0x02, 0x01, 0x00, 0x03},  // key 2: field 1, length 3
      kEnd,
      {0x03, 0x00, 0x00, 0x09},  // after the end: not read
  });
  std::vector<KeyDefinition> keys;
  // The 8 passed as externalKeyLength is the length the external-key segment of key 1 is checked
  // against.
  ASSERT_EQ(0, Parse(table, 8, &keys));
  ASSERT_EQ(3u, keys.size());

  const KeyDefinition& primary = keys[0];
  ASSERT_EQ(2u, primary.segments.size());
  EXPECT_EQ(SegmentSource::kWholeData, primary.segments[0].source);
  EXPECT_EQ(2, primary.segments[0].offset);
  EXPECT_EQ(5, primary.segments[0].length);
  EXPECT_TRUE(primary.segments[0].descending);
  EXPECT_EQ(0x22u, primary.segments[0].flags);
  EXPECT_EQ(SegmentSource::kField, primary.segments[1].source);
  EXPECT_EQ(3, primary.segments[1].fieldNumber);
  EXPECT_EQ(0x523, primary.segments[1].offset);
  EXPECT_EQ(kSegmentTypeNumeric, primary.segments[1].flags);
  EXPECT_EQ(2, primary.segments[1].nullCharacter);
  EXPECT_TRUE(primary.duplicates);
  EXPECT_FALSE(primary.unique);
  EXPECT_EQ(9, primary.segmentWidth);
  EXPECT_EQ(13, primary.storedLength);

  EXPECT_EQ(SegmentSource::kExternalKey, keys[1].segments[0].source);
  EXPECT_TRUE(keys[1].unique);
  EXPECT_EQ(' ', keys[1].segments[0].nullCharacter);
  EXPECT_EQ(10, keys[1].storedLength);
  EXPECT_FALSE(keys[2].unique);
  EXPECT_EQ(0u, keys[2].segments[0].flags);
  EXPECT_EQ(7, keys[2].storedLength);
}

// Two 2-byte segments give width 4; duplicates set on the second segment's extension still marks
// the whole key, and 4 + 4 gives a stored length of 8.
TEST(KeyTableParse, DuplicatesOnALaterSegmentWidenThePrimaryKey) {
  const Bytes table = Table({{0x00, 0x00, 0x00, 0x02}, {0x00, 0x00, 0x02, 0x02}, {0xFE, 0x20, 0x00, 0x00}, kEnd});
  std::vector<KeyDefinition> keys;
  ASSERT_EQ(0, Parse(table, 0, &keys));
  EXPECT_TRUE(keys[0].duplicates);
  EXPECT_EQ(8, keys[0].storedLength);
}

// An extension entry with no segment before it changes nothing, so the first segment keeps flags 0
// and null character 0.
TEST(KeyTableParse, LeadingExtensionIsIgnored) {
  const Bytes table = Table({{0xFE, 0x02, 0x00, 0x20}, {0x00, 0x00, 0x00, 0x03}, kEnd});
  std::vector<KeyDefinition> keys;
  ASSERT_EQ(0, Parse(table, 0, &keys));
  EXPECT_EQ(0u, keys[0].segments[0].flags);
  EXPECT_EQ(0, keys[0].segments[0].nullCharacter);
}

// A zero length in key 0's first entry turns key 0 into one external-key segment whose stored
// length is the externalKeyLength argument, 12, and the table then yields that one key only.
TEST(KeyTableParse, ZeroFirstLengthMakesKeyZeroTheExternalKey) {
  const Bytes table = Table({{0x00, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x00, 0x05}, kEnd});
  std::vector<KeyDefinition> keys;
  ASSERT_EQ(0, Parse(table, 12, &keys));
  ASSERT_EQ(1u, keys.size());
  ASSERT_EQ(1u, keys[0].segments.size());
  EXPECT_EQ(SegmentSource::kExternalKey, keys[0].segments[0].source);
  EXPECT_EQ(12, keys[0].storedLength);
}

// CollectKeyTable gathers the header's key-table entries, and the continuation area only when the
// format flags ask for it, into table and returns its byte count.
TEST(KeyTableParse, HeaderAreaEndsTheTableWithoutAnEndEntry) {
  uint8_t header[kHeaderSize] = {};
  for (int i = 0; i < kKeyTableHeaderEntries; ++i) {
    uint8_t* entry = header + kHeaderKeyTable + 4 * i;
    entry[0] = static_cast<uint8_t>(i / 2);  // keys 0..15, two segments each
    entry[3] = 1;
  }
  uint8_t continuation[kKeyTableContinuationSize];
  std::fill(std::begin(continuation), std::end(continuation), 0x01);  // would add segments to key 1
  uint8_t table[kKeyTableMaxBytes];
  const int32_t size = CollectKeyTable(header, continuation, table);
  // Without the continuation flag the size stops at the header's entries, so the 0x01 continuation
  // bytes are never parsed and two entries per key give 16 keys.
  EXPECT_EQ(kKeyTableHeaderBytes, size);
  std::vector<KeyDefinition> keys;
  ASSERT_EQ(0, ParseKeyTable(table, size, 0, &keys));
  EXPECT_EQ(16u, keys.size());

  // With the continuation flag the next entries are read from bytes 256 on.
  header[kHeaderFormatFlags] = kFormatKeyTableContinued;
  std::fill(std::begin(continuation), std::end(continuation), 0xFF);
  // One entry adds a third segment of length 2 to key 15; the 0xFF bytes after it end the table.
  continuation[0] = 0x0F;
  continuation[3] = 2;
  ASSERT_EQ(kKeyTableMaxBytes, CollectKeyTable(header, continuation, table));
  ASSERT_EQ(0, ParseKeyTable(table, kKeyTableMaxBytes, 0, &keys));
  EXPECT_EQ(3u, keys[15].segments.size());
}

// Each damaged table must return its number: key numbers out of order, an empty area and a
// truncated entry give 28, bad lengths or widths give 12, an offset past any record gives 27.
TEST(KeyTableParse, DamagedTablesGiveErrorNumbers) {
  struct Case {
    const char* name;
    Bytes table;
    int32_t externalKeyLength;
    int32_t error;
  };
  const std::vector<Case> cases = {
      {"no key", Table({kEnd}), 0, 28},
      {"empty area", Bytes{}, 0, 28},
      {"first segment of key 1", Table({{0x01, 0x00, 0x00, 0x02}, kEnd}), 0, 28},
      {"key skipped", Table({{0x00, 0x00, 0x00, 0x02}, {0x02, 0x00, 0x00, 0x02}, kEnd}), 0, 28},
      {"key goes back", Table({{0x00, 0, 0, 2}, {0x01, 0, 0, 2}, {0x00, 0, 0, 2}, kEnd}), 0, 28},
      {"zero length later", Table({{0x00, 0, 0, 2}, {0x01, 0, 0, 0x80}, kEnd}), 0, 12},
      {"external replacement without external key", Table({{0x00, 0, 0, 0}, kEnd}), 0, 12},
      {"external key too long for a segment", Table({{0x00, 0, 0, 0}, kEnd}), 200, 12},
      {"key wider than 240", Table({{0x00, 0, 0, 127}, {0x00, 0, 0, 127}, kEnd}), 0, 12},
      {"offset beyond any record", Table({{0xF0, 0, 0xFF, 2}, kEnd}), 0, 27},
      {"truncated entry", Bytes{0x00, 0x00, 0x00}, 0, 28},
  };
  for (const Case& c : cases) {
    std::vector<KeyDefinition> keys;
    EXPECT_EQ(c.error, Parse(c.table, c.externalKeyLength, &keys)) << c.name;
  }
}

}  // namespace
}  // namespace keyed
}  // namespace qln
