// qlnio dump: the records of a file, one per line, in the order of a key or in physical order, or the
// records of a view in the view's order.
// An indexed file prints each record's eight-digit number, a space and the record without the zero
// bytes that pad it to the record length; its records are always in number order.
#include <iostream>
#include <vector>

#include "cli/commands.h"
#include "cli/open_file.h"
#include "cli/printable.h"
#include "cli/record_buffer.h"

namespace qln::tools {

namespace {

std::string IndexedLine(const std::string& record) {
  constexpr size_t kDigits = 8;
  const size_t end = record.find_last_not_of('\0');
  const std::string data = end == std::string::npos || end < kDigits ? "" : record.substr(kDigits, end + 1 - kDigits);
  return record.substr(0, kDigits) + " " + EscapeBytes(data);
}

}  // namespace

int RunDump(const DumpOptions& options) {
  OpenedFile opened;
  const std::string problem = OpenFile(options.file, false, &opened, options.dataPath);
  if (!problem.empty()) return Fail(problem);
  FileHandle* h = opened.handle;
  const bool indexed = IsIndexedFile(options.file);
  if (IsViewName(options.file)) {
    // A view is read from its start in the view's own order: there is nothing to position.
    if (options.raw) return Fail("a view has no physical order");
  } else if (options.raw && !indexed) {
    if (RMK_RawReadMode(h, 1) < 0) return Fail("physical order: " + LastError(h));
  } else if (RMK_seek(h, "", -1, options.key) < 0 && RMK_geterrno(h) != RMK_E_INVALID_KEY) {
    // An empty key finds nothing (error 3) and leaves the position before the key's first record.
    return Fail("key " + std::to_string(options.key) + ": " + LastError(h));
  }
  RecordBuffer record;
  int64_t shown = 0;
  // The empty key positions an indexed file on record 0 itself, a keyed file before its first record.
  int32_t mode = indexed ? RMK_READ_CURRENT : RMK_READ_NEXT;
  while (options.limit < 0 || shown < options.limit) {
    const int32_t status = ReadRecord(h, mode, &record);
    if (status == RMK_E_END_OF_FILE) break;
    if (status != 0) return Fail("reading record " + std::to_string(shown + 1) + ": " + LastError(h));
    std::cout << (indexed ? IndexedLine(record.text) : EscapeBytes(record.text)) << "\n";
    mode = RMK_READ_NEXT;
    ++shown;
  }
  return kExitOk;
}

}  // namespace qln::tools
