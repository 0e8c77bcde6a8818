// Second-format files with random bytes changed: the block store reads every block the maps name and
// both chains, and the verifier looks at the whole file, without reading outside a buffer (the
// sanitizer build catches that) and without an error other than the ones a damaged file gives. A file
// the verifier finds clean reads whole through the store. Files with records, mutated the same way,
// open and read through the C interface by every key and in physical order in a child process: every
// read ends, with an error number or a record, and no sequence returns more records than a file of its size can hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check/keyed2_check.h"
#include "keyed2/block_store.h"
#include "keyed2/chain_records.h"
#include "keyed2/keyed2_format.h"
#include "qlnio.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/file_test.h"
#include "support/keyed2_builder.h"
#include "support/keyed2_store.h"
#include "support/run_tool.h"
#include "support/system.h"
#include "support/test_seed.h"

namespace {

using namespace qln::keyed2;

// The errors a damaged file may give; anything else means the store mishandled the bytes.
const std::set<int32_t>& DamageErrors() {
  static const std::set<int32_t> errors{RMK_E_INVALID_KEY,     RMK_E_KEY_BUFFER_READ, RMK_E_BAD_ADDRESS,
                                        RMK_E_BUFFER_CONTENTS, RMK_E_FILE_FULL,       RMK_E_READ};
  return errors;
}

// Reads every block the group maps name with the type its state gives, and both chains to their end.
// Returns the first error raised, 0 when everything read.
int32_t ReadEverything(qln::testing::OpenKeyed2Store& s) {
  return qln::testing::RaisedBy([&] {
    const int32_t b = s.store.blockSize;
    for (int32_t g = 0; g < GroupCount(Header(s.store)); ++g) {
      for (int32_t e = kFirstUsableEntry; e < EntriesPerGroup(b); ++e) {
        const uint8_t state = EntryState(MapEntry(GroupMap(s.h(), &s.store, static_cast<uint32_t>(g)), e));
        if (state == kStateFree) continue;
        ReadBlock(s.h(), &s.store, LogicalOf(static_cast<uint32_t>(g), e, b), IsDataState(state) ? kBlockData : state);
      }
    }
    std::vector<uint8_t> payload;
    for (Chain chain : {Chain::kKeyDefinitions, Chain::kDictionary}) {
      for (int32_t position = 0; ReadChainRecord(s.h(), &s.store, chain, position, &payload) == 0; ++position) {
      }
    }
  });
}

TEST(Keyed2HostileFiles, MutatedFilesReadOrFailWithADamageError) {
  qln::testing::TempDir dir;
  const std::string path = dir.path() + "/hostile.k2";
  const std::string design = dir.Write(
      "design.json",
      R"({"format": "keyed2", "max_record_length": 100, "keys": [{"segments": [{"source": 1, "length": 8}]},
          {"segments": [{"source": 2, "length": 6, "flags": ["unique"]}]}]})");
  ASSERT_EQ(qln::testing::RunTool("create " + path + " " + design).status, 0);
  {
    qln::testing::OpenKeyed2Store s(path);
    for (int32_t k = 0; k < 40; ++k) {
      const std::string text(static_cast<size_t>(20 + 7 * k), static_cast<char>('a' + k % 26));
      PutChainRecord(s.h(), &s.store, Chain::kDictionary, k, reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<int32_t>(text.size()));
    }
    Commit(s.h(), &s.store);
  }
  const std::string original = qln::testing::ReadFileBytes(path);
  const uint32_t seed = qln::testing::TestSeed();
  SCOPED_TRACE(qln::testing::SeedTrace(seed));
  std::mt19937 random(seed);
  int clean = 0;
  for (int round = 0; round < 300; ++round) {
    std::string bytes = original;
    // A few bytes changed, most of them where the structure lives: the header page and the maps.
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      const size_t limit = random() % 2 == 0 ? 3 * 4096 : bytes.size();
      bytes[random() % limit] = static_cast<char>(random());
    }
    qln::testing::WriteFileBytes(path, bytes);
    const std::string violations = qln::testing::Keyed2Violations(path);
    qln::testing::OpenKeyed2Store s(path, true);
    if (s.initError != 0) continue;  // a header the store refuses
    const int32_t error = ReadEverything(s);
    EXPECT_TRUE(error == 0 || DamageErrors().count(error) != 0) << "round " << round << ": error " << error;
    if (violations.empty()) {
      ++clean;
      EXPECT_EQ(error, 0) << "round " << round << ": the verifier found nothing, the store could not read it";
    }
  }
  EXPECT_LT(clean, 300) << "the mutations reach the structure";
}

