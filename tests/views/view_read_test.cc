// Reading views through the C interface, against the stand-in run-time: the commands each call sends,
// the records that come back, and the error numbers of the calls a view refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qlnio.h"
#include "support/view_fixture.h"

namespace {

using qln::testing::ReadRest;
using qln::testing::ViewSourceRecord;
using Lines = std::vector<std::string>;

// The fixture supplies MakeViews, OpenView, the command log and the environment env_ used by every
// test.
class ViewReadTest : public qln::testing::ViewTest {};

// Records read back are compared with the records the views are made from.
std::string AllRecord(int n, size_t filler) { return ViewSourceRecord(n, filler); }

TEST_F(ViewReadTest, OpenSendsTheSetUpCommandsThenMakesAndOpensTheObject) {
  MakeViews(3, 4);
  RMSetEnvMode(env_, RM_ENV_CONFIG_TEXT, RM_TEXT_VALUE("/etc/a,,/b/"));
  RMSetEnvMode(env_, RM_ENV_COMPANY_CODE, RM_TEXT_VALUE("ACME"));
  RMSetEnvMode(env_, RM_ENV_USER_CODE, RM_TEXT_VALUE("BOB"));
  // The data directory comes first, then the entries of the config text; the empty entry between
  // "/etc/a" and "/b/" is skipped.
  const std::string prefix = "1001\t0\t-\tt:prefix \"\"" + dir_.path() + "/\"\" \"\"/etc/a/\"\" \"\"/b/\"\"\"";
  struct Case {
    std::string name;
    int32_t cachedStepping;
    Lines setUp;  // after the prefix command, before the object is made
  };
  const std::vector<Case> cases = {
      {"x@ALL", 0, {"1001\t0\t-\tt:SET_PARAM 'IZ'=1", "1001\t0\t-\tt:SET_PARAM 'XF'=1"}},
      {"x\\@ALL", 1,
       {"1001\t0\t-\tt:SET_PARAM 'XI'", "1001\t0\t-\tt:SET_PARAM 'IZ'=1", "1001\t0\t-\tt:SET_PARAM 'XF'=1"}},
      {"x@ALL@CO/USR", 0,
       {"1001\t0\t-\tt:SET_PARAM 'IZ'=1", "1001\t0\t-\tt:SET_PARAM 'XF'=1", "1001\t0\t-\tt:%c$=\"CO\";%u$=\"USR\""}},
      {"@ALL@/", 0,
       {"1001\t0\t-\tt:SET_PARAM 'IZ'=1", "1001\t0\t-\tt:SET_PARAM 'XF'=1", "1001\t0\t-\tt:%c$=\"ACME\";%u$=\"BOB\""}},
      {"@ALL@CO", 0,
       {"1001\t0\t-\tt:SET_PARAM 'IZ'=1", "1001\t0\t-\tt:SET_PARAM 'XF'=1", "1001\t0\t-\tt:%c$=\"CO\";%u$=\"BOB\""}},
      {"@ALL@\\U2", 0,
       {"1001\t0\t-\tt:SET_PARAM 'IZ'=1", "1001\t0\t-\tt:SET_PARAM 'XF'=1", "1001\t0\t-\tt:%c$=\"ACME\";%u$=\"U2\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RMSetEnvMode(env_, RM_ENV_CACHED_STEPPING, c.cachedStepping);
    ClearLog();
    FileHandle* h = OpenView(c.name);
    ASSERT_NE(h, RMK_BAD_HANDLE) << lastError_;
    Lines expected{prefix};
    expected.insert(expected.end(), c.setUp.begin(), c.setUp.end());
    expected.push_back("1013\t0\t*views/view");
    const Lines log = Log();
    ASSERT_GE(log.size(), 3u);
    // The object's id is read from the Version line, the second to last, between its first tab and
    // its next tab, so the expected lines can be built without knowing the id.
    const std::string id = log[log.size() - 2].substr(2, log[log.size() - 2].find('\t', 2) - 2);
    expected.push_back("1\t" + id + "\tVersion");
    expected.push_back("3\t" + id + "\tOpen\tt:ALL");
    EXPECT_EQ(log, expected);
    ClearLog();
    EXPECT_EQ(RMK_close(h), 0);
    // Closing sends a single command addressed to the object's id.
    EXPECT_EQ(Log(), Lines{"12\t" + id + "\t-"});
  }
}

TEST_F(ViewReadTest, AViewOpensWithoutTouchingTheFileSystemAndCountsInItsEnvironment) {
  MakeViews(2, 4);
  // A directory that does not exist does not stop the open, and the path is kept as given.
  FileHandle* a = OpenView("no such dir/x@ALL");
  FileHandle* b = OpenView("x@SHORT");
  ASSERT_NE(a, RMK_BAD_HANDLE);
  ASSERT_NE(b, RMK_BAD_HANDLE);
  // Each open view is counted in its environment, and each close takes one off the count.
  EXPECT_EQ(env_->viewCount, 2);
  EXPECT_EQ(a->fileKind, RMK_KIND_VIEW);
  EXPECT_STREQ(a->file->path, "no such dir/x@ALL");
  EXPECT_EQ(RMK_close(a), 0);
  EXPECT_EQ(env_->viewCount, 1);
  EXPECT_EQ(RMK_close(b), 0);
  EXPECT_EQ(env_->viewCount, 0);
}

// The run-time tells no record limit or count: a view describes itself by its format code, its
// record length and the one record-number key an indexed file has.
TEST_F(ViewReadTest, AViewDescribesItselfWithOneRecordNumberKey) {
  MakeViews(2, 4);
  FileHandle* h = OpenView("x@ALL");
  ASSERT_NE(h, RMK_BAD_HANDLE);
  FileDescription file{};
  // A description call returns 1 on success; the view reports no record count, so recordsLow is
  // zero.
  ASSERT_EQ(RMDescribeFile(h, &file), 1);
  EXPECT_EQ(file.formatCode, 6u);
  EXPECT_EQ(file.maxRecordLength, 8192u);
  EXPECT_EQ(file.recordsLow, 0u);
  EXPECT_EQ(file.keyCount, 1u);
  EXPECT_EQ(file.segmentTotal, 1u);
  int32_t keys = 1;
  int32_t segments = 1;
  KeyDescription key{};
  SegmentDescription segment{};
  ASSERT_EQ(RMDescribeIndex(h, 0, &keys, &segments, &key, &segment), 1);
  EXPECT_STREQ(key.name, "#1");
  EXPECT_EQ(key.length, 8);
  // The view's one key is a single segment of 8 bytes, with 255 as its field number.
  EXPECT_EQ(segment.fieldNumber, 255);
  EXPECT_EQ(segment.length, 8);
  EXPECT_EQ(RMK_close(h), 0);
}

// Records of about 3000 bytes: three fit in a block of 10240 bytes, so the fourth read asks again.
TEST_F(ViewReadTest, ReadsForwardInKeyOrderABlockAtATime) {
  constexpr size_t kFiller = 2990;
  MakeViews(7, kFiller);
  FileHandle* h = OpenView("x@ALL");
  ASSERT_NE(h, RMK_BAD_HANDLE) << lastError_;
  ClearLog();
  std::vector<char> buffer(4000);
  for (int n = 1; n <= 4; ++n) {
    // The fourth read needs a second block, because three records of about 3000 bytes fill the
    // first.
    ASSERT_GT(RMK_read(h, buffer.data(), 4000, RMK_READ_NEXT), 0);
    EXPECT_EQ(std::string(buffer.data(), ViewSourceRecord(n, kFiller).size()), AllRecord(n, kFiller));
    EXPECT_EQ(Count("ReadBlock$"), n <= 3 ? 1 : 2) << "after read " << n;
  }
  // The first command sent after the log was cleared asks for a block of 10240 bytes.
  EXPECT_EQ(Log().front(), "3\t" + Log().front().substr(2, Log().front().find('\t', 2) - 2) + "\tReadBlock$\ti:10240");
  const Lines rest = ReadRest(h);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[2], AllRecord(7, kFiller));
  // The end stays the end.
  EXPECT_EQ(RMK_read(h, buffer.data(), 4000, RMK_READ_NEXT), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_END_OF_FILE);
  // The current record after the end is empty.
  EXPECT_EQ(RMK_read(h, nullptr, 0, RMK_READ_CURRENT), 0);
}

TEST_F(ViewReadTest, ADescendingViewReadsBackwardsAndFiltersApply) {
  MakeViews(4, 3);
  FileHandle* back = OpenView("x@BACK");
  FileHandle* filtered = OpenView("x@SHORT");
  ASSERT_NE(back, RMK_BAD_HANDLE);
  ASSERT_NE(filtered, RMK_BAD_HANDLE);
  EXPECT_EQ(ReadRest(back), (Lines{AllRecord(4, 3), AllRecord(3, 3), AllRecord(2, 3), AllRecord(1, 3)}));
  // The filter on this view drops record 2.
  EXPECT_EQ(ReadRest(filtered), (Lines{"name 1|K0001", "name 3|K0003", "name 4|K0004"}));
  // The driver itself reads only forwards.
  char byte;
  // Both reading backwards and reading with a lock fail with the function-code error, even on a
  // descending view.
  EXPECT_EQ(RMK_read(back, &byte, 1, RMK_READ_PREVIOUS), -1);
  EXPECT_EQ(RMK_geterrno(back), RMK_E_FUNCTION_CODE);
  EXPECT_EQ(RMK_read(back, &byte, 1, RMK_READ_NEXT | RMK_READ_LOCK), -1);
  EXPECT_EQ(RMK_geterrno(back), RMK_E_FUNCTION_CODE);
}

TEST_F(ViewReadTest, SeekMakesTheFirstRecordAtTheKeyCurrentAndLeavesTheBufferedBlock) {
  MakeViews(6, 3);
  FileHandle* h = OpenView("x@ALL");
  ASSERT_NE(h, RMK_BAD_HANDLE);
  std::vector<char> buffer(100);
  // A seek returns 0 when it finds a key, and the found record becomes current without a separate
  // read.
  ASSERT_EQ(RMK_seek(h, "K0003", 5, 1), 0);
  ASSERT_EQ(RMK_read(h, buffer.data(), 100, RMK_READ_CURRENT), static_cast<int32_t>(AllRecord(3, 3).size()));
  EXPECT_EQ(std::string(buffer.data(), AllRecord(3, 3).size()), AllRecord(3, 3));
  // A key between two records finds the next one; the view goes on after it.
  ASSERT_EQ(RMK_seek(h, "K00035", 6, 1), 0);
  EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(RMK_read(h, buffer.data(), 100, RMK_READ_CURRENT))),
            AllRecord(4, 3));
  ClearLog();
  EXPECT_EQ(ReadRest(h), (Lines{AllRecord(5, 3), AllRecord(6, 3)}));
  // Records 5 and 6 arrive with just one further command.
  EXPECT_EQ(Log().size(), 1u);
  // Past the last key: nothing found.
  EXPECT_EQ(RMK_seek(h, "K9", 2, 1), -1);
  // A key after the last record fails with the invalid-key error.
  EXPECT_EQ(RMK_geterrno(h), RMK_E_INVALID_KEY);
  // Records buffered before a seek are read first after it.
  FileHandle* second = OpenView("x@ALL");
  // This first read buffers the block that holds record 2 as well.
  ASSERT_EQ(RMK_read(second, buffer.data(), 100, RMK_READ_NEXT), static_cast<int32_t>(AllRecord(1, 3).size()));
  ASSERT_EQ(RMK_seek(second, "K0005", 5, 1), 0);
  const Lines after = ReadRest(second);
  ASSERT_FALSE(after.empty());
  // Record 2 was buffered before the seek, so it is read ahead of the record the seek found.
  EXPECT_EQ(after.front(), AllRecord(2, 3));
  // An empty key (length -1) is sent as an empty text and finds the first record.
  ClearLog();
  ASSERT_EQ(RMK_seek(h, "", -1, 1), 0);
  EXPECT_NE(Log().at(0).find("\tReadFirst$\tt:"), std::string::npos);
  // The command line for the empty key ends in "\tt:" with nothing after it.
  EXPECT_EQ(Log().at(0).substr(Log().at(0).size() - 3), "\tt:");
}

