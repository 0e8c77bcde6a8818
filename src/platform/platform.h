// Operating-system services used by the library. This header is portable; posix.cc implements it for
// Linux and other POSIX systems, win32.cc for Windows (the build compiles one of them). Nothing outside
// src/platform includes an operating-system header. (CreateFile and GetEnvironmentVariable are also
// macros of <windows.h>; an implementation that includes it undefines them.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct RM_SIGNON;

namespace qln::platform {

// ---- Threads and time ---------------------------------------------------------------------------

using ThreadId = uint64_t;  // never 0, so 0 can mean "no owner"

ThreadId CurrentThreadId();
// Starts a detached thread that runs body(argument); false when no thread could be made.
bool StartThread(void (*body)(void*), void* argument);
void SleepMilliseconds(uint32_t milliseconds);
int64_t WallClockSeconds();

// A lock that one thread may enter several times; the owner must leave it as often as it entered.
// The owner and depth bookkeeping that the library's locks need lives with their users, since error
// raising must drop a depth at once.
using RecursiveLock = std::recursive_mutex;

// ---- Files --------------------------------------------------------------------------------------

// An open file as the system names it, opaque to the rest of the library: a descriptor number on
// POSIX systems, a HANDLE on Windows. Callers only pass it on and compare it (with kNoFile for "none").
struct FileDescriptor {
  intptr_t value;

  friend constexpr bool operator==(FileDescriptor a, FileDescriptor b) { return a.value == b.value; }
  friend constexpr bool operator!=(FileDescriptor a, FileDescriptor b) { return a.value != b.value; }
};
constexpr FileDescriptor kNoFile{-1};

enum class FileAccess { ReadOnly, ReadWrite };
enum class FileSharing { DenyNone, DenyReadWrite };

// NotAFile: the name is a device, a pipe or another object that is not a file on disk (a directory
// is Other, as the systems refuse to open one as a file).
enum class OpenFailure { None, NotFound, AccessDenied, SharingViolation, AlreadyExists, NotAFile, Other };

// Opens an existing file. On failure returns kNoFile and says why in *failure. Opening never waits
// (a pipe without a writer is refused as NotAFile, not waited for).
FileDescriptor OpenFile(const std::string& path, FileAccess access, FileSharing sharing,
                        OpenFailure* failure);
void CloseFile(FileDescriptor fd);

// Positioned transfers with 64-bit offsets. They return the number of bytes moved (short only at the
// end of the file for reads), or -1 on failure. Interrupted calls are retried.
int64_t ReadAt(FileDescriptor fd, uint64_t offset, void* buffer, size_t length);
int64_t WriteAt(FileDescriptor fd, uint64_t offset, const void* buffer, size_t length);
// Test hooks around the transfers (null: none). A write gate is called before every WriteAt with its
// arguments and returns how many of the bytes reach the file: all of them, and the write goes on; fewer,
// and that many are written before the write fails as it does on a full disk (none: an I/O error). It
// may also stop the process, for tests of a process dying in the middle of its writes. A read gate
// returns true to make a ReadAt fail as on an I/O error.
using WriteGate = size_t (*)(FileDescriptor fd, uint64_t offset, const void* buffer, size_t length);
using ReadGate = bool (*)(FileDescriptor fd, uint64_t offset, size_t length);
void SetWriteGateForTesting(WriteGate gate);
void SetReadGateForTesting(ReadGate gate);
int64_t FileSize(FileDescriptor fd);  // -1 on failure
// Sets the length of an open file; false on failure.
bool ResizeFile(FileDescriptor fd, uint64_t length);
// Opens a companion file of an open file for reading and writing, creating it with the same access
// permissions as `model` when it is missing (a side file must not be readable by more people than the
// file it belongs to). With `create` false a missing file gives kNoFile.
// (Windows files carry no permission bits: there a created side file gets the access list it inherits
// from its directory, the directory of the file it belongs to.)
FileDescriptor OpenCompanionFile(const std::string& path, FileDescriptor model, bool create);
// Creates a new companion file of an open file for reading and writing, with the same access
// permissions as `model`. Never opens or empties a file that exists: a name already taken (by a file,
// a link or anything else) gives kNoFile with AlreadyExists in *failure.
FileDescriptor CreateFile(const std::string& path, FileDescriptor model, OpenFailure* failure);
bool Flush(FileDescriptor fd);

// Byte-range locks that never wait. They exclude other processes and other descriptors of this
// process alike, and closing one descriptor does not drop the locks of another. Offsets are unsigned
// 64-bit values as the lock layout gives them; the implementation maps them into its own range.
// A descriptor opened for reading only can take only a shared lock (it excludes writers' locks, not
// other readers'), since the system grants exclusive locks only to descriptors open for writing:
// callers pass `exclusive` from OpenForWriting, asked once per descriptor.
bool OpenForWriting(FileDescriptor fd);
bool TryLockRange(FileDescriptor fd, uint64_t offset, uint64_t length, bool exclusive);
// Releasing a range that is not held succeeds.
bool UnlockRange(FileDescriptor fd, uint64_t offset, uint64_t length);
// Releases many ranges of this process (offset, length), each one that it took. POSIX systems keep a
// process's locks of a file sorted and release any span: the ranges go in ascending order and ranges
// that touch go in one call, so each release finds its range at the front. Windows releases only a
// region exactly as it was locked: there every range is released on its own.
using LockedRange = std::pair<uint64_t, uint64_t>;
void UnlockRanges(FileDescriptor fd, std::vector<LockedRange> ranges);

// How many positioned reads, positioned writes and byte-range lock calls (taking or releasing) this
// process has made through the calls above, for measurements that the machine's load does not change.
struct FileCallCounts {
  uint64_t reads;
  uint64_t writes;
  uint64_t locks;
};
FileCallCounts FileCallCountsSoFar();

// ---- Sockets -------------------------------------------------------------------------------------

// An IPv4 stream socket as the system names it, opaque to the rest of the library: a descriptor number
// on POSIX systems, a SOCKET on Windows (whose invalid value is kNoSocket's too). Windows Sockets are
// started once, by the first call that makes a socket.
struct Socket {
  intptr_t value;

