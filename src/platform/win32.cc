// Windows implementation of the platform layer: kernel handles, byte-range locks with LockFileEx, the
// share modes of CreateFileA, and the DLL's attach and detach through DllMain.
#include "platform/platform.h"
#include "platform/transfers.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_set>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/win32_headers.h"

// The module this code is linked into (the DLL, or the program when the library is linked statically).
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace qln::platform {

// ---- Threads and time ---------------------------------------------------------------------------

ThreadId CurrentThreadId() { return static_cast<ThreadId>(::GetCurrentThreadId()); }

namespace {

// True when this code is part of the program's own image (the library linked statically into a tool or
// a test) rather than of a DLL.
bool LinkedIntoProgram() { return ::GetModuleHandleA(nullptr) == reinterpret_cast<HMODULE>(&__ImageBase); }

struct ThreadStart {
  void (*body)(void*);
  void* argument;
  HMODULE library;  // the DLL's reference held by the thread, or null in a program
};

// A thread of the DLL holds a reference to it, so that a host's FreeLibrary cannot unmap the code the
// thread still runs; it drops the reference as it exits, with no DLL code left to run after that.
DWORD WINAPI RunThread(LPVOID parameter) {
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  delete static_cast<ThreadStart*>(parameter);
  start.body(start.argument);
  if (start.library != nullptr) ::FreeLibraryAndExitThread(start.library, 0);
  return 0;
}

}  // namespace

bool StartThread(void (*body)(void*), void* argument) {
  auto* start = new (std::nothrow) ThreadStart{body, argument, nullptr};
  if (start == nullptr) return false;
  if (!LinkedIntoProgram() &&
      !::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&__ImageBase),
                            &start->library)) {
    delete start;
    return false;
  }
  const HANDLE thread = ::CreateThread(nullptr, 0, RunThread, start, 0, nullptr);
  if (thread == nullptr) {
    if (start->library != nullptr) ::FreeLibrary(start->library);
    delete start;
    return false;
  }
  ::CloseHandle(thread);  // detached: nobody waits for it
  return true;
}

void SleepMilliseconds(uint32_t milliseconds) { ::Sleep(milliseconds); }

int64_t WallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// ---- Files --------------------------------------------------------------------------------------

namespace {

// A FileDescriptor holds the kernel HANDLE.
HANDLE Native(FileDescriptor fd) { return reinterpret_cast<HANDLE>(fd.value); }
FileDescriptor Wrap(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? kNoFile : FileDescriptor{reinterpret_cast<intptr_t>(handle)};
}

// Every opener shares reading, writing and deleting with the others; an exclusive opener shares
// nothing, so it fails while the file is open elsewhere and keeps everybody else out while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The error OpenDiskFile gives for a name that opens as a device or a pipe rather than a disk file.
constexpr DWORD kNotADiskFile = ERROR_BAD_FILE_TYPE;

OpenFailure ClassifyOpenError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
      return OpenFailure::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return OpenFailure::AccessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return OpenFailure::SharingViolation;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return OpenFailure::AlreadyExists;
    case kNotADiskFile:
      return OpenFailure::NotAFile;
    default:
      return OpenFailure::Other;
  }
}

// A handle does not tell its own access rights, so the handles opened for reading only are noted here
// from their open to their close.
struct ReadOnlyHandles {
  std::mutex lock;
  std::unordered_set<intptr_t> values;
};

ReadOnlyHandles& TheReadOnlyHandles() {
  static ReadOnlyHandles* handles = new ReadOnlyHandles;  // never destroyed: used until the process ends
  return *handles;
}

// CreateFileA for a disk file; anything else (a device, a pipe) is closed and refused.
HANDLE OpenDiskFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD* error) {
  const HANDLE handle =
      ::CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = ::GetLastError();
    return INVALID_HANDLE_VALUE;
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    *error = kNotADiskFile;
    return INVALID_HANDLE_VALUE;
  }
  *error = ERROR_SUCCESS;
  return handle;
}

// The OVERLAPPED block that carries a 64-bit file offset to ReadFile, WriteFile and the lock calls.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

// ReadFile and WriteFile take a DWORD count: larger transfers go in pieces of up to 1 GiB.
DWORD Chunk(size_t remaining) {
  constexpr size_t kMaxTransfer = size_t{1} << 30;
  return static_cast<DWORD>(remaining < kMaxTransfer ? remaining : kMaxTransfer);
}

}  // namespace

