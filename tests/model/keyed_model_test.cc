// Random sequences of inserts, updates, writes and removes on a keyed file with three keys, checked
// step by step against an in-memory model, then read back in both directions by every key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qlnio.h"
#include "support/file_contents.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"
#include "support/test_seed.h"

namespace {

using qln::tools::KeyedFileDesign;

// Key flags for the third key in DesignFor: unique, and nullable so that an empty tag gets no
// entry, which TagTaken and CheckScans both rely on.
constexpr uint16_t kUnique = 0x0001;
constexpr uint16_t kNullable = 0x0040;

// Records "code|group|tag|filler": key 0 the code (unique), key 1 the group (duplicates allowed),
// key 2 the tag (unique when present; an empty tag has no entry).
struct Variant {
  const char* name;
  bool secondFormat;
  bool blockFormat;
  qln::tools::Compression compression;
  bool longRecords;
  // Record length limit given to the design. In the long_records variants a record can reach 163
  // bytes (5+1+2+1+3+1+150), well over the 40 set here.
  int16_t maxRecordLength;
  // Upper bound of the random filler: NewRecord draws 1 to fillerLength characters, so 60 gives
  // fillers of 1 to 60 characters.
  size_t fillerLength;
};

// What the test lists and failure messages show of a variant.
void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }

// Builds three field keys of 20, 16 and 12 bytes, the third unique and nullable, then copies the
// variant's format switches onto the design.
KeyedFileDesign DesignFor(const Variant& v) {
  KeyedFileDesign design = qln::testing::FieldKeyDesign(v.maxRecordLength, {{20}, {16}, {12, kUnique | kNullable}});
  design.secondFormat = v.secondFormat;
  // Only the second format sets block size code 3; the first keeps the design's own value.
  if (v.secondFormat) design.blockSizeCode = 3;
  design.blockFormat = v.blockFormat;
  design.compression = v.compression;
  design.longRecords = v.longRecords;
  return design;
}