// Offsets, short buffers and records longer than a view's longest record.
TEST_F(ViewReadTest, PartialReadsCopyFromTheOffsetAsMuchAsFits) {
  MakeViews(2, 9000);
  FileHandle* h = OpenView("x@ALL");
  ASSERT_NE(h, RMK_BAD_HANDLE);
  std::vector<char> big(10000);
  // A read returns at most 8192 bytes, the view's longest record, even when the record and the
  // buffer are larger.
  ASSERT_EQ(RMK_read(h, big.data(), 10000, RMK_READ_NEXT), 8192);
  EXPECT_EQ(std::string(big.data(), 8192), AllRecord(1, 9000).substr(0, 8192));
  ASSERT_EQ(RMK_seek(h, "K0002", 5, 1), 0);
  // A null buffer of capacity 0 still reports the current record's length.
  EXPECT_EQ(RMK_read(h, nullptr, 0, RMK_READ_CURRENT), 8192);

  MakeViews(1, 287);  // a record of 300 bytes
  FileHandle* small = OpenView("x@ALL");
  ASSERT_EQ(RMK_read(small, nullptr, 0, RMK_READ_NEXT), 300);
  const std::string record = AllRecord(1, 287);
  struct Case {
    int32_t capacity;
    int32_t offset;
    int32_t result;
    size_t copied;
  };
  const std::vector<Case> cases = {
      {100, 0, RMK_READ_TOO_SMALL, 100}, {100, 250, 50, 50}, {400, 0, 300, 300},
      {100, 300, 0, 0},                  {100, 900, 0, 0},   {0, 10, RMK_READ_TOO_SMALL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " at " + std::to_string(c.offset));
    std::vector<char> buffer(400, '#');
    EXPECT_EQ(RMK_ExtReadDirect(small, buffer.data(), c.capacity, RMK_READ_CURRENT, c.offset, 0), c.result);
    // When the offset is past the record, the expected text is empty, and the start index is set
    // to 0 only so that substr stays in range.
    EXPECT_EQ(std::string(buffer.data(), c.copied), record.substr(static_cast<size_t>(c.offset) < 300 ? c.offset : 0, c.copied));
    // The byte after the copied part must still be '#', so nothing is written beyond what fits.
    EXPECT_EQ(buffer[c.copied], '#');
  }
  EXPECT_EQ(RMK_ExtReadDirect(small, big.data(), 100, RMK_READ_CURRENT, -1, 0), -1);
  // A negative offset fails with the record-offset error.
  EXPECT_EQ(RMK_geterrno(small), RMK_E_RECORD_OFFSET);
}