constexpr int kRecordedFiles = 120;      // mutated files read through the driver
constexpr int kRecords = 300;
constexpr int kTimeLimitSeconds = 120;  // far beyond any read of these small files, sanitizers included

// Changes 1 to 4 bytes of `bytes`, half of the time within the header block and the first maps.
void Mutate(std::string* bytes, std::mt19937* random) {
  const int changes = 1 + static_cast<int>((*random)() % 4);
  for (int c = 0; c < changes; ++c) {
    const size_t limit = (*random)() % 2 == 0 ? 3 * 4096 : bytes->size();
    (*bytes)[(*random)() % limit] = static_cast<char>((*random)());
  }
}

// Reads from a start in one direction until a read fails; false when more records come than a file
// of `fileSize` bytes can hold (a loop). A damaged file may rightly give more records than were
// stored: a continuation piece whose mark a mutation clears reads as a record of its own in physical
// order, and a changed entry count brings more entries in key order. Each record takes at least 6
// bytes: an index entry (pointer, length byte, a key byte), or a piece with its slot.
bool ReadSequenceEnds(FileHandle* h, int32_t mode, size_t fileSize) {
  char buffer[300];
  size_t records = 0;
  while (RMK_read(h, buffer, sizeof buffer, mode) >= 0) {
    if (++records > fileSize / 6) return false;
  }
  return true;
}

// Arguments: the intact file, the path for mutated copies, the seed. Exits 0 when every read of
// every mutated file ended; 3 (naming the round) when a sequence ran past what the file can hold.
QLN_CHILD_MAIN(ReadMutatedKeyed2Files) {
  const std::string original = qln::testing::ReadFileBytes(arguments.at(0));
  const std::string& path = arguments.at(1);
  std::mt19937 random(static_cast<uint32_t>(std::stoul(arguments.at(2))));
  Environment* env = RMK_AllocEnv();
  for (int round = 0; round < kRecordedFiles; ++round) {
    std::string bytes = original;
    Mutate(&bytes, &random);
    qln::testing::WriteFileBytes(path, bytes);
    FileHandle* h = qln::testing::OpenFile(env, path, nullptr, RMK_OPEN_READONLY);
    if (h == RMK_BAD_HANDLE) continue;
    bool ended = true;
    for (const int32_t key : {1, 2}) {
      RMK_seek(h, "", -1, key);
      ended = ended && ReadSequenceEnds(h, RMK_READ_NEXT, bytes.size());
      RMK_seek(h, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8, key);
      ended = ended && ReadSequenceEnds(h, RMK_READ_PREVIOUS, bytes.size());
    }
    RMK_seek(h, nullptr, 0, -1000);
    ended = ended && ReadSequenceEnds(h, RMK_READ_NEXT, bytes.size());
    char key[64];
    RMK_GetKey(h, key, sizeof key, 1);
    RMK_close(h);
    if (!ended) {
      qln::testing::TellParent("round " + std::to_string(round));
      return 3;
    }
  }
  RMK_DeAllocEnv(env);
  return 0;
}

TEST(Keyed2HostileFiles, MutatedFilesWithRecordsReadThroughTheDriverEnd) {
  qln::testing::TempDir dir;
  const std::string path = dir.path() + "/records.k2";
  qln::tools::KeyedFileDesign design;
  design.secondFormat = true;
  design.blockSizeCode = 3;
  design.maxRecordLength = 40;
  design.longRecords = true;
  design.compression = qln::tools::Compression::kRunLength;
  design.keys = {{{qln::tools::SegmentDesign{0, 0, 8}}}, {{qln::tools::SegmentDesign{0, 8, 6}}}};
  std::vector<qln::testing::BuiltRecord> records;
  for (int i = 0; i < kRecords; ++i) {
    char text[24];
    std::snprintf(text, sizeof text, "%08d%06d", i, (i * 7919) % 1000000);
    records.push_back({"", text + std::string(static_cast<size_t>(i % 70), 'z')});
  }
  Environment* env = RMK_AllocEnv();
  ASSERT_EQ(qln::testing::BuildKeyed2File(env, path, design, records), "");
  RMK_DeAllocEnv(env);
  const uint32_t seed = qln::testing::TestSeed();
  SCOPED_TRACE(qln::testing::SeedTrace(seed));
  qln::testing::ChildProcess child("ReadMutatedKeyed2Files", {path, dir.path() + "/mutated.k2", std::to_string(seed)});
  ASSERT_TRUE(child.Started());
  const qln::testing::ChildEnd end = child.WaitAtMost(kTimeLimitSeconds);
  EXPECT_TRUE(end.exited && end.code == 0) << end.Describe() << " " << child.Listen();
}

}  // namespace