// Returns field n (counting from 1) of a '|'-separated record, or "" when there are fewer fields.
// For example, Field("C1234|Ax||ab", 2) is "Ax" and field 3 is "". Field numbers equal key
// numbers, so Field(record, key) is the value that key orders by.
std::string Field(const std::string& record, int n) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = record.find('|', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  const size_t end = record.find('|', start);
  // A field with no '|' after it runs to the end of the record.
  return record.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Each parameter gets a freshly created file; model_ maps every live code to its full record and
// is what the file must hold after each step.
class KeyedModelTest : public qln::testing::FileTest, public ::testing::WithParamInterface<Variant> {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    // The seed is kept so that SeedTrace can report it and a failing run can be repeated.
    seed_ = qln::testing::TestSeed();
    const char* opsText = std::getenv("QLNIO_MODEL_OPS");
    // QLNIO_MODEL_OPS overrides the 3000 steps; atoi gives 0 for non-numeric text, which runs no
    // random steps at all.
    operations_ = opsText != nullptr ? std::atoi(opsText) : 3000;
    random_.seed(seed_);
    h_ = Create(DesignFor(GetParam()));
    ASSERT_NE(h_, RMK_BAD_HANDLE) << lastError_;
  }

  std::string Pick(const char* alphabet, size_t length) {
    std::string s(length, ' ');
    for (char& c : s) c = alphabet[random_() % std::strlen(alphabet)];
    return s;
  }
  std::string NewRecord(const std::string& code) {
    const std::string group = Pick("ABC", 1) + Pick("xyz", 1);
    // One record in three gets an empty tag and so no key 3 entry. The others draw from only 100
    // tags, T00 to T99, so tag clashes are frequent.
    const std::string tag = random_() % 3 == 0 ? "" : "T" + Pick("0123456789", 2);
    return code + "|" + group + "|" + tag + "|" + Pick("abcdefgh", 1 + random_() % GetParam().fillerLength);
  }
  // The code of a record that exists (or none).
  std::optional<std::string> ExistingCode() {
    if (model_.empty()) return std::nullopt;
    auto it = model_.begin();
    // Uniform pick over the live codes by walking the map, which is linear in its size.
    std::advance(it, random_() % model_.size());
    return it->first;
  }
  // Whether a live record other than exceptCode's already holds this tag. An empty tag never
  // clashes, since it has no key entry. Update and write pass the record's own code, so a record
  // may keep its own tag.
  bool TagTaken(const std::string& tag, const std::string& exceptCode) {
    if (tag.empty()) return false;
    for (const auto& [code, record] : model_) {
      if (code != exceptCode && Field(record, 3) == tag) return true;
    }
    return false;
  }

  // Stores the handle's error when the call returned -1, else 0, so each branch checks success and
  // failure with one comparison.
  int32_t Call(int32_t result) {
    lastError_ = result == -1 ? RMK_geterrno(h_) : 0;
    return result;
  }

  void RandomOperation(int step) {
    // kind 0-3 inserts, 4-5 updates, 6 writes, 7-8 removes and 9 seeks and reads. Even kinds use a
    // fresh code; odd kinds reuse a live one when there is one.
    const int kind = static_cast<int>(random_() % 10);
    const std::string freshCode = "C" + Pick("0123456789", 4);
    const std::optional<std::string> existing = ExistingCode();
    const std::string code = (kind % 2 == 0 || !existing) ? freshCode : *existing;
    const std::string record = NewRecord(code);
    // Taken from the model rather than from the choice above, because a fresh random code can
    // equal a live one.
    const bool exists = model_.count(code) != 0;
    SCOPED_TRACE("step " + std::to_string(step) + ": " + record);
    if (kind < 4) {  // insert
      // Insert fails with a duplicate key for a live code or for a tag held by any live record.
      const int32_t expected = exists ? RMK_E_DUPLICATE_KEY : TagTaken(Field(record, 3), "") ? RMK_E_DUPLICATE_KEY : 0;
      Call(RMK_insert(h_, record.data(), static_cast<int32_t>(record.size()), nullptr, 0));
      ASSERT_EQ(lastError_, expected);
      if (expected == 0) model_[code] = record;
    } else if (kind < 6) {  // update
      // An unknown code is reported before any tag clash; for a known code only another record's
      // tag can clash.
      const int32_t expected = !exists ? RMK_E_INVALID_KEY : TagTaken(Field(record, 3), code) ? RMK_E_DUPLICATE_KEY : 0;
      Call(RMK_update(h_, record.data(), static_cast<int32_t>(record.size()), nullptr, 0));
      ASSERT_EQ(lastError_, expected);
      if (expected == 0) model_[code] = record;
    } else if (kind < 7) {  // write: insert or replace
      // Write inserts or replaces, so the code never fails it; only the tag can clash.
      const int32_t expected = TagTaken(Field(record, 3), code) ? RMK_E_DUPLICATE_KEY : 0;
      Call(RMK_write(h_, record.data(), static_cast<int32_t>(record.size()), nullptr, 0));
      ASSERT_EQ(lastError_, expected);
      if (expected == 0) model_[code] = record;
    } else if (kind < 9) {  // remove
      Call(RMK_remove(h_, code.data(), static_cast<int32_t>(code.size())));
      ASSERT_EQ(lastError_, exists ? 0 : RMK_E_INVALID_KEY);
      model_.erase(code);
    } else {  // seek and read the neighbourhood by key 0
      // The last argument selects key 1, the code. An exact match returns 0, and a miss returns -1
      // but still leaves a position for the read below.
      const int32_t found = RMK_seek(h_, code.data(), static_cast<int32_t>(code.size()), 1);
      ASSERT_EQ(found, exists ? 0 : -1);
      char buffer[400];
      const int32_t n = RMK_read(h_, buffer, sizeof buffer, RMK_READ_NEXT);
      // After a hit the read must give the next code; after a miss it must give the first code
      // above the one sought.
      auto next = exists ? std::next(model_.find(code)) : model_.lower_bound(code);
      if (next == model_.end()) {
        ASSERT_EQ(n, -1);
      } else {
        // std::max keeps a failed read's -1 from becoming a huge length.
        ASSERT_EQ(std::string(buffer, std::max(n, 0)), next->second);
      }
    }
  }

  // Every key read forwards and backwards gives the model's records in the key's order.
  void CheckScans() {
    // The model's records in code order. The stable sort keeps this order among equal keys, but
    // only key values are compared position by position.
    std::vector<std::string> byCode;
    for (const auto& [code, record] : model_) byCode.push_back(record);
    for (int key = 1; key <= 3; ++key) {
      std::vector<std::string> expected;
      for (const std::string& record : byCode) {
        // For key 3, records with an empty tag are left out because they have no entry.
        if (key != 3 || !Field(record, 3).empty()) expected.push_back(record);
      }
      std::stable_sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
        return Field(a, key) < Field(b, key);
      });
      // Seeking with an empty key of length -1 is expected to place reading before the first
      // entry, since the forward scan must return everything.
      RMK_seek(h_, "", -1, key);
      std::vector<std::string> forward;
      char buffer[400];
      for (int32_t n; (n = RMK_read(h_, buffer, sizeof buffer, RMK_READ_NEXT)) >= 0;) forward.emplace_back(buffer, n);
      // The scan must stop at end of file, not on some other error.
      ASSERT_EQ(RMK_geterrno(h_), RMK_E_END_OF_FILE);
      ASSERT_EQ(forward.size(), expected.size()) << "key " << key;
      for (size_t i = 0; i < forward.size(); ++i) {
        ASSERT_EQ(Field(forward[i], key), Field(expected[i], key)) << "key " << key << " at " << i;
      }
      // Positions fixed only the key values. This multiset check shows the full records match
      // whatever order key 2's duplicates come in.
      std::multiset<std::string> got(forward.begin(), forward.end());
      ASSERT_EQ(got, std::multiset<std::string>(expected.begin(), expected.end())) << "key " << key;
      std::vector<std::string> backward;
      // After end of file, reading backwards is expected to give every record before the last one,
      // which is why the last forward record is dropped before comparing.
      for (int32_t n; (n = RMK_read(h_, buffer, sizeof buffer, RMK_READ_PREVIOUS)) >= 0;) backward.emplace_back(buffer, n);
      std::reverse(backward.begin(), backward.end());
      if (!forward.empty()) forward.pop_back();
      ASSERT_EQ(backward, forward) << "key " << key << " backwards";
    }
  }

  FileHandle* h_ = nullptr;
  std::map<std::string, std::string> model_;
  std::mt19937 random_;
  uint32_t seed_ = 0;
  int operations_ = 0;
  int32_t lastError_ = 0;
};

