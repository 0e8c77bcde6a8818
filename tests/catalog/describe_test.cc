// File and index descriptions of keyed and indexed files (views: tests/views).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "create/indexed_create.h"
#include "keyed2/chain_records.h"
#include "keyed2/key_definitions.h"
#include "keyed2/keyed2_format.h"
#include "keys/key_model.h"
#include "qlnio.h"
#include "support/file_test.h"
#include "support/keyed2_builder.h"
#include "support/keyed2_store.h"
#include "support/keyed_designs.h"

namespace {

class DescribeTest : public qln::testing::FileTest {};

// Builds an 80-byte keyed file with two field keys, then describes it. Key 1 gains a third segment
// (field 0, offset 3, length 2), so the file has three segments in total and key 1 is 6 + 2 = 8
// bytes long.
TEST_F(DescribeTest, KeyedFileDescribesItsHeaderKeysAndSegments) {
  auto design = qln::testing::FieldKeyDesign(80, {{5}, {6, qln::kSegmentUpperCase}});
  design.keys[1].segments.push_back(qln::tools::SegmentDesign{0, 3, 2});
  design.blockSizeCode = 3;
  design.creationTime = 1234567;
  design.maxRecords = 500;
  FileHandle* h = ExpectOpen(Build(design, {{"", "C0001|name|1"}, {"", "C0002|other|2"}}));
  FileDescription file;
  // Every byte is filled with 0xEE, so any field the call does not write keeps that pattern;
  // optionC checks this below.
  std::memset(&file, 0xEE, sizeof file);
  ASSERT_EQ(RMDescribeFile(h, &file), 1);
  EXPECT_EQ(file.maxRecordsLow, 500u);
  EXPECT_EQ(file.maxRecordsHigh, 0u);
  EXPECT_EQ(file.recordsLow, 2u);
  EXPECT_EQ(file.creationTime, 1234567u);
  EXPECT_EQ(file.formatCode, 2u);
  EXPECT_EQ(file.maxRecordLength, 80u);
  EXPECT_EQ(file.keyCount, 2u);
  // Block size code 3 is reported as 4 KiB.
  EXPECT_EQ(file.blockSizeKiB, 4u);
  EXPECT_EQ(file.segmentTotal, 3u);
  EXPECT_EQ(file.separator, '|');
  EXPECT_EQ(file.optionC, 0xEE);  // not a second-format file: left as it was

  // Counting first, then describing from key 1: its records start at element 0.
  int32_t keys = 0;
  int32_t segments = 0;
  // With both output arrays null, only the counts come back: 2 keys and 3 segments over the whole
  // file.
  ASSERT_EQ(RMDescribeIndex(h, 0, &keys, &segments, nullptr, nullptr), 1);
  EXPECT_EQ(keys, 2);
  EXPECT_EQ(segments, 3);
  std::vector<KeyDescription> keyRecords(2);
  std::vector<SegmentDescription> segmentRecords(3);
  // Announces room for two segments. Starting at key 1, exactly its two segments fit, and the
  // count returned is also 2.
  segments = 2;
  ASSERT_EQ(RMDescribeIndex(h, 1, &keys, &segments, keyRecords.data(), segmentRecords.data()), 1);
  // An unnamed key is reported as '#' followed by its 1-based number, so key 1 becomes "#2". Its
  // flags match its first segment's upper-case flag.
  EXPECT_STREQ(keyRecords[0].name, "#2");
  EXPECT_EQ(keyRecords[0].segmentCount, 2);
  EXPECT_EQ(keyRecords[0].length, 8);
  EXPECT_EQ(keyRecords[0].flags, qln::kSegmentUpperCase);
  EXPECT_EQ(segmentRecords[0].fieldNumber, 2);
  EXPECT_EQ(segmentRecords[0].length, 6);
  EXPECT_EQ(segmentRecords[1].fieldNumber, 0);
  EXPECT_EQ(segmentRecords[1].offset, 3u);
  EXPECT_EQ(segments, 2);

  // Too little room announced for the segments: only that many are written, the count tells the rest.
  std::vector<SegmentDescription> one(2);
  // Filled with 0x77 so the test can tell whether the second element is written.
  std::memset(one.data(), 0x77, 2 * sizeof(SegmentDescription));
  keys = 2;
  segments = 1;
  // Starting at key 0 with room for one segment, only key 0's first segment (length 5) is written.
  // one[1] keeps its 0x77 bytes, and segments reports all 3 that would be needed.
  ASSERT_EQ(RMDescribeIndex(h, 0, &keys, &segments, keyRecords.data(), one.data()), 1);
  EXPECT_EQ(segments, 3);
  EXPECT_EQ(one[0].length, 5);
  EXPECT_EQ(one[1].flags, 0x77);

  // Refusals set error 5.
  EXPECT_EQ(RMDescribeIndex(h, 3, &keys, &segments, nullptr, nullptr), 0);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_BAD_FILE_TYPE);
  // A null key-count pointer, a null description and a null handle are each refused with 0. The
  // last case has no handle whose error could be read.
  EXPECT_EQ(RMDescribeIndex(h, 0, nullptr, &segments, nullptr, nullptr), 0);
  EXPECT_EQ(RMDescribeFile(h, nullptr), 0);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_BAD_FILE_TYPE);
  EXPECT_EQ(RMDescribeFile(nullptr, &file), 0);
}

