// Indexed files through the C interface: files made by the creation library, opened with RMK_OpenExt,
// read and written as a database driver would.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/records.h"
#include "cli/design_json.h"
#include "common/bytes.h"
#include "create/indexed_create.h"
#include "qlnio.h"
#include "support/file_bytes.h"
#include "support/file_test.h"
#include "support/run_tool.h"

namespace {

using qln::testing::PatchFileBytes;
using qln::testing::ReadFileBytes;
using qln::testing::TempDir;
using qln::tools::IndexedFileDesign;

// Record length given to every file this test creates unless a design sets its own; Read's buffer
// holds the 8-digit record number plus one such record.
constexpr int32_t kRecordLength = 100;

// The record count as stored on disk: a big-endian 32-bit value at byte 14 of the header, read
// from the file itself rather than through a handle, so it shows only what a write has already put
// there.
uint32_t HeaderCount(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  return qln::GetBE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 14);
}

class IndexedTest : public qln::testing::FileTest {
 protected:
  // Creates an indexed file (of kRecordLength bytes a record unless the design says) and returns its name.
  std::string CreateIndexed(IndexedFileDesign design = {}) {
    // A record length of 0 stands for unset here, so a default design gets kRecordLength and a
    // design with its own length keeps it.
    if (design.recordLength == 0) design.recordLength = kRecordLength;
    const std::string path = NewPath();
    // CreateIndexedFile returns an error text, empty on success; EXPECT rather than ASSERT lets
    // the path come back even when creation failed.
    EXPECT_EQ(qln::tools::CreateIndexedFile(path, design), "");
    return path;
  }
  // The result of a write: 0, or the error number.
  static int32_t Write(FileHandle* h, const std::string& key, const std::string& data) {
    const int32_t result = RMK_write(h, data.data(), static_cast<int32_t>(data.size()), key.data(),
                                     static_cast<int32_t>(key.size()));
    // Folding the error number into the result lets each test compare one value against 0 or an
    // RMK_E_ constant.
    return result == 0 ? 0 : RMK_geterrno(h);
  }
  // The bytes read without their zero padding, or "error N".
  static std::string Read(FileHandle* h, int32_t mode, uint32_t position = 0, int32_t offset = 0) {
    // A read gives the record number as 8 digits followed by the record, so 8 + kRecordLength
    // bytes hold a whole one; zeroed so that unused bytes are NUL.
    char buffer[8 + kRecordLength] = {};
    // The data offset comes before the position, and a position of 0 leaves the choice of record
    // to the mode.
    const int32_t n = RMK_ExtReadDirect(h, buffer, sizeof buffer, mode, offset, position);
    if (n < 0) return "error " + std::to_string(RMK_geterrno(h));
    std::string text(buffer, static_cast<size_t>(n));
    // Trailing NULs are the padding up to the record length and are cut; for a result of only NULs
    // find_last_not_of gives npos, and npos + 1 wraps to 0, giving an empty string.
    return text.substr(0, text.find_last_not_of('\0') + 1);
  }
};

TEST_F(IndexedTest, WritesAppendOneRecordAtATimeAndPadToTheRecordLength) {
  const std::string path = CreateIndexed();
  FileHandle* h = ExpectOpen(path);
  // The position starts at record 0, and an empty file has no record 0 yet.
  EXPECT_EQ(Read(h, RMK_READ_CURRENT), "error 4") << "record 0 of an empty file";
  EXPECT_EQ(Write(h, "0", "first"), 0);
  EXPECT_EQ(HeaderCount(path), 1u);
  // With a count of 1, key 2 is past the count; a key equal to the count appends and a smaller one
  // rewrites.
  EXPECT_EQ(Write(h, "2", "gap"), RMK_E_END_OF_FILE) << "record 2 would leave a gap";
  // The key is parsed as a number, so "00000001" is record 1, which equals the count and appends.
  EXPECT_EQ(Write(h, "00000001", "second"), 0);
  EXPECT_EQ(Write(h, "0", "1st"), 0) << "rewriting keeps the count";
  EXPECT_EQ(HeaderCount(path), 2u);
  // The position follows the record just written, record 0 here, so the next-read below starts
  // from it.
  EXPECT_EQ(RMK_getpos(h), 0);

  const std::string bytes = ReadFileBytes(path);
  // A 512-byte header followed by fixed-size records: 512 + 2 * 100 = 712 bytes.
  ASSERT_EQ(bytes.size(), 512u + 2 * kRecordLength);
  EXPECT_EQ(bytes.substr(512, kRecordLength), "1st" + std::string(kRecordLength - 3, '\0'))
      << "a shorter rewrite leaves no bytes of the longer record behind";
  EXPECT_EQ(Read(h, RMK_READ_NEXT), "00000001second");
  // Number and data come run together: record 0 gives "00000000" followed by "1st".
  EXPECT_EQ(Read(h, RMK_READ_PREVIOUS), "000000001st");
  EXPECT_EQ(Read(h, RMK_READ_PREVIOUS), "error 4");
  EXPECT_EQ(RMK_close(h), 0);
}

