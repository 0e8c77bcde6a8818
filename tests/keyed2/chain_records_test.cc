// The second format's chains and a created file: `qlnio create` with "format": "keyed2" makes a file
// whose key definition chain reads back as the design's keys; dictionary records are appended,
// replaced (in place or moved), removed, and their head reaches the disk only with the commit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "keyed2/block_store.h"
#include "keyed2/chain_records.h"
#include "keyed2/key_definitions.h"
#include "keyed2/keyed2_format.h"
#include "platform/platform.h"
#include "support/keyed2_store.h"
#include "qlnio.h"
#include "support/run_tool.h"
#include "support/system.h"

namespace {

using namespace qln::keyed2;
using qln::GetBE16;
using qln::PutBE16;

using OpenStore = qln::testing::OpenKeyed2Store;


// Three keys whose stored lengths the tests check: each key's segment lengths plus 4, so key 0 is
// 8 + 4 = 12, key 1 is 5 + 6 + 4 = 15 (the external segment counts) and key 2 is 20 + 4 = 24.
constexpr char kDesign[] = R"({"format": "keyed2", "max_record_length": 200, "external_key_length": 6,
  "keys": [
    {"segments": [{"source": 1, "length": 8, "flags": ["duplicates"]}]},
    {"segments": [{"source": 2, "length": 5, "flags": ["unique"]}, {"source": "external", "length": 6}]},
    {"segments": [{"source": "data", "offset": 3, "length": 20, "descending": true}]}]})";

// Each test starts from a file the tool's create command builds from kDesign; the ASSERT in SetUp
// stops the test when creation fails and prints the tool's output.
class Keyed2ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/chains.k2";
    const std::string design = dir_.Write("design.json", kDesign);
    const qln::testing::ToolRun run = qln::testing::RunTool("create " + path_ + " " + design);
    ASSERT_EQ(run.status, 0) << run.out;
  }

  // Every payload of the dictionary chain, in chain order.
  std::vector<std::string> Dictionary(OpenStore& s) {
    // The position asked for is the count already read, so records come back in chain order; the
    // first non-zero return ends the list, so an empty chain gives an empty vector.
    std::vector<std::string> texts;
    std::vector<uint8_t> payload;
    while (ReadChainRecord(s.h(), &s.store, Chain::kDictionary, static_cast<int32_t>(texts.size()), &payload) == 0) {
      texts.emplace_back(payload.begin(), payload.end());
    }
    return texts;
  }
  // Writes through to the dictionary chain only; position may be an existing record or one past
  // the last, and a failure is raised rather than returned.
  static void Put(OpenStore& s, int32_t position, const std::string& text) {
    PutChainRecord(s.h(), &s.store, Chain::kDictionary, position, reinterpret_cast<const uint8_t*>(text.data()),
                   static_cast<int32_t>(text.size()));
  }

  qln::testing::TempDir dir_;
  std::string path_;
};

