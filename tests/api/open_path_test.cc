/*
 * Checks how a name is completed against a current directory, and how RMK_OpenExt and RMK_open
 * turn a name into a handle. Opens go through the real open path, with the keyed kind's routine
 * swapped for the fake kind's. The fixture requires that no environment exists. It installs the
 * fake routine in SetUp and puts the previous one back in TearDown, so each test leaves the
 * routine table as it found it. The tests cover handle numbering and read-only stamping, relative
 * names, error numbers with descriptor accounting, routing of view names, exclusive opens, the
 * read-only fallback in a child process, and opening with no environment.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "api/open_path.h"
#include "common/path_rules.h"
#include "core/registry.h"
#include "qlnio.h"
#include "support/child_process.h"
#include "support/fake_kind.h"
#include "support/system.h"

namespace {

using qln::testing::TempDir;

// A nullopt expectation marks a name that yields no completed name: UNC names, names on another
// drive, and names joined to a directory shorter than three characters. A rooted backslash name
// keeps only the directory's root. For example, C:\APP with \DATA\CUST keeps only C:, giving
// C:\DATA\CUST. On a share it keeps \\SRV\SHR instead.
TEST(PathRules, NamesAreCompletedAgainstTheCurrentDirectory) {
  struct Case {
    const char* directory;
    const char* name;
    char separator;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"C:\\APP", "DATA\\CUST", '\\', "C:\\APP\\DATA\\CUST"},
      {"C:\\APP\\", "CUST", '\\', "C:\\APP\\CUST"},
      {"C:\\APP", "\\DATA\\CUST", '\\', "C:\\DATA\\CUST"},
      {"\\\\SRV\\SHR\\APP", "\\DATA\\CUST", '\\', "\\\\SRV\\SHR\\DATA\\CUST"},
      {"\\\\SRV\\SHR\\APP", "DATA\\CUST", '\\', "\\\\SRV\\SHR\\APP\\DATA\\CUST"},
      {"\\\\SRV\\SHR", "\\DATA", '\\', "\\\\SRV\\SHR\\DATA"},  // share without a trailing separator
      {"C:\\APP", "\\\\SRV\\SHR\\CUST", '\\', std::nullopt},
      {"C:\\APP", "D:CUST", '\\', std::nullopt},
      {"C:\\APP", "D:\\CUST", '\\', std::nullopt},
      {"C:", "CUST", '\\', std::nullopt},  // directory shorter than three characters
      {"/home/app", "data/cust", '/', "/home/app/data/cust"},
      {"/home/app/", "cust", '/', "/home/app/cust"},
      {"/home/app", "/data/cust", '/', std::nullopt},  // rooted: used as given
      {"/", "cust", '/', std::nullopt},
  };
  for (const Case& c : cases) {
    // The input pair is streamed with each failure, so a failed case can be told from the others.
    EXPECT_EQ(qln::CompleteLocalName(c.directory, c.name, c.separator), c.expected)
        << c.directory << " + " << c.name;
  }
  // WithSeparator turns each backslash into the given separator and leaves the rest of the name as
  // it is.
  EXPECT_EQ(qln::WithSeparator("DATA\\CUST", '/'), "DATA/CUST");
}

// Opens go through the real open path; kinds 2 and 22 are served by the fake kind's routine.
class OpenPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handle numbers are asserted as 1, 2 and 3 below, which holds only when the test starts from
    // no environment.
    ASSERT_EQ(GetNumConnections(), 0);
    env_ = RMK_AllocEnv();
    // The routine that was installed before is kept, so TearDown can put it back.
    previousKeyed_ = qln::SetOpenRoutine(RMK_KIND_KEYED, qln::testing::OpenFakeKind);
    // Write returns the full path of the new file. This content is accepted by the open path, as
    // the first test shows by opening it.
    keyed_ = dir_.Write("cust.dat", "[Radoro]rest of the header");
  }
  void TearDown() override {
    qln::SetOpenRoutine(RMK_KIND_KEYED, previousKeyed_);
    RMK_DeAllocEnv(env_);
  }
  // The error number lands in *error and is 0 on success. A failure returns RMK_BAD_HANDLE.
  FileHandle* Open(const std::string& name, uint16_t flags, int32_t* error) {
    return RMK_OpenExt(env_, name.c_str(), nullptr, 0, flags, error);
  }

  TempDir dir_;
  Environment* env_ = nullptr;
  qln::KindOpenRoutine previousKeyed_ = nullptr;
  std::string keyed_;
};

TEST_F(OpenPathTest, OpensAreNumberedLinkedAndStamped) {
  int32_t error = -1;
  FileHandle* first = Open(keyed_, 0, &error);
  ASSERT_NE(first, RMK_BAD_HANDLE);
  EXPECT_EQ(error, 0);
  FileHandle* second = Open(keyed_, RMK_OPEN_READONLY, &error);
  ASSERT_NE(second, RMK_BAD_HANDLE);
  EXPECT_EQ(first->handleId, 1u);
  EXPECT_EQ(second->handleId, 2u);
  // The shared file record refers to itself through self.
  EXPECT_EQ(first->file->self, first->file);
  EXPECT_EQ(first->writable, 1);
  EXPECT_EQ(second->writable, 0);
  EXPECT_EQ(GetLocalFileById(2), second);
  // The write on the read-only handle is refused with RMK_E_READ_ONLY.
  EXPECT_EQ(RMK_write(second, "r", 1, "k", 1), -1);
  EXPECT_EQ(RMK_geterrno(second), RMK_E_READ_ONLY);
  Environment* newer = RMK_AllocEnv();
  // RMK_open takes no environment. Handle numbering carries on across environments, so this handle
  // is 3 and not 1.
  FileHandle* third = RMK_open(keyed_.c_str());
  ASSERT_NE(third, RMK_BAD_HANDLE);
  EXPECT_EQ(third->env, newer) << "RMK_open uses the newest environment";
  EXPECT_EQ(third->handleId, 3u);
  RMK_DeAllocEnv(newer);
}

TEST_F(OpenPathTest, RelativeNamesWithBackslashesResolveToTheCanonicalPath) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_.path() + "/DATA"));
  const std::string target = dir_.Write("DATA/CUST", "[Zuvori]");
  const std::string saved = qln::platform::CurrentDirectory();
  // The current directory belongs to the whole process. It is restored right after the open and
  // before any ASSERT, because an ASSERT could return early and leave it changed.
  std::filesystem::current_path(dir_.path());
  int32_t error = -1;
  FileHandle* h = Open("DATA\\CUST", 0, &error);
  std::filesystem::current_path(saved);
  ASSERT_NE(h, RMK_BAD_HANDLE) << error;
  // Both sides are canonicalised, so links or a relative temp path cannot make the two paths
  // differ.
  EXPECT_EQ(std::string(h->file->path), qln::platform::CanonicalPath(target));
}

TEST_F(OpenPathTest, FailuresGiveTheirErrorNumbersAndCloseTheDescriptor) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_.path() + "/subdir"));
  struct Case {
    const char* what;
    std::string name;
    int32_t expected;
  };
  const Case cases[] = {
      {"missing file", dir_.path() + "/nothing.dat", RMK_E_NO_SUCH_FILE},
      {"missing directory", dir_.path() + "/no/such.dat", RMK_E_NO_SUCH_FILE},
      {"magic with a wrong last byte", dir_.Write("bad.dat", "[Zodido)xxxxxxxx"), RMK_E_BAD_FILE_TYPE},
      {"magic in the wrong case", dir_.Write("case.dat", "[radoro]xxxxxxxx"), RMK_E_BAD_FILE_TYPE},
      {"shorter than a magic", dir_.Write("short.dat", "[Rad"), RMK_E_BAD_FILE_TYPE},
      {"empty file", dir_.Write("empty.dat", ""), RMK_E_BAD_FILE_TYPE},
      {"indexed file shorter than its header", dir_.Write("idx.dat", "[Rodivu]"), RMK_E_BAD_FILE_TYPE},
      {"second keyed file shorter than its header", dir_.Write("k2.dat", "[Twkky2]"), RMK_E_BAD_FILE_TYPE},
      {"a directory", dir_.path() + "/subdir", RMK_E_CANT_OPEN},
      {"remote names go to the connection set-up", "[RMT:host;2000]DATA\\CUST", RMK_E_NETWORK},
      {"a view without its run-time library", "ORDERS@VIEW", RMK_E_CANT_OPEN},
      {"a name longer than its buffer", "/" + std::string(300, 'n'), RMK_E_CANT_OPEN},
  };
  // Counted before the failures, so the check at the end shows that no failed open left a
  // descriptor behind.
  const int descriptorsBefore = qln::testing::OpenDescriptorCount();
  for (const Case& c : cases) {
    int32_t error = -1;
    EXPECT_EQ(Open(c.name, 0, &error), RMK_BAD_HANDLE) << c.what;
    EXPECT_EQ(error, c.expected) << c.what;
  }
  EXPECT_EQ(qln::testing::OpenDescriptorCount(), descriptorsBefore);
  EXPECT_EQ(GetNumOpenFiles(), 0);
}

// The view routine below captures nothing, so it reports its name and handle through these
// globals.
FileHandle* g_viewHandle = nullptr;
std::string g_viewName;

TEST_F(OpenPathTest, ViewNamesReachTheViewRoutineWithoutTouchingFiles) {
  const qln::KindOpenRoutine previous = qln::SetOpenRoutine(RMK_KIND_VIEW, [](const qln::OpenRequest& r) {
    g_viewName = r.name;
    g_viewHandle = qln::testing::NewFakeHandle(r.env, "", RMK_KIND_VIEW);
    return g_viewHandle;
  });
  int32_t error = -1;
  FileHandle* h = Open("ORDERS@VIEW", 0, &error);
  // Restored before the checks, so a failing EXPECT still leaves the view routine as it was.
  qln::SetOpenRoutine(RMK_KIND_VIEW, previous);
  EXPECT_EQ(h, g_viewHandle);
  EXPECT_EQ(g_viewName, "ORDERS@VIEW");
  EXPECT_EQ(error, 0);
}

TEST_F(OpenPathTest, ExclusiveOpensExcludeEveryOtherOpener) {
  int32_t error = -1;
  FileHandle* shared1 = Open(keyed_, 0, &error);
  FileHandle* shared2 = Open(keyed_, RMK_OPEN_READONLY, &error);
  ASSERT_NE(shared2, RMK_BAD_HANDLE);
  // The exclusive open is refused while any handle is open on the file, read-only handles
  // included.
  EXPECT_EQ(Open(keyed_, RMK_OPEN_EXCLUSIVE, &error), RMK_BAD_HANDLE);
  EXPECT_EQ(error, RMK_E_CANT_OPEN);
  RMK_close(shared1);
  RMK_close(shared2);

  FileHandle* exclusive = Open(keyed_, RMK_OPEN_EXCLUSIVE, &error);
  ASSERT_NE(exclusive, RMK_BAD_HANDLE);
  // While the exclusive handle is open, even a read-only open is refused.
  EXPECT_EQ(Open(keyed_, RMK_OPEN_READONLY, &error), RMK_BAD_HANDLE);
  EXPECT_EQ(error, RMK_E_CANT_OPEN);
  RMK_close(exclusive);
  // Once the exclusive handle is closed, an ordinary open succeeds again.
  EXPECT_NE(Open(keyed_, 0, &error), RMK_BAD_HANDLE);
}

// Arguments: a file the process cannot write. Opens it as OpenPathTest does, without and with the
// read-only fallback; 0 when both behave.
QLN_CHILD_MAIN(ReadOnlyFallbackOpener) {
  // Root can still open the file for writing, so the child gives up root first. Return code 10
  // keeps that failure apart from the check results 1 to 3.
  if (!qln::testing::GiveUpRoot()) return 10;
  qln::SetOpenRoutine(RMK_KIND_KEYED, qln::testing::OpenFakeKind);
  Environment* env = RMK_AllocEnv();
  int32_t error = -1;
  // Without the fallback, the unwritable file fails to open with RMK_E_CANT_OPEN.
  if (RMK_OpenExt(env, arguments.at(0).c_str(), nullptr, 0, 0, &error) != RMK_BAD_HANDLE || error != RMK_E_CANT_OPEN) {
    return 1;
  }
  // With the fallback set on the environment, the same open succeeds and stamps the handle as not
  // writable.
  env->readOnlyFallback = 1;
  FileHandle* h = RMK_OpenExt(env, arguments.at(0).c_str(), nullptr, 0, 0, &error);
  if (h == RMK_BAD_HANDLE || error != 0 || h->writable != 0) return 2;
  if (RMK_write(h, "r", 1, "k", 1) != -1 || RMK_geterrno(h) != RMK_E_READ_ONLY) return 3;
  return 0;
}

// The read-only fallback needs a process that lacks write access, so the checks run in a child that
// gives up root.
TEST_F(OpenPathTest, ReadOnlyFallbackOpensUnwritableFilesReadOnly) {
  // The directory stays searchable, while the file is made read-only for every user.
  ASSERT_TRUE(qln::testing::SetFilePermissions(dir_.path(), 0755));
  ASSERT_TRUE(qln::testing::SetFilePermissions(keyed_, 0444));
  if (qln::testing::kOnWindows && qln::testing::OpensForWriting(keyed_)) {
    GTEST_SKIP() << "not here: this Windows lets the process write a read-only file (Wine run by root)";
  }
  // The child runs the ReadOnlyFallbackOpener entry with the file path as its only argument.
  qln::testing::ChildProcess child("ReadOnlyFallbackOpener", {keyed_});
  ASSERT_TRUE(child.Started());
  const qln::testing::ChildEnd end = child.Wait();
  // A child killed by a signal has not exited, and Describe says why.
  ASSERT_TRUE(end.exited) << end.Describe();
  EXPECT_EQ(end.code, 0);
}

TEST(OpenWithoutEnvironment, FailsWithTheBadHandle) {
  ASSERT_EQ(GetNumConnections(), 0);
  // With no environment alive, RMK_open and RMK_openEx have none to use and return the bad handle.
  EXPECT_EQ(RMK_open("anything"), RMK_BAD_HANDLE);
  EXPECT_EQ(RMK_openEx("anything", nullptr, 0, 0), RMK_BAD_HANDLE);
  int32_t error = 0;
  // A null environment is reported as RMK_E_MISSING_INFO through the error pointer.
  EXPECT_EQ(RMK_OpenExt(nullptr, "anything", nullptr, 0, 0, &error), RMK_BAD_HANDLE);
  EXPECT_EQ(error, RMK_E_MISSING_INFO);
}

}  // namespace
