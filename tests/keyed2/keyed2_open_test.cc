// Opening and closing second-format files through the C interface, and the operations the driver runs
// over its block store: what an open refuses, the raw-layout open, the shared FileControl, the commit
// at an operation's end and what a raise in an operation leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/kind_facts.h"
#include "core/locking.h"
#include "create/keyed2_create.h"
#include "keyed2/chain_records.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "qlnio.h"
#include "support/file_bytes.h"
#include "support/file_test.h"
#include "support/keyed2_builder.h"
#include "support/keyed2_store.h"
#include "support/system.h"

namespace {

using namespace qln::keyed2;
using qln::testing::Keyed2Violations;
using qln::testing::RaisedBy;
using qln::testing::ReadFileBytes;
using qln::testing::WriteFileBytes;
using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;

// The block size that block size code 3 gives, as the first test checks.
constexpr int32_t kB = 4096;

KeyedFileDesign TwoKeyDesign() {
  KeyedFileDesign design;
  design.secondFormat = true;
  design.blockSizeCode = 3;
  design.maxRecordLength = 40;
  design.creationTime = 4242;
  // Key 1 is bytes 0-3 and key 2 bytes 4-9 of the record; both unique.
  design.keys = {{{SegmentDesign{0, 0, 4}}}, {{SegmentDesign{0, 4, 6}}}};
  return design;
}

class Keyed2OpenTest : public qln::testing::FileTest {
 protected:
  std::string Make(const KeyedFileDesign& design = TwoKeyDesign()) {
    const std::string path = NewPath();
    // An empty string from CreateKeyed2File means the file was created.
    EXPECT_EQ(qln::tools::CreateKeyed2File(path, design), "");
    return path;
  }

  // The file at `path` with header byte `offset` set to `value`.
  void PatchHeader(const std::string& path, int32_t offset, uint8_t value) {
    std::string bytes = ReadFileBytes(path);
    bytes[static_cast<size_t>(offset)] = static_cast<char>(value);
    WriteFileBytes(path, bytes);
  }

  // The header's change counter goes up by one with each commit, which is how these tests tell
  // whether an operation committed.
  static uint64_t CounterOnDisk(const std::string& path) {
    const std::string bytes = ReadFileBytes(path);
    return ChangeCounter(reinterpret_cast<const uint8_t*>(bytes.data()));
  }

  // Appends a dictionary record in one operation of the handle.
  static void AddDictionaryRecord(FileHandle* h, int32_t position, const std::string& text) {
    // LockHeader and UnlockHeader mark an operation; its changes are committed when the header is
    // unlocked, as the commit test below shows.
    LockHeader(h);
    PutChainRecord(h, StoreOf(h), Chain::kDictionary, position, reinterpret_cast<const uint8_t*>(text.data()),
                   static_cast<int32_t>(text.size()));
    UnlockHeader(h, 0, 0);
  }