TEST_F(ViewReadTest, DictionaryKeyAndPositions) {
  MakeViews(2, 3);
  FileHandle* h = OpenView("x@SHORT");
  ASSERT_NE(h, RMK_BAD_HANDLE);
  char buffer[64];
  ClearLog();
  EXPECT_EQ(RMK_dict(h, 0, buffer, sizeof buffer), 1);
  // Index 0 returns 1 without sending any command.
  EXPECT_TRUE(Log().empty());
  const std::string entry = "CODE\tSTRING,FIELD=2";
  ASSERT_EQ(RMK_dict(h, 2, buffer, sizeof buffer), static_cast<int32_t>(entry.size()));
  EXPECT_EQ(std::string(buffer, entry.size()), entry);
  // With a capacity of 4, the entry is cut to four bytes, and 4 is returned.
  EXPECT_EQ(RMK_dict(h, 2, buffer, 4), 4);
  for (int32_t index : {3, -1}) {
    EXPECT_EQ(RMK_dict(h, index, buffer, sizeof buffer), -1);
    EXPECT_EQ(RMK_geterrno(h), RMK_E_INVALID_KEY);
  }

  ASSERT_EQ(RMK_seek(h, "K0001", 5, 1), 0);
  ClearLog();
  std::memset(buffer, '#', sizeof buffer);
  // GetKey returns 0 and leaves the buffer untouched, sending one GetKey$ command with i:0.
  EXPECT_EQ(RMK_GetKey(h, buffer, sizeof buffer, 1), 0);
  EXPECT_EQ(buffer[0], '#');
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].substr(Log()[0].find("\tGetKey$")), "\tGetKey$\ti:0");

  EXPECT_EQ(RMK_getpos(h), 0);
  EXPECT_EQ(RMK_setpos(h, 0), 0);
  // Only position 0 is accepted, and a refused setpos leaves the position at 0.
  EXPECT_EQ(RMK_setpos(h, 7), -1);
  EXPECT_EQ(RMK_getpos(h), 0);
}

