// Reading second-format files through the C interface: every record by each key both ways, seeks that
// hit and miss, GetKey, positions, reads by address, and physical order. The files hold enough records
// that data blocks fill and index trees split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "keyed2/keyed2_format.h"
#include "qlnio.h"
#include "support/file_test.h"
#include "support/keyed2_builder.h"
#include "support/keyed2_store.h"

namespace {

using qln::testing::BuiltRecord;
using qln::testing::ReadRecord;
using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;

// Enough records for data blocks to fill and index trees to split.
constexpr int kRecords = 1200;

// Key 1: the record number (4 bytes); key 2: a scrambled number (6 bytes), so its order differs.
KeyedFileDesign TwoKeyDesign() {
  KeyedFileDesign design;
  design.secondFormat = true;
  design.blockSizeCode = 3;
  design.maxRecordLength = 40;
  design.creationTime = 77;
  design.keys = {{{SegmentDesign{0, 0, 4}}}, {{SegmentDesign{0, 4, 6}}}};
  return design;
}

std::string RecordData(int i) {
  char text[32];
  // For i = 3: "0003" then 3 * 7919 = 23757 padded to "023757", giving "0003023757-rec"; 7919 is
  // odd and not a multiple of 5, so the 1200 scrambled values are distinct.
  std::snprintf(text, sizeof text, "%04d%06d-rec", i, (i * 7919) % 1000000);
  return text;
}

class Keyed2ReadTest : public qln::testing::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    for (int i = 0; i < kRecords; ++i) records_.push_back({"", RecordData(i)});
    path_ = NewPath();
    ASSERT_EQ(qln::testing::BuildKeyed2File(env_, path_, TwoKeyDesign(), records_), "");
    h_ = Open(path_);
    ASSERT_NE(h_, RMK_BAD_HANDLE) << "error " << lastError_;
  }

  // Every record read from a start (first read `first`, then `then` until error 4).
  std::vector<std::string> ReadAll(int32_t first, int32_t then) {
    std::vector<std::string> got;
    // Reading stops at the first result starting with "error".
    for (std::string r = ReadRecord(h_, first); r.rfind("error", 0) != 0; r = ReadRecord(h_, then)) got.push_back(r);
    // Once past the end, a further read still reports end of file.
    EXPECT_EQ(ReadRecord(h_, then), "error 4");
    return got;
  }

  std::vector<std::string> Sorted(size_t from) const {
    std::vector<std::string> data;
    for (const BuiltRecord& r : records_) data.push_back(r.data);
    std::sort(data.begin(), data.end(), [from](const std::string& a, const std::string& b) {
      // Comparing from the key's first byte gives key order, because the bytes before the end of
      // each key are distinct: from 0 for key 1, from 4 for key 2.
      return a.substr(from) < b.substr(from);
    });
    return data;
  }

  std::vector<BuiltRecord> records_;
  FileHandle* h_ = nullptr;
};

TEST_F(Keyed2ReadTest, TheBuiltFileChecksClean) { EXPECT_EQ(qln::testing::Keyed2Violations(path_), ""); }

TEST_F(Keyed2ReadTest, ReadsEveryRecordByEachKeyBothWays) {
  for (int32_t key : {1, 2}) {
    std::vector<std::string> expected = Sorted(key == 1 ? 0 : 4);
    // The seek misses but still leaves the position before the first value.
    ASSERT_EQ(RMK_seek(h_, "", 0, key), -1) << "an empty key sits before every value";
    EXPECT_EQ(ReadAll(RMK_READ_NEXT, RMK_READ_NEXT), expected) << "key " << key;
    // 0xFF bytes sort above every digit, so this seek leaves the position after the last record.
    const std::string above(key == 1 ? 4 : 6, '\xFF');
    ASSERT_EQ(RMK_seek(h_, above.data(), static_cast<int32_t>(above.size()), key), -1);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(ReadAll(RMK_READ_PREVIOUS, RMK_READ_PREVIOUS), expected) << "key " << key;
  }
}