TEST_F(IndexedTest, SettingsReadTheCountAndTheCachedHeader) {
  FileHandle* h = ExpectOpen(CreateIndexed());
  EXPECT_EQ(RMGetEnvMode(h, RM_FILE_RECORD_COUNT), 0);
  for (const char* key : {"0", "1", "2"}) ASSERT_EQ(Write(h, key, key), 0);
  EXPECT_EQ(RMGetEnvMode(h, RM_FILE_RECORD_COUNT), 3);
  // For RM_FILE_CACHED_HEADER the returned value is the address of the handle's header copy, which
  // holds the same count at byte 14 as the file.
  const auto* header = reinterpret_cast<const uint8_t*>(RMGetEnvMode(h, RM_FILE_CACHED_HEADER));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(header), 8), "[Zodido]");
  EXPECT_EQ(qln::GetBE32(header + 14), 3u);
  EXPECT_EQ(RMK_close(h), 0);
}

TEST_F(IndexedTest, WritesAreRefusedWithTheirErrorNumbers) {
  IndexedFileDesign design;
  design.maxRecords = 2;
  FileHandle* h = ExpectOpen(CreateIndexed(design));
  ASSERT_EQ(Write(h, "0", "a"), 0);
  ASSERT_EQ(Write(h, "1", "b"), 0);
  struct Case {
    const char* key;
    std::string data;
    int32_t expected;
  };
  // Each case runs on the file the earlier ones left. Key 2 equals the count but meets the
  // maximum; key 3 is past the count, reported before fullness; 99999999999 does not fit as a
  // number and counts as past the end; 101 bytes exceed the record length; the last case rewrites
  // record 0 with 100 bytes.
  const Case cases[] = {
      {"2", "c", RMK_E_FILE_FULL},                       // the maximum is reached
      {"3", "c", RMK_E_END_OF_FILE},                     // beyond the count comes first
      {"12A", "c", RMK_E_KEY_NUMBER},
      {"99999999999", "c", RMK_E_END_OF_FILE},           // the number overflows
      {"1", std::string(kRecordLength + 1, 'x'), RMK_E_RECORD_SIZE},
      {"", std::string(kRecordLength, 'x'), 0},          // an empty key is record 0
  };
  for (const Case& c : cases) EXPECT_EQ(Write(h, c.key, c.data), c.expected) << c.key;
  EXPECT_EQ(RMK_write(h, "z", 1, "1", -5), -1) << "a key length below -1 names no record, not record 0";
  EXPECT_EQ(RMK_geterrno(h), RMK_E_LENGTH);
  // Record 0 holds the 100 x's of the empty-key write, so the refused writes above did not change
  // it.
  EXPECT_EQ(Read(h, RMK_READ_CURRENT, 0), "00000000" + std::string(kRecordLength, 'x'));
  EXPECT_EQ(RMK_remove(h, "0", 1), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_BAD_FILE_TYPE);
  EXPECT_EQ(RMK_RawReadMode(h, 1), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_BAD_FILE_TYPE);
}