// The header a fresh create leaves: three keys, four segments in all (1 + 2 + 1), one commit
// counted, and block 3 as the highest block.
TEST_F(Keyed2ChainTest, CreatedFileHoldsTheDesignsKeyDefinitions) {
  OpenStore s(path_);
  const uint8_t* header = Header(s.store);
  EXPECT_EQ(KeyCount(header), 3);
  EXPECT_EQ(GetBE16(header + kHeaderSegmentCount), 4);
  // 20 is the widest key's segment total, key 2's single data segment.
  EXPECT_EQ(header[kHeaderKeyBufferBase], 20 + 4) << "the widest key's segments, plus 4";
  EXPECT_EQ(header[kTailGroupBytes], kGroupSecondCopy | kGroupMayHaveFree) << "the definitions' commit switched copies";
  EXPECT_EQ(HighestBlock(header), 3u);
  EXPECT_EQ(ChangeCounter(header), 1u);

  struct Expected {
    bool duplicates, unique, hasSuffix;
    int32_t storedLength;
    size_t segments;
  };
  // Worked from kDesign: every key has the suffix flag, and the stored lengths 12, 15 and 24 are
  // the segment sums plus 4.
  const Expected expected[] = {{true, false, true, 12, 1}, {false, true, true, 15, 2}, {false, false, true, 24, 1}};
  std::vector<uint8_t> payload;
  for (int32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE("key " + std::to_string(k));
    ASSERT_EQ(ReadChainRecord(s.h(), &s.store, Chain::kKeyDefinitions, k, &payload), 0);
    qln::KeyDefinition key;
    std::string name;
    ASSERT_EQ(DecodeKeyDefinition(payload.data(), static_cast<int32_t>(payload.size()), k, &key, &name), 0);
    EXPECT_EQ(key.duplicates, expected[k].duplicates);
    EXPECT_EQ(key.unique, expected[k].unique);
    EXPECT_EQ(key.hasSuffix, expected[k].hasSuffix);
    EXPECT_EQ(key.storedLength, expected[k].storedLength);
    EXPECT_EQ(key.segments.size(), expected[k].segments);
  }
  // Asking for a position past the three definitions is returned as an error code, not raised.
  EXPECT_EQ(ReadChainRecord(s.h(), &s.store, Chain::kKeyDefinitions, 3, &payload), RMK_E_INVALID_KEY);
  qln::KeyDefinition key;
  std::string name;
  // Reading a record fills only the payload, so the key is still empty until the decode below
  // fills it.
  ASSERT_EQ(ReadChainRecord(s.h(), &s.store, Chain::kKeyDefinitions, 1, &payload), 0);
  EXPECT_EQ(key.segments.size(), 0u);
  ASSERT_EQ(DecodeKeyDefinition(payload.data(), static_cast<int32_t>(payload.size()), 1, &key, &name), 0);
  EXPECT_EQ(key.segments[1].source, qln::SegmentSource::kExternalKey);
  // The same payload decoded as key 2 is refused because the record carries the number of the key
  // it was written for.
  EXPECT_EQ(DecodeKeyDefinition(payload.data(), static_cast<int32_t>(payload.size()), 2, &key, &name),
            RMK_E_BAD_FILE_TYPE)
      << "a record that names another key";
}

// Key 0 asking for duplicates without the suffix that tells them apart cannot be read.
TEST(Keyed2KeyDefinitionTest, DuplicatesWithoutSuffixAreRefused) {
  qln::KeyDefinition key{};
  key.primary = true;
  key.segments.push_back(qln::KeySegment{qln::SegmentSource::kField, 1, 0, 8, false, 0, 0});
  std::vector<uint8_t> payload = EncodeKeyDefinition(0, "name", key);
  // Overwriting the encoded flags with duplicates alone, dropping the suffix flag, is what makes
  // the record unreadable.
  PutBE16(payload.data() + kKeyDefFlags, kKeyFlagDuplicates);
  std::string name;
  EXPECT_EQ(DecodeKeyDefinition(payload.data(), static_cast<int32_t>(payload.size()), 0, &key, &name),
            RMK_E_BAD_FILE_TYPE);
  payload[kKeyDefSegmentCount] = 0;  // a stored count of 0 reads as one segment
  PutBE16(payload.data() + kKeyDefFlags, kKeyFlagSuffix | kKeyFlagDuplicates);
  ASSERT_EQ(DecodeKeyDefinition(payload.data(), static_cast<int32_t>(payload.size()), 0, &key, &name), 0);
  EXPECT_EQ(key.segments.size(), 1u);
  EXPECT_EQ(name, "name");
}