TEST_F(Keyed2ReadTest, SeeksGetKeyAndPositions) {
  EXPECT_EQ(RMK_seek(h_, "0500", 4, 1), 0);
  EXPECT_EQ(ReadRecord(h_, RMK_READ_CURRENT), RecordData(500));
  const int32_t position = RMK_getpos(h_);
  EXPECT_EQ(ReadRecord(h_, RMK_READ_NEXT), RecordData(501));
  // setpos takes the value getpos gave, here the position of record 500.
  EXPECT_EQ(RMK_setpos(h_, static_cast<uint32_t>(position)), 0);
  EXPECT_EQ(ReadRecord(h_, RMK_READ_NEXT), RecordData(501)) << "setpos returns to the record in the active key";

  char key[16] = {};
  EXPECT_EQ(RMK_GetKey(h_, key, sizeof key, 1), 10) << "GetKey counts keys from 0; the value with its suffix";
  EXPECT_EQ(std::string(key, 6), RecordData(501).substr(4, 6));
  EXPECT_EQ(RMK_GetKey(h_, key, sizeof key, 0), 4);
  EXPECT_EQ(std::string(key, 4), "0501");

  // A miss: the next read gives the first record above the key.
  EXPECT_EQ(RMK_seek(h_, "05005", 5, 1), -1);
  EXPECT_EQ(RMK_geterrno(h_), RMK_E_INVALID_KEY);
  EXPECT_EQ(ReadRecord(h_, RMK_READ_NEXT), RecordData(501));
  // Codes go up to 1199, so 9999 is above all of them and nothing follows.
  EXPECT_EQ(RMK_seek(h_, "9999", 4, 1), -1);
  EXPECT_EQ(ReadRecord(h_, RMK_READ_NEXT), "error 4");
}

TEST_F(Keyed2ReadTest, ReadsByAddressAndRefusesAddressesOfNoRecord) {
  ASSERT_EQ(RMK_seek(h_, "0999", 4, 1), 0);
  // In this file getpos gives the record address that reads by address take.
  const auto address = static_cast<uint32_t>(RMK_getpos(h_));
  char buffer[64] = {};
  ASSERT_EQ(RMK_ExtReadDirect(h_, buffer, sizeof buffer, 0, 0, address), static_cast<int32_t>(RecordData(999).size()));
  EXPECT_EQ(std::string(buffer), RecordData(999));
  struct Case {
    const char* what;
    uint32_t address;
  };
  const Case cases[] = {
      {"slot 0", address & ~0xFFu},
      {"a slot past the block's slots", (address & ~0xFFu) | 0xFF},
      {"a map block", qln::keyed2::RecordAddress(1, 1)},
      {"a block past the file's groups", qln::keyed2::RecordAddress(5000, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RMK_ExtReadDirect(h_, buffer, sizeof buffer, 0, 0, c.address), -1) << c.what;
    EXPECT_EQ(RMK_geterrno(h_), RMK_E_INVALID_KEY) << c.what;
  }
}

TEST_F(Keyed2ReadTest, PhysicalOrderGivesTheRecordsAsStoredBothWays) {
  std::vector<std::string> stored;
  for (const BuiltRecord& r : records_) stored.push_back(r.data);
  // Key -1000 selects physical order.
  ASSERT_EQ(RMK_seek(h_, nullptr, 0, -1000), 0);
  EXPECT_EQ(ReadAll(RMK_READ_NEXT, RMK_READ_NEXT), stored);
  std::reverse(stored.begin(), stored.end());
  EXPECT_EQ(ReadAll(RMK_READ_CURRENT, RMK_READ_PREVIOUS), stored) << "from the last record read back to the first";
  // Each call gives the mode in force before it: the physical-order seek had already set 1, so
  // setting 0 gives 1 and setting 0 again gives 0.
  EXPECT_EQ(RMK_RawReadMode(h_, 1), 1);
  EXPECT_EQ(RMK_RawReadMode(h_, 0), 1);
  EXPECT_EQ(RMK_RawReadMode(h_, 0), 0);
}

TEST_F(Keyed2ReadTest, TheRestrictedReadAppliesFieldRestrictionsAndTheKeyLimit) {
  // Records 100 to 300 by key 1 whose sixth byte (the second digit of key 2) is '3'.
  const RMK_RESTRICTION digit{1, 5, 1, RMK_RESTRICT_EQUAL, 0, 1, "3"};
  ASSERT_EQ(RMK_PutRestrictInfo(h_, 0, &digit), 0);
  // Reading stops after key 1 value 0300, so 300 is included.
  ASSERT_EQ(RMK_PutMaxKeyInfo(h_, "0300", 4), 0);
  ASSERT_EQ(RMK_seek(h_, "0100", 4, 1), 0);
  std::vector<std::string> expected;
  for (int i = 100; i <= 300; ++i) {
    if (RecordData(i)[5] == '3') expected.push_back(RecordData(i));
  }
  std::vector<std::string> got;
  char buffer[64] = {};
  // The first call reads the record the seek found; the rest read onwards.
  for (int32_t mode = RMK_READ_CURRENT;; mode = RMK_READ_NEXT) {
    const int32_t n = RMK_RestrictedRead(h_, buffer, sizeof buffer, mode, nullptr, nullptr, nullptr, 0, 0,
                                         RMK_RESTRICT_APPLY);
    if (n < 0) {
      EXPECT_EQ(n, RMK_RESTRICTED_END);
      break;
    }
    got.emplace_back(buffer, static_cast<size_t>(n));
  }
  // Guards against passing with both lists empty.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(got, expected);
}

}  // namespace
