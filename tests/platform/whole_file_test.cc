/*
 * Checks ReadWholeFile against files written to a temporary directory: it returns the exact bytes
 * up to and including the size limit, refuses larger or missing files, and leaves the output
 * string as it was whenever it refuses.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/system.h"

namespace {

TEST(ReadWholeFile, ReadsFilesUpToTheLimit) {
  // The explicit length keeps the bytes after the embedded NUL, which construction from the
  // literal alone would drop.
  const std::string binary("line\r\n\0\xff end", 11);
  const struct Case {
    const char* what;
    std::string contents;
    size_t limit;
    bool read;
  } cases[] = {
      {"an empty file", "", 0, true},
      {"bytes as written, NUL and CR included", binary, 64, true},
      {"a file exactly at the limit", "12345", 5, true},
      {"a file over the limit", "123456", 5, false},
  };
  qln::testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.Write("file.txt", c.contents);
    std::string contents = "untouched";
    EXPECT_EQ(qln::platform::ReadWholeFile(path, c.limit, &contents), c.read) << c.what;
    EXPECT_EQ(contents, c.read ? c.contents : std::string("untouched")) << c.what;
  }
}

TEST(ReadWholeFile, AMissingFileIsNotRead) {
  qln::testing::TempDir dir;
  std::string contents;
  EXPECT_FALSE(qln::platform::ReadWholeFile(dir.path() + "/missing.ini", 1024, &contents));
}

}  // namespace
