// The JSON design parser of `qlnio create`: every field lands in the design it describes, and a wrong
// design is refused with a message that names what is wrong.
#include <gtest/gtest.h>

#include <string>

#include "cli/design_json.h"
#include "keys/key_model.h"

namespace {

using qln::tools::Compression;
using qln::tools::KeyedFileDesign;
using qln::tools::ParseKeyedFileDesign;

// Every field gets a value that differs from its default, so a field the parser drops shows as a
// mismatch.
TEST(ToolDesignJson, EveryFieldReachesTheDesign) {
  const std::string text = R"({
    "block_size_kib": 4, "format": "slot", "max_record_length": 300, "max_records": 5000,
    "external_key_length": 6, "separator": ";", "padded_keys": true, "compression": "zlib",
    "long_records": true, "fill_percent": 25, "creation_time": 77,
    "keys": [
      {"segments": [{"source": "external", "length": 6, "flags": ["duplicates"]},
                    {"source": "data", "offset": 300, "length": 2, "descending": true, "flags": ["binary-serial"]}]},
      {"segments": [{"source": 3, "length": 9, "flags": ["numeric", "nullable"], "decimals": 2}]},
      {"segments": [{"source": 2, "length": 12, "flags": ["upper", "plain", "unique", "nullable-single"],
                     "null_character": " "}]}
    ]})";
  KeyedFileDesign design;
  ASSERT_EQ(ParseKeyedFileDesign(text, &design), "");
  // block_size_kib 4 is stored as code 3, one less than the KiB; "slot" clears blockFormat.
  EXPECT_EQ(design.blockSizeCode, 3);
  EXPECT_FALSE(design.blockFormat);
  EXPECT_EQ(design.maxRecordLength, 300);
  EXPECT_EQ(design.maxRecords, 5000u);
  EXPECT_EQ(design.externalKeyLength, 6);
  EXPECT_EQ(design.separator, ';');
  EXPECT_TRUE(design.paddedKeys);
  EXPECT_EQ(design.compression, Compression::kZlib);
  EXPECT_TRUE(design.longRecords);
  EXPECT_EQ(design.fillPercent, 25);
  EXPECT_EQ(design.creationTime, 77u);
  ASSERT_EQ(design.keys.size(), 3u);
  const auto& primary = design.keys[0].segments;
  ASSERT_EQ(primary.size(), 2u);
  // The source "external" is stored as 255 and "data" as 0, outside the range 1 to 254 that field
  // numbers must keep.
  EXPECT_EQ(primary[0].source, 255);
  EXPECT_EQ(primary[0].flags, qln::kSegmentDuplicates);
  EXPECT_EQ(primary[1].source, 0);
  EXPECT_EQ(primary[1].offset, 300);
  EXPECT_TRUE(primary[1].descending);
  EXPECT_EQ(primary[1].flags, qln::kSegmentBinarySerial);
  const auto& numeric = design.keys[1].segments[0];
  EXPECT_EQ(numeric.source, 3);
  EXPECT_EQ(numeric.flags, qln::kSegmentTypeNumeric | qln::kSegmentNullable);
  EXPECT_EQ(numeric.nullCharacter, 2) << "a numeric segment keeps its decimals where others keep the null character";
  const auto& text2 = design.keys[2].segments[0];
  // Each named flag adds its bit to the segment's one mask.
  EXPECT_EQ(text2.flags, qln::kSegmentUpperCase | qln::kSegmentPlainLetters | qln::kSegmentUniqueAlternate |
                             qln::kSegmentNullableSingle);
  EXPECT_EQ(text2.nullCharacter, ' ');
}

TEST(ToolDesignJson, DefaultsMakeABlockFormatFileWithTheDefaultSeparator) {
  KeyedFileDesign design;
  // The smallest design accepted: one key with one segment, and everything else at its default.
  ASSERT_EQ(ParseKeyedFileDesign(R"({"keys": [{"segments": [{"source": 1, "length": 4}]}]})", &design), "");
  EXPECT_EQ(design.blockSizeCode, 0);
  EXPECT_TRUE(design.blockFormat);
  // -1: no separator was given.
  EXPECT_EQ(design.separator, -1);
  EXPECT_EQ(design.fillPercent, 10);
  EXPECT_EQ(design.compression, Compression::kNone);
}

TEST(ToolDesignJson, BadDesignsAreRefusedWithTheReason) {
  const std::string key = R"("keys": [{"segments": [{"source": 1, "length": 4}]}])";
  struct Case {
    std::string text;
    const char* reason;
  };
  // Most cases put one wrong value beside the valid `key`, so the wrong value is the only fault;
  // in the last case, 121 + 120 = 241 key bytes is one more than 240, though each length alone is
  // within 1 to 127.
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"{}", "\"keys\" must be a non-empty list"},
      {R"({"block_size": 2, )" + key + "}", "unknown field \"block_size\""},
      {R"({"block_size_kib": 32, )" + key + "}", "\"block_size_kib\" must be 1 to 31"},
      {R"({"block_size_kib": 2, "block_size_code": 1, )" + key + "}", "not both"},
      {R"({"format": "rows", )" + key + "}", "\"format\" must be"},
      {R"({"compression": "lz4", )" + key + "}", "\"compression\" must be"},
      {R"({"separator": "ab", )" + key + "}", "\"separator\" must be one character"},
      {R"({"separator": "|", "length_prefixed_fields": true, )" + key + "}", "exclude each other"},
      {R"({"keys": [{"segments": [{"source": 1}]}]})", "key 1 segment 1: \"length\" is missing"},
      {R"({"keys": [{"segments": [{"source": 0, "length": 4}]}]})", "\"source\" must be 1 to 254"},
      {R"({"keys": [{"segments": [{"source": "text", "length": 4}]}]})", "\"source\" must be a field number"},
      {R"({"keys": [{"segments": [{"source": 1, "length": 128}]}]})", "\"length\" must be 1 to 127"},
      {R"({"keys": [{"segments": [{"source": 1, "length": 4, "flags": ["loud"]}]}]})", "unknown flag \"loud\""},
      {R"({"keys": [{"segments": [{"source": 1, "length": 4, "flags": ["signed", "numeric"]}]}]})", "at most one of"},
      {R"({"keys": [{"segments": [{"source": 1, "length": 4, "decimals": 2}]}]})", "belongs to numeric segments"},
      {R"({"keys": [{"segments": [{"source": 1, "length": 121}]}, {"segments": [{"source": 2, "length": 120}]}]})",
       "more than 240 bytes"},
  };
  for (const Case& c : cases) {
    KeyedFileDesign design;
    const std::string reason = ParseKeyedFileDesign(c.text, &design);
    // Only part of the message must match, so the wording around it may change; on failure the
    // text and the whole message are printed.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.text << "\ngave: " << reason;
  }
}

}  // namespace
