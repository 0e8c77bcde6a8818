// The second format's block store over a real file: blocks survive a commit and a new store, a changed
// block moves to a spare physical block while the committed image stays, a commit cut by a failing write
// at any point leaves the last committed state, a dropped operation leaves nothing behind, new groups,
// another store's commit seen through the change counter, and enciphered blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codec/cipher.h"
#include "core/errors.h"
#include "keyed2/block_store.h"
#include "keyed2/empty_file.h"
#include "keyed2/keyed2_format.h"
#include "platform/platform.h"
#include "support/keyed2_store.h"
#include "qlnio.h"
#include "support/file_bytes.h"
#include "support/injected_faults.h"
#include "support/system.h"

namespace {

using namespace qln::keyed2;
using qln::testing::FaultKind;
using qln::testing::InjectedFault;

constexpr uint8_t kCode4K = 3;
constexpr int32_t kB = 4096;

using OpenStore = qln::testing::OpenKeyed2Store;

// Block contents the tests recognise: a type and a text after the block head.
void Fill(uint8_t* block, const std::string& text) {
  std::memcpy(block + 16, text.data(), text.size());
  block[16 + text.size()] = 0;
}
std::string Text(const uint8_t* block) { return reinterpret_cast<const char*>(block + 16); }

class Keyed2BlockStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/store.k2";
    uint8_t fixed[kFixedHeaderSize] = {};
    std::memcpy(fixed, kMagic, kMagicLength);
    fixed[kHeaderBlockSizeCode] = kCode4K;
    const std::vector<uint8_t> image = EmptyFileImage(fixed);
    qln::testing::WriteFileBytes(path_, std::string(image.begin(), image.end()));
  }

  // Allocates blocks of `type` holding the given texts in one committed operation; their numbers.
  std::vector<uint32_t> Add(OpenStore& s, uint8_t type, const std::vector<std::string>& texts) {
    std::vector<uint32_t> numbers;
    for (const std::string& text : texts) {
      uint8_t* block = nullptr;
      numbers.push_back(AllocateBlock(s.h(), &s.store, type, &block));
      Fill(block, text);
    }
    Commit(s.h(), &s.store);
    return numbers;
  }

  // What a new store reads for each block; "error N" for a block that does not read.
  std::map<uint32_t, std::string> ReadFresh(const std::map<uint32_t, std::pair<uint8_t, std::string>>& expected) {
    OpenStore s(path_);
    std::map<uint32_t, std::string> got;
    for (const auto& [number, typed] : expected) {
      std::string text;
      const int32_t error = qln::testing::RaisedBy([&] { text = Text(ReadBlock(s.h(), &s.store, number, typed.first)); });
      got[number] = error != 0 ? "error " + std::to_string(error) : text;
    }
    return got;
  }

  static std::map<uint32_t, std::string> TextsOf(const std::map<uint32_t, std::pair<uint8_t, std::string>>& blocks) {
    std::map<uint32_t, std::string> texts;
    for (const auto& [number, typed] : blocks) texts[number] = typed.second;
    return texts;
  }

  qln::testing::TempDir dir_;
  std::string path_;
};

TEST_F(Keyed2BlockStoreTest, BlocksSurviveCommitAndWrongRequestsRaise) {
  std::vector<uint32_t> numbers;
  {
    OpenStore s(path_);
    numbers = Add(s, kBlockData, {"data"});
    const std::vector<uint32_t> more = Add(s, kBlockIndex, {"index", "index two"});
    numbers.insert(numbers.end(), more.begin(), more.end());
  }
  EXPECT_EQ(numbers, (std::vector<uint32_t>{3, 4, 5}));
  OpenStore s(path_);
  EXPECT_EQ(Text(ReadBlock(s.h(), &s.store, 3, kBlockData)), "data");
  EXPECT_EQ(Text(ReadBlock(s.h(), &s.store, 5, kBlockIndex)), "index two");
  struct Case {
    uint32_t number;
    uint8_t type;
    int32_t error;
  };
  const Case cases[] = {
      {0, kBlockData, RMK_E_BAD_ADDRESS},                       // block 0 does not exist
      {3, kBlockIndex, RMK_E_BUFFER_CONTENTS},                  // cached, another type
      {4, kBlockData, RMK_E_BUFFER_CONTENTS},                   // read from disk, another type
      {2 * 1022 + 7, kBlockData, RMK_E_BAD_ADDRESS},            // in a group the file does not have
      {1, kBlockMap, 0},                                        // group 0's first map copy, never translated
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qln::testing::RaisedBy([&] { ReadBlock(s.h(), &s.store, c.number, c.type); }), c.error) << "block " << c.number;
  }
}

