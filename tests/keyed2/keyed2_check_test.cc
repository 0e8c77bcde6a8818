// The second format's verifier: a created file with dictionary records and files with records made by
// the test builder check clean, and each kind of damage to what the layout promises, the trees and the
// records is reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "check/keyed2_check.h"
#include "keyed2/block_store.h"
#include "keyed2/chain_records.h"
#include "keyed2/keyed2_format.h"
#include "keys/key_model.h"
#include "qlnio.h"
#include "support/file_bytes.h"
#include "support/keyed2_builder.h"
#include "support/keyed2_store.h"
#include "support/keyed_designs.h"
#include "support/run_tool.h"
#include "support/system.h"

namespace {

using namespace qln::keyed2;

using qln::testing::Keyed2Violations;

// A second-format file's bytes, changed in place by a test: the header, the current map of group 0,
// and the block a logical number is stored in now.
class Keyed2FileBytes : public ::testing::Test {
 protected:
  // Offsets index straight into bytes_, so a pointer from here is good only until bytes_ is
  // reassigned; ExpectReported reassigns it before each damage, which is why every damage
  // recomputes its pointers inside its own lambda.
  uint8_t* At(uint64_t offset) { return reinterpret_cast<uint8_t*>(&bytes_[offset]); }
  uint8_t* Header() { return At(0); }
  uint8_t* CurrentMap() {
    // Finds the current map of group 0 in three steps: the group byte in the header picks the
    // current copy, MapCopyBlock turns that copy into a block number, and multiplying by kBlock
    // gives its byte offset.
    return At(static_cast<uint64_t>(MapCopyBlock(0, CurrentCopy(Header()[kTailGroupBytes]), kBlock)) * kBlock);
  }
  uint8_t* Block(uint32_t number) {
    // Looks up the logical number's entry in group 0's current map and converts the entry's
    // physical block to a byte offset, so a logical number covered by another group's map is not
    // located by this helper.
    return At(static_cast<uint64_t>(EntryPhysical(MapEntry(CurrentMap(), EntryOf(number, kBlock)), number)) * kBlock);
  }
  uint8_t* Record(uint32_t address) {
    // A record address splits into a logical block and a slot; the slot table in that block gives
    // the piece's offset, counted from kSlotBase.
    uint8_t* block = Block(AddressBlock(address));
    return block + qln::kSlotBase + qln::SlotPieceOffset(block, AddressSlot(address));
  }
  // Applies each damage to a fresh copy of the file's bytes; every one must be reported as expected.
  struct Damage {
    const char* name;
    std::function<void()> apply;
    const char* expected;
  };
  // Each damage must leave the verifier's text containing its expected phrase anywhere in it; on
  // failure the damage's name and the full violation text are printed.
  void ExpectReported(const std::vector<Damage>& damages) {
    const std::string original = bytes_;
    for (const Damage& d : damages) {
      // Restoring the undamaged bytes first keeps damages from adding up, so each expected phrase
      // is caused by exactly one change.
      bytes_ = original;
      d.apply();
      qln::testing::WriteFileBytes(path_, bytes_);
      const std::string found = Keyed2Violations(path_);
      EXPECT_NE(found.find(d.expected), std::string::npos) << d.name << ":\n" << found;
    }
  }

  // Every offset these helpers compute assumes this block size; with a file of another block size
  // they would point at the wrong bytes.
  static constexpr int32_t kBlock = 4096;
  qln::testing::TempDir dir_;
  std::string path_;
  std::string bytes_;
};

class Keyed2CheckTest : public Keyed2FileBytes {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/checked.k2";
    // One key of 8 bytes taken from source 1; the file gets no block size here.
    const std::string design = dir_.Write(
        "design.json", R"({"format": "keyed2", "max_record_length": 100, "keys": [{"segments": [{"source": 1, "length": 8}]}]})");
    const qln::testing::ToolRun run = qln::testing::RunTool("create " + path_ + " " + design);
    ASSERT_EQ(run.status, 0) << run.out;
    // Opens the block store directly so dictionary records can be written without going through
    // the C interface.
    qln::testing::OpenKeyed2Store s(path_);
    // Three records give the dictionary chain a head and at least one successor, which the
    // back-link damage below relies on.
    for (int32_t k = 0; k < 3; ++k) {
      const std::string text = "entry " + std::to_string(k);
      PutChainRecord(s.h(), &s.store, Chain::kDictionary, k, reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<int32_t>(text.size()));
    }
    // The commit has to come before the file is read back, or bytes_ would not hold the dictionary
    // records.
    Commit(s.h(), &s.store);
    bytes_ = qln::testing::ReadFileBytes(path_);
  }
};