TEST_F(ViewReadTest, WritingLockingAndTransactionsAreRefused) {
  MakeViews(1, 3);
  FileHandle* h = OpenView("x@ALL");
  ASSERT_NE(h, RMK_BAD_HANDLE);
  const std::string record = AllRecord(9, 3);
  const auto size = static_cast<int32_t>(record.size());
  EXPECT_EQ(RMK_write(h, record.data(), size, nullptr, 0), -1);
  // Each write, remove, unlock and raw-mode call fails with the bad-file-type error.
  EXPECT_EQ(RMK_geterrno(h), RMK_E_BAD_FILE_TYPE);
  EXPECT_EQ(RMK_remove(h, "K0001", 5), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_BAD_FILE_TYPE);
  EXPECT_EQ(RMK_UnlockRecord(h, 0), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_BAD_FILE_TYPE);
  EXPECT_EQ(RMK_RawReadMode(h, 1), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_BAD_FILE_TYPE);
  // A transaction passes over a view, which has nothing to commit.
  EXPECT_EQ(RMK_BeginTX(env_), 0);
  EXPECT_EQ(RMK_CommitTX(env_), 0);
  // The view still reads its one record after the transaction.
  EXPECT_EQ(ReadRest(h), Lines{AllRecord(1, 3)});
}