TEST_F(Keyed2BlockStoreTest, ChangedBlockGoesToSparePhysicalBlockAndOldImageStays) {
  uint32_t number = 0;
  uint32_t before = 0;
  {
    OpenStore s(path_);
    number = Add(s, kBlockIndex, {"first"})[0];
    const uint8_t* map = GroupMap(s.h(), &s.store, 0);
    before = EntryPhysical(MapEntry(map, EntryOf(number, kB)), number);
    const uint8_t groupByte = Header(s.store)[kTailGroupBytes];
    Fill(ChangeBlock(s.h(), &s.store, number, kBlockIndex), "second");
    Commit(s.h(), &s.store);
    EXPECT_NE(Header(s.store)[kTailGroupBytes] & kGroupSecondCopy, groupByte & kGroupSecondCopy)
        << "every commit makes the other map copy current";
  }
  OpenStore s(path_);
  EXPECT_EQ(Text(ReadBlock(s.h(), &s.store, number, kBlockIndex)), "second");
  const uint8_t* map = GroupMap(s.h(), &s.store, 0);
  const uint32_t after = EntryPhysical(MapEntry(map, EntryOf(number, kB)), number);
  EXPECT_NE(after, before);
  const std::string bytes = qln::testing::ReadFileBytes(path_);
  EXPECT_EQ(Text(reinterpret_cast<const uint8_t*>(bytes.data()) + static_cast<size_t>(before) * kB), "first")
      << "the committed image is never written over by the change";
  bool named = false;
  for (int32_t e = kFirstUsableEntry; e < EntriesPerGroup(kB); ++e) {
    const uint8_t* entry = MapEntry(map, e);
    if (EntryState(entry) == kStateFree && EntryPhysical(entry, LogicalOf(0, e, kB)) == before) named = true;
  }
  EXPECT_TRUE(named) << "the left physical block is named by a free entry";
}

// A commit that meets a failing write at any of its transfers leaves the last committed state for a new
// store; once the writes go through the change is whole.
TEST_F(Keyed2BlockStoreTest, CommitCutAtAnyWriteLeavesCommittedState) {
  std::map<uint32_t, std::pair<uint8_t, std::string>> committed;
  {
    OpenStore s(path_);
    const std::vector<uint32_t> n = Add(s, kBlockData, {"a", "b", "c"});
    const std::vector<uint32_t> i = Add(s, kBlockIndex, {"root"});
    for (size_t k = 0; k < n.size(); ++k) committed[n[k]] = {kBlockData, std::string(1, static_cast<char>('a' + k))};
    committed[i[0]] = {kBlockIndex, "root"};
  }
  const std::string base = qln::testing::ReadFileBytes(path_);
  // The change: rewrite two blocks, free one, add one.
  auto change = [&](OpenStore& s, uint32_t* added) {
    Fill(ChangeBlock(s.h(), &s.store, 3, kBlockData), "a2");
    Fill(ChangeBlock(s.h(), &s.store, 6, kBlockIndex), "root2");
    FreeBlock(s.h(), &s.store, 4);
    uint8_t* block = nullptr;
    *added = AllocateBlock(s.h(), &s.store, kBlockIndex, &block);
    Fill(block, "new");
    Commit(s.h(), &s.store);
  };
  for (FaultKind kind : {FaultKind::kWriteError, FaultKind::kShortWrite}) {
    bool completed = false;
    for (int32_t at = 1; !completed && at < 50; ++at) {  // writes count from 1
      SCOPED_TRACE((kind == FaultKind::kWriteError ? "write error at " : "short write at ") + std::to_string(at));
      qln::testing::WriteFileBytes(path_, base);
      uint32_t added = 0;
      int32_t error = 0;
      {
        OpenStore s(path_);
        InjectedFault fault(kind, at);
        error = qln::testing::RaisedBy([&] { change(s, &added); });
        completed = !fault.Fired();
      }
      if (!completed) {
        EXPECT_EQ(error, RMK_E_WRITE);
        EXPECT_EQ(ReadFresh(committed), TextsOf(committed));
        continue;
      }
      ASSERT_EQ(error, 0);
      auto changed = committed;
      changed[3].second = "a2";
      changed[6].second = "root2";
      changed.erase(4);
      changed[added] = {kBlockIndex, "new"};
      EXPECT_EQ(ReadFresh(changed), TextsOf(changed));
    }
    EXPECT_TRUE(completed) << "the change needs fewer than 50 writes";
  }
}

