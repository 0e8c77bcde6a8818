// POSIX implementation of the platform layer (Linux first).
#include "platform/platform.h"
#include "platform/transfers.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <algorithm>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace qln::platform {

ThreadId CurrentThreadId() {
  static thread_local ThreadId id = static_cast<ThreadId>(::syscall(SYS_gettid));
  return id;
}

bool StartThread(void (*body)(void*), void* argument) {
  try {
    std::thread(body, argument).detach();
    return true;
  } catch (...) {
    return false;
  }
}

void SleepMilliseconds(uint32_t milliseconds) {
  timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

int64_t WallClockSeconds() { return static_cast<int64_t>(::time(nullptr)); }

namespace {

// A FileDescriptor holds the descriptor number.
int Native(FileDescriptor fd) { return static_cast<int>(fd.value); }
FileDescriptor Wrap(int fd) { return FileDescriptor{fd}; }

OpenFailure ClassifyOpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return OpenFailure::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return OpenFailure::AccessDenied;
    case EEXIST:
      return OpenFailure::AlreadyExists;
    case ENXIO:  // a socket, or a device without its hardware
    case ENODEV:
      return OpenFailure::NotAFile;
    default:
      return OpenFailure::Other;
  }
}

// Share modes are emulated with whole-file flock locks, which belong to the open file description
// like the range locks and are independent of them: every opener holds a shared lock, an exclusive
// opener an exclusive one, so either kind refuses the other.
bool TakeShareLock(int fd, FileSharing sharing) {
  const int operation = (sharing == FileSharing::DenyReadWrite ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// open(2), retried when interrupted.
int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The access permissions a companion file of `model` is created with: the model's read and write
// bits, so that it is never readable by more people than the file it belongs to. False when the model
// cannot be asked.
bool CompanionPermissions(FileDescriptor model, mode_t* mode) {
  struct stat info {};
  if (::fstat(Native(model), &info) != 0) return false;
  *mode = info.st_mode & 0666;
  return true;
}

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

}  // namespace

FileDescriptor OpenFile(const std::string& path, FileAccess access, FileSharing sharing,
                        OpenFailure* failure) {
  *failure = OpenFailure::None;
  // O_NONBLOCK keeps the open of a pipe without a writer from waiting for one; a regular file, the only
  // kind kept, then gets its blocking transfers back.
  const int flags = (access == FileAccess::ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
  const int fd = OpenRetrying(path, flags, 0);
  if (fd < 0) {
    *failure = ClassifyOpenError(errno);
    return kNoFile;
  }
  struct stat info {};
  const bool statted = ::fstat(fd, &info) == 0;
  if (!statted || !S_ISREG(info.st_mode) || !SetBlocking(fd, true)) {
    ::close(fd);
    const bool device = statted && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);  // or pipe, socket
    *failure = device ? OpenFailure::NotAFile : OpenFailure::Other;
    return kNoFile;
  }
  if (!TakeShareLock(fd, sharing)) {
    ::close(fd);
    *failure = OpenFailure::SharingViolation;
    return kNoFile;
  }
  return Wrap(fd);
}

void CloseFile(FileDescriptor fd) {
  if (Native(fd) >= 0) ::close(Native(fd));
}

int64_t ReadAtNow(FileDescriptor fd, uint64_t offset, void* buffer, size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  return TransferInSteps(length, [&](size_t done) -> int64_t {
    for (;;) {
      const ssize_t n = ::pread(Native(fd), bytes + done, length - done, static_cast<off_t>(offset + done));
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  });
}

int64_t WriteAtNow(FileDescriptor fd, uint64_t offset, const void* buffer, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  return TransferInSteps(length, [&](size_t done) -> int64_t {
    for (;;) {
      const ssize_t n = ::pwrite(Native(fd), bytes + done, length - done, static_cast<off_t>(offset + done));
      if (n > 0) return n;
      if (n == 0 || errno != EINTR) return -1;  // no progress on a write is a failure, not an end
    }
  });
}

int64_t FileSize(FileDescriptor fd) {
  struct stat info {};
  if (::fstat(Native(fd), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

bool Flush(FileDescriptor fd) { return ::fdatasync(Native(fd)) == 0; }

bool ResizeFile(FileDescriptor fd, uint64_t length) {
  int result;
  do {
    result = ::ftruncate(Native(fd), static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

FileDescriptor OpenCompanionFile(const std::string& path, FileDescriptor model, bool create) {
  mode_t mode = 0;
  if (!CompanionPermissions(model, &mode)) return kNoFile;
  const int fd = OpenRetrying(path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), mode);
  if (fd < 0) return kNoFile;
  struct stat own {};
  if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
    ::close(fd);
    return kNoFile;
  }
  return Wrap(fd);
}

FileDescriptor CreateFile(const std::string& path, FileDescriptor model, OpenFailure* failure) {
  *failure = OpenFailure::None;
  mode_t mode = 0;
  if (!CompanionPermissions(model, &mode)) {
    *failure = OpenFailure::Other;
    return kNoFile;
  }
  // O_EXCL also refuses a symbolic link, even one that points nowhere.
  const int fd = OpenRetrying(path, O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, mode);
  if (fd < 0) {
    *failure = ClassifyOpenError(errno);
    return kNoFile;
  }
  return Wrap(fd);
}

namespace {

// Lock offsets use the whole unsigned 64-bit range, but off_t is signed. Offsets at or above 2^63 are
// moved down by 2^62: those layouts place locks at 2^63 plus a 32-bit position, which then land at
// 2^62 plus the position, far from every other lock offset.
off_t MapLockOffset(uint64_t offset) {
  constexpr uint64_t kTopBit = 1ULL << 63;
  if (offset & kTopBit) offset -= 1ULL << 62;
  return static_cast<off_t>(offset);
}

bool RangeLockCall(FileDescriptor fd, short type, uint64_t offset, uint64_t length) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = MapLockOffset(offset);
  request.l_len = static_cast<off_t>(length);
  request.l_pid = 0;  // required by open-file-description locks
  NoteLockCall();
  while (::fcntl(Native(fd), F_OFD_SETLK, &request) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

bool OpenForWriting(FileDescriptor fd) {
  const int mode = ::fcntl(Native(fd), F_GETFL);
  return mode >= 0 && (mode & O_ACCMODE) != O_RDONLY;
}

bool TryLockRange(FileDescriptor fd, uint64_t offset, uint64_t length, bool exclusive) {
  return RangeLockCall(fd, exclusive ? F_WRLCK : F_RDLCK, offset, length);
}

bool UnlockRange(FileDescriptor fd, uint64_t offset, uint64_t length) {
  return RangeLockCall(fd, F_UNLCK, offset, length);
}

void UnlockRanges(FileDescriptor fd, std::vector<LockedRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 0; i < ranges.size();) {
    const uint64_t start = ranges[i].first;
    uint64_t end = start + ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first <= end; ++i) end = std::max(end, ranges[i].first + ranges[i].second);
    UnlockRange(fd, start, end - start);
  }
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

std::string CanonicalPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  std::free(resolved);
  return result;
}

bool SamePath(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

std::string GetEnvironmentVariable(const char* name, bool* isSet) {
  const char* value = std::getenv(name);
  if (isSet != nullptr) *isSet = value != nullptr;
  return value != nullptr ? std::string(value) : std::string();
}

namespace {
// Set by the signal handler and read by every thread: a lock-free atomic, which a handler may store to.
std::atomic<int> g_stopSignalled{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is stored from a signal handler");
extern "C" void NoteStopSignal(int) { g_stopSignalled.store(1); }
}  // namespace

void WatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = NoteStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

bool StopSignalled() { return g_stopSignalled.load() != 0; }

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

void* LoadModule(const char* name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* LoadSystemModule(const char* name) {
  if (name == nullptr || std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) return nullptr;
  return ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

bool FileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void ClearSecret(void* bytes, size_t length) {
  if (bytes != nullptr) ::explicit_bzero(bytes, length);
}

void* FindSymbol(void* module, const char* name) { return module == nullptr ? nullptr : ::dlsym(module, name); }

void UnloadModule(void* module) {
  if (module != nullptr) ::dlclose(module);
}

void DiscardQuitMessage() {}

SystemDialogOutcome ShowSystemSignonDialog(RM_SIGNON*, const SignonDialogTexts&, SignonChecker, void*) {
  return SystemDialogOutcome::Unavailable;
}

const void* CurrentModuleInstance() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&CurrentModuleInstance), &info) == 0) return nullptr;
  return info.dli_fbase;
}

namespace {

// The full name of the file holding this code. The dynamic loader gives a shared object's name as it
// was loaded, and the program's own as its first argument, which may be relative or a bare name found
// through PATH: the kernel's link to the program stands in for a bare name.
std::string ModuleFileName() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&ModuleFileName), &info) == 0 || info.dli_fname == nullptr) return {};
  const char* name = info.dli_fname;
  if (std::strchr(name, '/') == nullptr) name = "/proc/self/exe";
  char* resolved = ::realpath(name, nullptr);
  if (resolved == nullptr) return {};
  std::string result(resolved);
  std::free(resolved);
  return result;
}

}  // namespace

std::string ModuleDirectory() {
  const std::string file = ModuleFileName();
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : file.substr(0, slash);
}

namespace {

bool IsDirectory(int directoryFd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN && entry.d_type != DT_LNK) return entry.d_type == DT_DIR;
  struct stat status {};
  return ::fstatat(directoryFd, entry.d_name, &status, 0) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

int32_t FileModeBits(const std::string& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return -1;
  return static_cast<int32_t>(status.st_mode & 0xFFFF);
}

std::vector<std::string> FindFiles(const std::string& directory, const std::string& pattern) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (::fnmatch(pattern.c_str(), entry->d_name, FNM_NOESCAPE) != 0) continue;
    if (IsDirectory(::dirfd(dir), *entry)) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void* AllocateCallerBlock(size_t size) { return std::calloc(size == 0 ? 1 : size, 1); }

void FreeCallerBlock(void* block) { std::free(block); }

// ---- Sockets ------------------------------------------------------------------------------------

namespace {

int SocketFd(Socket socket) { return static_cast<int>(socket.value); }

// Waits for `events` on a socket: 1 when ready, 0 when the time ran out, -1 on failure.
int WaitFor(int fd, short events, uint32_t timeoutMilliseconds) {
  pollfd entry{fd, events, 0};
  const int limit = timeoutMilliseconds > INT_MAX ? INT_MAX : static_cast<int>(timeoutMilliseconds);
  for (;;) {
    const int ready = ::poll(&entry, 1, limit);
    if (ready >= 0) return ready;
    if (errno != EINTR) return -1;
  }
}

// Makes a connection send small writes at once instead of gathering them (TCP_NODELAY): every frame
// of a request and reply protocol goes out when it is written.
bool SendAtOnce(int fd) {
  const int noDelay = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) == 0;
}

// Connects a new socket to one address within the time limit; -1 when it does not.
int ConnectWithin(const sockaddr_in& address, uint32_t timeoutMilliseconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  bool connected = SetBlocking(fd, false);
  if (connected && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = 0;
    socklen_t size = sizeof error;
    connected = errno == EINPROGRESS && WaitFor(fd, POLLOUT, timeoutMilliseconds) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  if (connected && SetBlocking(fd, true) && SendAtOnce(fd)) {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

Socket ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMilliseconds) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return kNoSocket;
  int fd = -1;
  for (const addrinfo* entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
    sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    address.sin_port = htons(port);
    fd = ConnectWithin(address, timeoutMilliseconds);
  }
  ::freeaddrinfo(found);
  return Socket{fd};
}

Socket ListenTcp(const std::string& address, uint16_t port, uint16_t* boundPort) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return kNoSocket;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  const int reuse = 1;
  socklen_t size = sizeof local;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  if (boundPort != nullptr) *boundPort = ntohs(local.sin_port);
  return Socket{fd};
}

Socket AcceptTcp(Socket listener, uint32_t timeoutMilliseconds) {
  if (WaitFor(SocketFd(listener), POLLIN, timeoutMilliseconds) != 1) return kNoSocket;
  int fd;
  do {
    fd = ::accept4(SocketFd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && !SendAtOnce(fd)) {
    ::close(fd);
    fd = -1;
  }
  return Socket{fd < 0 ? -1 : fd};
}

bool SetSendTimeout(Socket socket, uint32_t timeoutMilliseconds) {
  timeval limit{static_cast<time_t>(timeoutMilliseconds / 1000),
                static_cast<suseconds_t>(timeoutMilliseconds % 1000) * 1000};
  return ::setsockopt(SocketFd(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

bool SendAll(Socket socket, const void* buffer, size_t length) {
  const auto* bytes = static_cast<const char*>(buffer);
  return TransferInSteps(length, [&](size_t done) -> int64_t {
    for (;;) {
      // MSG_NOSIGNAL: a closed connection is a failed send, not a SIGPIPE that ends the process.
      const ssize_t n = ::send(SocketFd(socket), bytes + done, length - done, MSG_NOSIGNAL);
      if (n > 0) return n;
      if (n == 0 || errno != EINTR) return -1;
    }
  }) == static_cast<int64_t>(length);
}

int64_t ReceiveSome(Socket socket, void* buffer, size_t length, uint32_t timeoutMilliseconds) {
  const int ready = WaitFor(SocketFd(socket), POLLIN, timeoutMilliseconds);
  if (ready <= 0) return ready == 0 ? kReceiveTimedOut : -1;
  for (;;) {
    const ssize_t received = ::recv(SocketFd(socket), buffer, length, 0);
    if (received >= 0 || errno != EINTR) return received;
  }
}

void CloseSocket(Socket socket) {
  if (socket != kNoSocket) ::close(SocketFd(socket));
}

int WaitToReceive(Socket socket, uint32_t timeoutMilliseconds) {
  return WaitFor(SocketFd(socket), POLLIN, timeoutMilliseconds);
}

int WaitToSend(Socket socket, uint32_t timeoutMilliseconds) {
  return WaitFor(SocketFd(socket), POLLOUT, timeoutMilliseconds);
}

bool SetNonBlocking(Socket socket, bool nonBlocking) { return SetBlocking(SocketFd(socket), !nonBlocking); }

void ShutDownSocket(Socket socket) {
  if (socket != kNoSocket) ::shutdown(SocketFd(socket), SHUT_RDWR);
}

int64_t WithoutBrokenPipeSignal(int64_t (*body)(void*), void* argument) {
  // SIGPIPE is held back for this thread while the body writes; one raised meanwhile is taken off the
  // thread's pending set before the mask is restored. When the caller held it back already, whatever
  // is pending is the caller's and stays.
  sigset_t brokenPipe;
  sigset_t previous;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
  const int64_t result = body(argument);
  if (sigismember(&previous, SIGPIPE) != 1) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (::sigtimedwait(&brokenPipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  return result;
}

void IgnoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace qln::platform

// The shared object's load and unload hooks.
__attribute__((constructor)) static void QlnioAttach() { qln::OnProcessAttach(); }
// At exit() the process's other threads are still running.
__attribute__((destructor)) static void QlnioDetach() { qln::OnProcessDetach(false); }
