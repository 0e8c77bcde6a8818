// Hostile files: damage that no writer leaves behind, made on purpose through the format's named
// offsets. Whatever a file holds, a read ends, with records or with an error number. Every damaged
// file is read in a child process with a time limit, so that a read that would go on forever fails the
// test instead of hanging it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "keyed/keyed_format.h"
#include "qlnio.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/file_test.h"
#include "support/keyed_designs.h"
#include "support/system.h"

namespace {

using namespace qln::keyed;
using qln::testing::BuiltRecord;
using qln::testing::ChildEnd;
using qln::testing::ChildProcess;
using qln::testing::FieldKeyDesign;
using qln::testing::OpenFile;
using qln::testing::ReadFileBytes;
using qln::testing::WriteFileBytes;
using qln::tools::KeyedFileDesign;

constexpr int kRecords = 60;
constexpr int kTimeLimitSeconds = 120;  // far beyond any read of these small files, sanitizers included

// Records "Cnnn|name": key 1 the code (4 bytes), key 2 the name (an alternate key, so its entries
// carry the record address and are 12 bytes wide).
KeyedFileDesign HostileDesign(bool blockFormat) {
  KeyedFileDesign design = FieldKeyDesign(40, {{4}, {8}});
  design.blockFormat = blockFormat;
  design.creationTime = 1000;
  return design;
}

std::vector<BuiltRecord> HostileRecords() {
  std::vector<BuiltRecord> records;
  for (int i = 0; i < kRecords; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "C%03d", i);
    records.push_back({"", std::string(code) + "|name" + std::to_string(i * 7 % kRecords)});
  }
  return records;
}

// The file's bytes, with the index nodes of one key reachable by level.
struct IndexImage {
  std::string bytes;
  int32_t keyWidth;
  std::vector<std::vector<uint32_t>> levels;  // node addresses, root first, left to right

  uint8_t* Node(uint32_t address) { return reinterpret_cast<uint8_t*>(bytes.data()) + address; }
  uint8_t* Entry(uint32_t node, int32_t slot) { return qln::NodeEntry(Node(node), slot, keyWidth); }
  int32_t Count(uint32_t node) { return qln::NodeCount(Node(node)); }
  void SetPointer(uint32_t node, int32_t slot, uint32_t pointer) { qln::PutBE32(Entry(node, slot), pointer); }
  uint32_t Pointer(uint32_t node, int32_t slot) { return qln::GetBE32(Entry(node, slot)); }
  // Entries of `node` moved one place to the front, the first going last.
  void Rotate(uint32_t node) {
    const auto size = static_cast<size_t>(qln::NodeEntrySize(keyWidth));
    uint8_t* first = Entry(node, 0);
    std::rotate(first, first + size, first + size * static_cast<size_t>(Count(node)));
  }
};

IndexImage ReadIndex(const std::string& path, int32_t key, int32_t keyWidth) {
  IndexImage image{ReadFileBytes(path), keyWidth, {}};
  std::vector<uint32_t> level{Root(reinterpret_cast<const uint8_t*>(image.bytes.data()), key)};
  while (!level.empty()) {
    image.levels.push_back(level);
    std::vector<uint32_t> below;
    for (const uint32_t node : level) {
      for (int32_t slot = 0; slot < image.Count(node); ++slot) {
        const auto pointer = static_cast<int32_t>(image.Pointer(node, slot));
        if (pointer > 0) below.push_back(static_cast<uint32_t>(pointer));
      }
    }
    level = below;
  }
  return image;
}

// What one read sequence gave: records before it stopped, and the error number it stopped with.
struct SequenceEnd {
  int records;
  int32_t error;
};

// A sequence stops by itself after this many records, well past what any of the files hold, so that a
// loop shows as a count rather than only as the time limit.
constexpr int kRecordCap = 20 * kRecords;

SequenceEnd ReadSequence(FileHandle* h, int32_t key, int32_t mode) {
  char buffer[100];
  // An empty key stands before every record; 0xFF bytes after every record of these files.
  if (mode == RMK_READ_NEXT) {
    RMK_seek(h, "", -1, key);
  } else {
    RMK_seek(h, "\xFF\xFF\xFF\xFF", 4, key);
  }
  int records = 0;
  while (records < kRecordCap && RMK_read(h, buffer, sizeof buffer, mode) >= 0) ++records;
  return {records, RMK_geterrno(h)};
}

// A restricted read that no record passes.
SequenceEnd ReadRestricted(FileHandle* h, int32_t key) {
  const std::string value = "never";
  const RMK_RESTRICTION restriction{1, 0, 0, RMK_RESTRICT_EQUAL, 0, static_cast<int32_t>(value.size()), value.data()};
  RMK_PutRestrictInfo(h, 0, &restriction);
  RMK_seek(h, "", -1, key);
  char buffer[100];
  const int32_t result = RMK_RestrictedRead(h, buffer, sizeof buffer, RMK_READ_NEXT, nullptr, nullptr, nullptr, 0, 0,
                                            RMK_RESTRICT_APPLY);
  return {result, result == RMK_RESTRICTED_END ? RMK_E_END_OF_FILE : RMK_geterrno(h)};
}