FileDescriptor OpenFile(const std::string& path, FileAccess access, FileSharing sharing,
                        OpenFailure* failure) {
  *failure = OpenFailure::None;
  const bool readOnly = access == FileAccess::ReadOnly;
  DWORD error = ERROR_SUCCESS;
  const HANDLE handle =
      OpenDiskFile(path, readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                   sharing == FileSharing::DenyReadWrite ? 0 : kShareAll, OPEN_EXISTING, &error);
  if (handle == INVALID_HANDLE_VALUE) {
    *failure = ClassifyOpenError(error);
    return kNoFile;
  }
  const FileDescriptor fd = Wrap(handle);
  if (readOnly) {
    ReadOnlyHandles& handles = TheReadOnlyHandles();
    std::lock_guard<std::mutex> guard(handles.lock);
    handles.values.insert(fd.value);
  }
  return fd;
}

void CloseFile(FileDescriptor fd) {
  if (fd == kNoFile) return;
  {
    ReadOnlyHandles& handles = TheReadOnlyHandles();
    std::lock_guard<std::mutex> guard(handles.lock);
    handles.values.erase(fd.value);
  }
  ::CloseHandle(Native(fd));
}

int64_t ReadAtNow(FileDescriptor fd, uint64_t offset, void* buffer, size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  return TransferInSteps(length, [&](size_t done) -> int64_t {
    OVERLAPPED position = At(offset + done);
    DWORD moved = 0;
    if (::ReadFile(Native(fd), bytes + done, Chunk(length - done), &moved, &position)) return moved;
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  });
}

int64_t WriteAtNow(FileDescriptor fd, uint64_t offset, const void* buffer, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  return TransferInSteps(length, [&](size_t done) -> int64_t {
    OVERLAPPED position = At(offset + done);
    DWORD moved = 0;
    if (!::WriteFile(Native(fd), bytes + done, Chunk(length - done), &moved, &position) || moved == 0) return -1;
    return moved;
  });
}