TEST_F(IndexedTest, SeekTakesEightDigitsOfTheRecordNumber) {
  FileHandle* h = ExpectOpen(CreateIndexed());
  struct Case {
    std::string key;
    int32_t length;
    int32_t keyNumber;
    int32_t expected;  // the error number, or -position when the seek succeeds
  };
  // The file is empty, yet seeking to 42 succeeds: a seek does not check the record count. An
  // empty key with length -1 gives 0; nine digits are too long; key numbers 0 and 1 pass while 2
  // and -1, read as 4294967295, fail.
  const Case cases[] = {
      {"42", 2, 1, -42},
      {"00000007", 8, 0, -7},
      {"", -1, 1, 0},
      {"123456789", 9, 1, RMK_E_LENGTH},
      {"12A", 3, 1, RMK_E_KEY_NUMBER},
      {"1", 1, 2, RMK_E_KEY_NUMBER},
      {"1", 1, -1, RMK_E_KEY_NUMBER},  // the key number is taken as unsigned
  };
  for (const Case& c : cases) {
    // Starting each case at 5 makes a seek that succeeds show its own position, including 0 for
    // the empty key.
    RMK_setpos(h, 5);
    const int32_t result = RMK_seek(h, c.key.data(), c.length, c.keyNumber);
    EXPECT_EQ(result == 0 ? -RMK_getpos(h) : RMK_geterrno(h), c.expected) << c.key << " key " << c.keyNumber;
  }
}

TEST_F(IndexedTest, ReadModesPositionsAndOffsets) {
  FileHandle* h = ExpectOpen(CreateIndexed());
  for (const char* key : {"0", "1", "2"}) ASSERT_EQ(Write(h, key, std::string("r") + key), 0);
  struct Case {
    const char* what;
    uint32_t start;
    int32_t mode;
    uint32_t position;
    int32_t offset;
    std::string expected;
    int32_t positionAfter;
  };
  // Records 0 to 2 exist, count 3. A nonzero position overrides even mode 99; flag bits are masked
  // off the mode; mode 7 gives error 17 and a nonzero data offset error 32. Reading position 3
  // fails with error 4 yet moves the position there, while a failed next or previous step leaves
  // it where it was.
  const Case cases[] = {
      {"next", 0, RMK_READ_NEXT, 0, 0, "00000001r1", 1},
      {"previous", 2, RMK_READ_PREVIOUS, 0, 0, "00000001r1", 1},
      {"a position wins over any mode", 0, 99, 2, 0, "00000002r2", 2},
      {"flag bits leave the mode", 0, RMK_READ_NEXT | RMK_READ_UNLOCK_KEPT, 0, 0, "00000001r1", 1},
      {"an unknown mode", 0, 7, 0, 0, "error 17", 0},
      {"a data offset", 0, RMK_READ_CURRENT, 0, 1, "error 32", 0},
      {"the count itself", 0, RMK_READ_CURRENT, 3, 0, "error 4", 3},
      {"past the count", 2, RMK_READ_NEXT, 0, 0, "error 4", 2},
      {"before record 0", 0, RMK_READ_PREVIOUS, 0, 0, "error 4", 0},
  };
  for (const Case& c : cases) {
    RMK_setpos(h, c.start);
    EXPECT_EQ(Read(h, c.mode, c.position, c.offset), c.expected) << c.what;
    EXPECT_EQ(RMK_getpos(h), c.positionAfter) << c.what;
  }
}

TEST_F(IndexedTest, ShortAndNullBuffersAndTheKey) {
  FileHandle* h = ExpectOpen(CreateIndexed());
  const std::string record(kRecordLength, 'q');
  // Records 0 to 42, each filled to the full 100 bytes, so no padding is stripped.
  for (int i = 0; i <= 42; ++i) ASSERT_EQ(Write(h, std::to_string(i), record), 0);

  char small[50];
  // A 50-byte buffer is less than the 108 bytes needed; the read returns RMK_READ_TOO_SMALL and
  // still fills the buffer with the first 50: the 8 digits, then 42 q's.
  EXPECT_EQ(RMK_ExtReadDirect(h, small, sizeof small, RMK_READ_CURRENT, 0, 42), RMK_READ_TOO_SMALL);
  EXPECT_EQ(std::string(small, sizeof small), "00000042" + std::string(42, 'q'));
  // A null buffer of length 0 asks only for the size: 8 + 100.
  EXPECT_EQ(RMK_read(h, nullptr, 0, RMK_READ_CURRENT), 8 + kRecordLength);

  char key[9];
  // The key is the current record's number, 42 from the direct read, as 8 digits plus a NUL: nine
  // bytes.
  EXPECT_EQ(RMK_GetKey(h, key, sizeof key, 0), 8);
  EXPECT_STREQ(key, "00000042");
  RMK_setpos(h, 123456789);
  EXPECT_EQ(RMK_GetKey(h, key, sizeof key, 0), 0) << "nine digits do not form a key";
  EXPECT_EQ(RMK_GetKey(h, key, 8, 0), -1) << "no room for the NUL";
  EXPECT_EQ(RMK_geterrno(h), RMK_E_LENGTH);
}

