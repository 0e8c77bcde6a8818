// The three records every part of the library shares: Environment (a caller's context), FileHandle (one
// open file) and FileControl (one physical file, shared by the keyed handles of an environment that open
// the same file). They are plain structures created zero-filled; the subsystems that own further state
// reach it through the `kindPart` pointers or add their fields here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "codec/cipher.h"
#include "platform/platform.h"
#include "qlnio.h"

struct FileHandle;
struct FileControl;
struct CatalogHandle;

namespace qln {
struct FileDriver;
struct KindFacts;
struct KeyCursor;
struct NetConnection;
}  // namespace qln

// FileHandle::flags
constexpr uint32_t kHandleClosedInTransaction = 0x100;  // every call fails with error 2
constexpr uint32_t kHandleReadOnly = 0x200;             // writes fail with error 19
constexpr uint32_t kHandleClosing = 0x400;              // the retention thread leaves it alone
// The current call asked for a record lock. A per-call fact of one handle: kept in the handle, since
// another handle of the file may start a call on another thread meanwhile.
constexpr uint32_t kHandleRecordLockAsked = 0x800;

// FileControl::flags
constexpr uint32_t kFileHeaderKeptAcrossCalls = 0x2;     // header lock held across calls (set by a host)
constexpr uint32_t kFileHeaderDirty = 0x4;               // cached header must be written
constexpr uint32_t kFileRawRead = 0x8;                   // physical-order reading
constexpr uint32_t kFileHeaderLocked = 0x10;             // header lock held
constexpr uint32_t kFileIdle = 0x20;                     // marked idle by the retention thread
constexpr uint32_t kFileHeaderKeptByExclusiveOpen = 0x40;  // header lock held from an exclusive open to its close
constexpr uint32_t kFileLongRecords = 0x100;             // long records kept in continuation pieces
constexpr uint32_t kFileHeaderHeldTx = 0x800;            // header lock held across a transaction
constexpr uint32_t kFileHeaderRangeRO = 0x1000;          // header range locked through a read-only handle
constexpr uint32_t kFileHeaderRangeRW = 0x2000;          // header range locked through a writable handle
constexpr uint32_t kFileHeaderHeldAcrossCalls =
    kFileHeaderKeptAcrossCalls | kFileHeaderKeptByExclusiveOpen | kFileHeaderHeldTx;

// Environment::lockOptions
constexpr int32_t kLockOnlyWhenAsked = 0x1;
constexpr int32_t kLockNoWaitRecord = 0x4;
constexpr int32_t kLockNoWaitHeader = 0x8;

// A node of the list of record locks kept for a transaction. The first node is part of the FileControl;
// further nodes are allocated when the last one is full and freed when they become empty.
constexpr int kKeptLocksPerNode = 20;
struct KeptLockNode {
  KeptLockNode* next;
  int32_t count;
  uint32_t offsets[kKeptLocksPerNode];
  uint32_t lengths[kKeptLocksPerNode];
};

// One field restriction of a handle: the six integers of the caller's descriptor (RMK_RESTRICTION),
// and the value copied into a buffer the entry owns. The buffer holds valueCapacity + 1 bytes (the
// value, then zero bytes), so the value is always NUL-terminated; an empty buffer means the entry was
// never stored.
constexpr int32_t kRestrictionCount = 50;
constexpr int32_t kKeyLimitCapacity = 256;
struct RestrictionEntry {
  int32_t field;                  // counted from 1
  int32_t fieldOffset;
  int32_t fieldLength;
  int32_t compareOperator;        // comparison 0..6, plus the numeric and empty-field bits
  int32_t scale;
  int32_t valueLength;
  int32_t valueCapacity;          // the larger of 32 and valueLength
  std::vector<uint8_t> value;
  double number;                  // the value as a number, for numeric comparisons
};

