#include "support/file_contents.h"

#include <gtest/gtest.h>

#include "qlnio.h"

namespace qln::testing {

std::map<std::string, std::string> RecordsByFirstField(const std::string& path) {
  std::map<std::string, std::string> found;
  Environment* env = RMK_AllocEnv();
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env, path.c_str(), nullptr, 0, 0, &error);
  if (h != RMK_BAD_HANDLE) {
    char buffer[256];
    for (int32_t n; (n = RMK_read(h, buffer, sizeof buffer, RMK_READ_NEXT)) >= 0;) {
      const std::string record(buffer, static_cast<size_t>(n));
      found[record.substr(0, record.find('|'))] = record;
    }
  }
  RMK_DeAllocEnv(env);
  return found;
}

tools::CheckReport ExpectVerifierClean(const std::string& path) {
  tools::CheckReport report = tools::CheckKeyedFile(path);
  for (const tools::Violation& v : report.violations) ADD_FAILURE() << path << ": " << v.Describe();
  return report;
}

}  // namespace qln::testing
