// qlnio dump: the records of a file, one per line, in the order of a key or in physical order.
#include <iostream>
#include <vector>

#include "cli/commands.h"
#include "cli/open_file.h"
#include "cli/printable.h"
#include "cli/record_buffer.h"

namespace qln::tools {

int RunDump(const DumpOptions& options) {
  OpenedFile opened;
  const std::string problem = OpenFile(options.file, false, &opened);
  if (!problem.empty()) return Fail(problem);
  FileHandle* h = opened.handle;
  if (options.raw) {
    if (RMK_RawReadMode(h, 1) < 0) return Fail("physical order: " + LastError(h));
  } else if (RMK_seek(h, "", -1, options.key) < 0 && RMK_geterrno(h) != RMK_E_INVALID_KEY) {
    // An empty key finds nothing (error 3) and leaves the position before the key's first record.
    return Fail("key " + std::to_string(options.key) + ": " + LastError(h));
  }
  RecordBuffer record;
  int64_t shown = 0;
  while (options.limit < 0 || shown < options.limit) {
    const int32_t status = ReadRecord(h, RMK_READ_NEXT, &record);
    if (status == RMK_E_END_OF_FILE) break;
    if (status != 0) return Fail("reading record " + std::to_string(shown + 1) + ": " + LastError(h));
    std::cout << EscapeBytes(record.text) << "\n";
    ++shown;
  }
  return kExitOk;
}

}  // namespace qln::tools
