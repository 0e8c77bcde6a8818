// The verifier on files laid out by the test builder: a clean file of each shape passes, and each of a
// table of corruptions is reported as the violation it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "check/keyed_check.h"
#include "common/bytes.h"
#include "keys/key_model.h"
#include "keyed/keyed_format.h"
#include "support/fake_kind.h"
#include "support/keyed_builder.h"
#include "support/keyed_designs.h"

namespace {

using namespace qln::keyed;
using qln::GetBE32;
using qln::kEndMarkerKeyLength;
using qln::kNodeEntries;
using qln::NodeEntrySize;
using qln::PutBE16;
using qln::PutBE32;
using qln::testing::BuildKeyedFile;
using qln::testing::BuildOptions;
using qln::testing::BuiltFile;
using qln::testing::BuiltRecord;
using qln::testing::FieldKeyDesign;
using qln::testing::SmallNodes;
using qln::tools::CheckKeyedFile;
using qln::tools::CheckReport;
using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;

// Entry() takes this as its default key width, so entry offsets computed without a width are those
// of key 1.
constexpr int32_t kCodeWidth = 4;  // key 1: the 4-byte code, no suffix

// Records "Cnnn|name": key 1 the code, key 2 the upper-cased name (an alternate key).
KeyedFileDesign TwoKeyDesign(bool blockFormat = true) {
  // Key 1 covers the four code characters and key 2 eight characters with the upper-case flag. The
  // creation time is set to a fixed value instead of being left to the builder.
  KeyedFileDesign design = FieldKeyDesign(40, {{kCodeWidth}, {8, qln::kSegmentUpperCase}});
  design.creationTime = 1000;
  design.blockFormat = blockFormat;
  return design;
}

// Codes are zero-padded to three digits, so byte order equals numeric order up to C999; for
// example i = 7 gives "C007|" followed by the third name. Names repeat every five records, so with
// 60 records each name appears twelve times in key 2.
std::vector<BuiltRecord> Records(int count) {
  static const char* names[] = {"smith", "jones", "brown", "adams", "clark"};
  std::vector<BuiltRecord> records;
  for (int i = 0; i < count; ++i) {
    char code[16];
    // snprintf truncates to the buffer, and "C%03d" stays within four characters for every count
    // used here.
    std::snprintf(code, sizeof code, "C%03d", i);
    records.push_back({"", std::string(code) + "|" + names[i % 5]});
  }
  return records;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty vector, because the stream iterator starts at
  // end.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Truncating matters because some corruptions shorten the image, such as resizing it to 300
  // bytes, and no bytes of the older, longer file may remain after it.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
}

std::string AllViolations(const CheckReport& report) {
  std::string text;
  // Every violation becomes one line, so a test can search the joined text for a fragment of the
  // description it expects.
  for (const auto& v : report.violations) text += v.Describe() + "\n";
  return text;
}

// What a corruption works on: the file's bytes and where the builder put things.
struct Image {
  std::vector<uint8_t> bytes;
  BuiltFile built;
  // Addresses recorded by the builder are byte offsets in the file, so they index the image
  // directly.
  uint8_t* At(uint32_t address) { return bytes.data() + address; }
  uint8_t* Entry(uint32_t node, int32_t i, int32_t width = kCodeWidth) {
    // Entry i sits after the node's kNodeEntries bytes of header, at a stride of
    // NodeEntrySize(width). With the default width of 4, entry 1 starts at node + kNodeEntries +
    // NodeEntrySize(4).
    return At(node) + kNodeEntries + i * NodeEntrySize(width);
  }
  // The leftmost (or rightmost) leaf of key 1.
  uint32_t Leaf(bool rightmost) {
    // The descent starts at key 1's root and follows entry 0, or the last entry when rightmost is
    // set.
    uint32_t node = built.roots[0];
    for (;;) {
      // Byte 5 of a node holds its entry count, which the "count above capacity" case also
      // overwrites, so the last entry is count - 1.
      const int32_t i = rightmost ? At(node)[5] - 1 : 0;
      const auto pointer = static_cast<int32_t>(GetBE32(Entry(node, i)));
      // A positive pointer leads to a child node. Zero or a negative value refers to a record, so
      // the current node is a leaf.
      if (pointer <= 0) return node;
      node = static_cast<uint32_t>(pointer);
    }
  }
  uint8_t* FirstPiece() {
    // RecordBlock and RecordSlot split the record address into its block and slot. The slot's
    // piece offset counts from kSlotBase inside that block.
    const uint32_t record = built.addresses[0];
    uint8_t* block = At(RecordBlock(record));
    return block + kSlotBase + SlotPieceOffset(block, RecordSlot(record));
  }
};

class ToolCheckTest : public ::testing::Test {
 protected:
  std::string Build(const KeyedFileDesign& design, const std::vector<BuiltRecord>& records, BuiltFile* built,
                    const BuildOptions& options = SmallNodes(4)) {
    // Each build gets a numbered file name, so several builds in one test never write over one
    // another.
    const std::string path = dir_.path() + "/file" + std::to_string(files_++) + ".dat";
    // An empty string from the builder means success; a failure is reported, and the path is still
    // returned.
    EXPECT_EQ(BuildKeyedFile(path, design, records, options, built), "");
    return path;
  }
  qln::testing::TempDir dir_;
  int files_ = 0;
};

TEST_F(ToolCheckTest, CleanFilesOfEveryShapePass) {
  KeyedFileDesign longRecords = TwoKeyDesign();
  longRecords.longRecords = true;
  // The record limit of 8 is shorter than every 10-character record such as "C000|smith", so each
  // record is split into pieces.
  longRecords.maxRecordLength = 8;
  KeyedFileDesign compressed = TwoKeyDesign();
  compressed.compression = qln::tools::Compression::kRunLength;
  KeyedFileDesign nullable = TwoKeyDesign();
  // These flags apply to key 2's only segment, allowing records with no name and requiring unique
  // names among the others.
  nullable.keys[1].segments[0].flags |= qln::kSegmentNullable | qln::kSegmentUniqueAlternate;
  KeyedFileDesign duplicates = TwoKeyDesign();
  // Key 1's segment is replaced by one carrying the duplicates flag.
  duplicates.keys[0].segments[0] = SegmentDesign{2, 0, 8, false, qln::kSegmentDuplicates};
  std::vector<BuiltRecord> withNulls = Records(30);
  // Each name becomes the record's index, so all names differ and the unique flag on key 2 holds.
  for (size_t i = 0; i < withNulls.size(); ++i) withNulls[i].data = withNulls[i].data.substr(0, 4) + "|" + std::to_string(i);
  withNulls[3].data = "C003|";  // a null name: no entry in key 2

  struct Case {
    const char* name;
    KeyedFileDesign design;
    std::vector<BuiltRecord> records;
  };
  const std::vector<Case> cases = {
      {"empty", TwoKeyDesign(), {}},
      {"block format, several levels", TwoKeyDesign(), Records(60)},
      // The builder leaves the space between the last slot and the first index block as zeros where a
      // writer cuts it into deleted slots: 59 slots leave less than one slot there.
      {"slot format", TwoKeyDesign(false), Records(59)},
      // The builder marks every data block as having room: few records keep them below the threshold.
      {"long records", longRecords, Records(20)},
      {"run-length compression", compressed, Records(40)},
      {"null alternate keys", nullable, withNulls},
      {"duplicate primary keys", duplicates, Records(40)},
  };
  for (const Case& c : cases) {
    BuiltFile built;
    // Each shape is built into its own file and checked separately.
    const CheckReport report = CheckKeyedFile(Build(c.design, c.records, &built));
    EXPECT_TRUE(report.Clean()) << c.name << ":\n" << AllViolations(report);
    // The count includes record 3, which has no key 2 entry but is still a record.
    EXPECT_EQ(report.recordsFound, c.records.size()) << c.name;
  }
}

TEST_F(ToolCheckTest, EachCorruptionIsReported) {
  struct Case {
    const char* name;
    std::function<void(Image&)> corrupt;
    const char* expected;  // part of one violation's description
  };
  const std::vector<Case> cases = {
      {"leaf entries swapped", [](Image& f) {
         // Bytes 4 to 8 of an entry are the key-length byte and the four code bytes, with the
         // record pointer in bytes 0 to 3. Swapping them between entries 0 and 1 exchanges the
         // keys but not the pointers.
         std::swap_ranges(f.Entry(f.Leaf(false), 0) + 4, f.Entry(f.Leaf(false), 0) + 9, f.Entry(f.Leaf(false), 1) + 4);
       }, "not in ascending order"},
      {"entry points at no record",
       [](Image& f) { PutBE32(f.Entry(f.Leaf(false), 0), static_cast<uint32_t>(-static_cast<int32_t>(f.built.addresses[0] + 100))); },
       "which holds no record"},
      {"record left without an entry",
       [](Image& f) { PutBE32(f.Entry(f.Leaf(false), 0), static_cast<uint32_t>(-static_cast<int32_t>(f.built.addresses[1]))); },
       "is not reached"},
      {"record count", [](Image& f) { PutBE32(f.At(kHeaderRecordCount), 41); }, "the header counts 41 records, the file holds 40"},
      {"end marker missing", [](Image& f) { f.Entry(f.Leaf(true), f.At(f.Leaf(true))[5] - 1)[4] = 3; }, "is not the end marker"},
      {"end marker early", [](Image& f) { f.Entry(f.Leaf(false), 0)[4] = kEndMarkerKeyLength; }, "end marker before the end of its level"},
      {"separator below its child",
       [](Image& f) { std::fill_n(f.Entry(f.built.roots[0], 0) + 5, kCodeWidth, 0); }, "above the separator of its parent entry"},
      {"count above capacity", [](Image& f) { f.At(f.Leaf(false))[5] = 255; }, "above the capacity"},
      {"free bytes", [](Image& f) {
         uint8_t* block = f.At(RecordBlock(f.built.addresses[0]));
         // Adding 2 to the block's free-byte count makes it disagree with the space the block's
         // pieces actually leave.
         PutBE16(block + kSlotFreeBytes, static_cast<uint16_t>(SlotFreeBytes(block) + 2));
       }, "free-byte count"},
      {"pieces overlap", [](Image& f) {
         uint8_t* block = f.At(RecordBlock(f.built.addresses[0]));
         // Slot 2's directory entry is given slot 1's piece offset, so the two pieces share bytes.
         PutBE16(block + SlotDirectoryOffset(2), static_cast<uint16_t>(SlotPieceOffset(block, 1)));
       }, "overlaps"},
      {"space-map state", [](Image& f) {
         // The space-map byte of the first record's block is set to state 0, which conflicts with
         // a block holding a live record.
         f.At(kFirstBlockOffset)[SpaceMapStateIndex(RecordBlock(f.built.addresses[0]), 1024, 0)] = 0;
       }, "space-map state 0"},
      {"record no longer matches its entries", [](Image& f) { f.FirstPiece()[3] = 'D'; }, "differs from the key value built"},
      {"root is a data block", [](Image& f) { PutBE32(f.At(kHeaderRoots), RecordBlock(f.built.addresses[0])); },
       "where an index block belongs"},
      {"tree loops back", [](Image& f) { PutBE32(f.Entry(f.built.roots[0], 0), f.built.roots[0]); }, "reached a second time"},
  };
  for (const Case& c : cases) {
    BuiltFile built;
    // Every case starts from a fresh 40-record file, so no corruption carries over into the next
    // case.
    const std::string path = Build(TwoKeyDesign(), Records(40), &built);
    Image image{ReadBytes(path), built};
    c.corrupt(image);
    // The corrupted image replaces the file before the check reads it from disk.
    WriteBytes(path, image.bytes);
    const CheckReport report = CheckKeyedFile(path);
    EXPECT_NE(AllViolations(report).find(c.expected), std::string::npos)
        << c.name << ": expected \"" << c.expected << "\" in:\n" << AllViolations(report);
  }
}

TEST_F(ToolCheckTest, ChainsOfTheSlotFormatAndOfLongRecordsAreChecked) {
  BuiltFile built;
  // Both builds in this test reuse the same BuiltFile, and the second build overwrites the first's
  // addresses.
  const std::string slotPath = Build(TwoKeyDesign(false), Records(11), &built);
  Image slots{ReadBytes(slotPath), built};
  // The head of the deleted-slot chain now names a slot that holds a live record.
  PutBE32(slots.At(kHeaderDeletedSlotChain), built.addresses[2]);  // a live record, not a deleted slot
  WriteBytes(slotPath, slots.bytes);
  EXPECT_NE(AllViolations(CheckKeyedFile(slotPath)).find("which is not a deleted slot"), std::string::npos);

  KeyedFileDesign design = TwoKeyDesign();
  design.longRecords = true;
  design.maxRecordLength = 8;  // "C000|smith" takes two pieces
  const std::string longPath = Build(design, Records(5), &built);
  Image pieces{ReadBytes(longPath), built};
  uint8_t* first = pieces.FirstPiece();
  // The four bytes after a piece's header and data link to the next piece. Pointing them at the
  // record's own address leaves a continuation that does not carry the mark.
  PutBE32(first + 3 + ImageDataLength(first, 0), built.addresses[0]);  // continues in itself
  WriteBytes(longPath, pieces.bytes);
  EXPECT_NE(AllViolations(CheckKeyedFile(longPath)).find("lacks the continuation mark"), std::string::npos);
}

// Extent file 1 is read through its links; each way the walk can stop is reported as what it is.
TEST_F(ToolCheckTest, ExtentFilesAreReadThroughTheirLinks) {
  BuiltFile built;
  const std::string path = Build(TwoKeyDesign(), Records(5), &built);
  std::vector<uint8_t> main = ReadBytes(path);
  // Extent mode 1 makes the check look for extent files named after the main file with a numbered
  // suffix.
  main[kHeaderExtentMode] = 1;
  // Setting the end of file one extent stride past the first block makes extent 1 exist without
  // holding a block.
  PutBE32(main.data() + kHeaderEndOfFile, kFirstBlockOffset + kExtentStride);  // extent 1, no block yet
  WriteBytes(path, main);
  const std::string segmentPath = dir_.path() + "/segment";
  const auto head = [&](const char* tag, const std::string& target) {
    // The main file's first kExtentHeaderSize bytes serve as a template; only the tag and the link
    // path are rewritten.
    std::vector<uint8_t> bytes(main.begin(), main.begin() + kExtentHeaderSize);
    std::copy_n(tag, kExtentTagLength, bytes.begin() + kExtentTag);
    // The link path field is zeroed first, so a shorter target leaves no bytes of an earlier path
    // behind it.
    std::fill_n(bytes.begin() + kExtentLinkPath, kExtentLinkPathLength, 0);
    std::copy(target.begin(), target.end(), bytes.begin() + kExtentLinkPath);
    return bytes;
  };
  // This segment file is the target of the "a link to the segment" case.
  WriteBytes(segmentPath, head(kExtentSegmentTag, ""));
  struct Case {
    const char* name;
    std::vector<uint8_t> extent;
    std::string expected;  // "" when nothing is wrong with the extent file
  };
  const std::vector<Case> cases = {
      {"a segment file", head(kExtentSegmentTag, ""), ""},
      {"a link to the segment", head(kExtentLinkTag, segmentPath), ""},
      {"a link to a missing file", head(kExtentLinkTag, dir_.path() + "/gone"),
       "extent file " + dir_.path() + "/gone cannot be read"},
      {"a short file", std::vector<uint8_t>(100, 0), "extent file " + path + ".001 is shorter than its header"},
      {"no tag", head("bad]", ""), "extent file " + path + ".001 has neither a segment nor a link tag"},
      {"a link to itself", head(kExtentLinkTag, path + ".001"), "extent file links of extent 1 do not end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same ".001" file, which is extent 1 of the main file.
    WriteBytes(path + ".001", c.extent);
    const std::string violations = AllViolations(CheckKeyedFile(path));
    if (c.expected.empty()) {
      // A well-formed extent must produce no violation that mentions an extent file at all.
      EXPECT_EQ(violations.find("extent file"), std::string::npos) << violations;
    } else {
      EXPECT_NE(violations.find(c.expected), std::string::npos) << violations;
    }
  }
}

TEST_F(ToolCheckTest, DamagedHeadersStopTheCheckWithoutCrashing) {
  BuiltFile built;
  const std::string path = Build(TwoKeyDesign(), Records(10), &built);
  std::vector<uint8_t> bytes = ReadBytes(path);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> corrupt;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"truncated", [](std::vector<uint8_t>& b) { b.resize(300); }, "shorter than its 512-byte header"},
      {"magic", [](std::vector<uint8_t>& b) { b[1] = 'X'; }, "magic"},
      {"block size code", [](std::vector<uint8_t>& b) { b[kHeaderBlockSizeCode] = 31; }, "above 30"},
      {"key table", [](std::vector<uint8_t>& b) { b[kHeaderKeyTable] = 0x03; }, "key table does not parse"},
      {"end of file past the file", [](std::vector<uint8_t>& b) { PutBE32(b.data() + kHeaderEndOfFile, 0x100200); }, "before its last block ends"},
  };
  for (const Case& c : cases) {
    // Each damage is applied to a copy of the intact bytes, so one case's change never leaks into
    // the next.
    std::vector<uint8_t> damaged = bytes;
    c.corrupt(damaged);
    WriteBytes(path, damaged);
    EXPECT_NE(AllViolations(CheckKeyedFile(path)).find(c.expected), std::string::npos) << c.name << ":\n"
                                                                                        << AllViolations(CheckKeyedFile(path));
  }
}

}  // namespace
