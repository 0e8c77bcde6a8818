/*
 * Tests writing keyed files through the public calls: the insert, update and write rules, unique
 * and nullable alternate keys, serial fields, length-coded fields, dictionary elements, passwords,
 * transactions and extent files. KeyedWriteTest runs the tests that hold for both formats,
 * choosing the format from a bool parameter in its Create. KeyedFirstWriteTest carries the
 * first-format-only tests and the Put helper both fixtures use. Most tests write through one
 * handle, read back, close, and pass the file through the verifier.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "keyed/keyed_file.h"
#include "keyed/keyed_format.h"
#include "qlnio.h"
#include "support/file_bytes.h"
#include "support/file_contents.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"

namespace {

using qln::testing::ExpectVerifierClean;
using qln::testing::FieldKeyDesign;
using qln::testing::LengthPrefixedDesign;
using qln::testing::ReadFileBytes;
using qln::testing::ReadRecord;
using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;
namespace layout = qln::keyed;

// Records "code|name|tag": key 0 the code, key 1 the name (duplicates), key 2 the tag (unique, and an
// empty tag has no entry).
KeyedFileDesign PeopleDesign() {
  KeyedFileDesign design =
      FieldKeyDesign(60, {{4}, {8}, {4, qln::kSegmentUniqueAlternate | qln::kSegmentNullable}});
  design.creationTime = 777;
  return design;
}

class KeyedFirstWriteTest : public qln::testing::FileTest {
 protected:
  // Calls the chosen write call with no separate key. A -1 result is replaced by the handle's
  // error number, so each expectation compares one value: 0, an error code, or any other result
  // unchanged.
  static int32_t Put(FileHandle* h, const std::string& record, int32_t (*call)(FileHandle*, const void*, int32_t,
                                                                               const void*, int32_t) = RMK_insert) {
    const int32_t result = call(h, record.data(), static_cast<int32_t>(record.size()), nullptr, 0);
    return result == -1 ? RMK_geterrno(h) : result;
  }
};

// The writing tests that hold for both keyed formats: the parameter is true for the second one.
class KeyedWriteTest : public KeyedFirstWriteTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool SecondFormat() const { return GetParam(); }
  // The design arrives by value, so marking it second-format and raising its block size code to at
  // least 3 leaves the caller's design untouched.
  FileHandle* Create(KeyedFileDesign design) {
    if (SecondFormat()) {
      design.secondFormat = true;
      design.blockSizeCode = std::max<uint8_t>(design.blockSizeCode, 3);
    }
    return FileTest::Create(design);
  }
};

TEST_P(KeyedWriteTest, InsertUpdateAndWriteFollowTheirRules) {
  FileHandle* h = Create(PeopleDesign());
  ASSERT_NE(h, RMK_BAD_HANDLE);
  struct Step {
    const char* what;
    std::string record;
    int32_t (*call)(FileHandle*, const void*, int32_t, const void*, int32_t);
    int32_t result;
  };
  // The steps depend on their order. "a unique tag taken" fails only because the write step has
  // just restored T1 to A001. "update of a missing key" reports an invalid key rather than
  // inserting.
  const Step steps[] = {
      {"first insert", "A001|smith|T1", RMK_insert, 0},
      {"same key again", "A001|jones|T2", RMK_insert, RMK_E_DUPLICATE_KEY},
      {"update of a missing key", "A999|nobody|", RMK_update, RMK_E_INVALID_KEY},
      {"update of an existing key", "A001|smythe|T1", RMK_update, 0},
      {"write replaces", "A001|smith|T1", RMK_write, 0},
      {"write inserts", "A002|smith|", RMK_write, 0},
      {"a unique tag taken", "A003|brown|T1", RMK_insert, RMK_E_DUPLICATE_KEY},
      {"empty tags never conflict", "A004|brown|", RMK_insert, 0},
      {"a duplicate name is fine", "A005|smith|T5", RMK_insert, 0},
  };
  for (const Step& s : steps) EXPECT_EQ(Put(h, s.record, s.call), s.result) << s.what;
  // Seek numbers keys from 1, so 3 is the tag key. The empty key is expected to return -1, yet the
  // reads that follow start at the first tag entry.
  ASSERT_EQ(RMK_seek(h, "", -1, 3), -1);
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "A001|smith|T1") << "key 3 holds only records with a tag";
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "A005|smith|T5");
  // After A005 the tag key has no more entries, because A002 and A004 were written with empty
  // tags, so the next read fails.
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "error 4");
  RMK_close(h);
  ExpectVerifierClean(path_);
}

TEST_F(KeyedFirstWriteTest, TheFirstInsertMakesARootAndTheLastRemoveEmptiesTheTree) {
  FileHandle* h = Create(PeopleDesign());
  ASSERT_EQ(Put(h, "B001|x|"), 0);
  // The state is held by reference, so the later Root calls see the header as the remove leaves
  // it.
  const layout::KeyedFileState& state = layout::FileState(h);
  const uint32_t root = layout::Root(state.header, 0);
  ASSERT_NE(root, 0u);
  EXPECT_EQ(RMK_GetKey(h, nullptr, 0, 0), -1);
  const std::string first = ReadRecord(h, RMK_READ_CURRENT);
  EXPECT_EQ(first, "B001|x|");
  // 512 + 1024 + 1 = 1537: the position is a byte offset of the data block plus the slot number
  // within it.
  EXPECT_EQ(RMK_getpos(h), 512 + 1024 + 1) << "the block after the space map, slot 1";
  EXPECT_EQ(RMK_remove(h, "B001", 4), 0);
  // Removing the only record also drops key 1's root; a second remove of the same key then fails
  // with an invalid key.
  EXPECT_EQ(layout::Root(state.header, 0), 0u) << "capacity of at least 8: the root goes";
  EXPECT_EQ(layout::Root(state.header, 1), 0u);
  EXPECT_EQ(RMK_remove(h, "B001", 4), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_INVALID_KEY);
  RMK_close(h);
  ExpectVerifierClean(path_);
}

TEST_P(KeyedWriteTest, ReplacingThroughTheCurrentRecordContinuesAfterItsOldPlace) {
  FileHandle* h = Create(PeopleDesign());
  for (const char* r : {"C001|a|", "C002|b|", "C003|c|"}) ASSERT_EQ(Put(h, r), 0);
  ASSERT_EQ(RMK_seek(h, "C002", 4, 1), 0);
  ASSERT_EQ(ReadRecord(h, RMK_READ_CURRENT), "C002|b|");
  const std::string changed = "C009|b|";  // a new key 0 value, written through the current record
  // With a null key of length -1 and RMK_WRITE_UPDATE, the write replaces the current record even
  // though its key 0 changes from C002 to C009.
  EXPECT_EQ(RMK_ExtWrite(h, changed.data(), static_cast<int32_t>(changed.size()), nullptr, -1, RMK_WRITE_UPDATE, 0), 0);
  // The walk resumes from where C002 stood, so C003 comes first and the moved record C009 after
  // it.
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "C003|c|") << "the next record after C002's old place";
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "C009|b|");
  EXPECT_EQ(RMK_seek(h, "C002", 4, 1), -1);
  RMK_close(h);
  ExpectVerifierClean(path_);
}

TEST_F(KeyedFirstWriteTest, AnUpdateOfDataAloneTouchesNoIndex) {
  FileHandle* h = Create(PeopleDesign());
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Put(h, "D" + std::to_string(100 + i) + "|n" + std::to_string(i % 5) + "|"), 0);
  RMK_close(h);
  const std::string bytesBefore = ReadFileBytes(path_);
  h = Open(path_);
  // The update keeps every key and the length. The loop then compares each root block of keys 0
  // and 1, read directly from the file at its root offset, 1024 bytes at a time.
  ASSERT_EQ(Put(h, "D120|n0|", RMK_update), 0);  // same keys, same length: only the data block changes
  RMK_close(h);
  const std::string bytesAfter = ReadFileBytes(path_);
  ASSERT_EQ(bytesBefore.size(), bytesAfter.size());
  const auto* header = reinterpret_cast<const uint8_t*>(bytesAfter.data());
  for (int k = 0; k < 2; ++k) {  // key 2 is empty: no record has a tag
    const uint32_t root = layout::Root(header, k);
    ASSERT_NE(root, 0u);
    EXPECT_EQ(bytesBefore.substr(root, 1024), bytesAfter.substr(root, 1024)) << "key " << k;
  }
}

TEST_P(KeyedWriteTest, DecimalSerialFieldsAreNumberedUntilTheyOverflow) {
  // One key on a zero-filled serial field of four digits. An empty field is widened to four digits
  // and given the next number: "|first" becomes 0001 and "|second" becomes 0002.
  FileHandle* h = Create(FieldKeyDesign(30, {{4, qln::kSegmentTypeZeroFilledSerial}}));
  ASSERT_EQ(Put(h, "|first"), 0);
  ASSERT_EQ(Put(h, "|second"), 0);
  EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), "0002|second") << "a short field is widened and numbered";
  // The second format counts every insert, the caller's numbered one too (its records' serials stay
  // unique): the caller's 9997 leaves its counter where the first format's 9998 leaves the first's.
  ASSERT_EQ(Put(h, SecondFormat() ? "9997|given" : "9998|given"), 0) << "a caller's number raises the counter";
  ASSERT_EQ(Put(h, "|next"), 0);
  EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), "9999|next");
  // After 9999 the next number would be 10000, which needs five digits, so the insert fails with
  // an end-of-file error.
  EXPECT_EQ(Put(h, "|too many"), RMK_E_END_OF_FILE) << "10000 does not fit in four digits";
}

// Length-prefixed records whose first field is written with each kind of length code and whose second
// field is key 0: every record is found by the key another reader takes from it.
TEST_P(KeyedWriteTest, EveryLengthCodeKeysTheFieldBehindIt) {
  // Each record is a first field under one of the length codes, then a length byte of 4 and a
  // four-character key. Finding each record by that key shows the key builder stepped over the
  // first field correctly.
  FileHandle* h = Create(LengthPrefixedDesign(40, {{2, 0, 4}}));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  struct Case {
    const char* code;
    std::string firstField;
    std::string key;
  };
  const Case cases[] = {
      {"below 128", "\x03" "abc", "K001"},
      {"241", "\xF1\x03" "abc", "K241"},
      {"242", std::string("\xF2\x00\x03" "abc", 6), "K242"},
      {"0x93", "\x93" "abcd", "K093"},
      {"243", "\xF3" "abc", "K243"},
      {"244", "\xF4" "abcd", "K244"},
      {"245", "\xF5" "abcde", "K245"},
  };
  for (const Case& c : cases) ASSERT_EQ(Put(h, c.firstField + "\x04" + c.key), 0) << c.code;
  for (const Case& c : cases) {
    EXPECT_EQ(RMK_seek(h, c.key.data(), 4, 1), 0) << c.code;
    EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), c.firstField + "\x04" + c.key) << c.code;
  }
  RMK_close(h);
  ExpectVerifierClean(path_);
}

// Filling a serial field walks the fields as key building does, except that the length code 244 is
// followed by a 4-byte length there.
TEST_P(KeyedWriteTest, SerialFieldsAreFoundBehindEveryLengthCode) {
  // The serial segment's field starts as four zero bytes behind its length byte of 4. The expected
  // record has the per-file counter (1, 2, 3 across the cases) in the first byte and zeros after
  // it.
  FileHandle* h = Create(LengthPrefixedDesign(40, {{0, 0, 3}, {2, 0, 4, false, qln::kSegmentBinarySerial}}));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  struct Case {
    const char* code;
    std::string firstField;
  };
  const Case cases[] = {
      {"242", std::string("\xF2\x00\x02" "AB", 5)},
      {"244", std::string("\xF4\x00\x00\x00\x02" "CD", 7)},
      {"0x92", "\x92" "EFG"},
  };
  uint8_t serial = 0;
  for (const Case& c : cases) {
    const std::string serialField("\x04\x00\x00\x00\x00", 5);
    ASSERT_EQ(Put(h, c.firstField + serialField), 0) << c.code;
    const std::string numbered = std::string("\x04") + static_cast<char>(++serial) + std::string(3, '\0');
    EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), c.firstField + numbered) << c.code;
  }
  RMK_close(h);
  ExpectVerifierClean(path_);
}

TEST_P(KeyedWriteTest, DictionaryElementsAreAddedReplacedAndLinked) {
  FileHandle* h = Create(PeopleDesign());
  struct Step {
    int32_t index;
    std::string payload;
    int32_t result;
  };
  // Index 5 lies past the three-element chain and fails. Replacing index 1 with "2nd", a size
  // different from "SECOND", still replaces it. Index -1 puts a new element at the head.
  const Step steps[] = {
      {0, "head", 0},  {1, "second", 0},      {2, "third", 0},       {1, "SECOND", 0},  // same size: in place
      {1, "2nd", 0},   {5, "too far", RMK_E_END_OF_FILE}, {-1, "new head", 0},
  };
  for (const Step& s : steps) {
    const int32_t result = RMK_dict_add(h, s.index, s.payload.data(), static_cast<int32_t>(s.payload.size()));
    EXPECT_EQ(result == -1 ? RMK_geterrno(h) : result, s.result) << s.index << " " << s.payload;
  }
  std::vector<std::string> chain;
  char buffer[32];
  // Element i is read until the call fails, which collects the whole chain in order.
  for (int32_t i = 0, n; (n = RMK_dict(h, i, buffer, sizeof buffer)) >= 0; ++i) chain.emplace_back(buffer, n);
  EXPECT_EQ(chain, (std::vector<std::string>{"new head", "head", "2nd", "third"}));
  RMK_close(h);
  ExpectVerifierClean(path_);
}

TEST_F(KeyedFirstWriteTest, APasswordSetOnceGuardsTheFile) {
  FileHandle* h = Create(PeopleDesign());
  ASSERT_EQ(Put(h, "E001|x|"), 0);
  // The 22-byte element exists before the password is set, so the access element the password adds
  // goes after it and element 0 keeps 22 bytes.
  ASSERT_EQ(RMK_dict_add(h, 0, "not the access element", 22), 0);
  char password[] = "opensesame";
  EXPECT_EQ(RMK_SetPswd(h, password, 10, 1), 0);
  EXPECT_STREQ(password, "opensesame") << "the caller's buffer is left alone";
  // A second call to set a password is refused while the first password stands.
  EXPECT_EQ(RMK_SetPswd(h, "other", 5, 0), RMK_PASSWORD_ALREADY_SET);
  RMK_close(h);

  FileHandle* without = Open(path_);
  ASSERT_NE(without, RMK_BAD_HANDLE) << "level 1 opens without the password";
  EXPECT_EQ(Put(without, "E002|y|"), RMK_E_WRITE) << "but read-only";
  RMK_close(without);
  FileHandle* with = Open(path_, "opensesame");
  ASSERT_NE(with, RMK_BAD_HANDLE);
  EXPECT_EQ(Put(with, "E002|y|"), 0);
  char element[64];
  EXPECT_EQ(RMK_dict(with, 0, element, sizeof element), 22) << "the access element went after the existing one";
  RMK_close(with);
}

TEST_P(KeyedWriteTest, TransactionsCommitOrDropEveryChange) {
  FileHandle* h = Create(PeopleDesign());
  ASSERT_EQ(Put(h, "F001|kept|"), 0);
  ASSERT_EQ(RMK_BeginTX(env_), 0);
  ASSERT_EQ(Put(h, "F002|dropped|"), 0);
  ASSERT_EQ(Put(h, "F001|changed|", RMK_update), 0);
  ASSERT_EQ(RMK_remove(h, "F001", 4), 0);
  EXPECT_EQ(RMK_RollbackTX(env_), 0);
  // The rollback undid the insert of F002, the update and the remove, so only the committed F001
  // remains.
  ASSERT_EQ(RMK_seek(h, "", -1, 1), -1);
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "F001|kept|");
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "error 4");

  ASSERT_EQ(RMK_BeginTX(env_), 0);
  ASSERT_EQ(Put(h, "F003|committed|"), 0);
  EXPECT_EQ(RMK_close(h), 0) << "closed inside the transaction";
  // The handle was closed inside the transaction, so its file still counts as open until the
  // commit ends the transaction.
  EXPECT_EQ(GetNumOpenFiles(), 1);
  EXPECT_EQ(RMK_CommitTX(env_), 0);
  EXPECT_EQ(GetNumOpenFiles(), 0);
  FileHandle* again = Open(path_);
  ASSERT_EQ(RMK_seek(again, "F003", 4, 1), 0);
  EXPECT_EQ(ReadRecord(again, RMK_READ_CURRENT), "F003|committed|");
  RMK_close(again);
  ExpectVerifierClean(path_);
}

TEST_F(KeyedFirstWriteTest, RecordsContinueIntoExtentFiles) {
  KeyedFileDesign design;
  design.maxRecordLength = 200;
  design.keys = {{{SegmentDesign{0, 0, 6}}}};
  design.extentFileSize = 64 * 1024;  // extents begin at the first group boundary past this size
  FileHandle* h = Create(design);
  ASSERT_NE(h, RMK_BAD_HANDLE);
  // One group of 1 KiB blocks spans 1018 blocks; 6000 records of 200 bytes need more than that.
  ASSERT_EQ(RMK_BeginTX(env_), 0);
  // The loop commits after every 500th record (i = 499, 999, … 5999) and begins again, twelve
  // commits in all. The commit after the loop ends a transaction with no writes.
  for (int i = 0; i < 6000; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "%06d", i);
    const std::string record = key + std::string(194, static_cast<char>('a' + i % 26));
    ASSERT_EQ(Put(h, record), 0) << i;
    if (i % 500 == 499) {
      ASSERT_EQ(RMK_CommitTX(env_), 0);
      ASSERT_EQ(RMK_BeginTX(env_), 0);
    }
  }
  ASSERT_EQ(RMK_CommitTX(env_), 0);
  RMK_close(h);
  EXPECT_TRUE(std::ifstream(path_ + ".001").good()) << "the file continued in an extent file";
  h = Open(path_);
  int records = 0;
  char buffer[256];
  // The handle is freshly opened, so reading next walks key 0 from its start. Each key must equal
  // the count so far, zero-padded to six digits.
  for (int32_t n; (n = RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT)) >= 0; ++records) {
    ASSERT_EQ(n, 200);
    ASSERT_EQ(std::string(buffer, 6), (std::ostringstream() << std::setw(6) << std::setfill('0') << records).str());
  }
  EXPECT_EQ(records, 6000);
  RMK_close(h);
  ExpectVerifierClean(path_);
}

// The parameter names the instances "first" and "second" after the format under test.
INSTANTIATE_TEST_SUITE_P(Formats, KeyedWriteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "second" : "first"; });

}  // namespace