TEST_F(IndexedTest, RecordLocksExcludeOtherOpensOfTheFile) {
  const std::string path = CreateIndexed();
  Environment* other = RMK_AllocEnv();
  FileHandle* a = ExpectOpen(path);
  FileHandle* b = ExpectOpen(path, other);
  EXPECT_NE(a->file, ExpectOpen(path)->file) << "two opens in one environment do not share a FileControl";
  // The calls from b that conflict with a's locks are expected to return an error number at once
  // rather than wait.
  other->lockOptions = kLockNoWaitRecord;
  for (const char* key : {"0", "1", "2"}) ASSERT_EQ(Write(a, key, "x"), 0);

  EXPECT_EQ(Read(a, RMK_READ_CURRENT | RMK_READ_LOCK, 1), "00000001x");
  // Locked reads add to a's locks: record 1 stays locked while record 2 is locked and becomes
  // current.
  EXPECT_EQ(Read(a, RMK_READ_NEXT | RMK_READ_LOCK), "00000002x") << "record 1 stays locked";
  EXPECT_EQ(Write(b, "1", "y"), RMK_E_BUSY);
  EXPECT_EQ(Read(b, RMK_READ_CURRENT | RMK_READ_LOCK, 2), "error 23");
  EXPECT_EQ(Read(b, RMK_READ_CURRENT, 2), "00000002x") << "a plain read takes no lock";

  EXPECT_EQ(RMK_UnlockRecord(a, 0), 0);  // the current record: 2
  EXPECT_EQ(Write(b, "2", "y"), 0);
  EXPECT_EQ(Write(b, "1", "y"), RMK_E_BUSY);
  // A nonzero argument is a byte address: the 512-byte header plus one 100-byte record, 612, is
  // record 1.
  EXPECT_EQ(RMK_UnlockRecord(a, 512 + kRecordLength), 0);
  EXPECT_EQ(Write(b, "1", "y"), 0);

  EXPECT_EQ(Read(a, RMK_READ_CURRENT | RMK_READ_LOCK, 1), "00000001y");
  // Reading record 2 with RMK_READ_UNLOCK_KEPT releases the lock a kept on record 1, as b's write
  // then shows.
  EXPECT_EQ(Read(a, RMK_READ_CURRENT | RMK_READ_UNLOCK_KEPT, 2), "00000002y");
  EXPECT_EQ(Write(b, "1", "z"), 0) << "0x2000 released the kept lock";
  RMK_DeAllocEnv(other);
}

TEST_F(IndexedTest, RecordsAppendedByAnotherOpenAreSeen) {
  const std::string path = CreateIndexed();
  FileHandle* reader = ExpectOpen(path);
  FileHandle* writer = ExpectOpen(path);
  for (const char* key : {"0", "1", "2"}) ASSERT_EQ(Write(writer, key, key), 0);
  EXPECT_EQ(Read(reader, RMK_READ_CURRENT, 2), "000000022");
  EXPECT_EQ(Write(reader, "3", "3"), 0) << "the write counts from the header on disk";
  EXPECT_EQ(HeaderCount(path), 4u);
}

TEST_F(IndexedTest, DamagedHeaders) {
  const std::string path = CreateIndexed();
  // Bytes 8 and 9 hold the record length (the tool test shows 10 as 00 0A); zeroing them makes the
  // open itself fail.
  PatchFileBytes(path, 8, std::string("\0\0", 2));
  int32_t error = -1;
  // A failed open returns RMK_BAD_HANDLE and reports its reason through the last argument.
  EXPECT_EQ(RMK_OpenExt(env_, path.c_str(), nullptr, 0, 0, &error), RMK_BAD_HANDLE);
  EXPECT_EQ(error, RMK_E_INDEXED_HEADER) << "a record length of 0";

  struct Case {
    const char* what;
    long offset;
    std::string bytes;
  };
  const Case cases[] = {
      {"the magic is gone", 0, "XXXXXXXX"},
      {"the record length changed", 8, std::string("\0\x40", 2)},
  };
  // These files are opened first and damaged afterwards, so the failure comes from a write that
  // checks the header on disk again; a count still 0 shows nothing was written. The length patch
  // makes 64 out of 100.
  for (const Case& c : cases) {
    const std::string damaged = CreateIndexed();
    FileHandle* h = ExpectOpen(damaged);
    PatchFileBytes(damaged, c.offset, c.bytes);
    EXPECT_EQ(Write(h, "0", "x"), RMK_E_INDEXED_HEADER) << c.what;
    EXPECT_EQ(HeaderCount(damaged), 0u) << c.what;
  }
  const std::string truncated = CreateIndexed();
  FileHandle* h = ExpectOpen(truncated);
  std::error_code cut;
  // Twelve bytes keep the magic and the record length but cut off the count at byte 14.
  std::filesystem::resize_file(truncated, 12, cut);
  ASSERT_FALSE(cut) << cut.message();
  EXPECT_EQ(Write(h, "0", "x"), RMK_E_INDEXED_HEADER) << "a header cut short";
}

