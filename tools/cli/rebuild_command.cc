// qlnio rebuild: rebuilds every key's index and the space maps from the records a file holds.
#include <iostream>

#include "cli/commands.h"
#include "check/keyed2_check.h"
#include "rebuild/keyed2_rebuild.h"
#include "rebuild/keyed_rebuild.h"

namespace qln::tools {

// Chooses the second-format rebuild when IsKeyed2File says so, otherwise the first-format one.
// Refusals and dictionary damage go to stderr before anything else. An error that left no output
// file fails before any counts are printed; an error with an output file still prints the counts
// and the verifier's violations, then fails. Success also requires report.Passed().
int RunRebuild(const RebuildOptions& options) {
  const RebuildReport report = IsKeyed2File(options.file) ? RebuildKeyed2File(options) : RebuildKeyedFile(options);
  for (const std::string& refusal : report.refusals) std::cerr << "qlnio: refused " << refusal << "\n";
  if (report.dictionaryBroken) std::cerr << "qlnio: the dictionary chain is damaged; its elements up to the damage were kept\n";
  if (!report.error.empty() && report.output.empty()) return Fail(report.error);
  std::cout << options.file << ": " << report.recordsFound << " records found, " << report.recordsKept << " kept, "
            << report.piecesDropped << " pieces dropped, " << report.duplicatesDropped << " duplicates dropped, "
            << report.recordsRefused << " refused\n";
  for (const Violation& violation : report.check.violations) {
    // Violations are those found in the rebuilt file, so they are labelled with report.output
    // rather than the input name.
    std::cout << report.output << ": " << violation.Describe() << "\n";
  }
  if (!report.error.empty()) return Fail(report.error);
  if (!report.Passed()) return Fail("the rebuilt file " + report.output + " does not pass the verifier");
  std::cout << report.output << ": passes the verifier";
  if (!report.backup.empty()) std::cout << "; the original is kept in " << report.backup;
  std::cout << "\n";
  return kExitOk;
}

}  // namespace qln::tools