namespace qln {

// An external security library while it is loaded: its module, the four entry points, its file name
// (after the last separator) and the state area handed to every call.
struct SecurityHooks {
  void* module;
  RMSecurityLogonProc logon;
  RMSecurityAccessFileProc accessFile;
  RMSecurityAccessColumnProc accessColumn;
  RMSecurityLogoffProc logoff;
  char libraryName[260];
  alignas(16) uint8_t state[RM_SECURITY_STATE_SIZE];
};

}  // namespace qln

struct Environment {
  Environment* next;            // library-wide list, newest first
  uint32_t envId;
  // Read by the retention thread without the environment lock, so atomic.
  std::atomic<int32_t> headerRetention;  // setting 1: keep header locks between calls
  int32_t cachedStepping;       // setting 2
  int32_t setting22;            // setting 22: a value for the server (0 or more), stored and forwarded
  int32_t lockOptions;          // setting 3: kLockOnlyWhenAsked, kLockNoWaitRecord, kLockNoWaitHeader
  int32_t readOnlyFallback;     // setting 4: open read-only when read-write access is refused
  int32_t setting5;             // setting 5: a value for the server (0 to 2000), stored and forwarded
  int32_t secureTransport;      // setting 26
  int32_t compressTraffic;      // settings 23 and -1
  FileHandle* handles;          // open files, newest first
  int32_t keyedHandleCount;     // open keyed handles in `handles`
  // Read by the retention thread between passes and by the drivers under a FileControl lock only.
  std::atomic<int32_t> inTransaction;
  // A change inside the open transaction failed part-way and its file dropped the transaction's
  // changes: the transaction can only be rolled back (a commit rolls it back and fails).
  std::atomic<bool> transactionBroken;
  // Advanced by the retention thread (under the environment lock) and by every kept record lock (under
  // a FileControl lock); read by validations that hold neither.
  std::atomic<uint32_t> epoch;
  qln::platform::RecursiveLock lock;
  std::atomic<qln::platform::ThreadId> lockOwner;
  std::atomic<int32_t> retentionThreadRunning;
  int32_t lockDepth;
  uint64_t connectionTag;       // set by a host; RM_SocketClosed compares it
  CatalogHandle* catalogHandles;
  char configText[1024];        // setting 7
  char dataPath[256];           // setting 6
  char text24[128];             // setting 24: filled from the server's answer when a connection is made
  char text25[256];             // setting 25: sent to the server when a connection identifies itself
  // Logon, security and view state are added by their subsystems.
  char text8[256];              // setting 8: the run-time library's directory (or from the server)
  char companyCode[128];        // setting 16
  char userCode[65];            // setting 17
  char password[64];            // setting 18
  char logonString4[16];        // setting 19
  int32_t setting20;            // logon flags word
  int32_t viewCount;
  // The external security library while it is loaded (owned by the security subsystem; null: none),
  // and the name of the library a server asked the client to run at its last logon.
  qln::SecurityHooks* securityHooks;
  char serverSecurityLibrary[260];
  qln::NetConnection* server;
  int32_t serverPort;           // setting 13
  char serverName[127];         // setting 12
  int32_t serverVersion;        // setting 11
};

struct FileHandle {
  FileHandle* next;                 // the environment's list
  uint32_t handleId;
  std::atomic<qln::platform::ThreadId> lockOwner;  // holder of the FileControl lock through this handle
  int32_t lockDepth;
  Environment* env;
  FileControl* file;
  int32_t errorNumber;              // -1 while an error is being raised

  // Key cursor of the keyed drivers (its search path and key buffers live in keyCursor).
  int32_t keyNumber;                // the key whose definition is loaded
  int32_t keyEntrySize;
  int32_t keyLength;                // the key's length plus 1
  int32_t entriesPerBlock;

  std::vector<uint8_t> recordBuffer;
  std::vector<uint8_t> recordBuffer2;  // the record being written
  int32_t readPointer;              // where the last record's data starts in recordBuffer

