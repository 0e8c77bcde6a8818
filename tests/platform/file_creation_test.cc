#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "support/fake_kind.h"

namespace {

using qln::platform::FileDescriptor;
using qln::platform::OpenFailure;

// The bytes of a regular file; what else stands at `path` is told by its type.
std::string Contents(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "(nothing)";
  if (S_ISLNK(info.st_mode)) return "(a link)";
  if (!S_ISREG(info.st_mode)) return "(not a file)";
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
       [](const std::string& path, const std::string& dir) { ASSERT_EQ(symlink((dir + "/target").c_str(), path.c_str()), 0); },
       OpenFailure::AlreadyExists},
      {"a directory", [](const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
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
    OpenFailure failure = OpenFailure::None;
    EXPECT_EQ(qln::platform::CreateFile(path, model_, &failure), qln::platform::kNoFile);
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(Contents(path), before);
  }
  struct stat info {};
  EXPECT_NE(lstat((dir_.path() + "/target").c_str(), &info), 0) << "a link is not followed to create its target";
}

// A new file is readable by no more people than the file it belongs to.
TEST_F(FileCreationTest, ANewFileTakesThePermissionsOfItsModel) {
  // The usual mask, under which a file made without regard to its model would come out 0644.
  const mode_t saved = umask(022);
  int n = 0;
  for (const mode_t mode : {0600, 0640, 0644, 0400}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(mainPath_.c_str(), mode), 0);
    const std::string path = dir_.path() + "/new" + std::to_string(n++);
    OpenFailure failure = OpenFailure::Other;
    const FileDescriptor fd = qln::platform::CreateFile(path, model_, &failure);
    ASSERT_NE(fd, qln::platform::kNoFile);
    EXPECT_EQ(failure, OpenFailure::None);
    EXPECT_EQ(qln::platform::WriteAt(fd, 0, "side", 4), 4) << "the new file is open for writing";
    qln::platform::CloseFile(fd);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, mode);
    EXPECT_EQ(Contents(path), "side");
  }
  umask(saved);
}

}  // namespace
