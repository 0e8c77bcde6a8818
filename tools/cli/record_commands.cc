// qlnio get, put and del: one record by key through the C interface.
#include <iostream>

#include "cli/commands.h"
#include "cli/open_file.h"
#include "cli/printable.h"
#include "cli/record_buffer.h"

namespace qln::tools {

namespace {

// The bytes an argument stands for (escapes undone); otherwise prints why and sets *status.
bool ArgumentBytes(const std::string& what, const std::string& text, std::string* bytes, int* status) {
  // On failure, *status receives Fail's return value, so callers return it unchanged.
  if (UnescapeText(text, bytes)) return true;
  *status = Fail("the " + what + " has a malformed escape (use \\\\, \\xNN, \\t, \\n, \\r or \\0)");
  return false;
}

}  // namespace

int RunGet(const std::string& file, const std::string& key, int32_t keyNumber) {
  std::string bytes;
  int status = kExitOk;
  if (!ArgumentBytes("key", key, &bytes, &status)) return status;
  OpenedFile opened;
  const std::string problem = OpenFile(file, false, &opened);
  if (!problem.empty()) return Fail(problem);
  if (RMK_seek(opened.handle, bytes.data(), static_cast<int32_t>(bytes.size()), keyNumber) != 0) {
    // RMK_E_INVALID_KEY means the seek found no match, which is a finding (kExitFinding); any
    // other seek error is a failure.
    if (RMK_geterrno(opened.handle) != RMK_E_INVALID_KEY) return Fail("key " + std::to_string(keyNumber) + ": " + LastError(opened.handle));
    std::cerr << "qlnio: no record has key " << keyNumber << " = " << EscapeBytes(bytes) << "\n";
    return kExitFinding;
  }
  RecordBuffer record;
  // Reads the record the seek positioned on; ReadRecord grows its buffer, so a record of any
  // length up to its largest capacity is printed whole.
  if (ReadRecord(opened.handle, RMK_READ_CURRENT, &record) != 0) return Fail("reading the record: " + LastError(opened.handle));
  std::cout << EscapeBytes(record.text) << "\n";
  return kExitOk;
}

int RunPut(const std::string& file, const std::string& record, const std::string& externalKey) {
  std::string data;
  std::string key;
  int status = kExitOk;
  // The || stops at the first malformed argument, so only one message is printed and status comes
  // from that argument.
  if (!ArgumentBytes("record", record, &data, &status) || !ArgumentBytes("external key", externalKey, &key, &status)) {
    return status;
  }
  OpenedFile opened;
  const std::string problem = OpenFile(file, true, &opened);
  if (!problem.empty()) return Fail(problem);
  // A negative result is the only failure checked; the record's keys come from its data, so no key
  // number is passed.
  if (RMK_write(opened.handle, data.data(), static_cast<int32_t>(data.size()), key.data(), static_cast<int32_t>(key.size())) < 0) {
    return Fail("writing the record: " + LastError(opened.handle));
  }
  return kExitOk;
}

int RunDel(const std::string& file, const std::string& key) {
  std::string bytes;
  int status = kExitOk;
  if (!ArgumentBytes("key", key, &bytes, &status)) return status;
  OpenedFile opened;
  const std::string problem = OpenFile(file, true, &opened);
  if (!problem.empty()) return Fail(problem);
  // RMK_remove takes no key number, so the message names key 1, the primary key the del help
  // refers to.
  if (RMK_remove(opened.handle, bytes.data(), static_cast<int32_t>(bytes.size())) < 0) {
    if (RMK_geterrno(opened.handle) == RMK_E_INVALID_KEY) {
      std::cerr << "qlnio: no record has key 1 = " << EscapeBytes(bytes) << "\n";
      return kExitFinding;
    }
    return Fail("removing the record: " + LastError(opened.handle));
  }
  return kExitOk;
}

}  // namespace qln::tools