TEST_F(Keyed2CheckTest, CreatedFileWithDictionaryChecksClean) {
  const qln::tools::CheckReport report = qln::tools::CheckKeyed2File(path_);
  EXPECT_TRUE(report.checked);
  EXPECT_EQ(Keyed2Violations(path_), "");
  // One key, as the design sets out.
  EXPECT_EQ(report.keyCount, 1);
  // The command-line check must agree with the library call and exit with status 0.
  const qln::testing::ToolRun run = qln::testing::RunTool("check " + path_);
  EXPECT_EQ(run.status, 0) << run.out;
}

TEST_F(Keyed2CheckTest, DamageIsReported) {
  // The block holding the head of the key definition chain: a block known to be in use, which
  // several damages below aim at.
  const uint32_t keyDefinitions = AddressBlock(KeyDefinitionHead(Header()));
  ExpectReported({
      {"a free entry names a block in use",
       [&] {
         // Entry 900 of group 0's map is marked free yet given the physical block already named by
         // the key definitions' entry, so one block is named twice.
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
         uint8_t* head = Record(DictionaryHead(Header()));
         // Clearing the previous link of the head's successor leaves the forward and backward
         // links disagreeing.
         qln::PutBE32(Record(ChainNext(head)) + kChainPrevious, 0);
       },
       "backward link"},
      {"free bytes that do not add up",
       [&] {
         uint8_t* block = Block(keyDefinitions);
         // Two bytes fewer free than the slots and pieces leave, so the block's bytes no longer
         // add up.
         qln::PutBE16(block + qln::kSlotFreeBytes, static_cast<uint16_t>(qln::SlotFreeBytes(block) - 2));
       },
       "overlap or leave a gap"},
      {"a group marked full that has free entries",
       [&] { Header()[kTailGroupBytes] &= static_cast<uint8_t>(~kGroupMayHaveFree); },
       "marked full"},
      {"the key count", [&] { Header()[kHeaderKeyCount] = 2; }, "the chain defines 1"},
  });
}

// Records "nnnn|nameNN|" of which the last is longer than the maximum record length (40 bytes) and goes
// on in a continuation piece: key 1 the code, key 2 the name (unique, an alternate key).
constexpr int kRecords = 20;
constexpr int32_t kCodeWidth = 4;
// Key 2 entries hold the 6-byte name plus the serial suffix an alternate key carries.
constexpr int32_t kNameWidth = 6 + qln::kKeySuffixSize;

qln::tools::KeyedFileDesign TreeDesign() {
  // Records up to 40 bytes; key 1 is the 4-byte code, key 2 the 6-byte name, unique and alternate.
  qln::tools::KeyedFileDesign design = qln::testing::FieldKeyDesign(40, {{kCodeWidth}, {6, qln::kSegmentUniqueAlternate}});
  design.secondFormat = true;
  design.blockSizeCode = 3;
  // Without long records the last, 92-byte record could not be stored.
  design.longRecords = true;
  return design;
}

std::vector<qln::testing::BuiltRecord> TreeRecords(const std::string& externalKey = "") {
  std::vector<qln::testing::BuiltRecord> records;
  for (int i = 0; i < kRecords; ++i) {
    char text[32];
    // Because 7 and 20 share no factor, the codes (i * 7) % 20 are each of 0..19 once; for example
    // i = 3 gives "0001|name03|".
    std::snprintf(text, sizeof text, "%04d|name%02d|", (i * 7) % kRecords, i);
    // Only the last record gets 80 'z' bytes, 12 + 80 = 92 bytes, past the 40-byte maximum, so it
    // needs a continuation piece.
    records.push_back({externalKey, text + std::string(i == kRecords - 1 ? 80 : 0, 'z')});
  }
  return records;
}

std::string BuildTreeFile(const std::string& path, const qln::tools::KeyedFileDesign& design,
                          const std::vector<qln::testing::BuiltRecord>& records) {
  // The builder runs in an environment of its own, freed again before returning; an empty outcome
  // means the build succeeded.
  Environment* env = RMK_AllocEnv();
  const std::string outcome = qln::testing::BuildKeyed2File(env, path, design, records);
  RMK_DeAllocEnv(env);
  return outcome;
}

TEST(Keyed2TreeCheck, BuiltFilesCheckClean) {
  struct Variant {
    const char* name;
    std::function<void(qln::tools::KeyedFileDesign*)> change;
    std::string externalKey;
  };
  const Variant variants[] = {
      {"plain", [](qln::tools::KeyedFileDesign*) {}, ""},
      {"run-length", [](qln::tools::KeyedFileDesign* d) { d->compression = qln::tools::Compression::kRunLength; }, ""},
      {"duplicates on key 1 and an external key",
       [](qln::tools::KeyedFileDesign* d) {
         // Every record carries the same external key, so key 1, built from it through source 255,
         // repeats one value twenty times, which only the duplicates flag allows.
         d->externalKeyLength = 3;
         d->keys[0].segments = {qln::tools::SegmentDesign{255, 0, 3, false, qln::kSegmentDuplicates}};
       },
       "XY"},
  };
  for (const Variant& v : variants) {
    qln::testing::TempDir dir;
    const std::string path = dir.path() + "/built.k2";
    qln::tools::KeyedFileDesign design = TreeDesign();
    // Each variant changes a fresh copy of the design and builds into its own temporary directory.
    v.change(&design);
    ASSERT_EQ(BuildTreeFile(path, design, TreeRecords(v.externalKey)), "") << v.name;
    const qln::tools::CheckReport report = qln::tools::CheckKeyed2File(path);
    EXPECT_EQ(Keyed2Violations(path), "") << v.name;
    // Twenty records found, the continued record included.
    EXPECT_EQ(report.recordsFound, static_cast<uint32_t>(kRecords)) << v.name;
  }
}