// A failed operation's changes are dropped; the next operation commits only its own.
TEST_F(Keyed2BlockStoreTest, DroppedOperationLeavesNothingForTheNextCommit) {
  OpenStore s(path_);
  const std::vector<uint32_t> n = Add(s, kBlockData, {"a", "b"});
  Fill(ChangeBlock(s.h(), &s.store, n[0], kBlockData), "half of a failed write");
  uint8_t* block = nullptr;
  AllocateBlock(s.h(), &s.store, kBlockIndex, &block);
  DropChanges(s.h(), &s.store);
  Fill(ChangeBlock(s.h(), &s.store, n[1], kBlockData), "b2");
  Commit(s.h(), &s.store);
  EXPECT_EQ(ReadFresh({{n[0], {kBlockData, ""}}, {n[1], {kBlockData, ""}}}),
            (std::map<uint32_t, std::string>{{n[0], "a"}, {n[1], "b2"}}));
  EXPECT_EQ(qln::testing::RaisedBy([&] { OpenStore t(path_); ReadBlock(t.h(), &t.store, n[1] + 1, kBlockIndex); }),
            RMK_E_BUFFER_CONTENTS)
      << "the dropped allocation left no block";
}

// Enough blocks for a second group; freeing them all lets the next allocations reuse their physical
// blocks, so the file stops growing.
TEST_F(Keyed2BlockStoreTest, GroupsAreAddedAndFreedBlocksReused) {
  constexpr int kBlocks = 1100;  // more than one group of 1022 entries holds
  std::vector<uint32_t> numbers;
  {
    OpenStore s(path_);
    for (int k = 0; k < kBlocks; ++k) {
      uint8_t* block = nullptr;
      numbers.push_back(AllocateBlock(s.h(), &s.store, kBlockDictionary, &block));
      Fill(block, std::to_string(k));
    }
    Commit(s.h(), &s.store);
    EXPECT_EQ(GroupCount(Header(s.store)), 2);
  }
  uint32_t highest = 0;
  {
    OpenStore s(path_);
    for (int k = 0; k < kBlocks; k += 97) {
      EXPECT_EQ(Text(ReadBlock(s.h(), &s.store, numbers[k], kBlockDictionary)), std::to_string(k));
    }
    for (uint32_t number : numbers) FreeBlock(s.h(), &s.store, number);
    Commit(s.h(), &s.store);
    highest = HighestBlock(Header(s.store));
  }
  OpenStore s(path_);
  Add(s, kBlockDictionary, std::vector<std::string>(kBlocks, "again"));
  EXPECT_EQ(HighestBlock(Header(s.store)), highest);
}

// Two stores on one file, as two processes: the second sees the first's commit through the counter.
TEST_F(Keyed2BlockStoreTest, AnotherStoresCommitIsSeenThroughTheChangeCounter) {
  OpenStore first(path_);
  const uint32_t number = Add(first, kBlockIndex, {"one"})[0];
  OpenStore second(path_);
  EXPECT_EQ(Text(ReadBlock(second.h(), &second.store, number, kBlockIndex)), "one");
  Fill(ChangeBlock(first.h(), &first.store, number, kBlockIndex), "two");
  Commit(first.h(), &first.store);
  EXPECT_FALSE(CounterUnchanged(second.h(), &second.store));
  RefreshHeader(second.h(), &second.store);
  EXPECT_TRUE(CounterUnchanged(second.h(), &second.store));
  EXPECT_EQ(Text(ReadBlock(second.h(), &second.store, number, kBlockIndex)), "two");
}

TEST_F(Keyed2BlockStoreTest, DataAndIndexBlocksAreEncipheredOnDiskOnly) {
  qln::RecordCipher cipher;
  const uint8_t key[] = "secret";
  qln::SetupRecordCipher(cipher, key, sizeof key - 1);
  std::vector<uint32_t> numbers;
  {
    OpenStore s(path_);
    s.store.cipher = &cipher;
    numbers = Add(s, kBlockData, {"plain text"});
    const std::vector<uint32_t> d = Add(s, kBlockDictionary, {"dictionary"});
    numbers.push_back(d[0]);
  }
  const std::string bytes = qln::testing::ReadFileBytes(path_);
  EXPECT_EQ(bytes.find("plain text"), std::string::npos);
  EXPECT_NE(bytes.find("dictionary"), std::string::npos) << "only data blocks and index nodes are enciphered";
  OpenStore s(path_);
  s.store.cipher = &cipher;
  EXPECT_EQ(Text(ReadBlock(s.h(), &s.store, numbers[0], kBlockData)), "plain text");
}

}  // namespace
