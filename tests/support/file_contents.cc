/*
 * Reads a keyed file back through the C interface into a map keyed by first field. It also runs
 * the verifier that matches the file's format and turns each violation into a non-fatal test
 * failure.
 */
#include "support/file_contents.h"

#include <gtest/gtest.h>

#include "check/keyed2_check.h"
#include "qlnio.h"
#include "support/file_test.h"

namespace qln::testing {

std::map<std::string, std::string> RecordsByFirstField(const std::string& path, bool* opened) {
  std::map<std::string, std::string> found;
  Environment* env = RMK_AllocEnv();
  FileHandle* h = OpenFile(env, path);
  if (opened != nullptr) *opened = h != RMK_BAD_HANDLE;
  if (h != RMK_BAD_HANDLE) {
    char buffer[1024];
    // The loop ends on the first negative result from RMK_read, so the end of the file and a read
    // error both stop it the same way.
    for (int32_t n; (n = RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT)) >= 0;) {
      const std::string record(buffer, static_cast<size_t>(n));
      // A record without '|' is keyed by its whole text. A later record with the same first field
      // replaces the earlier one in the map.
      found[record.substr(0, record.find('|'))] = record;
    }
  }
  RMK_DeAllocEnv(env);
  return found;
}

tools::CheckReport ExpectVerifierClean(const std::string& path) {
  // The second-format check is used only when IsKeyed2File says so; every other file goes to the
  // first-format check.
  tools::CheckReport report = tools::IsKeyed2File(path) ? tools::CheckKeyed2File(path) : tools::CheckKeyedFile(path);
  for (const tools::Violation& v : report.violations) ADD_FAILURE() << path << ": " << v.Describe();
  return report;
}

}  // namespace qln::testing