  uint8_t writable;                 // the file was opened for reading and writing
  int32_t blockSize;                // key-block size; 0 for an indexed file
  int32_t activeKey;
  uint32_t currentRecord;
  uint32_t currentBlock;
  int32_t currentSlot;
  uint8_t* keyBuffer;               // first byte 0xFF: no current key
  uint32_t savedRecord;
  uint32_t savedBlock;
  int32_t savedSlot;
  uint8_t* savedKey;
  int32_t savedKeyNumber;

  int32_t fileKind;
  // Restricted reads: field restrictions and the upper key limit (RMK_PutRestrictInfo,
  // RMK_PutMaxKeyInfo). They stay until replaced; restrictOwner is this handle once one was stored.
  FileHandle* restrictOwner;
  uint8_t maxKey[kKeyLimitCapacity];  // the limit as given; 0xFF bytes when the caller gave an empty key
  int32_t maxKeyLength;               // 0: no limit
  std::array<RestrictionEntry, kRestrictionCount> restrictions;
  int32_t restrictActive;             // 1 once a restriction was stored
  int32_t restrictLast;               // highest index stored
  uint16_t accessLevel;
  std::atomic<uint32_t> flags;      // kHandle* bits (the retention thread reads kHandleClosing)
  const qln::FileDriver* driver;
  const qln::KindFacts* facts;      // what the frame asks of the kind beyond the slots (null: defaults)
  void* kindPart;                   // the kind's own per-handle state
  qln::KeyCursor* keyCursor;        // keyed kinds: the cursor over the kind's key store
};

struct FileControl {
  FileControl* self;                // the record's own address after every successful open
  qln::platform::RecursiveLock lock;
  qln::platform::FileDescriptor osHandle;  // for byte-range locks
  uint32_t lockedOffset;            // position of the record lock held for the current record
  char path[256];                   // resolved file name
  qln::platform::FileDescriptor fd; // for reading and writing
  uint32_t lockedLength;            // 0: no record lock held

  // Sizes of the file, read by the settings interface.
  int32_t recordLength;
  int32_t keyLength;
  int32_t keyCount;
  int32_t fieldSeparator;
  int32_t keyPartLength;            // where field 1 starts in a caller's record (the key bytes before it)

  std::atomic<int32_t> lockCount;   // total depth of `lock` over all handles
  qln::RecordCipher cipher;         // enciphering of protected files
  // kFile* bits. Changed mostly under `lock`, but read without it (an optimistic read decides by it
  // before taking the lock, the settings read it) and marked idle by the retention thread under the
  // environment lock only: every change is one atomic read-modify-write, so no bit is lost.
  std::atomic<uint32_t> flags;
  std::vector<uint8_t> bulkBuffer;  // read-ahead of a remote file
  KeptLockNode keptLocks;           // record locks kept for a transaction
  std::unordered_set<uint32_t> keptPositions;  // the positions held in keptLocks, for quick lookup
  uint32_t fileId;                  // identity from the file header, compared by FindSharedFile
  bool largeLockPlacement;          // lock offsets use the upper 32 bits (large second-format files)
  int8_t lockMode;                  // 0 not known yet, 1 shared locks (read-only descriptor), 2 exclusive
  void* kindPart;                   // the kind's own header and buffers
};

namespace qln {

// Everything a caller may hold as a handle but must not be used: null and the failed-open value.
inline bool IsUsableHandle(const FileHandle* handle) {
  return handle != nullptr && reinterpret_cast<uintptr_t>(handle) != ~static_cast<uintptr_t>(0);
}

inline FileHandle* BadHandle() { return reinterpret_cast<FileHandle*>(~static_cast<uintptr_t>(0)); }

// Whether the file's header lock is held now: within a call, across calls for a host, or from an
// exclusive open to its close.
inline bool HeaderHeld(const FileControl* file) {
  return (file->flags & (kFileHeaderKeptAcrossCalls | kFileHeaderLocked | kFileHeaderKeptByExclusiveOpen)) != 0;
}

}  // namespace qln
