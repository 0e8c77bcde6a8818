/*
 * Tests that ModuleDirectory gives the absolute directory holding the running test program, and
 * that ExpandModulePath replaces only a leading "~/" with that directory and a separator,
 * returning every other string unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/system.h"

namespace {

namespace fs = std::filesystem;
using qln::platform::kPathSeparator;

// The tests link the library's objects into their program, so the module is the test program.
TEST(ModuleDirectory, HoldsTheFileOfTheModule) {
  const std::string directory = qln::platform::ModuleDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_TRUE(fs::path(directory).is_absolute()) << directory;
  // The test program's file name, with .exe on Windows.
  const std::string program = qln::testing::kOnWindows ? "qlnio_tests.exe" : "qlnio_tests";
  EXPECT_TRUE(fs::is_regular_file(fs::path(directory) / program)) << directory;
}

TEST(ExpandModulePath, OnlyALeadingTildeSlashIsReplaced) {
  const std::string directory = qln::platform::ModuleDirectory();
  // Only "~/" at the very start counts. "~", "~lib.so", a backslash after the tilde, a leading
  // space or a tilde later in the path come back as given. The rest is kept, so "~/sub/lib.so"
  // becomes the directory, a separator and "sub/lib.so".
  const struct Case {
    const char* name;
    std::string expanded;
  } cases[] = {
      {"~/zlib1.dll", directory + kPathSeparator + "zlib1.dll"},
      {"~/sub/lib.so", directory + kPathSeparator + "sub/lib.so"},
      {"~/", directory + kPathSeparator},
      {"~", "~"},
      {"", ""},
      {"~lib.so", "~lib.so"},
      {"~\\lib.so", "~\\lib.so"},
      {"lib~/x.so", "lib~/x.so"},
      {"/opt/~/x.so", "/opt/~/x.so"},
      {" ~/x.so", " ~/x.so"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qln::platform::ExpandModulePath(c.name), c.expanded) << "name \"" << c.name << "\"";
  }
}

}  // namespace
