/*
 * Tests opening keyed files through the public RMK_ calls: shared file control, header repair,
 * passwords, the dictionary, extent files, damaged files and header and record locks. Each test
 * builds a file with the fixture's Build from TwoKeyDesign and numbered records, then opens it
 * with Open. Where a test needs a damaged or changed file, it reads the bytes, patches them at the
 * layout offsets from keyed_format.h and writes them back before or during the open. Results are
 * checked through ReadRecord, which yields the record text or "error N", through lastError_ after
 * an open, and through RMK_geterrno after other calls. Lock tests use a second Environment from
 * RMK_AllocEnv as the other party and free it at the end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/locking.h"
#include "common/bytes.h"
#include "keyed/keyed_file.h"
#include "keyed/keyed_format.h"
#include "qlnio.h"
#include "support/file_bytes.h"
#include "support/file_test.h"

namespace {

using qln::testing::BuildKeyedFile;
using qln::testing::BuiltRecord;
using qln::testing::OpenFile;
using qln::testing::ReadFileBytes;
using qln::testing::ReadRecord;
using qln::testing::WriteFileBytes;
using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;
namespace layout = qln::keyed;

// Records of up to 40 bytes with one key on the first 4 bytes and one from byte 4; creationTime is
// fixed because the password test passes it to AccessRecordPayload.
KeyedFileDesign TwoKeyDesign() {
  KeyedFileDesign design;
  design.maxRecordLength = 40;
  design.creationTime = 4242;
  design.keys = {{{SegmentDesign{0, 0, 4}}}, {{SegmentDesign{0, 4, 4}}}};
  return design;
}

// Each record starts with its index in four zero-padded digits, so key 0 order is index order:
// record 1 with tag "x" is "0001x1". The 8-byte buffer holds four digits and the terminator for
// counts below 10000.
std::vector<BuiltRecord> Records(const std::string& tag, int count) {
  std::vector<BuiltRecord> records;
  for (int i = 0; i < count; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "%04d", i);
    records.push_back({"", std::string(key) + tag + std::to_string(i)});
  }
  return records;
}

class KeyedOpenTest : public qln::testing::FileTest {};

// Two opens of one path share one file object; the environment counts both handles, each steps on
// its own, and closing one leaves the other reading until the count is 0.
TEST_F(KeyedOpenTest, TwoOpensShareOneFileControlAndCloseIndependently) {
  const std::string path = Build(TwoKeyDesign(), Records("x", 5));
  FileHandle* a = Open(path);
  FileHandle* b = Open(path, nullptr, RMK_OPEN_READONLY);
  ASSERT_NE(b, RMK_BAD_HANDLE);
  EXPECT_EQ(a->file, b->file);
  EXPECT_EQ(env_->keyedHandleCount, 2);
  EXPECT_EQ(ReadRecord(a, RMK_READ_NEXT), "0000x0");
  EXPECT_EQ(ReadRecord(b, RMK_READ_NEXT), "0000x0") << "each handle keeps its own position";
  EXPECT_EQ(RMK_close(a), 0);
  EXPECT_EQ(ReadRecord(b, RMK_READ_NEXT), "0001x1");
  EXPECT_EQ(RMK_close(b), 0);
  EXPECT_EQ(env_->keyedHandleCount, 0);
}

// h has read one record when the file under it is replaced by one with new contents and a counter
// of 7; the next read must see the changed counter, drop its cached blocks and read "0001new1",
// and the handle's header must then hold 7.
TEST_F(KeyedOpenTest, ChangesByAnotherWriterAreSeenThroughTheUpdateCounter) {
  const std::string path = Build(TwoKeyDesign(), Records("old", 4));
  FileHandle* h = Open(path);
  ASSERT_NE(h, RMK_BAD_HANDLE);
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "0000old0");

  // Another writer replaces the contents and advances the update counter, as its header writes do.
  const std::string other = dir_.path() + "/other.dat";
  // The replacement is built as a separate file so its bytes can be patched before they overwrite
  // path.
  ASSERT_EQ(BuildKeyedFile(other, TwoKeyDesign(), Records("new", 4)), "");
  std::string bytes = ReadFileBytes(other);
  qln::PutLE32(reinterpret_cast<uint8_t*>(&bytes[layout::kHeaderUpdateCounter]), 7);
  WriteFileBytes(path, bytes);

  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "0001new1") << "the cached blocks were dropped";
  EXPECT_EQ(layout::UpdateCounter(layout::FileState(h).header), 7u);
}

// The file is saved with a counter of 10, a flipped check byte and the commit-in-progress flag.
// The open must clear the flag, keep the counter at 10 or above, stop keeping check bytes for this
// state, and still read the first record.
TEST_F(KeyedOpenTest, HeaderStateIsRepairedAtOpen) {
  const std::string path = Build(TwoKeyDesign(), Records("r", 2));
  std::string bytes = ReadFileBytes(path);
  auto* header = reinterpret_cast<uint8_t*>(&bytes[0]);
  qln::PutLE32(header + layout::kHeaderUpdateCounter, 10);
  header[layout::kHeaderCheckByte1] ^= 0x55;  // check bytes that do not match
  header[layout::kHeaderRecordFlags] |= layout::kRecordCommitInProgress;
  WriteFileBytes(path, bytes);

  FileHandle* h = Open(path);
  ASSERT_NE(h, RMK_BAD_HANDLE);
  const layout::KeyedFileState& state = layout::FileState(h);
  EXPECT_EQ(state.header[layout::kHeaderRecordFlags] & layout::kRecordCommitInProgress, 0)
      << "the mark of an interrupted commit is dropped";
  EXPECT_GE(layout::UpdateCounter(state.header), 10u) << "the counter never goes back below the one on disk";
  EXPECT_FALSE(state.maintainCheckBytes);
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "0000r0");
}

// Each case builds a fresh file with an access record of the given level and password "secret",
// enciphered at levels 2 and 3. By the table, level 0 needs the exact password, levels 1 and 3
// open read-only without one, level 2 refuses "secreT", and level 4 opens writable with a wrong
// password. Refused opens must give no handle; accepted ones must read, seek, and write unless
// read-only, where RMK_write gives -1 and RMK_E_WRITE.
TEST_F(KeyedOpenTest, PasswordsDecideAccessAndEnciphering) {
  const KeyedFileDesign design = TwoKeyDesign();
  struct Case {
    uint8_t level;
    const char* password;
    int32_t openError;
    bool readOnly;
  };
  const Case cases[] = {
      {0, "secret", 0, false},   {0, "wrong", RMK_E_PASSWORD, false}, {0, nullptr, RMK_E_PASSWORD, false},
      {1, "secret", 0, false},   {1, nullptr, 0, true},               {2, "secret", 0, false},
      {2, "secreT", RMK_E_PASSWORD, false}, {3, nullptr, 0, true},    {4, "wrong", 0, false},
  };
  for (const Case& c : cases) {
    qln::testing::BuildOptions options;
    options.dictionary = {"head element", qln::testing::AccessRecordPayload(c.level, "secret", design.creationTime)};
    options.encipher = c.level == 2 || c.level == 3;
    const std::string path = Build(design, Records("p", 6), options);
    FileHandle* h = Open(path, c.password);
    const std::string what = "level " + std::to_string(c.level) + " with " + (c.password ? c.password : "none");
    EXPECT_EQ(lastError_, c.openError) << what;
    if (c.openError != 0) {
      EXPECT_EQ(h, RMK_BAD_HANDLE) << what;
      continue;
    }
    ASSERT_NE(h, RMK_BAD_HANDLE) << what;
    EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "0000p0") << what;
    EXPECT_EQ(RMK_seek(h, "0005", 4, 1), 0) << what << ": the index reads back deciphered";
    const int32_t written = RMK_write(h, "0007p7", 6, nullptr, 0);
    if (c.readOnly) {
      EXPECT_EQ(written, -1) << what;
      EXPECT_EQ(RMK_geterrno(h), RMK_E_WRITE) << what;
    } else {
      EXPECT_EQ(written, 0) << what;
      EXPECT_EQ(RMK_seek(h, "0007", 4, 1), 0) << what << ": written through the cipher";
      EXPECT_EQ(ReadRecord(h, RMK_READ_CURRENT), "0007p7") << what;
    }
    RMK_close(h);
  }
  EXPECT_EQ(GetNumOpenFiles(), 0) << "refused opens leave no handle behind";
}

// Elements are indexed from 0, and RMK_dict returns an element's full length even when the buffer
// takes only 6 of its 14 bytes. Index 3, past the last, fails with RMK_E_INVALID_KEY, index -1
// fails too, and so does index 0 in a file built without a dictionary.
TEST_F(KeyedOpenTest, TheDictionaryChainIsReadByIndex) {
  qln::testing::BuildOptions options;
  options.dictionary = {"first", "second element", "third"};
  FileHandle* h = Open(Build(TwoKeyDesign(), Records("d", 1), options));
  ASSERT_NE(h, RMK_BAD_HANDLE);
  char buffer[32];
  EXPECT_EQ(RMK_dict(h, 0, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "first");
  EXPECT_EQ(RMK_dict(h, 1, buffer, 6), 14) << "the full length, even when the buffer takes less";
  EXPECT_EQ(std::string(buffer, 6), "second");
  EXPECT_EQ(RMK_dict(h, 2, buffer, sizeof buffer), 5);
  EXPECT_EQ(RMK_dict(h, 3, buffer, sizeof buffer), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_INVALID_KEY);
  EXPECT_EQ(RMK_dict(h, -1, buffer, sizeof buffer), -1) << "the head has no previous element";
  FileHandle* none = Open(Build(TwoKeyDesign(), Records("d", 1)));
  EXPECT_EQ(RMK_dict(none, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(RMK_geterrno(none), RMK_E_INVALID_KEY);
}

// Moves the root block of key 0 into extent file 1 (same block number, address + 256) and makes the
// main file use extent files.
void MoveRootToExtent(const std::string& path, const std::string& extentPath) {
  std::string main = ReadFileBytes(path);
  auto* header = reinterpret_cast<uint8_t*>(&main[0]);
  const uint32_t root = layout::Root(header, 0);
  const int32_t blockSize = layout::BlockSize(header);
  // The extent file's header is a copy of the main file's first 512 bytes with the extent tag
  // swapped in, taken before the main header is changed below.
  std::string extent = main.substr(0, 512);
  extent.replace(layout::kExtentTag, 4, layout::kExtentSegmentTag);
  // Zero padding up to root puts the copied block at the same offset as in the main file.
  extent.resize(root, '\0');
  extent += main.substr(root, static_cast<size_t>(blockSize));
  // The block's own-address field is rewritten to root + 256 to match the root that the header is
  // given next.
  qln::PutBE32(reinterpret_cast<uint8_t*>(&extent[root + layout::kBlockOwnAddress]), root + 256);
  layout::SetRoot(header, 0, root + 256);
  header[layout::kHeaderExtentMode] = 1;
  WriteFileBytes(path, main);
  WriteFileBytes(extentPath, extent);
}

// The root now lives in an extent, and path + ".001" is a 512-byte link whose tag and path field
// send reads to elsewhere.seg, so the first record must read through it. With the tag broken, the
// first read fails with error 28.
TEST_F(KeyedOpenTest, ExtentFilesAndLinksAreFollowed) {
  const std::string path = Build(TwoKeyDesign(), Records("e", 3));
  const std::string segment = dir_.path() + "/elsewhere.seg";
  MoveRootToExtent(path, segment);

  std::string link(512, '\0');
  link.replace(0, 8, "[Radoro]");
  link.replace(layout::kExtentTag, 4, layout::kExtentLinkTag);
  link.replace(layout::kExtentLinkPath, segment.size(), segment);
  WriteFileBytes(path + ".001", link);
  FileHandle* h = Open(path);
  ASSERT_NE(h, RMK_BAD_HANDLE);
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "0000e0");
  RMK_close(h);

  link.replace(layout::kExtentTag, 4, "bad]");
  WriteFileBytes(path + ".001", link);
  h = Open(path);
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "error 28");
}

// Each case copies a good file, truncates it to at when bytes is empty or overwrites bytes at at,
// writes it to the same damaged.dat and opens it. Header faults fail the open with openError.
// Faults in the root, the index or the first data block show only on the first read, which must
// give "error" and readError.
TEST_F(KeyedOpenTest, DamagedFilesGiveErrorNumbers) {
  const KeyedFileDesign design = TwoKeyDesign();
  const std::string good = ReadFileBytes(Build(design, Records("z", 3)));
  const auto* header = reinterpret_cast<const uint8_t*>(good.data());
  const uint32_t root = layout::Root(header, 0);
  const uint32_t firstData = 512 + 1024;  // the builder puts the first data block right after the map
  // The first record's piece: slot 1's offset counts from byte 6 of the block.
  const uint32_t firstPiece = firstData + 6 + qln::GetBE16(header + firstData + 8);
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
    int32_t openError;  // 0: the open works and the first read fails with readError
    int32_t readError;
  };
  const Case cases[] = {
      {"short header", 100, "", RMK_E_BAD_FILE_TYPE, 0},
      {"negative record length", layout::kHeaderMaxRecordLength, "\xFF\xF0", RMK_E_RECORD_SIZE, 0},
      {"block size code out of range", layout::kHeaderBlockSizeCode, "\x40", RMK_E_BAD_FILE_TYPE, 0},
      {"key table without key 0", layout::kHeaderKeyTable, std::string("\x01\x00\x00\x04", 4), RMK_E_SEGMENT_NUMBER, 0},
      {"root naming another block", root + layout::kBlockOwnAddress, std::string("\0\0\0\0", 4), 0,
       RMK_E_KEY_HEADER_ADDRESS},
      {"index count beyond the block", root + 5, "\xF0", 0, RMK_E_KEY_BUFFER_READ},
      {"root beyond the end of the file", layout::kHeaderRoots, std::string("\0\x0F\xA2\0", 4), 0,
       RMK_E_KEY_BUFFER_READ},
      {"root in an extent the file does not have", layout::kHeaderRoots, std::string("\x7F\0\0\0", 4), 0,
       RMK_E_SEGMENT_NUMBER},
      {"piece offset beyond the block", firstData + 8, "\x0F\xFF", 0, RMK_E_OFFSET},
      {"record longer than the buffer", firstPiece + 1, std::string("\x7F\0", 2), 0, RMK_E_RECORD_SIZE},
      {"external key longer than the file's", firstPiece, "\x05", 0, RMK_E_KEY_SIZE},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    if (c.bytes.empty()) {
      bytes.resize(c.at);
    } else {
      bytes.replace(c.at, c.bytes.size(), c.bytes);
    }
    const std::string path = dir_.path() + "/damaged.dat";
    WriteFileBytes(path, bytes);
    FileHandle* h = Open(path);
    EXPECT_EQ(lastError_, c.openError) << c.what;
    if (c.openError != 0) continue;
    ASSERT_NE(h, RMK_BAD_HANDLE) << c.what;
    EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "error " + std::to_string(c.readError)) << c.what;
    RMK_close(h);
  }
}

// Two environments open the file; the second is set after its open not to wait for record locks,
// so a refused lock gives "error 23" at once. h's locked reads keep their records locked, even
// after it moves on, until RMK_UnlockRecord with RMK_ALL_RECORDS.
TEST_F(KeyedOpenTest, LockedReadsKeepTheirRecordLocked) {
  const std::string path = Build(TwoKeyDesign(), Records("l", 3));
  FileHandle* h = Open(path);
  Environment* otherEnv = RMK_AllocEnv();
  FileHandle* other = OpenFile(otherEnv, path);
  ASSERT_NE(other, RMK_BAD_HANDLE);
  otherEnv->lockOptions = kLockNoWaitRecord;

  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT | RMK_READ_LOCK), "0000l0");
  EXPECT_EQ(ReadRecord(other, RMK_READ_NEXT | RMK_READ_LOCK), "error 23") << "held by the first environment";
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT | RMK_READ_LOCK), "0001l1");
  EXPECT_EQ(RMK_seek(other, "0001", 4, 1), 0);
  EXPECT_EQ(ReadRecord(other, RMK_READ_CURRENT | RMK_READ_LOCK), "error 23") << "kept locks stay";
  EXPECT_EQ(RMK_UnlockRecord(h, RMK_ALL_RECORDS), 0);
  EXPECT_EQ(ReadRecord(other, RMK_READ_CURRENT | RMK_READ_LOCK), "0001l1");
  EXPECT_EQ(ReadRecord(h, RMK_READ_NEXT), "0002l2") << "a plain read takes only a passing lock";
  RMK_DeAllocEnv(otherEnv);
}

// The other environment holds the header's lock byte and env_ is told not to wait for the header,
// so RMK_dict fails at once with RMK_E_HEADER_BUSY; once the byte is unlocked the same call gets
// past the lock.
TEST_F(KeyedOpenTest, ABusyHeaderFailsAtOnceWhenAskedNotToWait) {
  const std::string path = Build(TwoKeyDesign(), Records("h", 2));
  FileHandle* h = Open(path);
  Environment* otherEnv = RMK_AllocEnv();
  FileHandle* other = OpenFile(otherEnv, path);
  ASSERT_NE(other, RMK_BAD_HANDLE);
  ASSERT_EQ(qln::LockRange(other, layout::kHeaderLockPosition, 1, true), 0);
  env_->lockOptions = kLockNoWaitHeader;
  char buffer[16];
  EXPECT_EQ(RMK_dict(h, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_HEADER_BUSY);
  qln::UnlockRange(other, layout::kHeaderLockPosition, 1, true);
  EXPECT_EQ(RMK_dict(h, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(RMK_geterrno(h), RMK_E_INVALID_KEY) << "the header lock is taken now; the file has no dictionary";
  RMK_DeAllocEnv(otherEnv);
}

}  // namespace

namespace {

// With headerRetention set, the open starts the retention thread, and a call made under the header
// lock leaves it held, so the other environment's LockRange returns 1. The loop waits up to 200 ×
// 50 ms for the thread to release it, after which the other environment can take the byte.
TEST_F(KeyedOpenTest, HeaderRetentionKeepsTheHeaderUntilItIsIdle) {
  const std::string path = Build(TwoKeyDesign(), Records("k", 3));
  env_->headerRetention = 1;
  FileHandle* h = Open(path);
  ASSERT_NE(h, RMK_BAD_HANDLE);
  EXPECT_EQ(env_->retentionThreadRunning.load(), 1);
  Environment* otherEnv = RMK_AllocEnv();
  FileHandle* other = OpenFile(otherEnv, path);
  ASSERT_NE(other, RMK_BAD_HANDLE);

  ASSERT_EQ(ReadRecord(h, RMK_READ_NEXT), "0000k0");
  ASSERT_EQ(RMK_setpos(h, static_cast<uint32_t>(RMK_getpos(h))), 0);  // a call under the header lock
  EXPECT_NE(h->file->flags & kFileHeaderLocked, 0u) << "the header stays locked between calls";
  EXPECT_EQ(qln::LockRange(other, layout::kHeaderLockPosition, 1, true), 1);
  // The retention thread marks the header idle on one pass and releases it on the next (300 ms apart).
  for (int i = 0; i < 200 && (h->file->flags & kFileHeaderLocked) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // slow machines
  EXPECT_EQ(h->file->flags & kFileHeaderLocked, 0u);
  EXPECT_EQ(qln::LockRange(other, layout::kHeaderLockPosition, 1, true), 0);
  qln::UnlockRange(other, layout::kHeaderLockPosition, 1, true);
  RMK_DeAllocEnv(otherEnv);
  // env_ is freed and replaced by a fresh environment, on which headerRetention has not been set.
  RMK_DeAllocEnv(env_);
  env_ = RMK_AllocEnv();
}

}  // namespace