int64_t FileSize(FileDescriptor fd) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(Native(fd), &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

bool Flush(FileDescriptor fd) { return ::FlushFileBuffers(Native(fd)) != 0; }

bool ResizeFile(FileDescriptor fd, uint64_t length) {
  // Set as a property of the file rather than with SetFilePointerEx and SetEndOfFile: the handle's file
  // pointer is shared with every positioned transfer on the handle, which moves it too.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return ::SetFileInformationByHandle(Native(fd), FileEndOfFileInfo, &end, sizeof end) != 0;
}

// Windows files carry no permission bits to copy: a companion file created here gets the access
// control list it inherits from its directory, which is the directory of the file it belongs to, so
// it is open to the same people as that file unless the file has an access list of its own.
FileDescriptor OpenCompanionFile(const std::string& path, FileDescriptor model, bool create) {
  (void)model;
  DWORD error = ERROR_SUCCESS;
  return Wrap(OpenDiskFile(path, GENERIC_READ | GENERIC_WRITE, kShareAll, create ? OPEN_ALWAYS : OPEN_EXISTING,
                           &error));
}

FileDescriptor CreateFile(const std::string& path, FileDescriptor model, OpenFailure* failure) {
  (void)model;  // the access list is inherited, as for OpenCompanionFile
  *failure = OpenFailure::None;
  DWORD error = ERROR_SUCCESS;
  // CREATE_NEW never opens an existing file, nor follows a link that is already there.
  const HANDLE handle = OpenDiskFile(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW, &error);
  if (handle == INVALID_HANDLE_VALUE) *failure = ClassifyOpenError(error);
  return Wrap(handle);
}

// Locks belong to the handle: two handles of this process exclude each other like two processes, and
// closing one handle releases only its own locks. The offsets are used exactly as the lock layout gives
// them, so other Windows programs that lock the same file see the same ranges.
bool OpenForWriting(FileDescriptor fd) {
  ReadOnlyHandles& handles = TheReadOnlyHandles();
  std::lock_guard<std::mutex> guard(handles.lock);
  return handles.values.count(fd.value) == 0;
}

bool TryLockRange(FileDescriptor fd, uint64_t offset, uint64_t length, bool exclusive) {
  NoteLockCall();
  OVERLAPPED position = At(offset);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return ::LockFileEx(Native(fd), flags, 0, static_cast<DWORD>(length & 0xFFFFFFFFu),
                      static_cast<DWORD>(length >> 32), &position) != 0;
}

// Releasing a range this handle does not hold leaves it released, as it does on POSIX systems: the
// system's "not locked" answer counts as success (Wine gives "lock violation" for the same case).
bool UnlockRange(FileDescriptor fd, uint64_t offset, uint64_t length) {
  NoteLockCall();
  OVERLAPPED position = At(offset);
  if (::UnlockFileEx(Native(fd), 0, static_cast<DWORD>(length & 0xFFFFFFFFu), static_cast<DWORD>(length >> 32),
                     &position) != 0) {
    return true;
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_NOT_LOCKED || error == ERROR_LOCK_VIOLATION;
}

void UnlockRanges(FileDescriptor fd, std::vector<LockedRange> ranges) {
  for (const LockedRange& range : ranges) UnlockRange(fd, range.first, range.second);
}

// ---- Names and the process ------------------------------------------------------------------------

namespace {

// Runs one of the A-functions that fill a buffer and return the length they wrote, or the size they
// need (with its NUL) when the buffer is too small, or 0 on failure; "" on failure.
template <typename Fill>
std::string FilledString(Fill fill) {
  std::string text(MAX_PATH, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD length = fill(&text[0], static_cast<DWORD>(text.size()));
    if (length == 0) return {};
    if (length < text.size()) {
      text.resize(length);
      return text;
    }
    text.assign(length, '\0');  // the length asked for, NUL included
  }
  return {};
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string CurrentDirectory() {
  return FilledString([](char* buffer, DWORD size) { return ::GetCurrentDirectoryA(size, buffer); });
}

// The short (8.3) form of the full name: the name that every spelling of an existing file's path
// (relative or full, short or long components) comes to, apart from letter case, which SamePath
// ignores. On volumes without short names it is the full long name.
std::string CanonicalPath(const std::string& path) {
  const std::string full = FilledString(
      [&path](char* buffer, DWORD size) { return ::GetFullPathNameA(path.c_str(), size, buffer, nullptr); });
  if (full.empty()) return {};
  return FilledString(
      [&full](char* buffer, DWORD size) { return ::GetShortPathNameA(full.c_str(), buffer, size); });
}

bool SamePath(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
    if (*a == '\0') return true;
  }
}

std::string GetEnvironmentVariable(const char* name, bool* isSet) {
  ::SetLastError(ERROR_SUCCESS);
  const std::string value =
      FilledString([name](char* buffer, DWORD size) { return ::GetEnvironmentVariableA(name, buffer, size); });
  // An empty value and an unset variable both fill nothing; only the latter says so.
  if (isSet != nullptr) *isSet = !value.empty() || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  return value;
}

namespace {
volatile LONG g_stopSignalled = 0;
BOOL WINAPI NoteStopEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  ::InterlockedExchange(&g_stopSignalled, 1);
  return TRUE;
}
}  // namespace

void WatchStopSignals() { ::SetConsoleCtrlHandler(NoteStopEvent, TRUE); }

bool StopSignalled() { return ::InterlockedCompareExchange(&g_stopSignalled, 0, 0) != 0; }

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void* LoadModule(const char* name) { return reinterpret_cast<void*>(::LoadLibraryA(name)); }

void* LoadSystemModule(const char* name) {
  if (name == nullptr || std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) return nullptr;
  return reinterpret_cast<void*>(::LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
}

bool FileExists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void ClearSecret(void* bytes, size_t length) {
  if (bytes != nullptr) ::SecureZeroMemory(bytes, length);
}

void* FindSymbol(void* module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(void* module) {
  if (module != nullptr) ::FreeLibrary(static_cast<HMODULE>(module));
}

void DiscardQuitMessage() {
  MSG message;
  ::PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
}

namespace {
HMODULE g_module = nullptr;  // the DLL's own handle, from DllMain
}  // namespace

const void* CurrentModuleInstance() {
  return g_module != nullptr ? static_cast<const void*>(g_module) : static_cast<const void*>(&__ImageBase);
}

std::string ModuleDirectory() {
  const HMODULE module = g_module != nullptr ? g_module : reinterpret_cast<HMODULE>(&__ImageBase);
  // A name that does not fit is cut to the buffer's size: asking for twice the size makes room.
  const std::string file = FilledString([module](char* buffer, DWORD size) {
    const DWORD length = ::GetModuleFileNameA(module, buffer, size);
    return length >= size ? size * 2 : length;
  });
  const size_t separator = file.find_last_of("\\/");
  if (separator == std::string::npos) return {};
  // A file in a drive's root ("C:\X.DLL") keeps the separator that makes its directory the root.
  return file.substr(0, separator == 2 && file[1] == ':' ? 3 : separator);
}

int32_t FileModeBits(const std::string& path) {
  struct _stat64 status {};
  if (path.empty() || ::_stat64(path.c_str(), &status) != 0) return -1;
  return static_cast<int32_t>(status.st_mode & 0xFFFF);
}

std::vector<std::string> FindFiles(const std::string& directory, const std::string& pattern) {
  std::vector<std::string> names;
  if (directory.empty()) return names;  // no directory, not the current one
  const char last = directory.back();
  const std::string separator = last == '\\' || last == '/' || last == ':' ? "" : "\\";
  WIN32_FIND_DATAA found{};
  const HANDLE search = ::FindFirstFileA((directory + separator + pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.emplace_back(found.cFileName);
  } while (::FindNextFileA(search, &found) != 0);
  ::FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

void* AllocateCallerBlock(size_t size) {
  return reinterpret_cast<void*>(::GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size == 0 ? 1 : size));
}

void FreeCallerBlock(void* block) {
  if (block != nullptr) ::GlobalFree(reinterpret_cast<HGLOBAL>(block));
}

// ---- Sockets ------------------------------------------------------------------------------------

namespace {

SOCKET Native(Socket socket) { return static_cast<SOCKET>(socket.value); }
Socket Wrapped(SOCKET socket) { return Socket{static_cast<intptr_t>(socket)}; }

// Windows Sockets 2.2, started by the first call that makes a socket and left running for the process.
bool SocketsStarted() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// A new IPv4 stream socket that child processes do not inherit; INVALID_SOCKET on failure.
SOCKET NewSocket() {
  if (!SocketsStarted()) return INVALID_SOCKET;
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

timeval TimeLimit(uint32_t milliseconds) {
  return timeval{static_cast<long>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000};
}

// Waits until a socket can be read (or written): 1 when ready, 0 when the time ran out, -1 on failure
// (a failed connect counts as ready for writing, for its SO_ERROR to tell).
int WaitFor(SOCKET socket, bool forWriting, uint32_t timeoutMilliseconds) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval limit = TimeLimit(timeoutMilliseconds);  // select takes it as not const
  const int count = ::select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &failed, &limit);
  return count == SOCKET_ERROR ? -1 : (count > 0 ? 1 : 0);
}

bool SetBlocking(SOCKET socket, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

// Makes a connection send small writes at once instead of gathering them (TCP_NODELAY): every frame
// of a request and reply protocol goes out when it is written.
bool SendAtOnce(SOCKET socket) {
  const BOOL noDelay = TRUE;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                      sizeof noDelay) == 0;
}

// Connects a new socket to one address within the time limit; INVALID_SOCKET when it does not.
SOCKET ConnectWithin(const sockaddr_in& address, uint32_t timeoutMilliseconds) {
  const SOCKET socket = NewSocket();
  if (socket == INVALID_SOCKET) return INVALID_SOCKET;
  bool connected = SetBlocking(socket, false);
  if (connected && ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = 0;
    int size = sizeof error;
    connected = ::WSAGetLastError() == WSAEWOULDBLOCK && WaitFor(socket, true, timeoutMilliseconds) == 1 &&
                ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
                error == 0;
  }
  if (connected && SetBlocking(socket, true) && SendAtOnce(socket)) {
    return socket;
  }
  ::closesocket(socket);
  return INVALID_SOCKET;
}

}  // namespace

Socket ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMilliseconds) {
  if (!SocketsStarted()) return kNoSocket;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return kNoSocket;
  SOCKET socket = INVALID_SOCKET;
  for (const addrinfo* entry = found; entry != nullptr && socket == INVALID_SOCKET; entry = entry->ai_next) {
    sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    address.sin_port = htons(port);
    socket = ConnectWithin(address, timeoutMilliseconds);
  }
  ::freeaddrinfo(found);
  return Wrapped(socket);
}

Socket ListenTcp(const std::string& address, uint16_t port, uint16_t* boundPort) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = ::inet_addr(address.c_str());
  if (local.sin_addr.s_addr == INADDR_NONE) return kNoSocket;
  const SOCKET socket = NewSocket();
  if (socket == INVALID_SOCKET) return kNoSocket;
  // Another process may not take over the port while this one listens on it.
  const BOOL exclusive = TRUE;
  int size = sizeof local;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) != 0 ||
      ::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(socket, SOMAXCONN) != 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    ::closesocket(socket);
    return kNoSocket;
  }
  if (boundPort != nullptr) *boundPort = ntohs(local.sin_port);
  return Wrapped(socket);
}

