/*
 * Tests reading keyed files by key, by position and in physical order, with each test run once per
 * keyed format through the bool parameter. The fixture's Build passes first-format designs to
 * FileTest::Build, and second-format ones, marked secondFormat and with a block size code of at
 * least 3, to BuildKeyed2File. ReadAll steps one way until a read fails and expects that failure
 * to be end-of-file. Tests cover key order both ways, seek misses, current-record reads with
 * locks, alternate keys and RMK_GetKey, argument checks, stored record forms, positions, and
 * duplicate and descending keys. Parts a format lacks return early or are skipped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "keys/key_model.h"
#include "qlnio.h"
#include "support/file_test.h"
#include "support/keyed2_builder.h"
#include "support/keyed_designs.h"

namespace {

using qln::testing::BuiltRecord;
using qln::testing::ReadRecord;
using qln::testing::FieldKeyDesign;
using qln::testing::SmallNodes;
using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;

// Records "code|name|amount": key 0 the 4-byte code, key 1 the upper-cased name (an alternate key),
// key 2 the amount as a number with two decimals.
KeyedFileDesign CustomerDesign() {
  KeyedFileDesign design = FieldKeyDesign(60, {{4}, {8, qln::kSegmentUpperCase}, {8, qln::kSegmentTypeNumeric, 2}});
  design.creationTime = 1000;
  return design;
}

// Codes are C plus (i * 37) % 1000 in three digits, so up to 1000 records get distinct codes in an
// order unlike insertion order; names cycle through seven, so 21 records hold each three times.
// Amounts run from -1000.5 to 3999.5, putting negatives into the numeric key. Record 1 is
// "C037|jones|1919.5".
std::vector<BuiltRecord> Customers(int count) {
  static const char* names[] = {"smith", "jones", "brown", "adams", "clark", "baker", "young"};
  std::vector<BuiltRecord> records;
  for (int i = 0; i < count; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "C%03d", (i * 37) % 1000);
    const std::string amount = std::to_string((i * 7919) % 5000 - 1000) + ".5";
    records.push_back({"", std::string(code) + "|" + names[i % 7] + "|" + amount});
  }
  return records;
}

// The reading tests run on both keyed formats: the parameter is true for the second one, whose files
// the builder of that format makes (without the first format's node-size option: its trees split at
// the sizes of their blocks).
class KeyedReadTest : public qln::testing::FileTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool SecondFormat() const { return GetParam(); }

  // The design is taken by value so the second-format changes stay local; BuildKeyed2File must
  // report no error.
  std::string Build(KeyedFileDesign design, const std::vector<BuiltRecord>& records,
                    const qln::testing::BuildOptions& options = {}) {
    if (!SecondFormat()) return FileTest::Build(design, records, options);
    design.secondFormat = true;
    design.blockSizeCode = std::max<uint8_t>(design.blockSizeCode, 3);
    const std::string path = NewPath();
    EXPECT_EQ(qln::testing::BuildKeyed2File(env_, path, design, records), "");
    return path;
  }

  // Reads every record from the current position in one direction.
  static std::vector<std::string> ReadAll(FileHandle* h, int32_t mode) {
    std::vector<std::string> out;
    char buffer[200];
    // The loop ends at the first negative return; the 200-byte buffer is larger than any record
    // these tests build.
    for (int32_t n; (n = RMK_read(h, buffer, sizeof buffer, mode)) >= 0;) out.emplace_back(buffer, n);
    EXPECT_EQ(RMK_geterrno(h), RMK_E_END_OF_FILE);
    return out;
  }
};

// A file made by CreateKeyedFile with no records opens; stepping forward fails with end-of-file
// and a seek fails with RMK_E_INVALID_KEY.
TEST_P(KeyedReadTest, ANewEmptyFileOpensAndHasNoRecords) {
  const std::string path = dir_.path() + "/empty.dat";
  ASSERT_EQ(qln::tools::CreateKeyedFile(path, CustomerDesign()), "");
  FileHandle* h = Open(path);
  ASSERT_NE(h, RMK_BAD_HANDLE) << lastError_;
  char buffer[100];
  EXPECT_EQ(RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_END_OF_FILE);
  EXPECT_EQ(RMK_seek(h, "C001", 4, 1), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_INVALID_KEY);
  EXPECT_EQ(RMK_close(h), 0);
}

// For each of the three keys, with cached stepping off and then on, the forward read must follow
// the key's field in sorted order, and the backward read must give the same records reversed. The
// expected order compares only the key's field, numerically for the amount, so records tied on a
// name may come in any order.
TEST_P(KeyedReadTest, EveryKeyReadsInItsOrderBothWays) {
  const std::vector<BuiltRecord> records = Customers(60);
  FileHandle* h = Open(Build(CustomerDesign(), records, SmallNodes(3)));  // several leaves and levels
  ASSERT_NE(h, RMK_BAD_HANDLE) << lastError_;

  // field(data, n) returns the n-th '|'-separated field counting from 1, the field that key n is
  // built on; field("C037|jones|1919.5", 2) is "jones".
  auto field = [](const std::string& data, int n) {
    size_t start = 0;
    for (int i = 1; i < n; ++i) start = data.find('|', start) + 1;
    return data.substr(start, data.find('|', start) - start);
  };
  for (int stepping = 0; stepping <= 1; ++stepping)  // cached stepping off, then on
  for (int key = 1; key <= 3; ++key) {
    env_->cachedStepping = stepping;
    SCOPED_TRACE("cached stepping " + std::to_string(stepping));
    std::vector<std::string> expected;
    for (const BuiltRecord& r : records) expected.push_back(r.data);
    std::stable_sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
      // Byte order on the lower-case names equals the order of their upper-cased key values.
      if (key == 3) return std::stod(field(a, 3)) < std::stod(field(b, 3));
      return field(a, key) < field(b, key);
    });
    ASSERT_EQ(RMK_seek(h, "", -1, key), -1) << "an empty key positions before the first record";
    const std::vector<std::string> forward = ReadAll(h, RMK_READ_NEXT);
    ASSERT_EQ(forward.size(), records.size()) << key;
    for (size_t i = 0; i < forward.size(); ++i) {
      EXPECT_EQ(field(forward[i], key), field(expected[i], key)) << "key " << key << " at " << i;
    }
    // After end-of-file the position stays on the last record, so the backward pass starts before
    // it and returns one record fewer; reversed, it must match the start of the forward list.
    std::vector<std::string> backward = ReadAll(h, RMK_READ_PREVIOUS);
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(backward.size() + 1, forward.size()) << "backwards from the last record";
    EXPECT_TRUE(std::equal(backward.begin(), backward.end(), forward.begin()));
  }
}

}  // namespace

namespace {

// One-byte keys: the seek and end-of-file semantics.
KeyedFileDesign LetterDesign() {
  // Key 1 is the first byte and key 2 the next three, so a one-letter seek on key 1 can hit a
  // record exactly.
  KeyedFileDesign design;
  design.maxRecordLength = 20;
  design.keys = {{{SegmentDesign{0, 0, 1}}}, {{SegmentDesign{0, 1, 3}}}};
  return design;
}

// A seek for B fails with RMK_E_INVALID_KEY but stands between A and C, so the next read gives C
// and, after the same miss, the previous read gives A. A failed next read at the last record keeps
// the position there, so a previous read then gives the one before it, and the error number stays.
TEST_P(KeyedReadTest, SeekMissPositionsBetweenNeighbours) {
  FileHandle* h = Open(Build(LetterDesign(), {{"", "Axxx"}, {"", "Cyyy"}, {"", "Ezzz"}}));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  char buffer[32] = {};
  EXPECT_EQ(RMK_seek(h, "B", 1, 1), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_INVALID_KEY);
  EXPECT_EQ(RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT), 4);
  EXPECT_EQ(std::string(buffer, 4), "Cyyy");
  EXPECT_EQ(RMK_seek(h, "B", 1, 1), -1);
  EXPECT_EQ(RMK_read(h, buffer, sizeof buffer, RMK_READ_PREVIOUS), 4);
  EXPECT_EQ(std::string(buffer, 4), "Axxx");

  EXPECT_EQ(RMK_seek(h, "E", 1, 1), 0);
  EXPECT_EQ(RMK_read(h, buffer, sizeof buffer, RMK_READ_CURRENT), 4);
  EXPECT_EQ(std::string(buffer, 4), "Ezzz");
  EXPECT_EQ(RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_END_OF_FILE);
  EXPECT_EQ(RMK_read(h, buffer, sizeof buffer, RMK_READ_PREVIOUS), 4) << "the position stayed on the last record";
  EXPECT_EQ(std::string(buffer, 4), "Cyyy");
  EXPECT_EQ(RMK_geterrno(h), RMK_E_END_OF_FILE) << "a later success does not clear the number";

  // A fresh handle stands before the first record: stepping back fails, stepping forward reads it.
  FileHandle* fresh = Open(Build(LetterDesign(), {{"", "Axxx"}}));
  EXPECT_EQ(RMK_read(fresh, buffer, sizeof buffer, RMK_READ_PREVIOUS), -1) << "nothing before the first record";
  EXPECT_EQ(RMK_read(fresh, buffer, sizeof buffer, RMK_READ_NEXT), 4);
}

// Reading the current record after a seek, with cached stepping off and on: an exact seek reads its
// record, a miss reads the next one, a record removed by another environment in between is not read,
// and a read that lets the kept locks go lets them go.
TEST_P(KeyedReadTest, ReadingTheCurrentRecordAfterASeek) {
  const std::string path = Build(LetterDesign(), {{"", "Axxx"}, {"", "Cyyy"}, {"", "Ezzz"}, {"", "Gvvv"}});
  FileHandle* h = Open(path);
  ASSERT_NE(h, RMK_BAD_HANDLE);
  Environment* other = RMK_AllocEnv();
  ASSERT_NE(other, nullptr);
  // Not waiting for record locks makes a refused lock give "error 23" at once instead of blocking
  // the test.
  RMSetEnvMode(other, RM_ENV_LOCK_OPTIONS, kLockNoWaitRecord);
  FileHandle* theirs = ExpectOpen(path, other);
  for (int stepping = 0; stepping <= 1; ++stepping) {
    SCOPED_TRACE("cached stepping " + std::to_string(stepping));
    env_->cachedStepping = stepping;
    EXPECT_EQ(RMK_seek(h, "C", 1, 1), 0);
    EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), "Cyyy");
    EXPECT_EQ(RMK_seek(h, "B", 1, 1), -1);
    EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), "Cyyy") << "a miss stands before the next record";

    EXPECT_EQ(RMK_seek(h, "A", 1, 1), 0);
    // The locked current read keeps A locked, so the other environment is refused until the
    // unlock-kept read of E lets A go.
    EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT | RMK_READ_LOCK), "Axxx");
    ASSERT_EQ(RMK_seek(theirs, "A", 1, 1), 0);
    EXPECT_EQ(ReadRecord(theirs, RMK_READ_CURRENT | RMK_READ_LOCK), "error 23") << "kept";
    EXPECT_EQ(RMK_seek(h, "E", 1, 1), 0);
    EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT | RMK_READ_UNLOCK_KEPT), "Ezzz");
    EXPECT_EQ(ReadRecord(theirs, RMK_READ_CURRENT | RMK_READ_LOCK), "Axxx") << "the kept lock was let go";
    // The other environment's lock on A is freed so the next stepping pass starts the same way.
    RMK_UnlockRecord(theirs, RMK_ALL_RECORDS);
  }
  if (SecondFormat()) return;  // it does not remove records yet
  EXPECT_EQ(RMK_seek(h, "E", 1, 1), 0);
  // E is removed through the other environment while h stands on it, so h's current read must move
  // on to G.
  ASSERT_EQ(RMK_remove(theirs, "E", 1), 0);
  EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), "Gvvv") << "the removed record is gone";
  RMK_close(theirs);
  RMK_DeAllocEnv(other);
}

// Seeking key 2 with only the five name bytes finds the first brown record, and stepping on finds
// the other two. RMK_GetKey numbers keys from 0, so its key 1 is the name key; after seeking C037
// it returns that record's name value and moves stepping onto the name key, so the next read is
// another jones record.
TEST_P(KeyedReadTest, AlternateKeysFindTheirFirstRecordAndGetKeyMovesThePosition) {
  const std::vector<BuiltRecord> records = Customers(21);  // every name three times
  FileHandle* h = Open(Build(CustomerDesign(), records));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  char buffer[100] = {};
  EXPECT_EQ(RMK_seek(h, "brown", 5, 2), 0) << "a value without its record address is found (case-folded)";
  ASSERT_GT(RMK_read(h, buffer, sizeof buffer, RMK_READ_CURRENT), 0);
  EXPECT_NE(std::string(buffer).find("|brown|"), std::string::npos);
  int sameName = 0;
  // Counting stops at the first record that is not brown.
  for (int32_t n; (n = RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT)) > 0 && std::string(buffer, n).find("|brown|") != std::string::npos;) {
    ++sameName;
  }
  EXPECT_EQ(sameName, 2);

  ASSERT_EQ(RMK_seek(h, "C037", 4, 1), 0);
  char key[16] = {};
  EXPECT_EQ(RMK_GetKey(h, key, sizeof key, 1), 9) << "the 5 name bytes, then the 4-byte record address";
  EXPECT_EQ(std::string(key, 5), "JONES");
  ASSERT_GT(RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT), 0);
  EXPECT_NE(std::string(buffer).find("|jones|"), std::string::npos) << "stepping now follows the name key";
  EXPECT_EQ(RMK_GetKey(h, key, 2, 1), -1) << "a buffer shorter than the key without its suffix";
  EXPECT_EQ(RMK_geterrno(h), RMK_E_LENGTH);
}

// Each call gets one bad argument and must return -1 with its own error number, read from the
// handle right after it. Length -2 is refused, while length -1 with an empty key is the seek used
// above to stand before the first record.
TEST_P(KeyedReadTest, KeyCallsCheckTheirArguments) {
  FileHandle* h = Open(Build(CustomerDesign(), Customers(3)));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  char key[32] = "smith";
  // One byte past the 60 given to FieldKeyDesign.
  char tooLong[61] = {};
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t error;
  };
  std::vector<Case> cases = {
      {"key number past the last key", [&] { return RMK_seek(h, "x", 1, 4); }, RMK_E_KEY_NUMBER},
      {"key longer than the key", [&] { return RMK_seek(h, "C0010000", 6, 1); }, RMK_E_LENGTH},
      {"negative key length", [&] { return RMK_seek(h, "C001", -2, 1); }, RMK_E_LENGTH},
      {"keyadjust past the last key", [&] { return RMK_keyadjust(h, key, 5, 9); }, RMK_E_KEY_NUMBER},
      {"GetKey without a buffer", [&] { return RMK_GetKey(h, nullptr, 10, 0); }, RMK_E_LENGTH},
      {"read by address 0", [&] { return RMK_read(h, key, sizeof key, 9); }, RMK_E_FUNCTION_CODE},
      {"negative data offset", [&] { return RMK_ExtReadDirect(h, key, sizeof key, RMK_READ_NEXT, -1, 0); },
       RMK_E_RECORD_OFFSET},
      {"GetKey past the last key", [&] { return RMK_GetKey(h, key, sizeof key, 7); }, RMK_E_KEY_NUMBER},
  };
  cases.push_back({"a record longer than the file takes",
                   [&] { return RMK_insert(h, tooLong, sizeof tooLong, nullptr, 0); }, RMK_E_RECORD_SIZE});
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(RMK_geterrno(h), c.error) << c.what;
  }
  // RMK_keyadjust on key 2 upper-cases the value in place, as that key stores names.
  EXPECT_EQ(RMK_keyadjust(h, key, 5, 2), 0);
  EXPECT_EQ(std::string(key, 5), "SMITH");
}

}  // namespace

namespace {

// Records whose data compress well and whose keys are their first 6 bytes.
std::vector<BuiltRecord> Repetitive(int count, size_t length) {
  // Keys are K plus i * 3 in five digits, so key order is insertion order and "K00003" is record
  // 1. The rest repeats one letter with a digit at byte 10 and every 17th byte after, so runs
  // compress but are broken up; length must be at least 6.
  std::vector<BuiltRecord> records;
  for (int i = 0; i < count; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "K%05d", i * 3);
    std::string data = std::string(key) + std::string(length - 6, static_cast<char>('a' + i % 26));
    for (size_t at = 10; at < data.size(); at += 17) data[at] = static_cast<char>('0' + i % 10);
    records.push_back({"", data});
  }
  return records;
}

// Each variant builds 25 records with one storage choice and must read them back byte for byte in
// key order; maxRecordLength 50 against 130-byte records forces continuation pieces. Record 1 then
// checks sizing: a null zero-length buffer gives the full length, a 5-byte buffer gives
// RMK_READ_TOO_SMALL yet fills those 5 bytes, and RMK_ExtReadDirect from data offset 5 gives the
// rest.
TEST_P(KeyedReadTest, StoredFormsReadBackExactly) {
  struct Variant {
    const char* what;
    bool blockFormat;
    qln::tools::Compression compression;
    bool longRecords;
    size_t length;
  };
  const Variant variants[] = {
      {"plain", true, qln::tools::Compression::kNone, false, 40},
      {"run-length", true, qln::tools::Compression::kRunLength, false, 60},
      {"run-length, not compressible", true, qln::tools::Compression::kRunLength, false, 8},
      {"zlib", true, qln::tools::Compression::kZlib, false, 60},
      {"slot format", false, qln::tools::Compression::kNone, false, 40},
      {"continuation pieces", true, qln::tools::Compression::kNone, true, 130},
      {"continuation pieces, run-length", true, qln::tools::Compression::kRunLength, true, 130},
  };
  for (const Variant& v : variants) {
    if (SecondFormat() && !v.blockFormat) continue;  // the second format has no slot format
    KeyedFileDesign design;
    design.blockFormat = v.blockFormat;
    design.compression = v.compression;
    design.longRecords = v.longRecords;
    design.maxRecordLength = v.longRecords ? 50 : 64;
    design.keys = {{{SegmentDesign{0, 0, 6}}}};
    const std::vector<BuiltRecord> records = Repetitive(25, v.length);
    FileHandle* h = Open(Build(design, records, SmallNodes(4)));
    ASSERT_NE(h, RMK_BAD_HANDLE) << v.what << " " << lastError_;
    std::vector<std::string> read = ReadAll(h, RMK_READ_NEXT);
    ASSERT_EQ(read.size(), records.size()) << v.what;
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], records[i].data) << v.what << " record " << i;

    ASSERT_EQ(RMK_seek(h, "K00003", 6, 1), 0) << v.what;
    EXPECT_EQ(RMK_read(h, nullptr, 0, RMK_READ_CURRENT), static_cast<int32_t>(v.length)) << v.what;
    char small[5];
    EXPECT_EQ(RMK_read(h, small, sizeof small, RMK_READ_CURRENT), RMK_READ_TOO_SMALL) << v.what;
    EXPECT_EQ(std::string(small, sizeof small), records[1].data.substr(0, 5)) << v.what;
    char rest[200];
    const int32_t n = RMK_ExtReadDirect(h, rest, sizeof rest, RMK_READ_CURRENT, 5, 0);
    // std::max keeps a failed read's -1 from becoming a string length.
    EXPECT_EQ(std::string(rest, std::max(n, 0)), records[1].data.substr(5)) << v.what << ": reading on from an offset";
    RMK_close(h);
  }
}

// 70-byte records with maxRecordLength 30 are stored in continuation pieces. Seeking key -1000
// with no value selects physical order, and the pass must return each record once and no piece as
// a record, so it is compared after sorting. RMK_RawReadMode with 0 must return 1 and then 0.
TEST_P(KeyedReadTest, PhysicalOrderVisitsEveryRecordOnceAndSkipsContinuationPieces) {
  KeyedFileDesign design;
  design.maxRecordLength = 30;
  design.longRecords = true;
  design.keys = {{{SegmentDesign{0, 0, 6}}}};
  const std::vector<BuiltRecord> records = Repetitive(12, 70);
  FileHandle* h = Open(Build(design, records));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  ASSERT_EQ(RMK_seek(h, nullptr, 0, -1000), 0);
  std::vector<std::string> read = ReadAll(h, RMK_READ_NEXT);
  std::sort(read.begin(), read.end());
  ASSERT_EQ(read.size(), records.size());
  for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], records[i].data);
  EXPECT_EQ(RMK_RawReadMode(h, 0), 1);
  EXPECT_EQ(RMK_RawReadMode(h, 0), 0);
  if (SecondFormat()) return;  // the second format has no slot format

  // The same records in slot format refuse physical order with RMK_E_KEY_NUMBER.
  KeyedFileDesign slots = design;
  slots.blockFormat = false;
  slots.longRecords = false;
  slots.maxRecordLength = 70;
  FileHandle* slotFile = Open(Build(slots, records));
  EXPECT_EQ(RMK_seek(slotFile, nullptr, 0, -1000), -1);
  EXPECT_EQ(RMK_geterrno(slotFile), RMK_E_KEY_NUMBER) << "physical order needs the block format";
}

// The position from RMK_getpos after reading C111 brings RMK_setpos back to that record after
// stepping away. RMK_ExtReadDirect with mode 0x10 reads the record at that position, while
// RMK_read in that mode, having no position argument, fails. Position + 40 names an empty slot and
// is refused.
TEST_P(KeyedReadTest, PositionsRoundTripThroughGetposAndSetpos) {
  FileHandle* h = Open(Build(CustomerDesign(), Customers(30), SmallNodes(3)));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  char first[100] = {};
  char again[100] = {};
  ASSERT_EQ(RMK_seek(h, "C111", 4, 1), 0);
  const int32_t n = RMK_read(h, first, sizeof first, RMK_READ_CURRENT);
  const int32_t position = RMK_getpos(h);
  ASSERT_GT(position, 0);
  ASSERT_GT(RMK_read(h, again, sizeof again, RMK_READ_NEXT), 0);
  EXPECT_EQ(RMK_setpos(h, static_cast<uint32_t>(position)), 0);
  EXPECT_EQ(RMK_read(h, again, sizeof again, RMK_READ_CURRENT), n);
  EXPECT_STREQ(again, first);
  EXPECT_EQ(RMK_read(h, again, sizeof again, static_cast<int32_t>(0x10)), -1) << "by address needs one";
  EXPECT_EQ(RMK_ExtReadDirect(h, again, sizeof again, 0x10, 0, static_cast<uint32_t>(position)), n);
  EXPECT_STREQ(again, first);
  EXPECT_EQ(RMK_setpos(h, static_cast<uint32_t>(position) + 40), RMK_E_INVALID_KEY) << "an empty slot";
}

// With duplicates on the primary key the three AA records read in the order built and BB after
// them; the stored key of BBtwo, built second, is its value and then a four-byte suffix 0, 0, 0,
// 2.
TEST_P(KeyedReadTest, DuplicatePrimaryKeysReadInInsertionOrder) {
  KeyedFileDesign design;
  design.maxRecordLength = 20;
  design.keys = {{{SegmentDesign{0, 0, 2, false, qln::kSegmentDuplicates}}}};
  FileHandle* h = Open(Build(design, {{"", "AAone"}, {"", "BBtwo"}, {"", "AAthree"}, {"", "AAfour"}}));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  EXPECT_EQ(RMK_seek(h, "AA", 2, 1), 0);
  char buffer[32] = {};
  ASSERT_EQ(RMK_read(h, buffer, sizeof buffer, RMK_READ_CURRENT), 5);
  EXPECT_STREQ(buffer, "AAone");
  EXPECT_EQ(ReadAll(h, RMK_READ_NEXT), (std::vector<std::string>{"AAthree", "AAfour", "BBtwo"}));
  char key[8] = {};
  ASSERT_EQ(RMK_seek(h, "BB", 2, 1), 0);
  EXPECT_EQ(RMK_GetKey(h, key, sizeof key, 0), 6);
  EXPECT_EQ(std::string(key, 6), std::string("BB\0\0\0\2", 6)) << "the value ends with its serial suffix";
}

// A descending segment reads the largest value first; "ab" sorts between "bbb" and "aaa" because
// its second byte is greater than that of "aaa".
TEST_P(KeyedReadTest, DescendingKeysReadFromTheLargest) {
  KeyedFileDesign design;
  design.maxRecordLength = 20;
  design.keys = {{{SegmentDesign{0, 0, 3, true}}}};
  FileHandle* h = Open(Build(design, {{"", "bbb"}, {"", "aaa"}, {"", "ccc"}, {"", "ab"}}));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  EXPECT_EQ(ReadAll(h, RMK_READ_NEXT), (std::vector<std::string>{"ccc", "bbb", "ab", "aaa"}));
}

// ::testing::Bool() runs every test with false and true, named First and Second.
INSTANTIATE_TEST_SUITE_P(BothFormats, KeyedReadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Second" : "First"; });

}  // namespace
