// The few operating-system services the tests use directly, the same on Linux and Windows: only
// system.cc and child_process.cc include operating-system headers.
#pragma once

#include <cstdint>
#include <string>

namespace qln::testing {

#ifdef _WIN32
constexpr bool kOnWindows = true;
#else
constexpr bool kOnWindows = false;
#endif

// A temporary directory removed with everything in it when the object goes. Its name uses '/'
// on every system.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file with the given contents and returns its full name.
  std::string Write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

// Sets or removes a variable of the process's environment (as the library and its children see it).
void SetEnvironmentVariable(const char* name, const char* value);
void UnsetEnvironmentVariable(const char* name);

// POSIX permission bits of a file (st_mode & 0777), -1 when it cannot be read. On Windows only the
// owner's write bit means anything: it is the read-only attribute.
int FilePermissions(const std::string& path);
bool SetFilePermissions(const std::string& path, int mode);
// Sets the mask of new files' permissions and gives the previous one.
int SetFileCreationMask(int mask);

// Whether this process can open the file for writing (on Windows a read-only file is refused even to
// administrators, but not under Wine run by root).
bool OpensForWriting(const std::string& path);

// Makes `link` a symbolic link to `target` (which need not exist); false when it cannot.
bool MakeSymbolicLink(const std::string& target, const std::string& link);
// Makes a named pipe (a FIFO) at `path`; false when it cannot (always on Windows, which has none).
bool MakeNamedPipe(const std::string& path);
// Whether `path` itself is a symbolic link (not followed).
bool IsSymbolicLink(const std::string& path);

// How many files, pipes and other system objects the process holds open.
int OpenDescriptorCount();
// The same for another process of this user, by its id; -1 when it cannot be told.
int OpenDescriptorCountOf(int processId);

// On Linux a process running as root gives it up for nobody's (root may write any file); false when
// that fails. Elsewhere nothing to do.
bool GiveUpRoot();

// A log that a process appends whole lines to: each Append is one system write, so a line is in the
// file whole or not at all, however the process dies.
class AppendLog {
 public:
  explicit AppendLog(const std::string& path);  // created empty
  ~AppendLog();
  AppendLog(const AppendLog&) = delete;
  AppendLog& operator=(const AppendLog&) = delete;
  bool IsOpen() const;
  bool Append(const std::string& text);

 private:
  intptr_t file_;
};

}  // namespace qln::testing

// Skips the current test on Windows, saying why; nothing elsewhere.
#ifdef _WIN32
#define QLN_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "not on Windows: " << (reason)
#else
#define QLN_SKIP_ON_WINDOWS(reason) static_cast<void>(reason)
#endif
