// Fuzzes the restricted reads: the request packet of RMK_read_FIRST, restriction descriptors stored
// with RMK_PutRestrictInfo, the key limit, and the field location and comparison they drive, over a
// few small files made at start-up (a keyed file with separated fields and three keys, a keyed file
// with an external key and length-prefixed fields, an indexed file, a keyed file whose records run on
// in compressed continuation pieces).
//
// The input:
//   byte 0   bits 0-1: the file; bit 2: descriptors instead of a packet; bit 3: no record
//            buffer; bit 4: no key-out, key-length or position pointers; bit 5: no key limit bytes
//   byte 1   bits 0-2: the first read's mode; bits 3-4: the flags of RMK_RestrictedRead (with none, the
//            reads after the first are made with RMK_read_ODBC)
//   byte 2   the record buffer's capacity
//   byte 3   the key-out buffer's capacity
//   byte 4   the key limit's length (255 stands for 257, one more than a limit holds), then as many
//            of its bytes as the input has (zeros for the rest)
//   packet:       the rest is the packet of RMK_read_FIRST
//   descriptors:  a seek key number (signed byte; -128 asks for physical order), a seek key length
//                 and its bytes, then per restriction: its index (signed byte), field, fieldOffset,
//                 fieldLength, compareOperator, scale (32-bit big-endian), valueLength (16-bit signed)
//                 and the value's bytes; a value longer than the input left is passed as a null value.
// Every buffer handed to the library is a heap block exactly as long as its stated length (an empty
// block for 0), so that the address sanitizer catches a byte read or written beyond it. After the
// first read, the file is read on a bounded number of times. A read that does not fail must return
// a length that fits the buffer, leave the key length 0 and report the handle's position.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "create/indexed_create.h"
#include "create/keyed_create.h"
#include "keys/key_model.h"
#include "qlnio.h"

namespace {

using qln::tools::KeyedFileDesign;
using qln::tools::SegmentDesign;

constexpr int kMaxSteps = 40;
constexpr uint8_t kFileMask = 0x03;
constexpr uint8_t kDescriptorWay = 0x04;
constexpr uint8_t kNoRecordBuffer = 0x08;
constexpr uint8_t kNoKeyOut = 0x10;
constexpr uint8_t kNoLimitBytes = 0x20;
constexpr uint8_t kLimitTooLong = 0xFF;
constexpr size_t kTooLongLimit = 257;
constexpr int32_t kPhysicalOrderKey = -1000;
constexpr size_t kDescriptorHeader = 1 + 5 * 4 + 2;

std::string g_directory;
std::vector<std::string> g_paths;

// Takes bytes from the front of the input; a read past its end gives zeros.
struct InputCursor {
  const uint8_t* at;
  size_t left;

  uint8_t Byte() {
    if (left == 0) return 0;
    --left;
    return *at++;
  }
  const uint8_t* Bytes(size_t count) {
    const uint8_t* start = at;
    const size_t taken = std::min(count, left);
    at += taken;
    left -= taken;
    return start;
  }
  int32_t Int32() { return left < 4 ? 0 : static_cast<int32_t>(qln::GetBE32(Bytes(4))); }
  int32_t Int16() { return left < 2 ? 0 : static_cast<int16_t>(qln::GetBE16(Bytes(2))); }
};

// The bytes of a literal without its terminating NUL (records below hold NUL bytes of their own).
template <size_t N>
std::string Literal(const char (&text)[N]) {
  return std::string(text, N - 1);
}

void Insert(FileHandle* h, const std::string& data, const std::string& key = "") {
  if (RMK_insert(h, data.data(), static_cast<int32_t>(data.size()), key.empty() ? nullptr : key.data(),
                 static_cast<int32_t>(key.size())) != 0) {
    abort();
  }
}

FileHandle* OpenForWriting(Environment* env, const std::string& path) {
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env, path.c_str(), nullptr, 0, 0, &error);
  if (h == RMK_BAD_HANDLE) abort();
  return h;
}

// Separated fields "code|name|amount|note", keyed by code, by upper-cased name and by amount.
void MakeSeparatedFile(Environment* env, const std::string& path) {
  KeyedFileDesign design;
  design.maxRecordLength = 60;
  design.separator = '|';
  design.keys = {{{SegmentDesign{1, 0, 4}}},
                 {{SegmentDesign{2, 0, 6, false, qln::kSegmentUpperCase | qln::kSegmentNullable}}},
                 {{SegmentDesign{3, 0, 8, false, qln::kSegmentTypeNumeric, 1}}}};
  if (!qln::tools::CreateKeyedFile(path, design).empty()) abort();
  FileHandle* h = OpenForWriting(env, path);
  for (const char* record : {"A001|AB|1250|x", "A002|ABC|999|", "A003|B|01250|y", "A004|A||z", "A005|only",
                             "A006|ab|-3.5|q", "A007||12e3|", "A008|Z| +7|w|extra"}) {
    Insert(h, record);
  }
  RMK_close(h);
}

