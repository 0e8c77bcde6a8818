/*
 * Rebuilds the indexes of a file of the second keyed format through the C interface. When an
 * output is named, the file is first copied there and the copy is rebuilt; otherwise the file
 * itself is rebuilt. keyed2::RebuildIndexes runs inside CatchRaised, and its counts go into the
 * report. The verifier runs only when no error was recorded.
 */
#include "rebuild/keyed2_rebuild.h"

#include <fstream>

#include "check/keyed2_check.h"
#include "core/errors.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "qlnio.h"

namespace qln::tools {

RebuildReport RebuildKeyed2File(const RebuildOptions& options) {
  RebuildReport report;
  report.output = options.output.empty() ? options.file : options.output;
  if (!options.output.empty()) {
    std::ifstream in(options.file, std::ios::binary);
    std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // An empty or unreadable input inserts nothing, which sets out's failbit, so this also stops
    // before anything is opened.
    if (!in || !out) {
      report.error = "cannot copy " + options.file + " to " + options.output;
      return report;
    }
  }
  Environment* env = RMK_AllocEnv();
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env, report.output.c_str(), options.password.empty() ? nullptr : options.password.data(),
                              static_cast<int32_t>(options.password.size()), 0, &error);
  if (h == RMK_BAD_HANDLE) {
    report.error = "cannot open " + report.output + " (error " + std::to_string(error) + ")";
  } else {
    keyed2::IndexRebuild rebuilt;
    // If RebuildIndexes raises, the result is -1 and rebuilt keeps its default counts, which are
    // still copied into the report below.
    const int32_t result = CatchRaised(h, -1, [&] {
      rebuilt = keyed2::RebuildIndexes(h);
      return 0;
    });
    if (result != 0) report.error = "the rebuild failed with error " + std::to_string(RMK_geterrno(h));
    report.recordsFound = rebuilt.recordsFound;
    report.recordsKept = rebuilt.recordsKept;
    report.piecesDropped = rebuilt.piecesDropped;
    report.duplicatesDropped = rebuilt.duplicatesDropped;
  }
  RMK_DeAllocEnv(env);
  if (report.error.empty()) report.check = CheckKeyed2File(report.output);
  return report;
}

}  // namespace qln::tools