// Gives key `number` of a second-format file the stored name `name` (the record keeps its length).
void NameKey(const std::string& path, int32_t number, const std::string& name) {
  using namespace qln::keyed2;
  // Reads key `number`'s record from the key-definition chain, decodes it and discards the old
  // name. It re-encodes the record with the new name and the same definition, writes it back and
  // commits. The commit makes the new name visible when the file is reopened later.
  qln::testing::OpenKeyed2Store s(path);
  std::vector<uint8_t> payload;
  ASSERT_EQ(ReadChainRecord(s.h(), &s.store, Chain::kKeyDefinitions, number, &payload), 0);
  qln::KeyDefinition key{};
  std::string old;
  ASSERT_EQ(DecodeKeyDefinition(payload.data(), static_cast<int32_t>(payload.size()), number, &key, &old), 0);
  const std::vector<uint8_t> named = EncodeKeyDefinition(number, name, key);
  PutChainRecord(s.h(), &s.store, Chain::kKeyDefinitions, number, named.data(), static_cast<int32_t>(named.size()));
  Commit(s.h(), &s.store);
}

TEST_F(DescribeTest, SecondFormatFileDescribesItsHeaderStoredKeyFlagsAndNames) {
  auto design = qln::testing::FieldKeyDesign(80, {{5, qln::kSegmentDuplicates}, {6, qln::kSegmentUpperCase}});
  // Key 1 gets a third segment on field 255 of length 2, flagged unique alternate. It is reported
  // below as the external key.
  design.keys[1].segments.push_back(qln::tools::SegmentDesign{255, 0, 2, false, qln::kSegmentUniqueAlternate});
  design.secondFormat = true;
  design.blockSizeCode = 3;
  design.creationTime = 1234567;
  design.maxRecords = 500;
  design.externalKeyLength = 4;
  design.compression = qln::tools::Compression::kRunLength;
  const std::string path = dir_.path() + "/second.k2";
  // Both records share the first field C0001. The build succeeds because key 0 allows duplicates.
  ASSERT_EQ(qln::testing::BuildKeyed2File(env_, path, design, {{"AB", "C0001|name|1"}, {"CD", "C0001|other|2"}}), "");
  // The name is stored before the file is opened, so the description reads it from disk.
  NameKey(path, 1, "by name");
  FileHandle* h = ExpectOpen(path);
  FileDescription file;
  std::memset(&file, 0xEE, sizeof file);
  ASSERT_EQ(RMDescribeFile(h, &file), 1);
  EXPECT_EQ(file.maxRecordsLow, 500u);
  EXPECT_EQ(file.maxRecordsHigh, 0u);
  EXPECT_EQ(file.recordsLow, 2u);
  EXPECT_EQ(file.recordsHigh, 0u);
  EXPECT_EQ(file.parameterLow, 0u);
  EXPECT_EQ(file.creationTime, 1234567u);
  // The second format reports format code 3, where the plain keyed file reported 2.
  EXPECT_EQ(file.formatCode, 3u);
  EXPECT_EQ(file.formatFlags, 0x004u | 0x020u);  // own separator (option A 0x08), run-length (option B 0x01)
  EXPECT_EQ(file.maxRecordLength, 80u);
  EXPECT_EQ(file.keyCount, 2u);
  EXPECT_EQ(file.blockSizeKiB, 4u);
  EXPECT_EQ(file.segmentTotal, 3u);
  // optionC is written as 0 here, unlike the first test, where it kept its 0xEE filler.
  EXPECT_EQ(file.optionC, 0u);
  EXPECT_EQ(file.separator, '|');

  int32_t keys = 2;
  int32_t segments = 3;
  std::vector<KeyDescription> keyRecords(2);
  std::vector<SegmentDescription> segmentRecords(3);
  ASSERT_EQ(RMDescribeIndex(h, 0, &keys, &segments, keyRecords.data(), segmentRecords.data()), 1);
  // Key 0 allows duplicates: its stored flags are the suffix and duplicates bits, its length the
  // segments' without the suffix; key 1 is unique and named.
  EXPECT_STREQ(keyRecords[0].name, "#1");
  EXPECT_EQ(keyRecords[0].flags, qln::keyed2::kKeyFlagSuffix | qln::keyed2::kKeyFlagDuplicates);
  EXPECT_EQ(keyRecords[0].length, 5);
  EXPECT_STREQ(keyRecords[1].name, "by name");
  EXPECT_EQ(keyRecords[1].flags, qln::keyed2::kKeyFlagUnique);
  EXPECT_EQ(keyRecords[1].length, 8);
  EXPECT_EQ(keyRecords[1].segmentCount, 2);
  EXPECT_EQ(segmentRecords[1].fieldNumber, 2);
  EXPECT_EQ(segmentRecords[1].flags, qln::kSegmentUpperCase);
  EXPECT_EQ(segmentRecords[2].fieldNumber, 255);  // the external key, stored as 0xFFFF
  EXPECT_EQ(segmentRecords[2].length, 2);
  EXPECT_EQ(segments, 3);
}

