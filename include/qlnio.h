/*
 * qlnio: record-level I/O for keyed, indexed, remote and view data files.
 *
 * This is the library's only public header. It is plain C (C99 and C++), uses fixed-width integer types,
 * and declares every exported function together with the constants callers need.
 *
 * Conventions of the interface:
 *  - Calls on a handle return a signed 32-bit result, or -1 with the error number left in the handle
 *    (ask with RMK_geterrno / RMK_strerr). A null handle or RMK_BAD_HANDLE gives -1 without effect.
 *  - A handle that was closed (or whose environment was freed), and a value the library never returned
 *    as a handle, are answered like a null handle: -1 without effect, RMK_geterrno gives 2, RMK_close
 *    gives -1. Likewise a freed or unknown environment is answered like a null one. The library compares
 *    such a value with the objects that exist and never reads through it. (A handle closed inside an
 *    open transaction exists until the transaction ends, and every call on it fails with error 2.)
 *  - A pointer given together with a length must point to at least that many bytes. A null pointer with
 *    a length above 0 fails: error 13 for record data (RMK_ExtWrite and the calls built on it), error 7
 *    for keys and buffers, unless the call gives null a meaning of its own (a null read buffer asks for
 *    the record's size, a null key in RMK_remove means the current record, a null restriction packet
 *    means none).
 *  - Open calls return RMK_BAD_HANDLE on failure and pass the error number through an out-parameter.
 *  - Transaction calls return the negated error number (-36, -37) when refused.
 *  - Key numbers count from 1; 0 or a negative number means the handle's active key (RMK_GetKey alone
 *    counts from 0, with -1 meaning the active key).
 *  - Record positions are unsigned 32-bit values.
 */
#ifndef QLNIO_H
#define QLNIO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(QLNIO_BUILDING)
#    define QLNIO_API __declspec(dllexport)
#  elif defined(QLNIO_STATIC) /* a program linked with the library's objects rather than the DLL */
#    define QLNIO_API
#  else
#    define QLNIO_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define QLNIO_API __attribute__((visibility("default")))
#else
#  define QLNIO_API
#endif

