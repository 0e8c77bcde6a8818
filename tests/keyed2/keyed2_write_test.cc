// Writing the second keyed format beyond what it shares with the first (the shared writing tests and
// the model test run on both): the file's limits, duplicate values of key 0 told apart by the serial,
// and DropKey, which no exported call reaches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/driver.h"
#include "core/errors.h"
#include "keys/key_model.h"
#include "qlnio.h"
#include "support/file_contents.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"

namespace {

using qln::testing::ExpectVerifierClean;
using qln::testing::FieldKeyDesign;
using qln::testing::ReadRecord;
using qln::testing::WriteRecord;
using qln::tools::KeyedFileDesign;

// Takes the design by value, so the caller's design is left unchanged.
KeyedFileDesign SecondFormat(KeyedFileDesign design) {
  design.secondFormat = true;
  design.blockSizeCode = 3;
  return design;
}

int32_t Insert(FileHandle* h, const std::string& record) {
  const int32_t result = RMK_insert(h, record.data(), static_cast<int32_t>(record.size()), nullptr, 0);
  // Failures come back as the handle's error number, so cases compare against error codes and 0
  // means success.
  return result == -1 ? RMK_geterrno(h) : result;
}

// Every record read by key `key` from its start.
std::vector<std::string> ReadByKey(FileHandle* h, int32_t key) {
  std::vector<std::string> records;
  RMK_seek(h, "", -1, key);
  for (std::string r; (r = ReadRecord(h, RMK_READ_NEXT)).rfind("error", 0) != 0;) records.push_back(r);
  return records;
}

int32_t DropKey(FileHandle* h, int32_t key) {
  // A raise inside DropKey is caught and turned into -1, then reported as the error number like
  // the exported calls.
  const int32_t result = qln::CatchRaised(h, -1, [&] { return h->driver->DropKey(h, key); });
  return result == -1 ? RMK_geterrno(h) : result;
}

class Keyed2WriteTest : public qln::testing::FileTest {};

TEST_F(Keyed2WriteTest, AnInsertMeetsTheFilesLimits) {
  struct Case {
    const char* what;
    KeyedFileDesign design;
    int32_t inserts;      // that succeed
    int32_t error;        // of the one after them
  };
  KeyedFileDesign limited = FieldKeyDesign(40, {{4}});
  limited.maxRecords = 10;
  const Case cases[] = {
      {"a record limit of 10", limited, 10, RMK_E_FILE_FULL},
      {"a binary serial one byte wide", FieldKeyDesign(40, {{1, qln::kSegmentBinarySerial}}), 255, RMK_E_END_OF_FILE},
  };
  for (const Case& c : cases) {
    FileHandle* h = Create(SecondFormat(c.design));
    ASSERT_NE(h, RMK_BAD_HANDLE) << c.what;
    for (int32_t i = 0; i < c.inserts; ++i) {
      // A binary serial field of one byte: its zero byte is filled in; the codes differ otherwise.
      const std::string record = c.design.keys[0].segments[0].flags != 0 ? std::string(1, '\0') + "|x"
                                                                        : std::to_string(1000 + i) + "|x";
      ASSERT_EQ(Insert(h, record), 0) << c.what << ", insert " << i;
    }
    // The insert after the last one that should succeed.
    EXPECT_EQ(Insert(h, c.design.keys[0].segments[0].flags != 0 ? std::string(1, '\0') + "|x" : "9999|x"), c.error)
        << c.what;
    RMK_close(h);
    // Each case's file must still pass the verifier after its limit is reached.
    ExpectVerifierClean(path_);
  }
}

TEST_F(Keyed2WriteTest, DuplicatesOfKey0AreToldApartByTheirSerials) {
  FileHandle* h = Create(SecondFormat(FieldKeyDesign(40, {{4, qln::kSegmentDuplicates}, {3}})));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  for (const char* r : {"AAAA|one|", "AAAA|two|", "BBBB|thr|", "AAAA|fou|"}) ASSERT_EQ(Insert(h, r), 0) << r;
  // Equal values of key 1 come back in insert order: "fou" was inserted after "two".
  EXPECT_EQ(ReadByKey(h, 1), (std::vector<std::string>{"AAAA|one|", "AAAA|two|", "AAAA|fou|", "BBBB|thr|"}))
      << "in the order of their serials";
  // An update of a key 0 with duplicates replaces the current record.
  ASSERT_EQ(RMK_seek(h, "AAAA", 4, 1), 0);
  // The seek puts the first AAAA record at the current position, so the next read gives the
  // second.
  ASSERT_EQ(ReadRecord(h, RMK_READ_NEXT), "AAAA|two|");
  const std::string changed = "AAAA|TWO|";
  ASSERT_EQ(RMK_update(h, changed.data(), static_cast<int32_t>(changed.size()), nullptr, 0), 0);
  // The record just updated is the current one, so it is the one removed.
  ASSERT_EQ(RMK_remove(h, nullptr, 0), 0) << "the current record goes";
  EXPECT_EQ(ReadByKey(h, 1), (std::vector<std::string>{"AAAA|one|", "AAAA|fou|", "BBBB|thr|"}));
  // Key 2 orders by the 3-byte field: "fou", "one", "thr".
  EXPECT_EQ(ReadByKey(h, 2), (std::vector<std::string>{"AAAA|fou|", "AAAA|one|", "BBBB|thr|"}));
  RMK_close(h);
  ExpectVerifierClean(path_);
}

TEST_F(Keyed2WriteTest, DropKeyTakesTheKeysIndexAndDefinitionAway) {
  FileHandle* h = Create(SecondFormat(FieldKeyDesign(60, {{4}, {3}, {2}})));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  // Enough records for trees of several levels in 4 KiB blocks.
  for (int32_t i = 0; i < 600; ++i) {
    const std::string record = std::to_string(1000 + i) + "|" + std::to_string(100 + (i * 7) % 900) + "|" +
                               std::to_string(10 + (i * 13) % 90) + "|";
    ASSERT_EQ(WriteRecord(h, record), 0) << record;
  }
  // Taken before the drop, to compare with what the former third key gives afterwards.
  const std::vector<std::string> byThirdKey = ReadByKey(h, 3);
  struct Case {
    const char* what;
    int32_t key;
    int32_t error;
  };
  // Keys count from 0 here, and this file has keys 0 to 2.
  const Case refused[] = {{"key 0", 0, RMK_E_KEY_NUMBER}, {"past the last key", 3, RMK_E_KEY_NUMBER}};
  for (const Case& c : refused) EXPECT_EQ(DropKey(h, c.key), c.error) << c.what;
  ASSERT_EQ(RMK_BeginTX(env_), 0);
  // An open transaction makes DropKey refuse.
  EXPECT_EQ(DropKey(h, 1), RMK_E_TX_OPEN) << "inside a transaction";
  ASSERT_EQ(RMK_RollbackTX(env_), 0);

  ASSERT_EQ(DropKey(h, 1), 0);
  // Dropping key index 1 shifts the third key to key number 2.
  EXPECT_EQ(ReadByKey(h, 2), byThirdKey) << "the third key is the second now";
  RMK_close(h);
  ExpectVerifierClean(path_);
  h = Open(path_);
  ASSERT_NE(h, RMK_BAD_HANDLE);
  EXPECT_EQ(ReadByKey(h, 2), byThirdKey);
  // Key number 3 no longer exists.
  EXPECT_EQ(RMK_seek(h, "", -1, 3), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_KEY_NUMBER) << "two keys are left";
  ASSERT_EQ(Insert(h, "2000|555|55|"), 0) << "writing goes on with the keys left";
  RMK_close(h);
  ExpectVerifierClean(path_);
}

TEST_F(Keyed2WriteTest, AKeyOnlyFileTakesKeysFromTheExternalKey) {
  KeyedFileDesign design;
  design.externalKeyLength = 10;
  // Both keys come from the external key (source 255): key 1 is its bytes 0-5, key 2 its bytes
  // 2-5.
  design.keys = {{{qln::tools::SegmentDesign{255, 0, 6}}}, {{qln::tools::SegmentDesign{255, 2, 4}}}};
  FileHandle* h = Create(SecondFormat(design));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  for (const char* key : {"ABCDEF", "ABCDEG", "XXCDEA"}) {
    // No record data; each record is its 6-byte external key alone.
    ASSERT_EQ(RMK_insert(h, "", 0, key, 6), 0) << key << ": error " << RMK_geterrno(h);
  }
  // Key 1 is unique, so the same external key is refused.
  EXPECT_EQ(RMK_insert(h, "", 0, "ABCDEF", 6), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_DUPLICATE_KEY);
  std::vector<std::string> byKey2;
  for (const std::string& read : ReadByKey(h, 2)) byKey2.push_back(read.substr(0, 4));
  // Each record read begins with its key 2 value, bytes 2-5 of the external key, in ascending
  // order: "ABCDEF" gives "CDEF".
  EXPECT_EQ(byKey2, (std::vector<std::string>{"CDEA", "CDEF", "CDEG"}));
  RMK_close(h);
}

}  // namespace
