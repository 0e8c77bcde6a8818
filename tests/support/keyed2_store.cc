/*
 * Opens its own descriptor on a file, reads one page of header and hands it to InitStore; the
 * destructor closes the descriptor. Keyed2Violations runs the second-format check and joins the
 * descriptions, one per line.
 */
#include "support/keyed2_store.h"

#include <gtest/gtest.h>

#include <vector>

#include "check/keyed2_check.h"
#include "keyed2/keyed2_format.h"

namespace qln::testing {

OpenKeyed2Store::OpenKeyed2Store(const std::string& path, bool mayRefuse) {
  platform::OpenFailure failure;
  fd = platform::OpenFile(path, platform::FileAccess::ReadWrite, platform::FileSharing::DenyNone, &failure);
  std::vector<uint8_t> header(keyed2::kPageSize);
  const int64_t got = platform::ReadAt(fd, 0, header.data(), header.size());
  // A failed or empty read gives InitStore a length of 0.
  initError = keyed2::InitStore(&store, fd, header.data(), got > 0 ? static_cast<size_t>(got) : 0, 8);
  // A refused header is kept in initError in either case; only the test expectation depends on
  // mayRefuse.
  if (!mayRefuse) {
    EXPECT_EQ(initError, 0) << path;
  }
}

OpenKeyed2Store::~OpenKeyed2Store() { platform::CloseFile(fd); }

std::string Keyed2Violations(const std::string& path) {
  std::string text;
  for (const tools::Violation& v : tools::CheckKeyed2File(path).violations) text += v.Describe() + "\n";
  return text;
}

}  // namespace qln::testing