// Arguments: the file, the key number (1..). Reads the key forwards, backwards (each with cached
// stepping off and on) and restricted, and tells the parent one line per sequence:
// "<what> <records> <error>".
QLN_CHILD_MAIN(ReadHostileKey) {
  Environment* env = RMK_AllocEnv();
  FileHandle* h = OpenFile(env, arguments.at(0), nullptr, RMK_OPEN_READONLY);
  if (h == RMK_BAD_HANDLE) return 2;
  const int32_t key = std::stoi(arguments.at(1));
  for (const int32_t cached : {0, 1}) {
    RMSetEnvMode(env, RM_ENV_CACHED_STEPPING, cached);
    for (const int32_t mode : {RMK_READ_NEXT, RMK_READ_PREVIOUS}) {
      const SequenceEnd end = ReadSequence(h, key, mode);
      qln::testing::TellParent(std::string(mode == RMK_READ_NEXT ? "next" : "previous") + (cached ? "/cached " : " ") +
                               std::to_string(end.records) + " " + std::to_string(end.error));
    }
  }
  const SequenceEnd restricted = ReadRestricted(h, key);
  qln::testing::TellParent("restricted " + std::to_string(restricted.records) + " " + std::to_string(restricted.error));
  RMK_DeAllocEnv(env);
  return 0;
}

class HostileFilesTest : public qln::testing::FileTest {
 protected:
  // Reads key `key` of the file at `path` in a child and checks that every sequence ended, with no more
  // records than the file holds, at the end of the file or with a number that names the damage met: a
  // damaged index node, a record address that names no record (in the header area, or in an extent
  // the file does not have).
  static void ExpectReadsEnd(const std::string& path, int32_t key) {
    const std::vector<int32_t> errors = {RMK_E_END_OF_FILE, RMK_E_KEY_BUFFER_READ, RMK_E_BAD_ADDRESS,
                                         RMK_E_SEGMENT_NUMBER};
    ChildProcess child("ReadHostileKey", {path, std::to_string(key)});
    ASSERT_TRUE(child.Started());
    const ChildEnd end = child.WaitAtMost(kTimeLimitSeconds);
    ASSERT_TRUE(end.exited && end.code == 0) << end.Describe();
    int sequences = 0;
    for (std::string line = child.Listen(); !line.empty(); line = child.Listen()) {
      std::istringstream fields(line);
      std::string what;
      int records = 0;
      int32_t error = 0;
      fields >> what >> records >> error;
      ++sequences;
      EXPECT_LE(records, kRecords) << line;
      EXPECT_TRUE(std::find(errors.begin(), errors.end(), error) != errors.end()) << line;
    }
    EXPECT_EQ(sequences, 5);
  }
};

TEST_F(HostileFilesTest, DamagedIndexPointersEndEveryRead) {
  struct Case {
    const char* what;
    bool blockFormat;
    int32_t key;       // 1..: the damaged key
    std::function<void(IndexImage& index, IndexImage& other)> damage;  // `other`: the other key's index
  };
  const Case cases[] = {
      {"an inner entry pointing at its own node", true, 1,
       [](IndexImage& i, IndexImage&) { i.SetPointer(i.levels[1][0], 0, i.levels[1][0]); }},
      {"an inner entry pointing at the root", true, 1,
       [](IndexImage& i, IndexImage&) { i.SetPointer(i.levels[1][1], 0, i.levels[0][0]); }},
      {"the first root entry pointing at the second subtree", true, 1,
       [](IndexImage& i, IndexImage&) { i.SetPointer(i.levels[0][0], 0, i.Pointer(i.levels[0][0], 1)); }},
      {"an inner entry pointing into the other key's tree", true, 1,
       [](IndexImage& i, IndexImage& o) { i.SetPointer(i.levels[1][0], 1, o.levels[1][0]); }},
      {"the other key's tree pointing into this one", true, 2,
       [](IndexImage& i, IndexImage& o) { i.SetPointer(i.levels[1][0], 1, o.levels[1][0]); }},
      {"a rotated leaf", true, 1, [](IndexImage& i, IndexImage&) { i.Rotate(i.levels.back()[2]); }},
      {"a rotated inner node", true, 1, [](IndexImage& i, IndexImage&) { i.Rotate(i.levels[1][1]); }},
      {"a leaf entry repeated", true, 2,
       [](IndexImage& i, IndexImage&) {
         const uint32_t leaf = i.levels.back()[3];
         std::copy_n(i.Entry(leaf, 0), qln::NodeEntrySize(i.keyWidth), i.Entry(leaf, 1));
       }},
      {"a slot-format last leaf without its end marker", false, 1,
       [](IndexImage& i, IndexImage&) {
         const uint32_t leaf = i.levels.back().back();
         i.Entry(leaf, i.Count(leaf) - 1)[qln::kEntryKeyLength] = 4;
       }},
      {"a slot-format leaf pointing back at an inner node", false, 1,
       [](IndexImage& i, IndexImage&) { i.SetPointer(i.levels.back()[1], 1, i.levels[1][0]); }},
  };
  constexpr int32_t kKeyWidths[] = {4, 8 + 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Build(HostileDesign(c.blockFormat), HostileRecords(), qln::testing::SmallNodes(3));
    IndexImage index = ReadIndex(path, c.key - 1, kKeyWidths[c.key - 1]);
    IndexImage other = ReadIndex(path, 2 - c.key, kKeyWidths[2 - c.key]);
    ASSERT_GE(index.levels.size(), 3u) << "a tree of three levels or more";
    ASSERT_GE(other.levels.size(), 3u);
    c.damage(index, other);
    WriteFileBytes(path, index.bytes);
    ExpectReadsEnd(path, c.key);
  }
}

