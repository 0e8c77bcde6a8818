// qlnio check: runs the verifier and prints each violation.
#include <iostream>

#include "check/keyed2_check.h"
#include "check/keyed_check.h"
#include "cli/commands.h"

namespace qln::tools {

int RunCheck(const std::string& file) {
  // The second format's magic picks its verifier; any other file goes to the first format's
  // verifier.
  const CheckReport report = IsKeyed2File(file) ? CheckKeyed2File(file) : CheckKeyedFile(file);
  for (const Violation& violation : report.violations) std::cout << file << ": " << violation.Describe() << "\n";
  // When the header was too damaged to check, the violations found are printed without the summary
  // line.
  if (!report.checked) return kExitFinding;
  std::cout << file << ": " << report.recordsFound << " records, " << report.keyCount << " keys, " << report.indexBlocks
            << " index blocks, " << report.dataBlocks << " data blocks: "
            << (report.Clean() ? "no violations" : std::to_string(report.violations.size()) + " violations") << "\n";
  return report.Clean() ? kExitOk : kExitFinding;
}

}  // namespace qln::tools
