// Fuzzes opening and reading indexed files through the C interface. The input is either a whole file
// (first byte with bit 7 set: the file is the rest of the input) or changes to one of a few well-formed
// files made at start-up: the first byte picks the file (bits 0 to 5); with bit 6 set, the file is then
// cut to the length in the next two bytes (big-endian, modulo the file's size plus one); the rest are
// groups of 4 bytes, a 24-bit position taken modulo the file size and the byte to put there. Cutting
// the file lets the header's count run past its end.
//
// Each file is opened read-only and read by record number in both directions, by seeking and by
// position (the count's neighbours and far beyond), in every read mode, with and without record locks,
// with a buffer too small for the record, and with restricted reads; its key, position and file facts
// are asked for. Every loop is bounded. Bad files must give error numbers: a read or an open that
// fails without one aborts.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "create/indexed_create.h"
#include "indexed/indexed_format.h"
#include "qlnio.h"

namespace {

using qln::tools::IndexedFileDesign;

constexpr int kMaxSteps = 300;
constexpr size_t kPatchSize = 4;
constexpr uint8_t kWholeFile = 0x80;
constexpr uint8_t kCutFile = 0x40;
constexpr uint8_t kBaseMask = 0x3F;
constexpr int kKeyBufferSize = 256;

std::string g_directory;
std::vector<std::vector<uint8_t>> g_bases;

struct BaseFile {
  IndexedFileDesign design;
  int records;
  bool alternateMagic;
};

// Records of a few fields each, joined by the file's separator and cut to the record length.
std::vector<uint8_t> RecordBytes(int i, const IndexedFileDesign& design) {
  const char separator = design.separator >= 0 ? static_cast<char>(design.separator) : '\x8A';
  const std::string text = "C" + std::to_string(1000 + i * 7 % 97) + separator + (i % 3 == 0 ? "" : "smith") +
                           separator + std::to_string(i * 13 % 50 - 20) + ".5" + separator + std::string(i % 9, 'z');
  std::vector<uint8_t> record(text.begin(), text.end());
  record.resize(static_cast<size_t>(design.recordLength), 0);
  return record;
}

std::vector<uint8_t> BuildBase(const BaseFile& base) {
  std::vector<uint8_t> image;
  if (!qln::tools::BuildEmptyIndexedFile(base.design, &image).empty()) abort();
  if (base.alternateMagic) std::memcpy(image.data(), qln::indexed::kMagicAlternate, qln::indexed::kMagicLength);
  for (int i = 0; i < base.records; ++i) {
    const std::vector<uint8_t> record = RecordBytes(i, base.design);
    image.insert(image.end(), record.begin(), record.end());
  }
  qln::indexed::SetRecordCount(image.data(), static_cast<uint32_t>(base.records));
  return image;
}

IndexedFileDesign Design(int32_t recordLength, uint32_t maxRecords, int32_t separator, bool noSeparator) {
  IndexedFileDesign design;
  design.recordLength = recordLength;
  design.maxRecords = maxRecords;
  design.separator = separator;
  design.noSeparator = noSeparator;
  return design;
}

// The well-formed files the change mode starts from: the default separator, an own separator and a
// maximum, one-byte records without separators, the alternate magic.
std::vector<BaseFile> BaseFiles() {
  return {{Design(24, 0, -1, false), 12, false},
          {Design(16, 40, '|', false), 20, false},
          {Design(1, 0, -1, true), 9, false},
          {Design(40, 0, -1, false), 5, true}};
}

// A read result, after checking that a failure left an error number in the handle.
int32_t Checked(FileHandle* h, int32_t result) {
  if (result == -1 && RMK_geterrno(h) == RMK_OK) abort();
  return result;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads forward from the start of the file, then back from wherever that stopped.
void ReadByNumber(FileHandle* h, int32_t key, std::vector<uint8_t>* buffer) {
  const auto capacity = static_cast<int32_t>(buffer->size());
  if (RMK_seek(h, "", -1, key) == -1) return;
  for (int i = 0; i < kMaxSteps && Checked(h, RMK_read(h, buffer->data(), capacity, RMK_READ_NEXT)) != -1; ++i) {
  }
  char digits[9];
  for (int i = 0; i < kMaxSteps && Checked(h, RMK_read(h, buffer->data(), capacity, RMK_READ_PREVIOUS)) != -1; ++i) {
    if (i % 8 == 0) RMK_GetKey(h, digits, sizeof digits, 0);
  }
}

// The header's count as the file facts report it.
uint32_t RecordCount(FileHandle* h) { return static_cast<uint32_t>(RMGetEnvMode(h, RM_FILE_RECORD_COUNT)); }

// Seeks to keys around the header's count (and to keys that are refused), reading and asking for the
// key at each.
void ReadBySeek(FileHandle* h, std::vector<uint8_t>* buffer) {
  const auto capacity = static_cast<int32_t>(buffer->size());
  const uint32_t count = RecordCount(h);
  const std::string keys[] = {"0", std::to_string(count - 1), std::to_string(count), "99999999", "12A", " 7",
                              "123456789"};
  char digits[9];
  for (const std::string& key : keys) {
    if (RMK_seek(h, key.data(), static_cast<int32_t>(key.size()), 1) == -1) continue;
    Checked(h, RMK_read(h, buffer->data(), capacity, RMK_READ_CURRENT));
    Checked(h, RMK_read(h, buffer->data(), capacity, RMK_READ_NEXT));
    Checked(h, RMK_read(h, buffer->data(), capacity, RMK_READ_PREVIOUS));
    RMK_GetKey(h, digits, sizeof digits, 0);
  }
}

// Reads at positions around the header's count and far beyond it, in every mode (an unknown one
// too), locking some of them.
void ReadByPosition(FileHandle* h, std::vector<uint8_t>* buffer) {
  const auto capacity = static_cast<int32_t>(buffer->size());
  const uint32_t count = RecordCount(h);
  const uint32_t positions[] = {0, 1, count - 1, count, count + 1, 99999999, 100000000, 0x7FFFFFFF, 0xFFFFFFFF};
  const int32_t modes[] = {RMK_READ_CURRENT, RMK_READ_NEXT | RMK_READ_LOCK, RMK_READ_PREVIOUS | RMK_READ_UNLOCK_KEPT,
                           7};
  char digits[9];
  for (uint32_t position : positions) {
    for (int32_t mode : modes) Checked(h, RMK_ExtReadDirect(h, buffer->data(), capacity, mode, 0, position));
    RMK_UnlockRecord(h, 0);
    RMK_setpos(h, position);
    RMK_GetKey(h, digits, sizeof digits, 0);
    for (int32_t mode : modes) Checked(h, RMK_read(h, buffer->data(), capacity, mode));
  }
  RMK_UnlockRecord(h, RMK_ALL_RECORDS);
  Checked(h, RMK_ExtReadDirect(h, buffer->data(), capacity, RMK_READ_CURRENT, 1, 1));  // a data offset
  RMK_setpos(h, 0);
  std::vector<uint8_t> small(5);  // too small for the digits and the record
  Checked(h, RMK_read(h, small.data(), static_cast<int32_t>(small.size()), RMK_READ_CURRENT));
  Checked(h, RMK_read(h, nullptr, 0, RMK_READ_CURRENT));
  RMK_GetKey(h, digits, 8, 0);  // no room for the NUL
}

// Restricted reads over the whole file: one field condition and a key limit.
void ReadRestricted(FileHandle* h, std::vector<uint8_t>* buffer) {
  const auto capacity = static_cast<int32_t>(buffer->size());
  static const char kValue[] = "smith";
  const RMK_RESTRICTION restriction = {2, 0, 0, RMK_RESTRICT_EQUAL, 0, 5, kValue};
  RMK_PutRestrictInfo(h, 0, &restriction);
  RMK_PutMaxKeyInfo(h, "00000015", 8);
  uint8_t key[16];
  uint8_t keyLength = 0;
  uint32_t position = 0;
  RMK_seek(h, "", -1, 1);
  for (int i = 0; i < kMaxSteps; ++i) {
    const int32_t n = RMK_RestrictedRead(h, buffer->data(), capacity, RMK_READ_NEXT, key, &keyLength, &position, 0,
                                         sizeof key, RMK_RESTRICT_APPLY);
    if (n == RMK_RESTRICTED_END || (n == -1 && RMK_geterrno(h) != RMK_OK)) break;
  }
  RMK_read_ODBC(h, buffer->data(), capacity, RMK_READ_CURRENT, key, &keyLength, 0, sizeof key);
}

void ReadEverything(FileHandle* h) {
  const int64_t recordLength = RMGetEnvMode(h, RM_FILE_MAX_RECORD);
  const int64_t bufferLength = qln::indexed::kRecordNumberDigits + std::max<int64_t>(recordLength, 0);
  std::vector<uint8_t> buffer(static_cast<size_t>(bufferLength));
  for (int32_t key = 0; key <= 2; ++key) ReadByNumber(h, key, &buffer);
  ReadBySeek(h, &buffer);
  ReadByPosition(h, &buffer);
  ReadRestricted(h, &buffer);
  for (int32_t number = RM_FILE_CONTROL_FLAGS; number <= RM_FILE_CACHED_HEADER; ++number) RMGetEnvMode(h, number);
  RMK_RawReadMode(h, 1);
  char dictionary[16];
  RMK_dict(h, 0, dictionary, sizeof dictionary);
  // keyadjust writes back the key's full stored width, which a buffer of the largest key value holds.
  char key[kKeyBufferSize] = "00000042";
  RMK_keyadjust(h, key, 8, 1);
}

// Removes the scratch folder when the fuzzer exits normally.
void RemoveScratch() {
  std::error_code ignored;
  std::filesystem::remove_all(g_directory, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/qlnio-indexed-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  g_directory = pattern;
  atexit(RemoveScratch);
  for (const BaseFile& base : BaseFiles()) g_bases.push_back(BuildBase(base));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> file;
  size_t at = 1;
  if ((data[0] & kWholeFile) != 0) {
    file.assign(data + 1, data + size);
  } else {
    file = g_bases[(data[0] & kBaseMask) % g_bases.size()];
    if ((data[0] & kCutFile) != 0 && size >= 3) {
      file.resize(qln::GetBE16(data + 1) % (file.size() + 1));
      at = 3;
    }
    for (; !file.empty() && at + kPatchSize <= size; at += kPatchSize) {
      const uint32_t position = qln::GetBE24(data + at) % file.size();
      file[position] = data[at + 3];
    }
  }
  const std::string path = g_directory + "/f.dat";
  WriteFile(path, file);
  Environment* env = RMK_AllocEnv();
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env, path.c_str(), nullptr, 0, RMK_OPEN_READONLY, &error);
  if (h == RMK_BAD_HANDLE && error == RMK_OK) abort();
  if (h != RMK_BAD_HANDLE) {
    ReadEverything(h);
    RMK_close(h);
  }
  RMK_DeAllocEnv(env);
  return 0;
}
