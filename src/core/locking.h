// Record and header locks: operating-system byte-range locks placed far beyond the data, so that they
// never block plain reading of the bytes and only tell other lockers that a record or a header is in
// use.
//
// Lock placement: a record at position P (its record address, or 512 + number x length in an indexed
// file) locks offset P | 0x80000000 with the upper 32 bits 0; for a file whose FileControl asks for the
// large placement, the offset is P in the lower 32 bits and 0x80000000 in the upper 32 bits. The header
// of a keyed file is locked as position 0x100 (offset 0x80000100), 1 byte.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln {

// The 64-bit lock offset of a position in this file.
uint64_t LockOffset(const FileControl* file, uint32_t position);

// Takes the range without waiting: 0 when taken, 1 when refused. With `header` set it follows the header
// state of the FileControl (kFileHeaderRangeRO / kFileHeaderRangeRW): a read-only handle finds the header
// already locked by either, a writable handle only by a writable handle and replaces a read-only lock.
int32_t LockRange(FileHandle* handle, uint32_t position, uint32_t length, bool header);
// Releases the range: 0 on success, 1 on failure. A header that is not locked is left alone.
int32_t UnlockRange(FileHandle* handle, uint32_t position, uint32_t length, bool header);

// Takes the one-byte header range at `position`, waiting for it: retries every 10 ms, 3000 times at
// most, then raises error 38 (at once under the no-wait header option).
void TakeHeaderLock(FileHandle* handle, uint32_t position);

// Locks the current record's range, waiting for it: 0, or 23 when it stays busy (at once under the
// no-wait option, otherwise after 60 seconds of retries 10, 20, 40, 80, 80 ... ms apart).
int32_t LockRecord(FileHandle* handle, uint32_t position, uint32_t length);
// LockRecord of one byte; a busy record raises error 23.
void LockRecordOrRaise(FileHandle* handle, uint32_t position);
// Releases the one lock held for the current record, if any.
void ReleaseRecordLock(FileHandle* handle);
// Moves the current record's lock into the list kept for the transaction.
void KeepRecordLock(FileHandle* handle);
// True when the file's kept-lock list holds `position`.
bool IsKept(const FileControl* file, uint32_t position);
// Releases kept locks: 0 means the current record, RMK_ALL_RECORDS every kept lock.
void UnlockRecords(FileHandle* handle, uint32_t position);
// Frees the allocated nodes of a FileControl's kept-lock list (close routines call it).
void FreeKeptLockNodes(FileControl* file);

// The clock that record-lock waiting reads and sleeps on; tests install a simulated one.
struct LockWaitClock {
  int64_t (*nowSeconds)();
  void (*sleepMilliseconds)(uint32_t milliseconds);
};
LockWaitClock SetLockWaitClock(LockWaitClock clock);

}  // namespace qln