  friend constexpr bool operator==(Socket a, Socket b) { return a.value == b.value; }
  friend constexpr bool operator!=(Socket a, Socket b) { return a.value != b.value; }
};
constexpr Socket kNoSocket{-1};

// Connects to `port` of a host given by name or dotted address, waiting at most `timeoutMilliseconds`
// for the connection; kNoSocket when the name does not resolve, the host refuses or the time runs out.
// The connection sends small writes at once (TCP_NODELAY).
Socket ConnectTcp(const std::string& host, uint16_t port, uint32_t timeoutMilliseconds);
// Listens on `port` of the local IPv4 address `address` (dotted); port 0 takes a free port, which
// *boundPort reports when given. kNoSocket on failure.
Socket ListenTcp(const std::string& address, uint16_t port, uint16_t* boundPort);
// Waits at most `timeoutMilliseconds` for a connection to a listening socket; kNoSocket when none came.
// The accepted connection sends small writes at once (TCP_NODELAY), as a connecting one does.
Socket AcceptTcp(Socket listener, uint32_t timeoutMilliseconds);
// Limits how long one send may block (SO_SNDTIMEO; 0: no limit); false on failure.
bool SetSendTimeout(Socket socket, uint32_t timeoutMilliseconds);
// Sends every byte; false when the connection fails or a send times out.
bool SendAll(Socket socket, const void* buffer, size_t length);
// Receives up to `length` bytes once some arrive: their number, 0 when the peer closed the connection,
// kReceiveTimedOut when nothing came in time, -1 on failure.
constexpr int64_t kReceiveTimedOut = -2;
int64_t ReceiveSome(Socket socket, void* buffer, size_t length, uint32_t timeoutMilliseconds);
void CloseSocket(Socket socket);  // kNoSocket: nothing
// Waits at most `timeoutMilliseconds` until bytes (or the peer's close) can be received: 1 when they
// can, 0 when the time ran out, -1 on failure.
int WaitToReceive(Socket socket, uint32_t timeoutMilliseconds);
// The same for room to send.
int WaitToSend(Socket socket, uint32_t timeoutMilliseconds);
// Makes the socket's receives and sends return at once instead of waiting (true) or wait again
// (false); false on failure.
bool SetNonBlocking(Socket socket, bool nonBlocking);
// Ends both directions of a connection without releasing the socket: a call blocked on it in another
// thread returns (a receive sees the connection closed). CloseSocket still releases it.
void ShutDownSocket(Socket socket);
// Runs body(argument) in the calling thread so that writing to a connection the peer has closed fails
// instead of ending the process with a broken-pipe signal; for writes made by code that does not pass
// MSG_NOSIGNAL itself (a TLS library writing to the socket). Returns what the body returns.
int64_t WithoutBrokenPipeSignal(int64_t (*body)(void*), void* argument);
// For a program (never the library, which must not change its host's signal handling): writes to a
// closed connection fail in every thread instead of ending the process. Nothing on Windows.
void IgnoreBrokenPipeSignal();

// ---- Names and the process ------------------------------------------------------------------------

// The separator of local path names on this system.
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// The process's current directory, or "" when it cannot be read.
std::string CurrentDirectory();

// The canonical form of an existing file's name (the name under which two opens of the same file
// compare equal), or "" when it cannot be made.
std::string CanonicalPath(const std::string& path);

// True when two canonical names denote the same file for sharing purposes (exact on case-sensitive
// systems).
bool SamePath(const char* a, const char* b);

// The value of an environment variable, or "" when unset; *isSet tells the two apart when given.
std::string GetEnvironmentVariable(const char* name, bool* isSet = nullptr);

// A long-running program's stop request: after WatchStopSignals, the signals that ask a process to end
// (SIGTERM and SIGINT on POSIX systems; Ctrl+C, Ctrl+Break and the console's close on Windows) no
// longer end it but set a flag that StopSignalled reads, so the program can finish its work first.
void WatchStopSignals();
bool StopSignalled();

// True when the process's standard error stream is an interactive terminal (a console on Windows),
// where a progress display makes sense.
bool StandardErrorIsTerminal();

// Run-time loading of shared libraries: a module handle (null when the library cannot be loaded) and
// the address of one of its entry points (null when missing).
void* LoadModule(const char* name);
void* FindSymbol(void* module, const char* name);
// Loads a library given by a bare file name from the system's library directories only (never the
// current directory or PATH on Windows; the dynamic linker's search on POSIX systems); null when it
// cannot be loaded. A name holding a separator is refused.
void* LoadSystemModule(const char* name);
// Releases a module that LoadModule gave (null: nothing); its entry points are gone afterwards.
void UnloadModule(void* module);
// Removes a quit request that a module's initialisation or shutdown may have left in the calling
// thread's message queue (Windows); nothing on systems without message queues.
void DiscardQuitMessage();

// The system's own signon dialog (Windows: the library's dialog resource), modal and owned by nothing.
// It offers the company and user codes of `signon`, and on OK takes the three answers into `signon` and
// asks `check`: a refused answer is shown as a message box with the refusal's text and the focus goes
// back to the box at fault; a valid one ends the dialog. Unavailable where the system has no dialogs, in
// a process without a visible desktop (a service), or when the dialog cannot be created (no display).
enum class SignonCheck { Valid, InvalidCompany, InvalidUser };
enum class SystemDialogOutcome { Unavailable, Accepted, Cancelled };
struct SignonDialogTexts {
  const char* invalidCompany;  // the texts used when the module's string resources cannot be loaded
  const char* invalidUser;
  const char* failureCaption;
};
using SignonChecker = SignonCheck (*)(void* context, const RM_SIGNON& answer);
SystemDialogOutcome ShowSystemSignonDialog(RM_SIGNON* signon, const SignonDialogTexts& texts,
                                           SignonChecker check, void* context);

// An identifier of the loaded library module (its load address), recorded at process attach.
const void* CurrentModuleInstance();

// The full name of the directory holding the loaded library file (the program's file when the library
// is linked into a program), without a trailing separator; "" when it cannot be told.
std::string ModuleDirectory();
// A name beginning with "~/" with those two characters replaced by the module directory and the path
// separator; any other name unchanged.
std::string ExpandModulePath(const std::string& name);

// ---- Directories and whole files ----------------------------------------------------------------

// The names (without the directory) of the files in `directory` that match `pattern`, where "*"
// stands for any run of characters and "?" for one character, sorted by byte value. Subdirectories
// and the "." and ".." entries are left out; a missing or unreadable directory, or an empty name, gives
// none. The directory's name may end with a separator. Each system matches as its own calls do: on
// POSIX systems letter case counts (and "[...]" is a set of characters); Windows ignores case and reads
// patterns its own way ("*.*" also matches names without a dot, a "?" before a dot or at the end may
// match nothing).
std::vector<std::string> FindFiles(const std::string& directory, const std::string& pattern);

// True when a file (not a directory) of that name exists.
bool FileExists(const std::string& path);
// The mode word of a file or directory (the type and permission bits of the system's file-status
// call, st_mode), or -1 when its status cannot be read.
int32_t FileModeBits(const std::string& path);

// Reads a whole file of at most `limit` bytes into *contents; false when it cannot be opened or read,
// or is longer than the limit.
bool ReadWholeFile(const std::string& path, size_t limit, std::string* contents);

// ---- Memory handed to callers -------------------------------------------------------------------

// Overwrites a secret (a password) with zeros in a way the compiler keeps.
void ClearSecret(void* bytes, size_t length);

// A zero-filled block of `size` bytes that a caller outside the library releases with
// FreeCallerBlock (on Windows a GlobalAlloc block, which such callers free with GlobalFree); null when
// no memory is left. A size of 0 gives a block of one byte.
void* AllocateCallerBlock(size_t size);
void FreeCallerBlock(void* block);  // null: nothing

}  // namespace qln::platform

namespace qln {
// Provided by the library and called by the platform layer when the process loads the library
// (attach) and when it unloads it or exits (detach). `otherThreadsEnded` tells the detach that the
// system has already ended every other thread of the process (Windows does so before a DLL's detach at
// process exit), so no thread of the library is left to wait for.
void OnProcessAttach();
void OnProcessDetach(bool otherThreadsEnded);
}  // namespace qln
