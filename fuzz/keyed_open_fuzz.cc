// Fuzzes opening and reading files of the first keyed format through the C interface. The input is
// either a whole file (first byte with bit 7 set: the file is the rest of the input) or a list of byte
// patches to one of a few well-formed files made by the test builder at start-up (first byte: which
// file; then groups of 4 bytes: a 24-bit position taken modulo the file size and the byte to put
// there), so that mutations reach deep into trees, data blocks and chains.
//
// Each file is opened and read by every key in both directions, in physical order, restricted by a
// condition that no record passes, with GetKey for every key, and its dictionary. Bad files must give
// error numbers, and every read must end: a sequence of reads in one direction that returns more
// records than the file's size can hold is a finding (abort), and so is a read that hangs (the
// fuzzer's time limit). A whole file that carries the indexed kind's magic opens as an indexed file,
// whose records may be a byte each, so it could rightly hold more records than that bound allows: such
// files are left to the indexed kind's own target.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "indexed/indexed_format.h"
#include "keys/key_model.h"
#include "patched_files.h"
#include "qlnio.h"
#include "support/keyed_builder.h"

namespace {

using namespace qln::fuzzing;
using qln::testing::BuildKeyedFile;
using qln::testing::BuildOptions;
using qln::testing::BuiltRecord;
using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;

constexpr int kMaxSteps = 300;
constexpr int kMaxKeyNumber = 16;
constexpr int kDictionaryProbes = 8;

std::string g_directory;
std::vector<std::vector<uint8_t>> g_bases;

std::vector<BuiltRecord> Records(int count) {
  static const char* names[] = {"smith", "jones", "\xC9lise", "adams", ""};
  std::vector<BuiltRecord> records;
  for (int i = 0; i < count; ++i) {
    records.push_back({"X" + std::to_string(i % 7), "C" + std::to_string(1000 + i * 7 % 97) + "|" + names[i % 5] + "|" +
                                                        std::to_string(i * 13 % 50 - 20) + ".5|" + std::string(i % 40, 'z')});
  }
  return records;
}

KeyedFileDesign BaseDesign() {
  KeyedFileDesign design;
  design.maxRecordLength = 60;
  design.separator = '|';
  design.creationTime = 1000;
  design.keys = {{{SegmentDesign{1, 0, 5}}},
                 {{SegmentDesign{2, 0, 6, false, qln::kSegmentUpperCase | qln::kSegmentNullable}}},
                 {{SegmentDesign{3, 0, 8, true, qln::kSegmentTypeNumeric, 1}}}};
  return design;
}

// The well-formed files the patch mode starts from.
std::vector<KeyedFileDesign> BaseDesigns() {
  std::vector<KeyedFileDesign> designs(5, BaseDesign());
  designs[1].blockFormat = false;
  designs[2].longRecords = true;
  designs[2].maxRecordLength = 12;
  designs[2].compression = qln::tools::Compression::kRunLength;
  designs[3].externalKeyLength = 4;
  designs[3].paddedKeys = true;
  designs[3].keys[0].segments = {SegmentDesign{255, 0, 4, false, qln::kSegmentDuplicates}};
  designs[4].maxRecordLength = 0;  // keys only
  return designs;
}

// The most records that reads in one direction can return from a file of `fileSize` bytes: in key
// order each comes from an index entry of its own (at least 6 bytes: pointer, length byte, a key
// byte), in physical order from a data piece of its own with its slot (at least 5 bytes).
size_t MostRecords(size_t fileSize) { return fileSize / 5; }

void ReadByKey(FileHandle* h, int32_t key, size_t most) {
  char buffer[512];
  if (RMK_seek(h, "", -1, key) == -1 && RMK_geterrno(h) == RMK_E_KEY_NUMBER) return;
  ReadToTheEnd(h, RMK_READ_NEXT, most);
  ReadToTheEnd(h, RMK_READ_PREVIOUS, most);
  RMK_seek(h, "", -1, key);
  for (int i = 0; i < kMaxSteps && RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT) != -1; ++i) {
    for (int32_t other = 0; other < kMaxKeyNumber && i % 16 == 0; ++other) RMK_GetKey(h, buffer, sizeof buffer, other);
  }
  RMK_seek(h, "", -1, key);
  RMK_RestrictedRead(h, buffer, sizeof buffer, RMK_READ_NEXT, nullptr, nullptr, nullptr, 0, 0, RMK_RESTRICT_APPLY);
  RMK_seek(h, "C1", 2, key);
  RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT);
}

void ReadEverything(FileHandle* h, size_t fileSize) {
  char buffer[512];
  // No record's first field is this value, so a restricted read goes through the whole key.
  static const char kNever[] = "\x01never";
  const RMK_RESTRICTION never{1, 0, 0, RMK_RESTRICT_EQUAL, 0, sizeof kNever - 1, kNever};
  RMK_PutRestrictInfo(h, 0, &never);
  for (int32_t key = 1; key <= kMaxKeyNumber; ++key) ReadByKey(h, key, MostRecords(fileSize));
  if (RMK_RawReadMode(h, 1) >= 0) {
    ReadToTheEnd(h, RMK_READ_NEXT, MostRecords(fileSize));
    ReadToTheEnd(h, RMK_READ_PREVIOUS, MostRecords(fileSize));
    RMK_RawReadMode(h, 0);
  }
  for (int32_t i = 0; i < kDictionaryProbes; ++i) RMK_dict(h, i, buffer, sizeof buffer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_directory = MakeWorkDirectory("qlnio-keyed-fuzz");
  BuildOptions options;
  options.entriesPerLeaf = 3;
  options.entriesPerInner = 3;
  options.dictionary = {"first entry", "second"};
  for (const KeyedFileDesign& design : BaseDesigns()) {
    const std::string path = g_directory + "/base.dat";
    if (!BuildKeyedFile(path, design, Records(24), options).empty()) abort();
    g_bases.push_back(ReadFileBytes(path));
    unlink(path.c_str());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> file;
  if ((data[0] & 0x80) != 0) {
    file.assign(data + 1, data + size);
    if (file.size() >= qln::indexed::kMagicLength && qln::indexed::HasIndexedMagic(file.data())) return 0;
  } else {
    file = PatchedFile(g_bases[data[0] % g_bases.size()], data, size);
  }
  OpenAndRead(g_directory + "/f.dat", file, [&file](FileHandle* h) { ReadEverything(h, file.size()); });
  return 0;
}
