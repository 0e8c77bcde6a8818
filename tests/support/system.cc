/*
 * Implements the operating-system helpers once for Windows and once for POSIX, chosen at compile
 * time, with two shared functions at the end. TempDir makes a uniquely named directory when
 * constructed and removes it with everything in it in its destructor. AppendLog keeps one open
 * handle or descriptor in an intptr_t, so the header needs no system types, and each Append is a
 * single write call. Most of the rest are stateless wrappers that give -1 or false when the system
 * call fails.
 */
#include "support/system.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// <windows.h> makes SetEnvironmentVariable a macro; the Win32 function is called by its full name.
#undef SetEnvironmentVariable
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qln::testing {

namespace fs = std::filesystem;

#ifdef _WIN32

// Tries up to 100 random names under the system's temporary path until CreateDirectoryA succeeds;
// it fails on an existing name, so two processes never get the same directory, and path_ stays
// empty if every try fails.
TempDir::TempDir() {
  char base[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof base, base);
  // The process id is mixed into the seed, so test processes started together draw different
  // names.
  std::mt19937 random(std::random_device{}() ^ GetCurrentProcessId());
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    // The number is below 10^9; for example, 123456789 gives qlnio-test-123456789.
    const fs::path candidate = fs::path(std::string(base, n)) / ("qlnio-test-" + std::to_string(random() % 1000000000));
    // generic_string stores the path with '/' separators, as the header promises.
    if (CreateDirectoryA(candidate.string().c_str(), nullptr)) path_ = candidate.generic_string();
  }
}

TempDir::~TempDir() {
  // Read-only files (tests make some) cannot be deleted on Windows until they are writable again.
  std::error_code error;
  // Errors are collected rather than thrown, so the destructor never throws; a failed step ends
  // the walk, and remove_all still runs.
  for (fs::recursive_directory_iterator it(path_, error), end; !error && it != end; it.increment(error)) {
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, error);
  }
  fs::remove_all(path_, error);
}

void SetEnvironmentVariable(const char* name, const char* value) {
  // Both the Win32 environment block and the C runtime's copy are set: getenv reads the latter,
  // and child processes inherit the former.
  SetEnvironmentVariableA(name, value);
  _putenv_s(name, value);
}

void UnsetEnvironmentVariable(const char* name) {
  SetEnvironmentVariableA(name, nullptr);
  // _putenv_s with an empty value removes the variable from the C runtime's copy.
  _putenv_s(name, "");
}