// The first three puts append at 0, 1 and 2; position 4 skips past the next free position 3 and
// raises end of file.
TEST_F(Keyed2ChainTest, DictionaryRecordsAreAppendedReplacedAndRemoved) {
  {
    OpenStore s(path_);
    Put(s, 0, "alpha");
    Put(s, 1, "beta");
    Put(s, 2, "gamma");
    EXPECT_EQ(qln::testing::RaisedBy([&] { Put(s, 4, "too far"); }), RMK_E_END_OF_FILE);
    {
      // A second store on the same file sees an empty chain, since the uncommitted head lives only
      // in the first store.
      OpenStore other(path_);
      EXPECT_EQ(Dictionary(other), std::vector<std::string>{}) << "nothing is visible before the commit";
    }
    Commit(s.h(), &s.store);
  }
  OpenStore s(path_);
  EXPECT_EQ(Dictionary(s), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  Put(s, 1, "BETA");                                  // same length: in place
  Put(s, 2, std::string(4000, 'g'));                  // more than its block has room for: a new block
  // Removing position 0 shifts the rest down, so after the commit "BETA" is at 0 and the long
  // record at 1.
  RemoveChainRecord(s.h(), &s.store, Chain::kDictionary, 0);
  Commit(s.h(), &s.store);
  EXPECT_EQ(qln::testing::Keyed2Violations(path_), "");
  OpenStore fresh(path_);
  EXPECT_EQ(Dictionary(fresh), (std::vector<std::string>{"BETA", std::string(4000, 'g')}));
  // Only positions 0 and 1 remain, so removing position 2 raises invalid key.
  EXPECT_EQ(qln::testing::RaisedBy([&] { RemoveChainRecord(fresh.h(), &fresh.store, Chain::kDictionary, 2); }), RMK_E_INVALID_KEY);
  // Removing from the back keeps position 0 valid for the second call; after both the header's
  // dictionary head reads 0.
  RemoveChainRecord(fresh.h(), &fresh.store, Chain::kDictionary, 1);
  RemoveChainRecord(fresh.h(), &fresh.store, Chain::kDictionary, 0);
  Commit(fresh.h(), &fresh.store);
  EXPECT_EQ(qln::testing::Keyed2Violations(path_), "");
  OpenStore empty(path_);
  EXPECT_EQ(DictionaryHead(Header(empty.store)), 0u);
  EXPECT_EQ(Dictionary(empty), std::vector<std::string>{});
}

// The tool numbers keys from 1, so "key 2" is the design's key at index 1: 5 + 6 = 11 bytes,
// stored 15.
TEST_F(Keyed2ChainTest, InfoShowsHeaderKeysAndDictionary) {
  {
    OpenStore s(path_);
    Put(s, 0, "EXT");
    Commit(s.h(), &s.store);
  }
  const qln::testing::ToolRun run = qln::testing::RunTool("info " + path_);
  ASSERT_EQ(run.status, 0) << run.out;
  for (const char* line : {"format:              keyed2", "external key length: 6", "keys:                3",
                           "key 1: 8 bytes, stored 12, primary, duplicates allowed", "key 2: 11 bytes, stored 15, alternate, unique",
                           "segment 2: external key", ", descending", "  0: EXT"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
  }
}

// Each case reuses one path and one design file name; the tool must exit non-zero and its output
// must name the reason.
TEST(Keyed2Create, DesignsTheFormatCannotHoldAreRefused) {
  qln::testing::TempDir dir;
  const struct {
    const char* design;
    const char* reason;
  } cases[] = {
      {R"({"format": "keyed2", "block_size_kib": 2, "keys": [{"segments": [{"source": 1, "length": 8}]}]})",
       "4 to 64 KiB"},
      {R"({"format": "keyed2", "max_record_length": 4090, "keys": [{"segments": [{"source": 1, "length": 8}]}]})",
       "do not fit a block"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/refused.k2";
    const qln::testing::ToolRun run = qln::testing::RunTool("create " + path + " " + dir.Write("d.json", c.design));
    EXPECT_NE(run.status, 0) << c.design;
    EXPECT_NE(run.out.find(c.reason), std::string::npos) << run.out;
  }
}

}  // namespace