class Keyed2TreeCheckTest : public Keyed2FileBytes {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/trees.k2";
    ASSERT_EQ(BuildTreeFile(path_, TreeDesign(), TreeRecords()), "");
    bytes_ = qln::testing::ReadFileBytes(path_);
    // Asserting a clean file first means any violation found later comes from the damage alone.
    ASSERT_EQ(Keyed2Violations(path_), "");
  }
  // The root of key k (counted from 0): with these few records, the key's only leaf.
  uint32_t RootOf(int32_t k) { return Root(Header(), k); }
  uint8_t* Entry(int32_t k, int32_t i) {
    // Entries are as wide as their key's stored value: the code for key 0, name plus suffix for
    // key 1.
    return qln::NodeEntry(Block(RootOf(k)), i, k == 0 ? kCodeWidth : kNameWidth);
  }
  // Leaf entries store the record address negated; negating the big-endian value back gives the
  // address.
  uint32_t RecordOf(int32_t k, int32_t i) { return static_cast<uint32_t>(-static_cast<int32_t>(qln::GetBE32(Entry(k, i)))); }
};

TEST_F(Keyed2TreeCheckTest, DamageToTreesAndRecordsIsReported) {
  ExpectReported({
      {"two leaf entries swapped",
       [&] {
         // The range swapped spans one entry, from entry 3 up to entry 4; the codes are distinct,
         // so the swapped pair descends.
         std::swap_ranges(Entry(0, 3), Entry(0, 4), Entry(0, 4));
       },
       "not in ascending order"},
      {"an entry's key length above the key width", [&] { Entry(0, 2)[qln::kEntryKeyLength] = kCodeWidth + 1; },
       "above the key width"},
      {"the end marker missing", [&] { Block(RootOf(0))[qln::kNodeCount] -= 1; }, "is not the end marker"},
      {"a root that is not an index block", [&] { SetRoot(Header(), 1, AddressBlock(RecordOf(0, 0))); },
       "is not an index block of the file"},
      {"two keys share a node", [&] { SetRoot(Header(), 1, RootOf(0)); }, "reached a second time"},
      {"a key without its tree", [&] { SetRoot(Header(), 1, 0); }, "index block reached from no key"},
      {"a key without its tree leaves its records unreached", [&] { SetRoot(Header(), 1, 0); }, "is not reached"},
      {"an entry points at another record", [&] { qln::PutBE32(Entry(0, 1), qln::GetBE32(Entry(0, 2))); },
       "has 2 entries"},
      {"an entry points at an empty slot",
       [&] { qln::PutBE32(Entry(0, 1), static_cast<uint32_t>(-static_cast<int32_t>(RecordAddress(AddressBlock(RecordOf(0, 1)), 250)))); },
       "holds no record"},
      {"a leaf pointer that is not a record address", [&] { qln::PutBE32(Entry(0, 1), 0); }, "not a negated record address"},
      {"a record's data no longer gives its key",
       [&] { Record(RecordOf(1, 5))[PieceDataOffset(0)] = '9'; },
       "differs from the key value built"},
      {"a unique key's value twice",
       [&] {
         // The name of entry 1 given to entry 0: equal values apart from the serial suffix, still ordered.
         std::copy(Entry(1, 1) + qln::kEntryKey, Entry(1, 1) + qln::kEntryKey + 6, Entry(1, 0) + qln::kEntryKey);
       },
       "share a value of a unique key"},
      {"a broken link to a continuation piece",
       [&] {
         // Names ascend with i, so the last entry of key 1 is name19, the one long record.
         uint8_t* piece = Record(RecordOf(1, kRecords - 1));
         const int32_t length = qln::GetBE16(piece + PieceLengthOffset(0)) & kLengthMask;
         // The continuation link sits after the piece's data and serial; overwriting it with a
         // plain record's address leaves the link naming no continuation piece.
         qln::PutBE32(piece + PieceDataOffset(0) + length + kSerialSize, RecordOf(1, 0));
       },
       "names no continuation piece"},
  });
}

}  // namespace