TEST_F(ViewReadTest, RestrictionsGoToTheObjectAndTheRestrictedReadEndsWithTheView) {
  MakeViews(4, 3);
  FileHandle* h = OpenView("x@ALL");
  ASSERT_NE(h, RMK_BAD_HANDLE);
  const std::string value = "K0002";
  const RMK_RESTRICTION restriction{1, 0, 0, RMK_RESTRICT_GREATER | RMK_RESTRICT_NUMERIC | RMK_RESTRICT_EMPTY_IS_ZERO,
                                    0, static_cast<int32_t>(value.size()), value.data()};
  ClearLog();
  ASSERT_EQ(RMK_PutRestrictInfo(h, 0, &restriction), 0);
  ASSERT_EQ(Log().size(), 1u);
  // One Restrict command carries the column number, a number formed from the flags and the value.
  EXPECT_EQ(Log()[0].substr(Log()[0].find("\tRestrict")), "\tRestrict\ti:1\ti:6\tt:K0002");
  std::vector<char> buffer(100);
  uint8_t keyLength = 9;
  Lines read;
  for (int32_t mode = RMK_READ_NEXT;;) {
    const int32_t length =
        RMK_RestrictedRead(h, buffer.data(), 100, mode, buffer.data(), &keyLength, nullptr, 0, 50, RMK_RESTRICT_APPLY);
    EXPECT_EQ(keyLength, 0);
    if (length == RMK_RESTRICTED_END) break;
    ASSERT_GT(length, 0);
    read.emplace_back(buffer.data(), static_cast<size_t>(length));
  }
  // Only the records whose key is greater than K0002 come back: records 3 and 4.
  EXPECT_EQ(read, (Lines{AllRecord(3, 3), AllRecord(4, 3)}));

  ClearLog();
  // Column -1 with no restriction clears the restriction, sending a single ClearRestrict command.
  ASSERT_EQ(RMK_PutRestrictInfo(h, -1, nullptr), 0);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_NE(Log()[0].find("\tClearRestrict"), std::string::npos);
  // A column the view does not have is refused by the object.
  const RMK_RESTRICTION beyond{7, 0, 0, RMK_RESTRICT_EQUAL, 0, 1, "x"};
  // The view has no column 7, so the object refuses it, and the call fails with the function-code
  // error.
  EXPECT_EQ(RMK_PutRestrictInfo(h, 1, &beyond), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_FUNCTION_CODE);
}

}  // namespace
