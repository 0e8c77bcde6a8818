#include "rebuild/keyed_rebuild.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "codec/cipher.h"
#include "keyed/keyed_format.h"
#include "qlnio.h"
#include "rebuild/record_scan.h"

namespace qln::tools {

namespace {

using namespace qln::keyed;
using rebuild::FoundRecord;
using rebuild::ScanResult;

constexpr size_t kRefusalsKept = 10;

// The first bytes of the new file: the old header with its design (key table, flags, sizes, separator,
// compression, creation time, serial counter) and nothing that points into the old file, followed by
// the first block of an empty file.
std::vector<uint8_t> FreshFileImage(const std::vector<uint8_t>& oldHeader) {
  const int32_t blockSize = BlockSize(oldHeader.data());
  std::vector<uint8_t> image(oldHeader.begin(), oldHeader.begin() + kFirstBlockOffset);
  image.resize(static_cast<size_t>(kFirstBlockOffset + blockSize), 0);
  uint8_t* h = image.data();
  PutBE32(h + kHeaderRecordCount, 0);
  PutBE32(h + kHeaderReserved20, 0);
  PutBE32(h + kHeaderRoomHint, 0);
  PutBE32(h + kHeaderFreeHint, 0);
  PutBE32(h + kHeaderEndOfFile, static_cast<uint32_t>(kFirstBlockOffset + blockSize));
  SetUpdateCounter(h, 0);
  std::memset(h + kHeaderRoots, 0, 4 * kMaxKeys);
  PutBE32(h + kHeaderDictionaryHead, 0);
  h[kHeaderFormatFlags] = static_cast<uint8_t>(h[kHeaderFormatFlags] & ~kFormatRebuildInProgress);
  h[kHeaderRecordFlags] = static_cast<uint8_t>(h[kHeaderRecordFlags] & ~kRecordCommitInProgress);
  // Extent files are not carried over: the rebuilt file is one file (a large one stays large).
  if (h[kHeaderExtentMode] != kExtentModeLarge) h[kHeaderExtentMode] = kExtentModeSingle;
  StoreCheckBytes(h);
  uint8_t* first = h + kFirstBlockOffset;
  PutBE32(first + kBlockOwnAddress, kFirstBlockOffset);
  if (IsBlockFormat(h)) {
    first[kBlockType] = kBlockSpaceMap;
    first[kSpaceMapStates] = kBlockSpaceMap;
  } else {
    first[kBlockType] = kBlockFree;  // the slot format keeps it for the first index block
    PutBE32(h + kHeaderFreeBlockChain, kFirstBlockOffset);
  }
  return image;
}

std::string WriteNewFile(const std::string& path, const std::vector<uint8_t>& image) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  out.close();
  return out ? "" : "cannot write " + path;
}

struct Session {
  Environment* env = RMK_AllocEnv();
  FileHandle* handle = RMK_BAD_HANDLE;
  ~Session() {
    if (handle != RMK_BAD_HANDLE) RMK_close(handle);
    RMK_DeAllocEnv(env);
  }
  std::string Open(const std::string& path, const std::string& password) {
    int32_t error = 0;
    handle = RMK_OpenExt(env, path.c_str(), password.empty() ? nullptr : password.data(),
                         static_cast<int32_t>(password.size()), 0, &error);
    return handle == RMK_BAD_HANDLE ? "cannot open " + path + " (error " + std::to_string(error) + ")" : "";
  }
};

std::string CopyDictionary(const std::string& path, const ScanResult& scan) {
  Session session;
  std::string problem = session.Open(path, "");
  for (size_t i = 0; problem.empty() && i < scan.dictionary.size(); ++i) {
    const std::vector<uint8_t>& element = scan.dictionary[i];
    if (RMK_dict_add(session.handle, static_cast<int32_t>(i), element.data(), static_cast<int32_t>(element.size())) < 0) {
      problem = "cannot copy dictionary element " + std::to_string(i) + " (error " +
                std::to_string(RMK_geterrno(session.handle)) + ")";
    }
  }
  return problem;
}

bool Commit(Environment* env, RebuildReport* report) {
  const int32_t result = RMK_CommitTX(env);
  if (result < 0) report->error = "committing a batch failed (" + std::to_string(result) + ")";
  return result >= 0;
}

void InsertRecords(const std::string& path, const RebuildOptions& options, const ScanResult& scan,
                   RebuildReport* report) {
  Session session;
  report->error = session.Open(path, options.password);
  if (!report->error.empty()) return;
  int32_t inBatch = 0;
  for (const FoundRecord& record : scan.records) {
    if (inBatch == 0 && RMK_BeginTX(session.env) < 0) {
      report->error = "cannot begin a transaction";
      return;
    }
    const int32_t written = RMK_ExtWrite(session.handle, record.data.data(), static_cast<int32_t>(record.data.size()),
                                         record.externalKey.data(), static_cast<int32_t>(record.externalKey.size()),
                                         RMK_WRITE_INSERT, 0);
    if (written >= 0) {
      ++report->recordsKept;
    } else if (RMK_geterrno(session.handle) == RMK_E_DUPLICATE_KEY) {
      ++report->duplicatesDropped;
    } else {
      ++report->recordsRefused;
      if (report->refusals.size() < kRefusalsKept) {
        char address[16];
        std::snprintf(address, sizeof address, "0x%X", record.address);
        report->refusals.push_back(std::string("record at ") + address + ": error " +
                                   std::to_string(RMK_geterrno(session.handle)) + ": " + RMK_strerr(session.handle));
      }
    }
    if (++inBatch == options.batch) {
      if (!Commit(session.env, report)) return;
      inBatch = 0;
    }
  }
  if (inBatch > 0) Commit(session.env, report);
}

// The verifier reads a file's bytes as they are, so an enciphered file is checked through a copy whose
// index and data blocks are deciphered. The rebuilt file is one block-format file or a slot-format file
// whose blocks only its trees locate; the latter cannot be deciphered here.
CheckReport CheckRebuilt(const std::string& path, const ScanResult& scan, std::string* error) {
  if (scan.cipherKeyText.empty()) return CheckKeyedFile(path);
  CheckReport none;
  if (!IsBlockFormat(scan.header.data())) {
    *error = "an enciphered slot-format file cannot be verified; the rebuilt file is left in " + path;
    return none;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RecordCipher cipher{};
  SetupRecordCipher(cipher, scan.cipherKeyText.data(), scan.cipherKeyText.size());
  const auto blockSize = static_cast<size_t>(BlockSize(scan.header.data()));
  for (size_t at = kFirstBlockOffset; at + blockSize <= bytes.size(); at += blockSize) {
    const uint8_t type = bytes[at + kBlockType];
    if (type == kBlockIndex || type == kBlockData) DecipherRecord(cipher, &bytes[at + kCipherStart], blockSize - kCipherStart);
  }
  FreeRecordCipher(cipher);
  const std::string copy = path + ".deciphered";
  *error = WriteNewFile(copy, bytes);
  if (!error->empty()) return none;
  const CheckReport report = CheckKeyedFile(copy);
  std::remove(copy.c_str());
  return report;
}

// Puts the rebuilt file in the original's place: a copy of the original first, then one rename.
std::string ReplaceOriginal(const std::string& file, const std::string& rebuilt, std::string* backup) {
  namespace fs = std::filesystem;
  std::error_code error;
  *backup = file + ".bak";
  // The backup of an earlier rebuild is removed first: copy_file's overwrite_existing refuses an
  // existing target with the Windows standard library.
  fs::remove(*backup, error);
  if (error) return "cannot replace the backup " + *backup + ": " + error.message();
  fs::copy_file(file, *backup, error);
  if (error) return "cannot keep a backup in " + *backup + ": " + error.message();
  fs::rename(rebuilt, file, error);
  if (error) return "cannot put " + rebuilt + " in the place of " + file + ": " + error.message();
  fs::remove(file + kJournalSuffix, error);  // it belonged to the old file (and was finished before the scan)
  return "";
}

}  // namespace

RebuildReport RebuildKeyedFile(const RebuildOptions& options) {
  RebuildReport report;
  if (JournalHoldsBatch(options.file)) {
    // Block writes a dead writer left unfinished are finished first (by an open for writing), so the
    // scan sees whole blocks. A file too damaged to open is scanned as it is.
    Session session;
    session.Open(options.file, options.password);
  }
  ScanResult scan;
  report.error = rebuild::ScanKeyedFile(options.file, options.password, &scan);
  if (!report.error.empty()) return report;
  if (MaxRecordLength(scan.header.data()) == 0) {
    report.error = "a keys-only file keeps no records outside its index";
    return report;
  }
  report.recordsFound = static_cast<uint32_t>(scan.records.size());
  report.piecesDropped = scan.piecesDropped;
  report.dictionaryBroken = scan.dictionaryBroken;
  const bool inPlace = options.output.empty();
  report.output = inPlace ? options.file + ".rebuilt" : options.output;
  if (!inPlace && std::filesystem::exists(report.output)) {
    report.error = report.output + " already exists";
    return report;
  }
  report.error = WriteNewFile(report.output, FreshFileImage(scan.header));
  if (report.error.empty()) report.error = CopyDictionary(report.output, scan);
  if (!report.error.empty()) return report;
  InsertRecords(report.output, options, scan, &report);
  if (!report.error.empty()) return report;
  report.check = CheckRebuilt(report.output, scan, &report.error);
  if (!report.Passed() || !inPlace) return report;
  report.error = ReplaceOriginal(options.file, report.output, &report.backup);
  if (report.error.empty()) report.output = options.file;
  return report;
}

}  // namespace qln::tools