// An external key before length-prefixed fields, each form of length code among them.
void MakeLengthPrefixedFile(Environment* env, const std::string& path) {
  KeyedFileDesign design;
  design.maxRecordLength = 60;
  design.externalKeyLength = 6;
  design.lengthPrefixedFields = true;
  design.keys = {{{SegmentDesign{255, 0, 6}}}};
  if (!qln::tools::CreateKeyedFile(path, design).empty()) abort();
  FileHandle* h = OpenForWriting(env, path);
  Insert(h, Literal("\x04" "A001" "\x03" "B|C" "\x02" "12"), "K1");
  Insert(h, Literal("\xF1\x04" "A002" "\xF2\x00\x01" "B" "\x00"), "K2");
  Insert(h, Literal("\x92" "A0x" "\xF4\x00\x00\x00\x02" "99" "\x81" "x"), "K3");
  Insert(h, Literal("\x05" "A0"), "K4");  // the field runs past the record's end
  Insert(h, "", "K5");
  RMK_close(h);
}

// Records longer than the record length, kept in run-length coded continuation pieces.
void MakeLongRecordFile(Environment* env, const std::string& path) {
  KeyedFileDesign design;
  design.maxRecordLength = 12;
  design.longRecords = true;
  design.compression = qln::tools::Compression::kRunLength;
  design.separator = ';';
  design.keys = {{{SegmentDesign{1, 0, 4}}}, {{SegmentDesign{4, 0, 3, true}}}};
  if (!qln::tools::CreateKeyedFile(path, design).empty()) abort();
  FileHandle* h = OpenForWriting(env, path);
  const std::string records[] = {"L001;" + std::string(24, 'a') + ";12;xyz", "L002;b;7;",
                                 "L003;" + std::string(36, 'c') + ";-1;q", "L004" + std::string(90, ';') + "z"};
  for (const std::string& record : records) Insert(h, record);
  RMK_close(h);
}

// Fixed-length records of fields separated by 0x8A.
void MakeIndexedFile(Environment* env, const std::string& path) {
  qln::tools::IndexedFileDesign design;
  design.recordLength = 24;
  if (!qln::tools::CreateIndexedFile(path, design).empty()) abort();
  FileHandle* h = OpenForWriting(env, path);
  const char* records[] = {"AB\x8A" "1250\x8A" "x", "ABC\x8A" "999", "B\x8A" "01250\x8A" "y", "", "A\x8A\x8A" "z"};
  for (uint32_t i = 0; i < sizeof records / sizeof records[0]; ++i) {
    const std::string key = std::to_string(i);
    const std::string data = records[i];
    const auto keyLength = static_cast<int32_t>(key.size());
    if (RMK_write(h, data.data(), static_cast<int32_t>(data.size()), key.data(), keyLength) != 0) abort();
  }
  RMK_close(h);
}

// A heap block of exactly `length` bytes (an empty one for 0), starting with up to `length` bytes
// from the input and zero after them.
std::unique_ptr<uint8_t[]> Exact(const uint8_t* bytes, size_t available, size_t length) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[length]());
  if (available > 0) std::memcpy(block.get(), bytes, std::min(available, length));
  return block;
}
std::unique_ptr<uint8_t[]> Exact(const uint8_t* bytes, size_t length) { return Exact(bytes, length, length); }

// Stores the descriptors of the input, keeping their values alive until the reads are done.
void StoreDescriptors(FileHandle* h, InputCursor* in, std::vector<std::unique_ptr<uint8_t[]>>* values) {
  while (in->left >= kDescriptorHeader) {
    const auto index = static_cast<int8_t>(in->Byte());
    RMK_RESTRICTION restriction{};
    restriction.field = in->Int32();
    restriction.fieldOffset = in->Int32();
    restriction.fieldLength = in->Int32();
    restriction.compareOperator = in->Int32();
    restriction.scale = in->Int32();
    restriction.valueLength = in->Int16();
    const size_t wanted = restriction.valueLength > 0 ? static_cast<size_t>(restriction.valueLength) : 0;
    if (wanted <= in->left) {
      values->push_back(Exact(in->Bytes(wanted), wanted));
      restriction.value = values->back().get();
    }
    RMK_PutRestrictInfo(h, index, &restriction);
  }
}

// What every restricted read that did not fail promises: a length that fits the buffer it filled,
// the key length set to 0, and the position reported as RMK_getpos reports it.
struct ReadOutputs {
  const uint8_t* buffer;
  int32_t capacity;
  const uint8_t* keyLength;
  const uint32_t* position;
};

int32_t Checked(FileHandle* h, const ReadOutputs& out, int32_t result) {
  if (result == -1) return result;
  if (out.buffer != nullptr && result > out.capacity) abort();
  if (out.keyLength != nullptr && *out.keyLength != 0) abort();
  if (out.position != nullptr && *out.position != static_cast<uint32_t>(RMK_getpos(h))) abort();
  return result;
}

