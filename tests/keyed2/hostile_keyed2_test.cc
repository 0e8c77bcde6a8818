// Second-format files with random bytes changed: the block store reads every block the maps name and
// both chains, and the verifier looks at the whole file, without reading outside a buffer (the
// sanitizer build catches that) and without an error other than the ones a damaged file gives. A file
// the verifier finds clean reads whole through the store.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "check/keyed2_check.h"
#include "keyed2/block_store.h"
#include "keyed2/chain_records.h"
#include "keyed2/keyed2_format.h"
#include "qlnio.h"
#include "support/file_bytes.h"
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

}  // namespace
