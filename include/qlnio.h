/*
 * qlnio: record-level I/O for keyed, indexed, remote and view data files.
 *
 * This is the library's only public header. It is plain C (C99 and C++), uses fixed-width integer types,
 * and declares every exported function together with the constants callers need.
 *
 * Conventions of the interface:
 *  - Calls on a handle return a signed 32-bit result, or -1 with the error number left in the handle
 *    (ask with RMK_geterrno / RMK_strerr). A null handle or RMK_BAD_HANDLE gives -1 without effect.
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
QLNIO_API int32_t RMK_keyadjust(FileHandle* handle, void* key, int32_t keyLength,
                                int32_t keyNumber) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_dict(FileHandle* handle, int32_t index, void* buffer, int32_t capacity) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_dict_add(FileHandle* handle, int32_t index, const void* data,
                               int32_t length) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_UnlockRecord(FileHandle* handle, uint32_t position) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_RawReadMode(FileHandle* handle, int32_t on) QLNIO_NOEXCEPT;

/* Passwords: puts a password with a protection level (0 to 4) into a keyed file that has none;
   returns 0, RMK_PASSWORD_ALREADY_SET, or -1. */
QLNIO_API int32_t RMK_SetPswd(FileHandle* handle, const char* password, int32_t length, int32_t level) QLNIO_NOEXCEPT;

/* Transactions over every file of an environment. */
QLNIO_API int32_t RMK_BeginTX(Environment* env) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_CommitTX(Environment* env) QLNIO_NOEXCEPT;
QLNIO_API int32_t RMK_RollbackTX(Environment* env) QLNIO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QLNIO_H */