// Scans are checked every 500 steps (after steps 499, 999, …) and at the end. The file is then
// closed, verified and reopened, and must read the same.
TEST_P(KeyedModelTest, RandomChangesMatchTheModel) {
  SCOPED_TRACE(qln::testing::SeedTrace(seed_));
  for (int step = 0; step < operations_; ++step) {
    ASSERT_NO_FATAL_FAILURE(RandomOperation(step));
    if (step % 500 == 499) {
      ASSERT_NO_FATAL_FAILURE(CheckScans());
    }
  }
  ASSERT_NO_FATAL_FAILURE(CheckScans());
  // The file as another opener finds it, and as the verifier finds it.
  RMK_close(h_);
  const qln::tools::CheckReport report = qln::testing::ExpectVerifierClean(path_);
  // The verifier must count exactly the model's live records.
  EXPECT_EQ(report.recordsFound, model_.size());

  h_ = Open(path_);
  ASSERT_NE(h_, RMK_BAD_HANDLE);
  ASSERT_NO_FATAL_FAILURE(CheckScans());
}

// Nine variants; each name becomes the suffix of its test's name.
INSTANTIATE_TEST_SUITE_P(
    Variants, KeyedModelTest,
    ::testing::Values(Variant{"blocks", false, true, qln::tools::Compression::kNone, false, 200, 60},
                      Variant{"run_length", false, true, qln::tools::Compression::kRunLength, false, 200, 60},
                      Variant{"zlib", false, true, qln::tools::Compression::kZlib, false, 200, 60},
                      Variant{"slots", false, false, qln::tools::Compression::kNone, false, 120, 40},
                      Variant{"long_records", false, true, qln::tools::Compression::kNone, true, 40, 150},
                      Variant{"second_plain", true, true, qln::tools::Compression::kNone, false, 200, 60},
                      Variant{"second_run_length", true, true, qln::tools::Compression::kRunLength, false, 200, 60},
                      Variant{"second_zlib", true, true, qln::tools::Compression::kZlib, false, 200, 60},
                      Variant{"second_long_records", true, true, qln::tools::Compression::kNone, true, 40, 150}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