TEST_F(IndexedTest, TheOptionByteChoosesTheFieldSeparator) {
  struct Case {
    int32_t separator;
    bool none;
    int32_t expected;
  };
  // An unset separator (-1) gives 0x8A, a chosen one is kept, and noSeparator gives -1.
  const Case cases[] = {{-1, false, 0x8A}, {';', false, ';'}, {-1, true, -1}};
  for (const Case& c : cases) {
    IndexedFileDesign design;
    design.separator = c.separator;
    design.noSeparator = c.none;
    EXPECT_EQ(ExpectOpen(CreateIndexed(design))->file->fieldSeparator, c.expected) << c.separator;
  }
  const std::string both = CreateIndexed();
  // Bytes 18 and 19 hold the option byte and the separator character; here the file gets ';'
  // together with an option byte under which the open reports no separator.
  PatchFileBytes(both, 18, "\x18;");
  EXPECT_EQ(ExpectOpen(both)->file->fieldSeparator, -1) << "no separator wins over an own one";
}

// ---- The qlnio tool ----

using qln::testing::RunTool;
using qln::testing::ToolRun;

TEST(IndexedTool, CreateFromADesignAndDumpInNumberOrder) {
  TempDir dir;
  const std::string file = dir.path() + "/idx.dat";
  const std::string design = dir.Write("design.json", R"({"kind": "indexed", "record_length": 10, "separator": "|"})");
  ToolRun run = RunTool("create " + file + " " + design);
  ASSERT_EQ(run.status, 0) << run.out;
  // The header begins with the 8-byte magic, then the record length 10 big-endian at bytes 8-9, a
  // zero count, and at bytes 18-19 the option byte and the '|' separator.
  EXPECT_EQ(ReadFileBytes(file).substr(0, 20), std::string("[Zodido]\0\x0a\0\0\0\0\0\0\0\0\x08|", 20));

  Environment* env = RMK_AllocEnv();
  FileHandle* h = RMK_OpenExt(env, file.c_str(), nullptr, 0, 0, nullptr);
  // RMK_write takes the data before the key: record 0 gets "a|b", record 1 a control byte.
  ASSERT_EQ(RMK_write(h, "a|b", 3, "0", 1), 0);
  ASSERT_EQ(RMK_write(h, "c\x01", 2, "1", 1), 0);
  // The environment is freed before the tool reads the file it wrote.
  RMK_DeAllocEnv(env);
  run = RunTool("dump " + file);
  EXPECT_EQ(run.status, 0) << run.out;
  // The dump lists records in number order with padding dropped and the byte 0x01 written as an
  // escape.
  EXPECT_EQ(run.out, "00000000 a|b\n00000001 c\\x01\n");
  // Only records 0 and 1 exist, and asking for record 2 exits with status 2.
  EXPECT_EQ(RunTool("dump " + file + " --key 2").status, 2);
}

TEST(IndexedTool, BadIndexedDesignsAreRefused) {
  // Each design is refused for one reason: no record length, a record length of 0, a separator
  // together with no_separator, a keys list on an indexed file, a kind other than indexed.
  const char* designs[] = {
      R"({"kind": "indexed"})",
      R"({"kind": "indexed", "record_length": 0})",
      R"({"kind": "indexed", "record_length": 10, "separator": ";", "no_separator": true})",
      R"({"kind": "indexed", "record_length": 10, "keys": []})",
      R"({"kind": "table", "record_length": 10})",
  };
  for (const char* text : designs) {
    IndexedFileDesign design;
    // ParseIndexedFileDesign returns an error text, so any non-empty result is a refusal.
    EXPECT_NE(qln::tools::ParseIndexedFileDesign(text, &design), "") << text;
  }
}

}  // namespace