Socket AcceptTcp(Socket listener, uint32_t timeoutMilliseconds) {
  if (WaitFor(Native(listener), false, timeoutMilliseconds) != 1) return kNoSocket;
  const SOCKET socket = ::accept(Native(listener), nullptr, nullptr);
  if (socket == INVALID_SOCKET) return kNoSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  if (!SendAtOnce(socket)) {
    ::closesocket(socket);
    return kNoSocket;
  }
  return Wrapped(socket);
}

bool SetSendTimeout(Socket socket, uint32_t timeoutMilliseconds) {
  const DWORD limit = timeoutMilliseconds;
  return ::setsockopt(Native(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit),
                      sizeof limit) == 0;
}

bool SendAll(Socket socket, const void* buffer, size_t length) {
  const auto* bytes = static_cast<const char*>(buffer);
  return TransferInSteps(length, [&](size_t done) -> int64_t {
    const int chunk = length - done > INT_MAX ? INT_MAX : static_cast<int>(length - done);
    const int n = ::send(Native(socket), bytes + done, chunk, 0);
    return n > 0 ? n : -1;
  }) == static_cast<int64_t>(length);
}

int64_t ReceiveSome(Socket socket, void* buffer, size_t length, uint32_t timeoutMilliseconds) {
  const int ready = WaitFor(Native(socket), false, timeoutMilliseconds);
  if (ready <= 0) return ready == 0 ? kReceiveTimedOut : -1;
  const int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  const int received = ::recv(Native(socket), static_cast<char*>(buffer), chunk, 0);
  return received == SOCKET_ERROR ? -1 : received;
}

