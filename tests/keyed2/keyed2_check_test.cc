// The second format's verifier: a created file with dictionary records checks clean, and each kind of
// damage to what the layout promises is reported.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "check/keyed2_check.h"
#include "keyed2/block_store.h"
#include "keyed2/chain_records.h"
#include "keyed2/keyed2_format.h"
#include "support/file_bytes.h"
#include "support/keyed2_store.h"
#include "support/run_tool.h"
#include "support/system.h"

namespace {

using namespace qln::keyed2;

using qln::testing::Keyed2Violations;

class Keyed2CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/checked.k2";
    const std::string design = dir_.Write(
        "design.json", R"({"format": "keyed2", "max_record_length": 100, "keys": [{"segments": [{"source": 1, "length": 8}]}]})");
    const qln::testing::ToolRun run = qln::testing::RunTool("create " + path_ + " " + design);
    ASSERT_EQ(run.status, 0) << run.out;
    qln::testing::OpenKeyed2Store s(path_);
    for (int32_t k = 0; k < 3; ++k) {
      const std::string text = "entry " + std::to_string(k);
      PutChainRecord(s.h(), &s.store, Chain::kDictionary, k, reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<int32_t>(text.size()));
    }
    Commit(s.h(), &s.store);
    bytes_ = qln::testing::ReadFileBytes(path_);
  }

  uint8_t* At(uint64_t offset) { return reinterpret_cast<uint8_t*>(&bytes_[offset]); }
  uint8_t* Header() { return At(0); }
  uint8_t* CurrentMap() {
    return At(static_cast<uint64_t>(MapCopyBlock(0, CurrentCopy(Header()[kTailGroupBytes]), kBlock)) * kBlock);
  }
  // The block that logical `number` is stored in now.
  uint8_t* Block(uint32_t number) {
    return At(static_cast<uint64_t>(EntryPhysical(MapEntry(CurrentMap(), EntryOf(number, kBlock)), number)) * kBlock);
  }
  uint8_t* DictionaryRecord(uint32_t address) {
    uint8_t* block = Block(AddressBlock(address));
    return block + qln::kSlotBase + qln::SlotPieceOffset(block, AddressSlot(address));
  }

  static constexpr int32_t kBlock = 4096;
  qln::testing::TempDir dir_;
  std::string path_;
  std::string bytes_;
};

TEST_F(Keyed2CheckTest, CreatedFileWithDictionaryChecksClean) {
  const qln::tools::CheckReport report = qln::tools::CheckKeyed2File(path_);
  EXPECT_TRUE(report.checked);
  EXPECT_EQ(Keyed2Violations(path_), "");
  EXPECT_EQ(report.keyCount, 1);
  const qln::testing::ToolRun run = qln::testing::RunTool("check " + path_);
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST_F(Keyed2CheckTest, DamageIsReported) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* expected;
  };
  const uint32_t keyDefinitions = AddressBlock(KeyDefinitionHead(Header()));
  const Case cases[] = {
      {"a free entry names a block in use",
       [&] {
         uint8_t* entry = MapEntry(CurrentMap(), 900);
         SetMapEntry(entry, kStateFree, EntryPhysical(MapEntry(CurrentMap(), EntryOf(keyDefinitions, kBlock)),
                                                      keyDefinitions));
       },
       "named twice"},
      {"a block of another type than its state", [&] { Block(keyDefinitions)[kBlockType] = kBlockIndex; },
       "not a block of its state"},
      {"the record count", [&] { qln::PutBE64(Header() + kTailRecordCount, 5); },
       "counts 5 records"},
      {"a dictionary back link",
       [&] {
         uint8_t* head = DictionaryRecord(DictionaryHead(Header()));
         qln::PutBE32(DictionaryRecord(ChainNext(head)) + kChainPrevious, 0);
       },
       "backward link"},
      {"free bytes that do not add up",
       [&] {
         uint8_t* block = Block(keyDefinitions);
         qln::PutBE16(block + qln::kSlotFreeBytes, static_cast<uint16_t>(qln::SlotFreeBytes(block) - 2));
       },
       "overlap or leave a gap"},
      {"a group marked full that has free entries",
       [&] { Header()[kTailGroupBytes] &= static_cast<uint8_t>(~kGroupMayHaveFree); },
       "marked full"},
      {"the key count", [&] { Header()[kHeaderKeyCount] = 2; }, "the chain defines 1"},
  };
  const std::string original = bytes_;
  for (const Case& c : cases) {
    bytes_ = original;
    c.damage();
    qln::testing::WriteFileBytes(path_, bytes_);
    EXPECT_NE(Keyed2Violations(path_).find(c.expected), std::string::npos) << c.name << ":\n" << Keyed2Violations(path_);
  }
}

}  // namespace
