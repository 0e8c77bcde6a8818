// qlnio load: inserts the lines of a text file as records, a batch of them per transaction.
#include <chrono>
#include <fstream>
#include <iostream>

#include "cli/commands.h"
#include "cli/open_file.h"
#include "cli/printable.h"
#include "cli/progress.h"

namespace qln::tools {

namespace {

// Totals for the summary and the exit status. A line is malformed when its escapes do not decode,
// and refused when the library rejects the insert.
struct LoadCounts {
  int64_t lines = 0;
  int64_t inserted = 0;
  int64_t refused = 0;    // the library refused the record (a duplicate key, say)
  int64_t malformed = 0;  // a line with a bad escape
};

// Ends the open transaction; returns false (after saying why) when the commit fails.
bool Commit(Environment* env) {
  const int32_t result = RMK_CommitTX(env);
  if (result >= 0) return true;
  std::cerr << "qlnio: committing a batch failed (" << result << ")\n";
  return false;
}

void PrintSummary(const LoadCounts& counts, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // A zero elapsed time gives a rate of 0 instead of a division by zero.
  const double rate = seconds > 0 ? static_cast<double>(counts.inserted) / seconds : 0.0;
  std::cout << counts.lines << " lines: " << counts.inserted << " inserted, " << counts.refused << " refused, "
            << counts.malformed << " malformed; " << static_cast<int64_t>(seconds * 1000) << " ms, "
            << static_cast<int64_t>(rate) << " records per second\n";
}

}  // namespace

int RunLoad(const LoadOptions& options) {
  // The batch size is used as a divisor below, so zero or less is refused up front.
  if (options.batch < 1) return Fail("--batch must be at least 1");
  // Opened at the end so tellg gives the input size for the progress bar, then rewound.
  std::ifstream in(options.input, std::ios::binary | std::ios::ate);
  if (!in) return Fail("cannot read " + options.input);
  const int64_t inputSize = in.tellg();
  in.seekg(0);
  OpenedFile opened;
  const std::string problem = OpenFile(options.file, true, &opened);
  if (!problem.empty()) return Fail(problem);

  ProgressBar progress = MakeProgressBar(inputSize, options.progress);
  LoadCounts counts;
  const auto started = std::chrono::steady_clock::now();
  bool inTransaction = false;
  std::string line;
  std::string record;
  while (std::getline(in, line)) {
    ++counts.lines;
    // Drops a trailing carriage return, so CRLF input loads the same as LF input.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!UnescapeText(line, &record)) {
      ++counts.malformed;
      std::cerr << "qlnio: line " << counts.lines << ": malformed escape\n";
      continue;
    }
    // The transaction begins lazily at the first decodable line. Malformed lines never open one,
    // and an input with no good lines commits nothing.
    if (!inTransaction) {
      const int32_t began = RMK_BeginTX(opened.env);
      if (began < 0) return Fail("cannot begin a transaction (" + std::to_string(began) + ")");
      inTransaction = true;
    }
    if (RMK_insert(opened.handle, record.data(), static_cast<int32_t>(record.size()), nullptr, 0) < 0) {
      const int32_t error = RMK_geterrno(opened.handle);
      // A bad-file-type error rolls back the open batch and stops the load. Any other refusal is
      // counted, and the load goes on.
      if (error == RMK_E_BAD_FILE_TYPE) {
        RMK_RollbackTX(opened.env);
        return Fail("this build of the library cannot write keyed files yet (" + LastError(opened.handle) + ")");
      }
      ++counts.refused;
      std::cerr << "qlnio: line " << counts.lines << ": " << LastError(opened.handle) << "\n";
    } else {
      ++counts.inserted;
    }
    // Commits after every `batch` attempts, counting refusals but not malformed lines. With batch
    // 100, a commit follows the 100th insert or refusal, and the next good line begins a new
    // transaction.
    if ((counts.inserted + counts.refused) % options.batch == 0) {
      if (!Commit(opened.env)) return kExitError;
      inTransaction = false;
    }
    // At end of input tellg returns -1, so the full input size is reported instead.
    progress.Update(in.tellg() < 0 ? inputSize : static_cast<int64_t>(in.tellg()), counts.inserted);
  }
  // Commits the last, partial batch, if one is open.
  if (inTransaction && !Commit(opened.env)) return kExitError;
  progress.Finish();
  PrintSummary(counts, std::chrono::steady_clock::now() - started);
  // Any refused or malformed line gives kExitFinding, even though the other records were loaded.
  return counts.refused + counts.malformed == 0 ? kExitOk : kExitFinding;
}

}  // namespace qln::tools