// Reads by position in the slot format: only the address of a whole slot names a record.
TEST_F(HostileFilesTest, SlotFormatPositionsOutsideTheSlotsAreRefused) {
  const std::string path = Build(HostileDesign(false), HostileRecords());
  const uint32_t slotSize = RecordBufferSize(reinterpret_cast<const uint8_t*>(ReadFileBytes(path).data()));
  FileHandle* h = Open(path);
  ASSERT_NE(h, RMK_BAD_HANDLE) << lastError_;
  ASSERT_EQ(RMK_seek(h, "C000", 4, 1), 0);
  const auto firstSlot = static_cast<uint32_t>(RMK_getpos(h));
  struct Case {
    const char* what;
    uint32_t position;
    int32_t error;  // 0: the record "C000|..." reads
  };
  const Case cases[] = {
      {"the first slot", firstSlot, 0},
      {"inside the header", 100, RMK_E_BAD_ADDRESS},
      {"the key table's continuation", kKeyTableContinuationOffset, RMK_E_BAD_ADDRESS},
      {"the first block", kFirstBlockOffset, RMK_E_BAD_ADDRESS},
      {"inside the first slot", firstSlot + 1, RMK_E_BAD_ADDRESS},
      {"past the last slot", firstSlot + kRecords * slotSize * 4, RMK_E_BAD_ADDRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[100] = {};
    const int32_t read = RMK_ExtReadDirect(h, buffer, sizeof buffer, 0, 0, c.position);
    if (c.error == 0) {
      ASSERT_GT(read, 0) << RMK_geterrno(h);
      EXPECT_EQ(std::string(buffer, 4), "C000");
    } else {
      EXPECT_EQ(read, -1);
      EXPECT_EQ(RMK_geterrno(h), c.error);
    }
    EXPECT_EQ(RMK_setpos(h, c.position), c.error);
  }
}

// Arguments: a name and the open flags. Opens it as a data file and tells the parent the error number.
QLN_CHILD_MAIN(OpenSpecialFile) {
  Environment* env = RMK_AllocEnv();
  int32_t error = -1;
  FileHandle* h = OpenFile(env, arguments.at(0), nullptr, static_cast<uint16_t>(std::stoi(arguments.at(1))), &error);
  qln::testing::TellParent(h == RMK_BAD_HANDLE ? std::to_string(error) : "opened");
  RMK_DeAllocEnv(env);
  return 0;
}

// Names that open as devices or pipes rather than files cannot be data files: they give the number
// of a file that is not a data file, without waiting for a pipe's writer or reading a device.
TEST_F(HostileFilesTest, DevicesAndPipesAreNotDataFiles) {
  const std::string pipe = dir_.path() + "/pipe";
  const bool havePipe = qln::testing::MakeNamedPipe(pipe);
  struct Case {
    const char* what;
    std::string name;
    uint16_t flags;
  };
  std::vector<Case> cases = {{"the null device", qln::testing::kOnWindows ? "NUL" : "/dev/null", 0}};
  if (!qln::testing::kOnWindows) cases.push_back({"a device that reads zeros", "/dev/zero", 0});
  if (havePipe) {
    cases.push_back({"a pipe without a writer, opened to read", pipe, RMK_OPEN_READONLY});
    cases.push_back({"a pipe, opened to read and write", pipe, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess child("OpenSpecialFile", {c.name, std::to_string(c.flags)});
    ASSERT_TRUE(child.Started());
    const ChildEnd end = child.WaitAtMost(kTimeLimitSeconds);
    ASSERT_TRUE(end.exited && end.code == 0) << end.Describe();
    EXPECT_EQ(child.Listen(), std::to_string(RMK_E_BAD_FILE_TYPE));
  }
}

}  // namespace