  static std::string Dictionary(FileHandle* h, int32_t index) {
    char buffer[64] = {};
    // RMK_dict gives the record's length or a negative value; errors come back as "error N" so
    // tests can compare plain strings.
    const int32_t length = RMK_dict(h, index, buffer, sizeof buffer);
    if (length < 0) return "error " + std::to_string(RMK_geterrno(h));
    return std::string(buffer, static_cast<size_t>(length));
  }
};

TEST_F(Keyed2OpenTest, OpensACreatedFileWithItsKeysAndFacts) {
  FileHandle* h = Open(Make());
  ASSERT_NE(h, RMK_BAD_HANDLE) << "error " << lastError_;
  EXPECT_EQ(h->fileKind, RMK_KIND_KEYED2);
  EXPECT_EQ(h->blockSize, kB);
  EXPECT_EQ(h->file->keyCount, 2);
  EXPECT_EQ(h->file->recordLength, 40);
  // Key 0 is unique, so its stored value carries no suffix.
  EXPECT_EQ(h->file->keyLength, 4) << "key 0 unique: no suffix";
  EXPECT_EQ(FileState(h).keys[1].storedLength, 10) << "an alternate key carries the 4-byte suffix";
  EXPECT_FALSE(h->file->largeLockPlacement);
  EXPECT_EQ(qln::FactsOf(h).recordCount(h), 0);
  EXPECT_EQ(RMK_close(h), 0);
}

TEST_F(Keyed2OpenTest, RefusesHeadersItCannotServeWithoutLeakingTheDescriptor) {
  struct Case {
    const char* what;
    int32_t offset;
    uint8_t value;
  };
  // Each case changes one header byte of a freshly created file.
  const Case cases[] = {
      {"key buffers above 255 bytes", kHeaderKeyBufferBase, 251},
      {"block size code below 4 KiB", kHeaderBlockSizeCode, 2},
      {"reserved bits of option C", kHeaderOptionC, 0x01},
      {"more keys than the key definition chain holds", kHeaderKeyCount, 3},
      {"no keys", kHeaderKeyCount, 0},
  };
  const int descriptorsBefore = qln::testing::OpenDescriptorCount();
  for (const Case& c : cases) {
    const std::string path = Make();
    PatchHeader(path, c.offset, c.value);
    EXPECT_EQ(Open(path), RMK_BAD_HANDLE) << c.what;
    EXPECT_EQ(lastError_, RMK_E_BAD_FILE_TYPE) << c.what;
  }
  // Every refused open must have closed the descriptor it opened.
  EXPECT_EQ(qln::testing::OpenDescriptorCount(), descriptorsBefore);
}

TEST_F(Keyed2OpenTest, TheRawLayoutOpenReadsNoKeyDefinitionsButTheDictionary) {
  const std::string path = Make();
  {
    FileHandle* h = Open(path);
    AddDictionaryRecord(h, 0, "first");
    RMK_close(h);
  }
  // Three keys while the chain defines two.
  PatchHeader(path, kHeaderKeyCount, 3);  // a key the chain does not define: a keyed open fails
  FileHandle* raw = Open(path, nullptr, RMK_OPEN_RAW);
  ASSERT_NE(raw, RMK_BAD_HANDLE) << "error " << lastError_;
  EXPECT_TRUE(FileState(raw).keys.empty());
  // A raw open is read-only.
  EXPECT_NE(raw->flags & kHandleReadOnly, 0u);
  EXPECT_EQ(Dictionary(raw, 0), "first");
  char key[4] = {'a', 'b', 'c', 'd'};
  // With no key definitions read, key 1 does not exist for this handle.
  EXPECT_EQ(RMK_keyadjust(raw, key, 4, 1), -1);
  EXPECT_EQ(RMK_geterrno(raw), RMK_E_KEY_NUMBER);
  // While the raw open holds the file, a keyed open is refused.
  EXPECT_EQ(Open(path), RMK_BAD_HANDLE) << "a keyed open does not share the raw open's FileControl";
  EXPECT_EQ(RMK_close(raw), 0);
}

TEST_F(Keyed2OpenTest, TwoOpensShareOneFileControlAndCloseIndependently) {
  const std::string path = Make();
  FileHandle* a = Open(path);
  FileHandle* b = Open(path, nullptr, RMK_OPEN_READONLY);
  ASSERT_NE(b, RMK_BAD_HANDLE);
  // Both handles point at one FileControl.
  EXPECT_EQ(a->file, b->file);
  AddDictionaryRecord(a, 0, "seen by both");
  EXPECT_EQ(RMK_close(a), 0);
  // b still reads the record after a has closed.
  EXPECT_EQ(Dictionary(b, 0), "seen by both");
  // Only position 0 holds a record; both 1 and -1 give error 3.
  EXPECT_EQ(Dictionary(b, 1), "error 3");
  EXPECT_EQ(Dictionary(b, -1), "error 3");
  EXPECT_EQ(RMK_close(b), 0);
  EXPECT_EQ(Keyed2Violations(path), "");
}

TEST_F(Keyed2OpenTest, AnOperationCommitsAtItsEndAndARaiseInsideLeavesNothing) {
  const std::string path = Make();
  FileHandle* h = Open(path);
  const uint64_t counter = CounterOnDisk(path);
  AddDictionaryRecord(h, 0, "committed");
  // One operation, one commit.
  EXPECT_EQ(CounterOnDisk(path), counter + 1);

  // A change raised part-way: the dictionary record and the new block it took are dropped, and the
  // next operation, which changes nothing, commits none of it.
  const int32_t raised = RaisedBy([&] {
    LockHeader(h);
    // The raise comes after a dictionary record and a newly allocated block were added inside the
    // change.
    BeginChange(h);
    PutChainRecord(h, StoreOf(h), Chain::kDictionary, 1, reinterpret_cast<const uint8_t*>("lost"), 4);
    uint8_t* block = nullptr;
    AllocateBlock(h, StoreOf(h), kBlockDictionary, &block);
    qln::RaiseError(h, RMK_E_WRITE);
  });
  EXPECT_EQ(raised, RMK_E_WRITE);
  EXPECT_EQ(Dictionary(h, 1), "error 3");
  EXPECT_EQ(Dictionary(h, 0), "committed");
  // Unchanged since the first commit: nothing of the raised change reached the disk.
  EXPECT_EQ(CounterOnDisk(path), counter + 1);
  EXPECT_EQ(RMK_close(h), 0);
  EXPECT_EQ(Keyed2Violations(path), "");
}

TEST_F(Keyed2OpenTest, ALargeFileLocksAtTheLargePlacement) {
  const std::string path = Make();
  // Setting only the large-file flag of option C.
  PatchHeader(path, kHeaderOptionC, kOptionCLargeFile);
  FileHandle* h = Open(path);
  ASSERT_NE(h, RMK_BAD_HANDLE) << "error " << lastError_;
  EXPECT_TRUE(h->file->largeLockPlacement);
  // At the large placement the lock offset is the block offset with the 64-bit value's top bit
  // set: 0x8000000000000000 | 4096.
  EXPECT_EQ(qln::LockOffset(h->file, kB), (uint64_t{0x80000000u} << 32) | kB);
  EXPECT_EQ(RMK_close(h), 0);
}

TEST_F(Keyed2OpenTest, AnotherEnvironmentMeetsTheHeaderAndRecordLocks) {
  const std::string path = Make();
  FileHandle* a = Open(path);
  AddDictionaryRecord(a, 0, "entry");
  Environment* other = RMK_AllocEnv();
  RMSetEnvMode(other, RM_ENV_LOCK_OPTIONS, 0x4 | 0x8);  // refused at once instead of waiting
  FileHandle* b = qln::testing::OpenFile(other, path);
  ASSERT_NE(b, RMK_BAD_HANDLE);

  LockHeader(a);  // an operation of `a` under way
  // b's read is refused while a holds the header region.
  EXPECT_EQ(Dictionary(b, 0), "error 38");
  UnlockHeader(a, 0, 0);
  EXPECT_EQ(Dictionary(b, 0), "entry") << "the header region is let go at the end of the operation";

  // A record lock kept by `a` (at the record address) refuses `b`'s locked read of the same record.
  const std::string path2 = NewPath();
  KeyedFileDesign design = TwoKeyDesign();
  design.creationTime = 4343;
  // A second file with two records, built with a different creation time.
  ASSERT_EQ(qln::testing::BuildKeyed2File(env_, path2, design, {{"", "0001abcdef"}, {"", "0002ghijkl"}}), "");
  FileHandle* ra = Open(path2);
  FileHandle* rb = qln::testing::OpenFile(other, path2);
  ASSERT_NE(rb, RMK_BAD_HANDLE);
  char buffer[32] = {};
  ASSERT_EQ(RMK_read(ra, buffer, sizeof buffer, RMK_READ_NEXT | RMK_READ_LOCK), 10);
  // ra's locked read of the first record keeps b's locked read of that record from succeeding.
  EXPECT_EQ(RMK_read(rb, buffer, sizeof buffer, RMK_READ_NEXT | RMK_READ_LOCK), -1);
  EXPECT_EQ(RMK_geterrno(rb), RMK_E_BUSY);
  EXPECT_EQ(RMK_UnlockRecord(ra, 0), 0);
  // After ra unlocks, the locked read of the current record succeeds.
  EXPECT_EQ(RMK_read(rb, buffer, sizeof buffer, RMK_READ_CURRENT | RMK_READ_LOCK), 10);
  EXPECT_EQ(std::string(buffer, 10), "0001abcdef");
  RMK_DeAllocEnv(other);
}

}  // namespace