TEST_F(DescribeTest, IndexedFileHasOneRecordNumberKey) {
  const std::string path = dir_.path() + "/i.dat";
  qln::tools::IndexedFileDesign design;
  design.recordLength = 20;
  design.maxRecords = 9;
  ASSERT_EQ(qln::tools::CreateIndexedFile(path, design), "");
  FileHandle* h = ExpectOpen(path);
  // The description is zeroed and then given a creation time of 42, to show the call does not
  // overwrite that field.
  FileDescription file{};
  file.creationTime = 42;
  ASSERT_EQ(RMDescribeFile(h, &file), 1);
  EXPECT_EQ(file.formatCode, 1u);
  EXPECT_EQ(file.maxRecordsLow, 9u);
  EXPECT_EQ(file.creationTime, 42u);  // indexed files have none: left unchanged
  EXPECT_EQ(file.keyCount, 1u);
  EXPECT_EQ(file.segmentTotal, 1u);
  EXPECT_EQ(file.blockSizeKiB, 0u);
  // Five key slots are offered, but the count comes back as 1: an indexed file has a single key.
  int32_t keys = 5;
  int32_t segments = 1;
  KeyDescription key{};
  SegmentDescription segment{};
  ASSERT_EQ(RMDescribeIndex(h, 0, &keys, &segments, &key, &segment), 1);
  EXPECT_EQ(keys, 1);
  EXPECT_STREQ(key.name, "#1");
  EXPECT_EQ(key.length, 8);
  // That key's one segment is field 255, 8 bytes long.
  EXPECT_EQ(segment.fieldNumber, 255);
  EXPECT_EQ(segment.length, 8);
}

}  // namespace