#ifdef __cplusplus
#  define QLNIO_NOEXCEPT noexcept
extern "C" {
#else
#  define QLNIO_NOEXCEPT
#endif

/* Opaque objects. */
typedef struct Environment Environment;     /* a caller's context: open files, settings, logon, server */
typedef struct FileHandle FileHandle;       /* one open file */
typedef struct CatalogHandle CatalogHandle; /* one catalog listing */

/* The handle value that failed opens return (all bits set). */
#define RMK_BAD_HANDLE ((FileHandle*)(~(uintptr_t)0))

/* Open flags (16-bit). Other bits are passed on to the file kind's open routine. */
#define RMK_OPEN_READONLY  0x0200u /* open for reading only; writes fail with error 35 */
#define RMK_OPEN_EXCLUSIVE 0x0400u /* deny other openers reading and writing */
#define RMK_OPEN_RAW       0xFFFFu /* second keyed format: the caller wants the raw layout */

/* File kinds. */
#define RMK_KIND_KEYED         2
#define RMK_KIND_INDEXED       3
#define RMK_KIND_KEYED2        21
#define RMK_KIND_VIEW          22
#define RMK_KIND_REMOTE        23
#define RMK_KIND_REMOTE_CACHED 24

/* Read modes: the low byte selects the record, higher bits ask for locking. */
#define RMK_READ_CURRENT     1
#define RMK_READ_NEXT        2
#define RMK_READ_PREVIOUS    3
#define RMK_READ_LOCK        0x1000 /* lock the record read; keep the lock in an open transaction */
#define RMK_READ_UNLOCK_KEPT 0x2000 /* first release the record locks kept by this handle */

/* Read results besides a length. */
#define RMK_READ_TOO_SMALL (-2) /* the record did not fit; the buffer holds its first bytes */

/* Write modes of RMK_ExtWrite (bit 1: may insert, bit 2: may replace). */
#define RMK_WRITE_INSERT 1
#define RMK_WRITE_UPDATE 2
#define RMK_WRITE_ANY    3

/* The position that means every kept record lock (RMK_UnlockRecord). */
#define RMK_ALL_RECORDS 0xFFFFFFFFu

/* Result of RMK_SetPswd when the file already has a password. */
#define RMK_PASSWORD_ALREADY_SET 50

/* Error numbers; RMK_strerr gives their texts. */
#define RMK_OK                    0
#define RMK_E_CANT_OPEN           1
#define RMK_E_BAD_HANDLE          2
#define RMK_E_INVALID_KEY         3
#define RMK_E_END_OF_FILE         4
#define RMK_E_BAD_FILE_TYPE       5
#define RMK_E_KEY_NUMBER          6
#define RMK_E_LENGTH              7
#define RMK_E_NO_MEMORY           8
#define RMK_E_OFFSET              9
#define RMK_E_KEY_BUFFER_READ     10
#define RMK_E_KEY_HEADER_ADDRESS  11
#define RMK_E_KEY_SIZE            12
#define RMK_E_RECORD_SIZE         13
#define RMK_E_SEEK                14
#define RMK_E_READ                15
#define RMK_E_TRUNCATED_READ      16
#define RMK_E_FUNCTION_CODE       17
#define RMK_E_INDEXED_FILE        18
#define RMK_E_WRITE               19
#define RMK_E_BAD_ADDRESS         20
#define RMK_E_DELETED_CHAIN       21
#define RMK_E_NO_EOF_MARKER       22
#define RMK_E_BUSY                23
#define RMK_E_FILE_FULL           24
#define RMK_E_DUPLICATE_KEY       26
#define RMK_E_RECORD_LENGTH       27
#define RMK_E_SEGMENT_NUMBER      28
#define RMK_E_INDEXED_HEADER      29
#define RMK_E_DECOMPRESSION       30
#define RMK_E_PASSWORD            31
#define RMK_E_RECORD_OFFSET       32
#define RMK_E_NO_SUCH_FILE        33
#define RMK_E_RESTRICT_OPERATOR   34
#define RMK_E_READ_ONLY           35
#define RMK_E_TX_OPEN             36
#define RMK_E_TX_NOT_OPEN         37
#define RMK_E_HEADER_BUSY         38
#define RMK_E_MISSING_INFO        39
#define RMK_E_VIEWS_VERSION       40
#define RMK_E_BUFFER_CONTENTS     41
#define RMK_E_NO_HANDLES          42
#define RMK_E_NETWORK             43
#define RMK_E_VERSION             44
#define RMK_E_LOGON               45

/* Environments and introspection. */
QLNIO_API Environment* RMK_AllocEnv(void) QLNIO_NOEXCEPT;
QLNIO_API void RMK_DeAllocEnv(Environment* env) QLNIO_NOEXCEPT;
QLNIO_API void RM_SocketClosed(uint64_t tag) QLNIO_NOEXCEPT;
QLNIO_API int32_t GetNumConnections(void) QLNIO_NOEXCEPT;
QLNIO_API int32_t GetNumOpenFiles(void) QLNIO_NOEXCEPT;
QLNIO_API Environment* GetLocalEnvironmentById(uint32_t id) QLNIO_NOEXCEPT;
QLNIO_API FileHandle* GetLocalFileById(uint32_t id) QLNIO_NOEXCEPT;
QLNIO_API CatalogHandle* GetLocalSQLSessionById(uint32_t id) QLNIO_NOEXCEPT;

/* Errors. */
QLNIO_API int32_t RMK_geterrno(FileHandle* handle) QLNIO_NOEXCEPT;
QLNIO_API const char* RMK_strerr(FileHandle* handle) QLNIO_NOEXCEPT;

/* Opening. */
QLNIO_API FileHandle* RMK_OpenExt(Environment* env, const char* name, const char* password,
                                  int32_t passwordLength, uint16_t flags, int32_t* error) QLNIO_NOEXCEPT;
QLNIO_API FileHandle* RMK_openEx(const char* name, const char* password, int32_t passwordLength,
                                 uint16_t flags) QLNIO_NOEXCEPT;
QLNIO_API FileHandle* RMK_open(const char* name) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_close(FileHandle* handle) QLNIO_NOEXCEPT;

/* Record calls. */
QLNIO_API int32_t RMK_read(FileHandle* handle, void* buffer, int32_t capacity, int32_t mode) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_ExtReadDirect(FileHandle* handle, void* buffer, int32_t capacity, int32_t mode,
                                    int32_t dataOffset, uint32_t position) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_ExtWrite(FileHandle* handle, const void* data, int32_t length, const void* key,
                               int32_t keyLength, int32_t mode, int32_t recordOffset) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_insert(FileHandle* handle, const void* data, int32_t length, const void* key,
                             int32_t keyLength) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_update(FileHandle* handle, const void* data, int32_t length, const void* key,
                             int32_t keyLength) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_write(FileHandle* handle, const void* data, int32_t length, const void* key,
                            int32_t keyLength) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_remove(FileHandle* handle, const void* key, int32_t keyLength) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_seek(FileHandle* handle, const void* key, int32_t keyLength,
                           int32_t keyNumber) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_setpos(FileHandle* handle, uint32_t position) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_getpos(FileHandle* handle) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_GetKey(FileHandle* handle, void* buffer, int32_t capacity,
                             int32_t keyNumber) QLNIO_NOEXCEPT;
/* Converts the keyLength bytes at `key` in place into the form in which key `keyNumber` stores them. The
   buffer needs to hold keyLength bytes, and no more are written: where the stored form is longer (with
   padded keys it goes on with zero bytes to the key's width; a numeric segment is stored at its full
   size) it is cut after keyLength bytes. A keyLength of -1 (an empty key) writes nothing. Returns 0, or
   -1 with error 6 (key number) or 7 (length). */
QLNIO_API int32_t RMK_keyadjust(FileHandle* handle, void* key, int32_t keyLength,
                                int32_t keyNumber) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_dict(FileHandle* handle, int32_t index, void* buffer, int32_t capacity) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_dict_add(FileHandle* handle, int32_t index, const void* data,
                               int32_t length) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_UnlockRecord(FileHandle* handle, uint32_t position) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_RawReadMode(FileHandle* handle, int32_t on) QLNIO_NOEXCEPT;

/* Restricted reads.
 *
 * A caller describes up to RMK_MAX_RESTRICTIONS field conditions (indexes 0 to 49, stored from 0 upward
 * without gaps: the first index never stored, or stored with an empty value, ends the list) and an upper
 * key limit, positions the handle with RMK_seek, and reads forward with RMK_RestrictedRead, which skips
 * records that fail a condition and stops at the first key beyond the limit.
 *
 * Fields are counted from 1 and start after the record's key part (the external key of a keyed record,
 * the eight digits of an indexed record). They are separated by the file's field separator, or carry
 * length codes in files whose fields are length-prefixed.
 */
#define RMK_MAX_RESTRICTIONS 50
#define RMK_MAX_KEY_LIMIT    256

/* Comparisons (low part of RMK_RESTRICTION.compareOperator); cmp compares the field with the value. */
#define RMK_RESTRICT_ANY              0 /* always passes */
#define RMK_RESTRICT_EQUAL            1 /* cmp == 0 */
#define RMK_RESTRICT_NOT_EQUAL        2 /* cmp != 0 */
#define RMK_RESTRICT_LESS_OR_EQUAL    3 /* cmp <= 0 */
#define RMK_RESTRICT_LESS             4 /* cmp < 0, or 0 with a field shorter than the value */
#define RMK_RESTRICT_GREATER_OR_EQUAL 5 /* cmp >= 0 */
#define RMK_RESTRICT_GREATER          6 /* cmp > 0, or 0 with a field longer than the value */
#define RMK_RESTRICT_NUMERIC          0x8000  /* compare as decimal numbers (field scaled by `scale`) */
#define RMK_RESTRICT_EMPTY_IS_ZERO    0x10000 /* an empty field equals a value made only of "0" */

/* Flags of RMK_RestrictedRead. */
#define RMK_RESTRICT_IGNORE 0x1 /* do not apply the restrictions (wins over RMK_RESTRICT_APPLY) */
#define RMK_RESTRICT_APPLY  0x2 /* apply the restrictions */

/* Result of the restricted reads at the end of the file or past the key limit. */
#define RMK_RESTRICTED_END (-4)

/* One field restriction, as RMK_PutRestrictInfo takes it. */
typedef struct RMK_RESTRICTION {
  int32_t field;           /* field number, counted from 1 */
  int32_t fieldOffset;     /* where the compared text starts within the field */
  int32_t fieldLength;     /* the most characters of the field compared (0: up to the field's end) */
  int32_t compareOperator; /* RMK_RESTRICT_* comparison, plus RMK_RESTRICT_NUMERIC / _EMPTY_IS_ZERO */
  int32_t scale;           /* implied decimal places of the field's numeric text */
  int32_t valueLength;     /* bytes of the value; 0 ends the list of restrictions */
  const void* value;       /* the value's bytes (a decimal number for numeric comparisons) */
} RMK_RESTRICTION;

/* Stores restriction `index` (0 to 49) of the handle, replacing one stored there. 0 or -1. */
QLNIO_API int32_t RMK_PutRestrictInfo(FileHandle* handle, int32_t index,
                                      const RMK_RESTRICTION* restriction) QLNIO_NOEXCEPT;
/* Sets the upper key limit (1 to 256 bytes; another length, or an empty key, turns it off). 0 or -1. */
QLNIO_API int32_t RMK_PutMaxKeyInfo(FileHandle* handle, const void* key, int32_t length) QLNIO_NOEXCEPT;
/* Reads with `mode`, then onward with RMK_READ_NEXT, until a record passes. Returns its length,
   RMK_RESTRICTED_END, or -1. The key-out buffer is cleared (at most keyCapacity bytes) and its length
   set to 0; `position`, when given, receives RMK_getpos afterwards. */
QLNIO_API int32_t RMK_RestrictedRead(FileHandle* handle, void* buffer, int32_t capacity, int32_t mode,
                                     void* keyOut, uint8_t* keyLengthOut, uint32_t* position,
                                     int32_t reserved, uint8_t keyCapacity, int32_t flags) QLNIO_NOEXCEPT;
/* RMK_RestrictedRead without restrictions: only the key limit applies. */
QLNIO_API int32_t RMK_read_ODBC(FileHandle* handle, void* buffer, int32_t capacity, int32_t mode,
                                void* keyOut, uint8_t* keyLengthOut, int32_t reserved,
                                uint8_t keyCapacity) QLNIO_NOEXCEPT;
/* Stores the restrictions of a request packet, sets the key limit, seeks and reads like
 * RMK_RestrictedRead, in one call. The packet (`packetLength` bytes; 16-bit big-endian integers):
 *   count (0 to 50);
 *   per restriction: field, fieldOffset, fieldLength, compareOperator, scale, valueLength, value bytes;
 *   seek key length, seek key number, seek key bytes.
 * A `packetLength` above 0 bounds the packet: one that announces more than that, or a count above 50,
 * is refused with error RMK_E_BUFFER_CONTENTS before anything is changed. With a `packetLength` of 0
 * (or below) a local file reads the packet by its own counts; the length matters on the way to a server.
 * Restrictions left from an earlier call at higher indexes are not applied. A null packet means no
 * restrictions and an empty seek key. */
QLNIO_API int32_t RMK_read_FIRST(FileHandle* handle, void* buffer, int32_t capacity, int32_t mode,
                                 void* keyOut, uint8_t* keyLengthOut, uint32_t* position,
                                 const void* limitKey, int32_t limitLength, const void* packet,
                                 int32_t packetLength) QLNIO_NOEXCEPT;

/* Passwords: puts a password with a protection level (0 to 4) into a keyed file that has none;
   returns 0, RMK_PASSWORD_ALREADY_SET, or -1. */
QLNIO_API int32_t RMK_SetPswd(FileHandle* handle, const char* password, int32_t length, int32_t level) QLNIO_NOEXCEPT;

/* Transactions over every file of an environment. */
QLNIO_API int32_t RMK_BeginTX(Environment* env) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_CommitTX(Environment* env) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_RollbackTX(Environment* env) QLNIO_NOEXCEPT;

/* Environment settings (RMSetEnvMode / RMGetEnvMode). Integer values travel in the 64-bit value; a text
   travels as its pointer (RM_TEXT_VALUE) and is copied into the environment, refused when longer than
   the field holds. RMSetEnvMode returns the previous value of an integer setting and 0 for a text;
   RMGetEnvMode returns the value, or the address of a text field. A refused number or value gives
   RM_REFUSED and changes nothing. Neither call takes a lock: settings are changed while no other thread
   uses the environment. */
#define RM_REFUSED               (-5)
#define RM_LIBRARY_VERSION       8000000
#define RM_TEXT_VALUE(text)      ((int64_t)(intptr_t)(text))

#define RM_ENV_COMPRESS_SWITCH   (-1) /* set only: stored as is, returns 0 */
#define RM_ENV_HEADER_RETENTION  1    /* 0 or 1; 1 starts the thread that releases idle header locks */
#define RM_ENV_CACHED_STEPPING   2    /* 0 or 1 */
#define RM_ENV_LOCK_OPTIONS      3    /* low three bits 1 to 4; 0x1 lock only when asked, 0x4 no record wait,
                                         0x8 no header wait */
/* Waiting for locks kept outside a transaction. Environments used from several threads of one process
   meet in the files' byte-range locks as separate processes do. A record lock read with RMK_READ_LOCK
   stays kept until RMK_UnlockRecord (or the end of a transaction), and setting 1 keeps header locks
   between calls; an environment that keeps a record lock and waits for a header lock, while another
   holds that header lock and waits for the record, waits until the limit of one of them runs out: 30 s
   for a header (error 38), 60 s for a record (error 23). Each lock met this way can stall its callers
   for 30 to 60 s. RMK_UnlockRecord takes the header lock before it lets a record go, so it can meet
   this wait itself; the end of a transaction lets record locks go without it. Keep record locks inside
   transactions, or set 0x4 and 0x8 to be refused at once instead. Handles of one environment that open the same keyed
   file share its locks and never wait on each other this way. */
#define RM_ENV_READ_ONLY_FALLBACK 4   /* 0 or 1 */
#define RM_ENV_SETTING5          5    /* 0 to 2000, kept for a server */
#define RM_ENV_DATA_PATH         6    /* text, up to 255 characters */
#define RM_ENV_CONFIG_TEXT       7    /* text, up to 1023 characters */
#define RM_ENV_TEXT8             8    /* text, up to 255 characters */
#define RM_ENV_CATALOG_HANDLES   9    /* the first catalog handle (a pointer) */
#define RM_ENV_VERSION           10   /* get only: RM_LIBRARY_VERSION */
#define RM_ENV_SERVER_VERSION    11   /* get only: the server's version number */
#define RM_ENV_SERVER_NAME       12   /* text, up to 126 characters; null clears it */
#define RM_ENV_SERVER_PORT       13   /* any value */
#define RM_ENV_CONNECT           14   /* get only: connects to the configured server; 0 or -error */
#define RM_ENV_COMPANY_CODE      16   /* text, up to 127 characters */
#define RM_ENV_USER_CODE         17   /* text, up to 64 characters */
#define RM_ENV_PASSWORD          18   /* text, up to 63 characters */
#define RM_ENV_LOGON_STRING4     19   /* text, up to 15 characters */
#define RM_ENV_SETTING20         20   /* set only: 0 or 1 (the logon flags word) */
#define RM_ENV_SETTING21         21   /* set only: any nonzero value; changes nothing */
#define RM_ENV_SETTING22         22   /* set only: 0 or more, kept for a server */
#define RM_ENV_COMPRESS_TRAFFIC  23   /* set only: 0 or 1 */
#define RM_ENV_TEXT24            24   /* get only: text from the server */
#define RM_ENV_TEXT25            25   /* text, up to 255 characters */
#define RM_ENV_SECURE_TRANSPORT  26   /* set only: 0 or 1 */

/* File facts: RMGetEnvMode with a FileHandle in place of the environment. */
#define RM_FILE_CACHED_HEADER    (-1)  /* address of the kind's cached header (null when it keeps none) */
#define RM_FILE_KEY_AND_BUFFER   (-2)  /* key length plus record buffer length */
#define RM_FILE_KEY_LENGTH       (-3)
#define RM_FILE_RECORD_COUNT     (-4)  /* from the file's header; -1 when the kind has none */
#define RM_FILE_MAX_RECORD       (-5)
#define RM_FILE_CURRENT_KEY_LENGTH (-6)
#define RM_FILE_CURRENT_KEY      (-7)  /* address of the current key's bytes */
#define RM_FILE_FIELD1_OFFSET    (-8)  /* where field 1 starts in a record: the length of the key part */
#define RM_FILE_LONG_RECORDS     (-9)  /* 1 when long records are kept in continuation pieces */
#define RM_FILE_SEPARATOR        (-10) /* the field separator; -1 when fields are length-prefixed */
#define RM_FILE_CONTROL_FLAGS    (-11)

QLNIO_API int64_t RMSetEnvMode(Environment* env, int32_t number, int64_t value) QLNIO_NOEXCEPT;
/* `target` is the Environment for numbers 1 to 25 and a FileHandle for the file facts (-11 to -1). */
QLNIO_API int64_t RMGetEnvMode(void* target, int32_t number) QLNIO_NOEXCEPT;


/* Logon.
 *
 * RMLogon stores the logon values in the environment (a null or empty text leaves the stored value as
 * it is; a text longer than its field -- user 64, company 127, password 63, fourth string 15, data path
 * 255 characters -- is refused with status RMK_E_LENGTH) and logs the user on: through the external
 * security library that "RMODBSEC64.INI" in the data path names (section "Security", value "DLL"), or,
 * when there is no such settings file, against the application's company and user files under the
 * data path ("qcx/sy0ctl.qcx", "qcx/sy0sec.qcx"), which may show the signon dialog. With flag
 * RM_LOGON_AT_SERVER or RM_LOGON_AT_SERVER_ONLY the logon is made at the connected server instead.
 * Returns 1 when the user is logged on, 0 when not; `status` (may be null) receives 0 or a number:
 * RM_LOGON_STATUS_REFUSED, RM_LOGON_STATUS_NO_DIALOG, RMK_E_LOGON when the security library cannot be
 * used, RMK_E_LENGTH for a text too long, RMK_E_NETWORK when a logon at the server cannot be made, or
 * the status the security library or the server gave. A security library that leaves status 2 has
 * logged the user on. `message` (may be null; at least RM_LOGON_MESSAGE_SIZE bytes)
 * receives the security library's message. The two pass-through values reach "TWKLogon" unchanged.
 * RMLogoff stores the same four texts and the flags, and asks the security library (or the server). */
#define RM_LOGON_NO_DIALOG        2  /* never show the signon dialog */
#define RM_LOGON_AT_SERVER        4  /* log on at the connected server */
#define RM_LOGON_AT_SERVER_ONLY   8  /* at the server, without running a security library it names */
#define RM_LOGON_MESSAGE_SIZE     256
#define RM_LOGON_STATUS_NO_DIALOG 2  /* the codes did not validate and the dialog was forbidden */
#define RM_LOGON_STATUS_REFUSED   35 /* the security library, the application or the dialog refused */

QLNIO_API int32_t RMLogon(Environment* env, const char* user, const char* company, const char* password,
                          const char* fourth, int32_t* flags, const char* dataPath, void* passThrough1,
                          void* passThrough2, int32_t* status, char* message) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMLogoff(Environment* env, const char* user, const char* company, const char* password,
                           const char* fourth, int32_t* flags, int32_t* status, char* message) QLNIO_NOEXCEPT;

/* The entry points an external security library exports (each returns nonzero for yes). `state` is a
 * zero-filled area of RM_SECURITY_STATE_SIZE bytes kept for the library from its load to its unload;
 * the access hooks receive two parts of it (at offsets RM_SECURITY_STATE_SIZE/2 and 3/4 of it), each a
 * quarter of its size. `message` holds RM_LOGON_MESSAGE_SIZE bytes. */
#define RM_SECURITY_STATE_SIZE    4096
typedef int32_t (*RMSecurityLogonProc)(const char* user, const char* company, const char* password,
                                       const char* fourth, int32_t* flags, const char* dataPath, void* state,
                                       void* passThrough1, void* passThrough2, int32_t* status, char* message);
typedef int32_t (*RMSecurityLogoffProc)(const char* user, const char* company, const char* password,
                                        const char* fourth, int32_t* flags, void* state, int32_t* status,
                                        char* message);

/* The signon dialog. A local logon whose codes do not validate shows it unless RM_LOGON_NO_DIALOG is
 * set. A host answers it by installing a handler. Without one, Windows shows the library's own dialog
 * (modal, owned by nothing) when the process has a visible desktop and a display; elsewhere, or when
 * that dialog cannot be shown, the logon declines as when the dialog is forbidden (status
 * RM_LOGON_STATUS_NO_DIALOG). The handler receives the codes to edit (NUL-terminated, at most 3
 * characters for company and user, 9 for the password), the company and user codes found in the
 * application's files, and, after a refused answer, the refusal's text and caption; it returns 1 for
 * OK and 0 for Cancel. After RM_SIGNON_MOST_ANSWERS refused answers the dialog counts as cancelled. */
#define RM_SIGNON_MOST_ANSWERS    10
typedef struct RM_SIGNON {
  char company[4];
  char user[4];
  char password[10];
  const char* const* companies; /* companyCount codes */
  int32_t companyCount;
  const char* const* users;     /* userCount codes; with none, the user and password boxes are disabled */
  int32_t userCount;
  const char* refusal;          /* null before the first answer, then the last refusal's text */
  const char* refusalCaption;
} RM_SIGNON;
typedef int32_t (*RMSignonHandler)(const char* caption, RM_SIGNON* signon);
/* Installs the process's handler (null: none) and returns the one installed before. */
QLNIO_API RMSignonHandler RMSetSignonHandler(RMSignonHandler handler) QLNIO_NOEXCEPT;

/* ---- Catalog: table and column lists --------------------------------------------------------------

   A catalog path names its sources: a dictionary file ("tarnwick.ddf", or a directory holding one), an
   .INI file (a name holding ".ini"), or both ("<dictionary>;<tables .INI>"). A path beginning "[rmt:" is
   listed by the server. Request a handle, RMGetTables, RMFetchTable until fewer come than were asked,
   then per table RMGetColumns and RMFetchColumn, and RMFreeHandle.

   Layout rules of the two records below: every text field holds a NUL-terminated text cut to its
   capacity less one; numbers are native-order 32-bit words; character codes (types, storages,
   separators) are stored as unsigned values (a separator 0x8A reads 138). The padding is named:
   `reserved*` fields, zero in every record the library fills, sit where alignment needs them and at the
   end up to the fixed record size. A field the library does not set is left as the caller's bytes
   (the records are copied from the library's own zeroed descriptions, so such fields read 0). */

/* ColumnDef flags. */
#define RM_COLUMN_HIDDEN        1
#define RM_COLUMN_RECTYPE_MARK  2
#define RM_COLUMN_RECTYPE       4
#define RM_COLUMN_NOT_SHOWN     8
#define RM_COLUMN_RIGHT_CLASS   16

typedef struct ColumnDef {
  char name[64];           /* 0 */
  char format[64];         /* 64: FORMAT */
  char className[32];      /* 128: CLASS */
  char lengthSpec[11];     /* 160: an embedded dictionary's subscript range ("from:to") */
  char reserved0[1];       /* 171 */
  char mustBe[64];         /* 172: MUSTBE value */
  int32_t mustBeOp;        /* 236: '=', '<' or '>' */
  char recType[64];        /* 240: RECTYPE value */
  char sameAs[64];         /* 304: SAMEAS value */
  int32_t flags;           /* 368: RM_COLUMN_* */
  int32_t fieldNo;         /* 372: field within the record, 0 for the key part */
  int32_t offset;          /* 376: byte offset within the field, counted from 0 */
  int32_t dataType;        /* 380: 'S' 'N' 'U' 'R' 'B' 'L' */
  int32_t storage;         /* 384: 'D' 'F' 'P' 'S' 'L' 'G' 'C' 'Z' 'B' '8' 'I' */
  int32_t length;          /* 388 */
  int32_t decimals;        /* 392 */
  int32_t padChar;         /* 396 */
  int32_t separator;       /* 400: the separator ending the column's field; 0: not separator-terminated */
  int32_t text1Capacity;   /* 404: capacities of the caller's two text buffers (filled by a server) */
  int32_t text2Capacity;   /* 408 */
  char reserved1[4];       /* 412 */
  char* text1;             /* 416 */
  char* text2;             /* 424 */
  char reserved2[544];     /* 432 .. 976 */
} ColumnDef;

typedef struct TableDef {
  char name[65];           /* 0 */
  char attr7[81];          /* 65: dictionary field 7 */
  char path[207];          /* 146: data file, optionally ";" or "," and a column .INI */
  char options[128];       /* 353: an .INI entry's text after its first "," or ";" */
  char attr4[81];          /* 481: dictionary field 4 */
  char attr8[16];          /* 562: dictionary field 8 */
  char attr12[81];         /* 578: dictionary field 12 */
  char reserved0[1];       /* 659 */
  int32_t text9Capacity;   /* 660: capacity of the caller's buffer for dictionary field 9 */
  char* text9;             /* 664: the caller's buffer (null: not copied) */
  char* text13;            /* 672: the caller's buffer for dictionary field 13 */
  int32_t text13Capacity;  /* 680 */
  int32_t separator;       /* 684: the data file's field separator, once known */
  int32_t columnCount;     /* 688 */
  int32_t variantField;    /* 692 */
  int32_t variantOffset;   /* 696 */
  int32_t variantLength;   /* 700 */
  char moduleCode[2];      /* 704 */
  char tableKey[8];        /* 706 */
  char securityLevel;      /* 714 */
  uint8_t inMemory;        /* 715 */
  int32_t inMemoryLength;  /* 716 */
  char inMemoryRecord[2048]; /* 720 */
  int32_t sortTable;       /* 2768: the .INI entry asked for SORTTABLE */
  char reserved1[28];      /* 2772 .. 2800 */
} TableDef;

/* The access entry points of an external security library (see RMLogon), asked for every table and
 * column a catalog lists: nonzero allows it. `work` holds RM_SECURITY_WORK_SIZE bytes; `stateA` and
 * `stateB` are the parts of the library's state area described with RM_SECURITY_STATE_SIZE. A column's
 * `visibility` comes in as it stands (0 visible, 1 hidden, 2 not shown) and may be changed. */
#define RM_SECURITY_WORK_SIZE 1024
typedef int32_t (*RMSecurityAccessFileProc)(const char* user, const char* company, const char* password,
                                            const char* fourth, int32_t flags, int32_t zero, const char* table,
                                            const char* dataPath, const char* configText, char* work,
                                            const char* catalogPath, void* stateA, void* stateB);
typedef int32_t (*RMSecurityAccessColumnProc)(const char* user, const char* company, const char* password,
                                              const char* fourth, int32_t flags, const TableDef* table,
                                              const char* tablePath, const char* catalogPath,
                                              const ColumnDef* column, int32_t* visibility, void* stateA,
                                              void* stateB);

#if defined(__cplusplus) && (UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu)
/* The record layouts are fixed (64-bit builds): each field at its stated offset. */
static_assert(sizeof(ColumnDef) == 976, "ColumnDef is 976 bytes");
static_assert(sizeof(TableDef) == 2800, "TableDef is 2800 bytes");
static_assert(offsetof(ColumnDef, name) == 0, "ColumnDef.name");
static_assert(offsetof(ColumnDef, format) == 64, "ColumnDef.format");
static_assert(offsetof(ColumnDef, className) == 128, "ColumnDef.className");
static_assert(offsetof(ColumnDef, lengthSpec) == 160, "ColumnDef.lengthSpec");
static_assert(offsetof(ColumnDef, mustBe) == 172, "ColumnDef.mustBe");
static_assert(offsetof(ColumnDef, mustBeOp) == 236, "ColumnDef.mustBeOp");
static_assert(offsetof(ColumnDef, recType) == 240, "ColumnDef.recType");
static_assert(offsetof(ColumnDef, sameAs) == 304, "ColumnDef.sameAs");
static_assert(offsetof(ColumnDef, flags) == 368, "ColumnDef.flags");
static_assert(offsetof(ColumnDef, fieldNo) == 372, "ColumnDef.fieldNo");
static_assert(offsetof(ColumnDef, offset) == 376, "ColumnDef.offset");
static_assert(offsetof(ColumnDef, dataType) == 380, "ColumnDef.dataType");
static_assert(offsetof(ColumnDef, storage) == 384, "ColumnDef.storage");
static_assert(offsetof(ColumnDef, length) == 388, "ColumnDef.length");
static_assert(offsetof(ColumnDef, decimals) == 392, "ColumnDef.decimals");
static_assert(offsetof(ColumnDef, padChar) == 396, "ColumnDef.padChar");
static_assert(offsetof(ColumnDef, separator) == 400, "ColumnDef.separator");
static_assert(offsetof(ColumnDef, text1Capacity) == 404, "ColumnDef.text1Capacity");
static_assert(offsetof(ColumnDef, text2Capacity) == 408, "ColumnDef.text2Capacity");
static_assert(offsetof(ColumnDef, text1) == 416, "ColumnDef.text1");
static_assert(offsetof(ColumnDef, text2) == 424, "ColumnDef.text2");
static_assert(offsetof(ColumnDef, reserved2) == 432, "ColumnDef.reserved2");
static_assert(offsetof(TableDef, name) == 0, "TableDef.name");
static_assert(offsetof(TableDef, attr7) == 65, "TableDef.attr7");
static_assert(offsetof(TableDef, path) == 146, "TableDef.path");
static_assert(offsetof(TableDef, options) == 353, "TableDef.options");
static_assert(offsetof(TableDef, attr4) == 481, "TableDef.attr4");
static_assert(offsetof(TableDef, attr8) == 562, "TableDef.attr8");
static_assert(offsetof(TableDef, attr12) == 578, "TableDef.attr12");
static_assert(offsetof(TableDef, text9Capacity) == 660, "TableDef.text9Capacity");
static_assert(offsetof(TableDef, text9) == 664, "TableDef.text9");
static_assert(offsetof(TableDef, text13) == 672, "TableDef.text13");
static_assert(offsetof(TableDef, text13Capacity) == 680, "TableDef.text13Capacity");
static_assert(offsetof(TableDef, separator) == 684, "TableDef.separator");
static_assert(offsetof(TableDef, columnCount) == 688, "TableDef.columnCount");
static_assert(offsetof(TableDef, variantField) == 692, "TableDef.variantField");
static_assert(offsetof(TableDef, variantOffset) == 696, "TableDef.variantOffset");
static_assert(offsetof(TableDef, variantLength) == 700, "TableDef.variantLength");
static_assert(offsetof(TableDef, moduleCode) == 704, "TableDef.moduleCode");
static_assert(offsetof(TableDef, tableKey) == 706, "TableDef.tableKey");
static_assert(offsetof(TableDef, securityLevel) == 714, "TableDef.securityLevel");
static_assert(offsetof(TableDef, inMemory) == 715, "TableDef.inMemory");
static_assert(offsetof(TableDef, inMemoryLength) == 716, "TableDef.inMemoryLength");
static_assert(offsetof(TableDef, inMemoryRecord) == 720, "TableDef.inMemoryRecord");
static_assert(offsetof(TableDef, sortTable) == 2768, "TableDef.sortTable");
static_assert(offsetof(TableDef, reserved1) == 2772, "TableDef.reserved1");
#endif

/* ---- File and index descriptions (RMDescribeFile, RMDescribeIndex) ---------------------------------
   Fields a kind does not give are left as the caller's bytes. */
typedef struct FileDescription {
  uint32_t maxRecordsLow, maxRecordsHigh;  /* 0, 4 */
  uint32_t recordsLow, recordsHigh;        /* 8, 12 */
  uint32_t parameterLow, parameterHigh;    /* 16, 20 */
  uint32_t creationTime;                   /* 24: seconds since 1970; not written for indexed files */
  uint32_t formatFlags;                    /* 28 */
  uint32_t formatCode;                     /* 32: 2 keyed, 1 indexed, 3 second keyed format, 6 view */
  uint32_t maxRecordLength;                /* 36 */
  uint32_t keyCount;                       /* 40: highest key number + 1 */
  uint32_t blockSizeKiB;                   /* 44: keyed files, else 0 */
  uint32_t segmentTotal;                   /* 48 */
  uint8_t optionC;                         /* 52: second keyed format only, else unchanged */
  uint8_t separator;                       /* 53: the field separator (0x8A = 138 for a view) */
  uint8_t reserved[2];                     /* 54 .. 56: padding, not written */
} FileDescription;

typedef struct KeyDescription {
  int32_t length;          /* 0: the key's width without a 4-byte suffix */
  uint8_t segmentCount;    /* 4 */
  uint8_t reserved0[3];    /* 5 */
  uint32_t flags;          /* 8: the segment flags of all its segments, or-ed */
  char name[25];           /* 12: the stored name, or "#" and the key number counted from 1 */
  uint8_t reserved1[3];    /* 37 .. 40 */
} KeyDescription;

typedef struct SegmentDescription {
  uint8_t flags;           /* 0: the low 8 bits of the segment flags */
  uint8_t nullCharacter;   /* 1 */
  uint16_t fieldNumber;    /* 2: 255 for the external key, 0 for the record's data */
  uint16_t length;         /* 4 */
  uint8_t reserved0[2];    /* 6 */
  uint32_t offset;         /* 8 */
  uint8_t reserved1[4];    /* 12 .. 16 */
} SegmentDescription;

#ifdef __cplusplus
static_assert(sizeof(FileDescription) == 56 && offsetof(FileDescription, optionC) == 52, "FileDescription");
static_assert(sizeof(KeyDescription) == 40 && offsetof(KeyDescription, name) == 12, "KeyDescription");
static_assert(sizeof(SegmentDescription) == 16 && offsetof(SegmentDescription, offset) == 8, "SegmentDescription");
#endif

/* 1, or 0 with error 5 in the handle (a kind without a description, a null record). */
QLNIO_API int32_t RMDescribeFile(FileHandle* handle, FileDescription* description) QLNIO_NOEXCEPT;
/* Describes keys firstKey .. *keyCount - 1 into keys[0 ..] and their segments into segments[0 ..] (either
   may be null to count only). *keyCount is raised to the number of keys when larger, or when no key
   records are given and both counts are 0 (or *segmentCount is all ones); segment records are written
   only within the room *segmentCount gave on entry, and *segmentCount is then raised to the segments
   counted. 1, or 0 with error 5. */
QLNIO_API int32_t RMDescribeIndex(FileHandle* handle, int32_t firstKey, int32_t* keyCount, int32_t* segmentCount,
                                  KeyDescription* keys, SegmentDescription* segments) QLNIO_NOEXCEPT;

/* The directory callback table: find first/next/close over local or served directories, a file's mode
   word (65535 when it cannot be learnt), and a command run by the server. */
typedef struct RmkCallbackTable {
  intptr_t (*findFirst)(Environment* env, const char* pattern, char name[256]);
  int32_t (*findNext)(Environment* env, intptr_t search, char name[256]);
  int32_t (*findClose)(Environment* env, intptr_t search);
  uint16_t (*fileMode)(Environment* env, const char* path);
  int32_t (*remoteCommand)(Environment* env, const char* a, const char* b, const char* c, const char* d,
                           const char* e, const char* f);
} RmkCallbackTable;
/* The invalid search handle that findFirst returns when nothing matches. */
#define RM_NO_SEARCH ((intptr_t)-1)
QLNIO_API extern const RmkCallbackTable rmk_callback;

QLNIO_API CatalogHandle* RMRequestHandle(Environment* env, int32_t* error) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMFreeHandle(CatalogHandle* handle) QLNIO_NOEXCEPT;
/* 1 with the table count, 0 with the error number. */
QLNIO_API int32_t RMGetTables(CatalogHandle* handle, const char* path, int32_t pathLength, const char* selector,
                              int32_t selectorLength, const char* tableSelector, int32_t tableSelectorLength,
                              int32_t flags, int32_t* count, int32_t* error) QLNIO_NOEXCEPT;
/* `table` (may be null) replaces the stored description's path and what follows; `count` (may be null)
   receives the number of columns. 1 on success, 0 on failure. */
QLNIO_API int32_t RMGetColumns(CatalogHandle* handle, const char* path, const char* selector,
                               const char* tableName, const TableDef* table, int32_t* count) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMFetchTable(CatalogHandle* handle, const char* name, int32_t nameLength, int32_t most,
                               TableDef* out) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMFetchColumn(CatalogHandle* handle, int32_t most, ColumnDef* out) QLNIO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QLNIO_H */