int FilePermissions(const std::string& path) {
  struct _stat64 info {};
  // Only the low nine permission bits are kept: a read-only file reports 0444 and a writable one
  // 0666.
  return _stat64(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

bool SetFilePermissions(const std::string& path, int mode) {
  // Only the owner's write bit is looked at: 0644 maps to read-write, and 0444 or 0555 to
  // read-only.
  return _chmod(path.c_str(), (mode & 0200) != 0 ? _S_IREAD | _S_IWRITE : _S_IREAD) == 0;
}

int SetFileCreationMask(int mask) { return _umask(mask); }

int OpenDescriptorCount() {
  DWORD count = 0;
  // Counts every kernel handle the process holds, the nearest Windows measure of open descriptors;
  // -1 when the call fails.
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
}

int OpenDescriptorCountOf(int processId) {
  // Limited query rights are enough for the handle count. The process handle is closed before
  // returning, so it is not counted in a later call.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(processId));
  if (process == nullptr) return -1;
  DWORD count = 0;
  const BOOL known = GetProcessHandleCount(process, &count);
  CloseHandle(process);
  return known ? static_cast<int>(count) : -1;
}

// There is no root account to give up, so this always succeeds.
bool GiveUpRoot() { return true; }

bool MakeSymbolicLink(const std::string& target, const std::string& link) {
  // make_preferred turns '/' into '\\', so the stored target is a native path. Without the
  // directory flag a file link is made, and the unprivileged flag allows it without administrator
  // rights where the system permits.
  const std::string native = fs::path(target).make_preferred().string();
  return CreateSymbolicLinkA(link.c_str(), native.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

bool MakeNamedPipe(const std::string&) { return false; }

bool IsSymbolicLink(const std::string& path) {
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  // Reparse points come in other kinds too; only the symlink tag counts. FindFirstFileA reports
  // that tag in dwReserved0 for the link itself, not its target.
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

// FILE_APPEND_DATA without write access makes every write land at the end. CREATE_ALWAYS truncates
// an existing file, and the share modes let other processes read or append meanwhile.
AppendLog::AppendLog(const std::string& path)
    : file_(reinterpret_cast<intptr_t>(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                   nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))) {}

AppendLog::~AppendLog() {
  if (IsOpen()) CloseHandle(reinterpret_cast<HANDLE>(file_));
}

// CreateFileA reports failure as INVALID_HANDLE_VALUE, not null, so that is the value tested.
bool AppendLog::IsOpen() const { return reinterpret_cast<HANDLE>(file_) != INVALID_HANDLE_VALUE; }

bool AppendLog::Append(const std::string& text) {
  DWORD n = 0;
  // An empty text succeeds without a write; otherwise success needs the whole text written in the
  // one call.
  return text.empty() || (WriteFile(reinterpret_cast<HANDLE>(file_), text.data(), static_cast<DWORD>(text.size()), &n,
                                    nullptr) &&
                          n == text.size());
}

#else

TempDir::TempDir() {
  char pattern[] = "/tmp/qlnio-test-XXXXXX";
  // mkdtemp replaces the six X's in place and creates the directory with access for the owner
  // only.
  path_ = ::mkdtemp(pattern);
}

TempDir::~TempDir() {
  std::error_code error;
  fs::remove_all(path_, error);  // a leftover temporary directory does not affect other tests
}

// The last argument, 1, replaces an existing value.
void SetEnvironmentVariable(const char* name, const char* value) { setenv(name, value, 1); }

void UnsetEnvironmentVariable(const char* name) { unsetenv(name); }

int FilePermissions(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

bool SetFilePermissions(const std::string& path, int mode) {
  return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

int SetFileCreationMask(int mask) { return static_cast<int>(umask(static_cast<mode_t>(mask))); }

int OpenDescriptorCount() {
  int count = 0;
  std::error_code error;
  // Counts the entries of this process's fd directory, which lists every open descriptor,
  // including the one the iterator itself holds.
  for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

int OpenDescriptorCountOf(int processId) {
  int count = 0;
  std::error_code error;
  fs::directory_iterator it("/proc/" + std::to_string(processId) + "/fd", error);
  // A process that does not exist or cannot be read gives -1 here, whereas the own-process count
  // gives 0 on error.
  if (error) return -1;
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) ++count;
  return error ? -1 : count;
}

// The group is changed before the user, since after setuid a non-root process may no longer change
// its group; 65534 is the usual id of nobody.
bool GiveUpRoot() { return getuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0); }

bool MakeSymbolicLink(const std::string& target, const std::string& link) {
  return symlink(target.c_str(), link.c_str()) == 0;
}

// 0600: only the owner may read or write the pipe.
bool MakeNamedPipe(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }

bool IsSymbolicLink(const std::string& path) {
  std::error_code error;
  // symlink_status does not follow the link; a path that does not exist gives false through the
  // error overload.
  return fs::is_symlink(fs::symlink_status(path, error));
}

// O_APPEND positions each write at the end as part of the write itself, and O_TRUNC empties a file
// left by an earlier run.
AppendLog::AppendLog(const std::string& path)
    : file_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600)) {}

AppendLog::~AppendLog() {
  if (IsOpen()) close(static_cast<int>(file_));
}

// open returns -1 on failure, so any descriptor from 0 up is open.
bool AppendLog::IsOpen() const { return file_ >= 0; }

bool AppendLog::Append(const std::string& text) {
  return text.empty() ||
         write(static_cast<int>(file_), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

#endif

bool OpensForWriting(const std::string& path) {
  // Mode "r+b" opens an existing file for reading and writing without creating or truncating it,
  // so the check leaves the file unchanged.
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  if (file != nullptr) std::fclose(file);
  return file != nullptr;
}

std::string TempDir::Write(const std::string& name, const std::string& contents) const {
  const std::string full = path_ + "/" + name;
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when its name is returned.
  std::ofstream(full, std::ios::binary) << contents;
  return full;
}

}  // namespace qln::testing
