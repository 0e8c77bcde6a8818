/*
 * Tests FindFiles on a temporary directory: * and ? wildcards, exact names, letter case, a
 * trailing separator, and a missing or empty directory. Results are compared as ordered vectors,
 * so expected lists are sorted byte-wise, with the capital 'M' before lower-case names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/system.h"

namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(FindFiles, MatchesWildcardsAgainstTheFilesOfADirectory) {
  qln::testing::TempDir dir;
  for (const char* name : {"alpha.dat", "beta.dat", "a1.dat", "a22.dat", "gamma.txt", "Mixed.Ini", "noext"}) {
    dir.Write(name, "x");
  }
  // A subdirectory whose name matches *.dat must be left out, and so must the file inside it.
  ASSERT_TRUE(fs::create_directory(dir.path() + "/sub.dat"));
  dir.Write("sub.dat/inner.dat", "x");

  // Case-insensitive matches find Mixed.Ini only on Windows; elsewhere those patterns expect
  // nothing.
  const Names mixed = qln::testing::kOnWindows ? Names{"Mixed.Ini"} : Names{};
  const struct Case {
    const char* pattern;
    Names names;
  } cases[] = {
      {"*.dat", {"a1.dat", "a22.dat", "alpha.dat", "beta.dat"}},  // not the directory, not its file
      {"a?.dat", {"a1.dat"}},
      {"?eta.dat", {"beta.dat"}},
      {"g?m*", {"gamma.txt"}},
      {"*", {"Mixed.Ini", "a1.dat", "a22.dat", "alpha.dat", "beta.dat", "gamma.txt", "noext"}},
      {"beta.dat", {"beta.dat"}},
      {"Mixed.Ini", {"Mixed.Ini"}},
      {"mixed.ini", mixed},  // letter case counts where the file system's does
      {"*.INI", mixed},
      {"delta*", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qln::platform::FindFiles(dir.path(), c.pattern), c.names) << "pattern " << c.pattern;
  }
}

TEST(FindFiles, ADirectoryMayEndWithASeparator) {
  qln::testing::TempDir dir;
  dir.Write("one.dat", "x");
  for (const char* separator : {"/", qln::testing::kOnWindows ? "\\" : "/"}) {
    EXPECT_EQ(qln::platform::FindFiles(dir.path() + separator, "*.dat"), Names{"one.dat"}) << separator;
  }
}

TEST(FindFiles, AMissingDirectoryHasNone) {
  qln::testing::TempDir dir;
  // An empty directory string also yields no names.
  for (const std::string& directory : {dir.path() + "/missing", std::string()}) {
    EXPECT_TRUE(qln::platform::FindFiles(directory, "*").empty()) << "\"" << directory << "\"";
  }
}

}  // namespace
