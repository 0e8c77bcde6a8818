#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "support/fake_kind.h"
#include "support/system.h"

namespace {

using qln::platform::FileDescriptor;
using qln::platform::OpenFailure;
namespace fs = std::filesystem;

// The bytes of a regular file; what else stands at `path` is told by its type.
std::string Contents(const std::string& path) {
  if (qln::testing::IsSymbolicLink(path)) return "(a link)";
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) return "(nothing)";
  if (!fs::is_regular_file(status)) return "(not a file)";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileCreationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mainPath_ = dir_.Write("main.dat", "main file");
    OpenFailure failure;
    model_ = qln::platform::OpenFile(mainPath_, qln::platform::FileAccess::ReadWrite,
                                     qln::platform::FileSharing::DenyNone, &failure);
    ASSERT_NE(model_, qln::platform::kNoFile);
  }
  void TearDown() override { qln::platform::CloseFile(model_); }

  qln::testing::TempDir dir_;
  std::string mainPath_;
  FileDescriptor model_{};
};

// A name that is taken in any way is refused, and what stands there is left as it was.
TEST_F(FileCreationTest, ATakenNameIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& path, const std::string& dir);
    OpenFailure failure;
  } cases[] = {
      {"a file", [](const std::string& path, const std::string&) { std::ofstream(path) << "leftover"; },
       OpenFailure::AlreadyExists},
      {"a link to nowhere",
       [](const std::string& path, const std::string& dir) {
         ASSERT_TRUE(qln::testing::MakeSymbolicLink(dir + "/target", path));
       },
       OpenFailure::AlreadyExists},
      {"a directory", [](const std::string& path, const std::string&) { ASSERT_TRUE(fs::create_directory(path)); },
       OpenFailure::AlreadyExists},
      {"a missing folder", [](const std::string&, const std::string&) {}, OpenFailure::NotFound},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.path() + "/side" + std::to_string(n++);
    if (c.failure == OpenFailure::NotFound) path += "/missing/side";
    c.prepare(path, dir_.path());
    const std::string before = Contents(path);
    if (qln::testing::kOnWindows && c.failure == OpenFailure::AlreadyExists && before == "(nothing)") {
      // Wine makes a link as a Unix one and shows it to no Windows call as a link.
      std::printf("case \"%s\" skipped: this Windows does not show what the case made there\n", c.name);
      continue;
    }
    OpenFailure failure = OpenFailure::None;
    EXPECT_EQ(qln::platform::CreateFile(path, model_, &failure), qln::platform::kNoFile);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(Contents(path), before);
  }
  EXPECT_EQ(Contents(dir_.path() + "/target"), "(nothing)") << "a link is not followed to create its target";
}

// A new file is readable by no more people than the file it belongs to.
TEST_F(FileCreationTest, ANewFileTakesThePermissionsOfItsModel) {
  QLN_SKIP_ON_WINDOWS("a file's access there is its ACL, not permission bits a new file could copy");
  // The usual mask, under which a file made without regard to its model would come out 0644.
  const int saved = qln::testing::SetFileCreationMask(022);
  int n = 0;
  for (const int mode : {0600, 0640, 0644, 0400}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(qln::testing::SetFilePermissions(mainPath_, mode));
    const std::string path = dir_.path() + "/new" + std::to_string(n++);
    OpenFailure failure = OpenFailure::Other;
    const FileDescriptor fd = qln::platform::CreateFile(path, model_, &failure);
    ASSERT_NE(fd, qln::platform::kNoFile);
    EXPECT_EQ(failure, OpenFailure::None);
    EXPECT_EQ(qln::platform::WriteAt(fd, 0, "side", 4), 4) << "the new file is open for writing";
    qln::platform::CloseFile(fd);
    EXPECT_EQ(qln::testing::FilePermissions(path), mode);
    EXPECT_EQ(Contents(path), "side");
  }
  qln::testing::SetFileCreationMask(saved);
}

}  // namespace