void CloseSocket(Socket socket) {
  if (socket != kNoSocket) ::closesocket(Native(socket));
}

int WaitToReceive(Socket socket, uint32_t timeoutMilliseconds) {
  return WaitFor(Native(socket), false, timeoutMilliseconds);
}

int WaitToSend(Socket socket, uint32_t timeoutMilliseconds) {
  return WaitFor(Native(socket), true, timeoutMilliseconds);
}

bool SetNonBlocking(Socket socket, bool nonBlocking) { return SetBlocking(Native(socket), !nonBlocking); }

void ShutDownSocket(Socket socket) {
  if (socket != kNoSocket) ::shutdown(Native(socket), SD_BOTH);
}

// Windows raises no signal on a write to a closed connection.
int64_t WithoutBrokenPipeSignal(int64_t (*body)(void*), void* argument) { return body(argument); }

void IgnoreBrokenPipeSignal() {}

}  // namespace qln::platform

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    qln::platform::g_module = instance;
    qln::OnProcessAttach();
  } else if (reason == DLL_PROCESS_DETACH) {
    // `reserved` is set when the process is ending, after the system ended its other threads; null when
    // a FreeLibrary unloads the DLL.
    qln::OnProcessDetach(reserved != nullptr);
  }
  return TRUE;
}

// A program that links the library's objects gets the same hooks from its static constructors and
// destructors; in the DLL they leave them to DllMain.
__attribute__((constructor)) static void QlnioProgramAttach() {
  if (qln::platform::LinkedIntoProgram()) qln::OnProcessAttach();
}
__attribute__((destructor)) static void QlnioProgramDetach() {
  if (qln::platform::LinkedIntoProgram()) qln::OnProcessDetach(false);  // run by exit(), before threads end
}
