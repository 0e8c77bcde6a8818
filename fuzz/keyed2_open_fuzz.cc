// Fuzzes opening and reading files of the second keyed format through the C interface. The input is
// either a whole file (first byte with bit 7 set: the file is the rest of the input, given the
// format's magic so that it opens as this kind) or a list of byte patches to one of a few well-formed
// files made by the test builder at start-up (first byte: which file; then groups of 4 bytes: a 24-bit
// position taken modulo the file size and the byte to put there), so that mutations reach the maps,
// the trees, the data blocks and the chains.
//
// Each file is opened and read by every key in both directions, in physical order both ways, with
// GetKey for every key, and its dictionary. Bad files must give error numbers, and every read must
// end: a sequence of reads in one direction that returns more records than the file's size can hold
// is a finding (abort), and so is a read that hangs (the fuzzer's time limit).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "keyed2/keyed2_format.h"
#include "keys/key_model.h"
#include "patched_files.h"
#include "qlnio.h"
#include "support/keyed2_builder.h"

namespace {

using namespace qln::fuzzing;
using qln::testing::BuiltRecord;
using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;

constexpr int kMaxKeyNumber = 4;
constexpr int kDictionaryProbes = 4;
constexpr int32_t kPhysicalOrderKey = -1000;

std::string g_directory;
std::vector<std::vector<uint8_t>> g_bases;

std::vector<BuiltRecord> Records(int count, const std::string& externalKey) {
  static const char* names[] = {"smith", "jones", "\xC9lise", "adams", ""};
  std::vector<BuiltRecord> records;
  for (int i = 0; i < count; ++i) {
    records.push_back({externalKey.empty() ? "" : externalKey + std::to_string(i % 7),
                       "C" + std::to_string(1000 + i) + "|" + names[i % 5] + std::to_string(i) + "|" +
                           std::to_string(i * 13 % 50 - 20) + ".5|" + std::string(static_cast<size_t>(i % 30), 'z')});
  }
  return records;
}

KeyedFileDesign BaseDesign() {
  KeyedFileDesign design;
  design.secondFormat = true;
  design.blockSizeCode = 3;
  design.maxRecordLength = 60;
  design.separator = '|';
  design.creationTime = 1000;
  design.keys = {{{SegmentDesign{1, 0, 5}}},
                 {{SegmentDesign{2, 0, 8, false, qln::kSegmentUpperCase | qln::kSegmentUniqueAlternate}}},
                 {{SegmentDesign{3, 0, 8, true, qln::kSegmentTypeNumeric, 1}}}};
  return design;
}

// The well-formed files the patch mode starts from, with the number of records each holds: enough in
// the first for trees of two levels, long records in run-length code, duplicates on an external key.
struct Base {
  KeyedFileDesign design;
  int records;
  std::string externalKey;
};

std::vector<Base> Bases() {
  std::vector<Base> bases(3, Base{BaseDesign(), 24, ""});
  bases[0].records = 300;
  bases[1].design.longRecords = true;
  bases[1].design.maxRecordLength = 12;
  bases[1].design.compression = qln::tools::Compression::kRunLength;
  bases[2].design.externalKeyLength = 4;
  bases[2].design.paddedKeys = true;
  bases[2].design.keys[0].segments = {SegmentDesign{255, 0, 4, false, qln::kSegmentDuplicates}};
  bases[2].externalKey = "X";
  return bases;
}

// The most records that reads in one direction can return from a file of `fileSize` bytes: in key
// order each comes from an index entry of its own (at least 6 bytes), in physical order from a data
// piece of its own with its slot (at least 9 bytes).
size_t MostRecords(size_t fileSize) { return fileSize / 6; }

void ReadEverything(FileHandle* h, size_t fileSize) {
  char buffer[512];
  const size_t most = MostRecords(fileSize);
  for (int32_t key = 1; key <= kMaxKeyNumber; ++key) {
    if (RMK_seek(h, "", -1, key) == -1 && RMK_geterrno(h) == RMK_E_KEY_NUMBER) break;
    ReadToTheEnd(h, RMK_READ_NEXT, most);
    ReadToTheEnd(h, RMK_READ_PREVIOUS, most);
    RMK_seek(h, "C1", 2, key);
    if (RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT) != -1) {
      for (int32_t other = 0; other <= kMaxKeyNumber; ++other) RMK_GetKey(h, buffer, sizeof buffer, other);
    }
  }
  RMK_seek(h, nullptr, 0, kPhysicalOrderKey);
  ReadToTheEnd(h, RMK_READ_NEXT, most);
  ReadToTheEnd(h, RMK_READ_PREVIOUS, most);
  for (int32_t i = 0; i < kDictionaryProbes; ++i) RMK_dict(h, i, buffer, sizeof buffer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_directory = MakeWorkDirectory("qlnio-keyed2-fuzz");
  Environment* env = RMK_AllocEnv();
  for (const Base& base : Bases()) {
    const std::string path = g_directory + "/base.k2";
    if (!qln::testing::BuildKeyed2File(env, path, base.design, Records(base.records, base.externalKey)).empty()) abort();
    g_bases.push_back(ReadFileBytes(path));
    unlink(path.c_str());
  }
  RMK_DeAllocEnv(env);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> file;
  if ((data[0] & 0x80) != 0) {
    file.assign(data + 1, data + size);
    file.resize(std::max<size_t>(file.size(), qln::keyed2::kMagicLength));
    std::memcpy(file.data(), qln::keyed2::kMagic, qln::keyed2::kMagicLength);
  } else {
    file = PatchedFile(g_bases[data[0] % g_bases.size()], data, size);
  }
  OpenAndRead(g_directory + "/f.k2", file, [&file](FileHandle* h) { ReadEverything(h, file.size()); });
  return 0;
}
