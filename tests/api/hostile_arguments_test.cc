// Arguments a caller should never pass: null pointers with lengths, lengths and offsets at the ends of
// the 32-bit range. Each call fails with an error number the caller can act on, reads and writes only
// what the caller gave, and leaves the file as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "keyed/keyed_format.h"
#include "keys/key_model.h"
#include "qlnio.h"
#include "support/child_process.h"
#include "support/file_contents.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"

namespace {

using qln::testing::ExpectVerifierClean;
using qln::testing::FieldKeyDesign;
using qln::testing::ReadRecord;

constexpr int32_t kLongest = 120;   // the files' maximum record length
constexpr int32_t kExternal = 4;    // their external key length
const char kData[30] = "0123456789012345678901234567";

// Records "code|name" of at most 120 bytes behind a 4-byte external key: key 0 the code, key 1 the
// name (upper-cased, padded to its 8 bytes in the stored form).
qln::tools::KeyedFileDesign SmallDesign(bool longRecords) {
  qln::tools::KeyedFileDesign design = FieldKeyDesign(kLongest, {{4}, {8, qln::kSegmentUpperCase}});
  design.externalKeyLength = kExternal;
  design.paddedKeys = true;
  design.longRecords = longRecords;
  return design;
}

// The error number a call left, or 0 when it succeeded.
int32_t Outcome(FileHandle* h, int32_t result) { return result < 0 ? RMK_geterrno(h) : 0; }

// A partial write of 30 bytes at `arguments[1]` over record A001 of the file `arguments[0]`, in a child
// so that a write that does not end cannot stall the tests. Exits with the call's error number.
QLN_CHILD_MAIN(PartialWriteAt) {
  Environment* env = RMK_AllocEnv();
  FileHandle* h = qln::testing::OpenFile(env, arguments[0]);
  if (RMK_seek(h, "A001", 4, 1) != 0) return 100;
  const int32_t offset = static_cast<int32_t>(std::stoll(arguments[1]));
  const int32_t error = Outcome(h, RMK_ExtWrite(h, kData, sizeof kData, nullptr, -1, RMK_WRITE_UPDATE, offset));
  RMK_DeAllocEnv(env);
  return error;
}

class HostileArgumentsTest : public qln::testing::FileTest {
 protected:
  FileHandle* CreateWithOneRecord(bool longRecords) {
    FileHandle* h = Create(SmallDesign(longRecords));
    EXPECT_EQ(RMK_ExtWrite(h, "A001|smith", 10, "ek01", kExternal, RMK_WRITE_INSERT, 0), 0);
    return h;
  }
};

TEST_F(HostileArgumentsTest, EachBadArgumentGetsItsErrorNumber) {
  FileHandle* h = CreateWithOneRecord(false);
  ASSERT_EQ(RMK_seek(h, "A001", 4, 1), 0);
  struct Case {
    const char* call;
    const char* argument;
    std::function<int32_t()> run;
    int32_t error;  // 0: the call succeeds
  };
  const Case cases[] = {
      {"seek", "null key of length 4", [&] { return RMK_seek(h, nullptr, 4, 1); }, RMK_E_LENGTH},
      {"keyadjust", "null key of length 4", [&] { return RMK_keyadjust(h, nullptr, 4, 2); }, RMK_E_LENGTH},
      {"insert", "null data of length 30", [&] { return RMK_insert(h, nullptr, 30, "ek02", kExternal); },
       RMK_E_RECORD_SIZE},
      {"write", "null data of length 30", [&] { return RMK_write(h, nullptr, 30, "ek02", kExternal); },
       RMK_E_RECORD_SIZE},
      {"ExtWrite", "null external key of length 4", [&] { return RMK_ExtWrite(h, "A002|x", 6, nullptr, 4, 3, 0); },
       RMK_E_LENGTH},
      {"dict_add", "length INT32_MAX", [&] { return RMK_dict_add(h, 0, kData, INT32_MAX); }, RMK_E_LENGTH},
      {"ExtWrite", "record offset 5000, without long records",
       [&] { return RMK_ExtWrite(h, kData, 30, nullptr, -1, RMK_WRITE_UPDATE, 5000); }, RMK_E_RECORD_SIZE},
      {"ExtWrite", "data reaching one byte past the longest record",
       [&] { return RMK_ExtWrite(h, kData, 30, nullptr, -1, RMK_WRITE_UPDATE, kExternal + kLongest - 29); },
       RMK_E_RECORD_SIZE},
      {"ExtWrite", "record offset INT32_MAX",
       [&] { return RMK_ExtWrite(h, kData, 30, nullptr, -1, RMK_WRITE_UPDATE, INT32_MAX); }, RMK_E_RECORD_SIZE},
      {"ExtWrite", "data reaching exactly the longest record",
       [&] { return RMK_ExtWrite(h, kData, 30, nullptr, -1, RMK_WRITE_UPDATE, kExternal + kLongest - 30); }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(h, c.run()), c.error) << c.call << ", " << c.argument;

  ASSERT_EQ(RMK_seek(h, "A001", 4, 1), 0);
  const std::string record = ReadRecord(h, RMK_READ_CURRENT);
  EXPECT_EQ(record.size(), static_cast<size_t>(kExternal + kLongest)) << "only the write that fitted changed it";
  EXPECT_EQ(record.substr(0, 14), "ek01A001|smith");
  EXPECT_EQ(RMGetEnvMode(h, RM_FILE_RECORD_COUNT), 1);
  RMK_close(h);
  ExpectVerifierClean(path_);
}

TEST_F(HostileArgumentsTest, KeyadjustWritesNoFurtherThanTheKeyLength) {
  FileHandle* h = CreateWithOneRecord(false);
  // The name key is stored 8 bytes wide; the caller's buffer holds its 3 bytes and a guard.
  std::vector<char> buffer = {'a', 'b', 'c', '#', '#', '#', '#', '#', '#'};
  EXPECT_EQ(RMK_keyadjust(h, buffer.data(), 3, 2), 0);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "ABC######");
  std::vector<char> exact(3, 'z');  // an allocation of exactly the key's length
  EXPECT_EQ(RMK_keyadjust(h, exact.data(), 3, 2), 0);
  EXPECT_EQ(std::string(exact.begin(), exact.end()), "ZZZ");
  std::vector<char> untouched(4, '#');
  EXPECT_EQ(RMK_keyadjust(h, untouched.data(), -1, 2), 0) << "an empty key";
  EXPECT_EQ(std::string(untouched.begin(), untouched.end()), "####");
}

TEST_F(HostileArgumentsTest, PartialWritesOfLongRecordsStopAtWhatTheFormatHolds) {
  RMK_close(CreateWithOneRecord(true));
  const int64_t longest = int64_t{kLongest} * (1 + qln::keyed::kMaxContinuationPieces);
  struct Case {
    const char* what;
    int64_t offset;
    int error;
  };
  const Case cases[] = {
      {"offset INT32_MAX", INT32_MAX, RMK_E_RECORD_SIZE},
      {"offset INT32_MAX - 100", INT32_MAX - 100, RMK_E_RECORD_SIZE},
      {"data one byte past the longest record", kExternal + longest - 29, RMK_E_RECORD_SIZE},
      {"data reaching exactly the longest record", kExternal + longest - 30, 0},
  };
  for (const Case& c : cases) {
    qln::testing::ChildProcess child("PartialWriteAt", {path_, std::to_string(c.offset)});
    const qln::testing::ChildEnd end = child.WaitAtMost(120);
    EXPECT_TRUE(end.exited) << c.what << ": " << end.Describe();
    EXPECT_EQ(end.code, c.error) << c.what;
  }
  FileHandle* h = ExpectOpen(path_);
  ASSERT_EQ(RMK_seek(h, "A001", 4, 1), 0);
  EXPECT_EQ(RMK_read(h, nullptr, 0, RMK_READ_CURRENT), kExternal + longest) << "the longest record reads back";
  RMK_close(h);
  ExpectVerifierClean(path_);
}

}  // namespace