void Run(FileHandle* h, const uint8_t* data, size_t size) {
  InputCursor in{data, size};
  const uint8_t choices = in.Byte();
  const uint8_t modes = in.Byte();
  const int32_t mode = modes & 0x07;
  const int32_t flags = (modes >> 3) & 0x03;
  const uint8_t capacity = in.Byte();
  const uint8_t keyCapacity = in.Byte();
  const uint8_t limitByte = in.Byte();
  const size_t limitLength = limitByte == kLimitTooLong ? kTooLongLimit : limitByte;
  const size_t limitTaken = std::min(limitLength, in.left);
  const auto limit = Exact(in.Bytes(limitTaken), limitTaken, limitLength);

  const auto buffer = Exact(nullptr, 0, capacity);
  const auto keyOut = Exact(nullptr, 0, keyCapacity);
  // Values no read leaves there, so that a read that does not set them is noticed.
  constexpr uint8_t kUnsetKeyLength = 0xAA;
  constexpr uint32_t kUnsetPosition = 0xAAAAAAAA;
  uint8_t keyLength = kUnsetKeyLength;
  uint32_t position = kUnsetPosition;
  uint8_t* const bufferArg = (choices & kNoRecordBuffer) != 0 ? nullptr : buffer.get();
  const bool noKeyOut = (choices & kNoKeyOut) != 0;
  uint8_t* const keyOutArg = noKeyOut ? nullptr : keyOut.get();
  uint8_t* const keyLengthArg = noKeyOut ? nullptr : &keyLength;
  uint32_t* const positionArg = noKeyOut ? nullptr : &position;
  const uint8_t* const limitArg = (choices & kNoLimitBytes) != 0 ? nullptr : limit.get();

  const ReadOutputs outputs{bufferArg, capacity, keyLengthArg, positionArg};
  if ((choices & kDescriptorWay) == 0) {
    const int32_t before = RMK_getpos(h);
    const auto packet = Exact(in.at, in.left);
    const int32_t result =
        Checked(h, outputs,
                RMK_read_FIRST(h, bufferArg, capacity, mode, keyOutArg, keyLengthArg, positionArg, limitArg,
                               static_cast<int32_t>(limitLength), in.left > 0 ? packet.get() : nullptr,
                               static_cast<int32_t>(in.left)));
    // A refused packet changes nothing, the position included.
    if (result == -1 && RMK_geterrno(h) == RMK_E_BUFFER_CONTENTS && RMK_getpos(h) != before) abort();
  } else {
    std::vector<std::unique_ptr<uint8_t[]>> values;
    const auto keyNumber = static_cast<int8_t>(in.Byte());
    const size_t seekLength = std::min<size_t>(in.Byte(), in.left);
    const auto seekKey = Exact(in.Bytes(seekLength), seekLength);
    StoreDescriptors(h, &in, &values);
    RMK_PutMaxKeyInfo(h, limitArg, static_cast<int32_t>(limitLength));
    RMK_seek(h, seekKey.get(), static_cast<int32_t>(seekLength), keyNumber == INT8_MIN ? kPhysicalOrderKey : keyNumber);
    Checked(h, outputs,
            RMK_RestrictedRead(h, bufferArg, capacity, mode, keyOutArg, keyLengthArg, positionArg, 0, keyCapacity,
                               flags));
  }
  for (int i = 0; i < kMaxSteps; ++i) {
    keyLength = kUnsetKeyLength;
    position = kUnsetPosition;
    const int32_t result =
        flags == 0
            ? Checked(h, {bufferArg, capacity, keyLengthArg, nullptr},
                      RMK_read_ODBC(h, bufferArg, capacity, RMK_READ_NEXT, keyOutArg, keyLengthArg, 0, keyCapacity))
            : Checked(h, outputs,
                      RMK_RestrictedRead(h, bufferArg, capacity, RMK_READ_NEXT, keyOutArg, keyLengthArg, positionArg, 0,
                                         keyCapacity, flags));
    if (result == RMK_RESTRICTED_END || (result == -1 && RMK_geterrno(h) != RMK_OK)) break;
  }
}

// Removes the folder of the files (and whatever the library put beside them) when the fuzzer exits
// normally.
void RemoveFiles() {
  std::error_code ignored;
  std::filesystem::remove_all(g_directory, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/qlnio-restricted-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  g_directory = pattern;
  g_paths = {g_directory + "/separated.dat", g_directory + "/prefixed.dat", g_directory + "/indexed.dat",
             g_directory + "/long.dat"};
  atexit(RemoveFiles);
  Environment* env = RMK_AllocEnv();
  MakeSeparatedFile(env, g_paths[0]);
  MakeLengthPrefixedFile(env, g_paths[1]);
  MakeIndexedFile(env, g_paths[2]);
  MakeLongRecordFile(env, g_paths[3]);
  RMK_DeAllocEnv(env);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Environment* env = RMK_AllocEnv();
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env, g_paths[data[0] & kFileMask].c_str(), nullptr, 0, RMK_OPEN_READONLY, &error);
  if (h == RMK_BAD_HANDLE) abort();
  Run(h, data, size);
  RMK_close(h);
  RMK_DeAllocEnv(env);
  return 0;
}
