// The indexed file driver: its per-open state, the open routine, and the slots of its driver table.
//
// Every open gets its own block holding the FileHandle, its own FileControl (an indexed file never
// shares one, so two opens of one file exclude each other through record locks like two processes)
// and the state below. Nothing is cached: every read and write goes to the file at once, and every
// write re-reads the header's count so that records appended by other processes are seen.
//
// The handle's record buffer is record length + 9 bytes: a key length byte (0xFF while no record has
// been read, 8 after a read), the eight digits of the current record's number, then the record.
// `keyBuffer` points at its start, so the current key reads like a keyed file's: length byte, text.
#pragma once

#include <cstdint>

#include "core/driver.h"
#include "core/kind_facts.h"
#include "core/open_request.h"
#include "core/records.h"
#include "indexed/indexed_format.h"

namespace qln::indexed {

// Where the record buffer's parts start.
constexpr int kBufferKeyLengthByte = 0;
constexpr int kBufferDigits = 1;
constexpr int kBufferRecord = 1 + kRecordNumberDigits;
constexpr uint8_t kNoCurrentKey = 0xFF;

// The kind part of an indexed FileControl. The header copy comes first, so that the part's address is
// the cached header area.
struct IndexedFileState {
  uint8_t header[kHeaderUsedBytes];  // as last read or written
  int32_t recordLength;
  int32_t maxRecordLength;           // the same as recordLength
  int32_t bufferLength;              // recordLength + 9
  int32_t keyPartLength;             // 8: field 1 starts after the digits in a read record
  uint32_t recordCount;              // the high-water mark as last seen
  uint32_t maxRecords;               // 0: no limit
};

inline IndexedFileState& FileState(FileHandle* h) { return *static_cast<IndexedFileState*>(h->file->kindPart); }

// The position that record locks and UnlockRecord use for record `number` (a 32-bit file position).
inline uint32_t RecordLockPosition(FileHandle* h, uint32_t number) {
  return static_cast<uint32_t>(RecordOffset(number, FileState(h).recordLength));
}

// The driver table, the facts and the open routine of this kind.
extern const FileDriver kIndexedFileDriver;
extern const KindFacts kIndexedFileFacts;
FileHandle* OpenIndexedFile(const OpenRequest& request);

// ---- Record numbers as keys (indexed_slots.cc) ----

// The value of a key of decimal digits: raises 6 for a character that is not a digit and
// `overflowError` for a value beyond 32 bits. A null or empty key (length 0 or less) is 0.
uint32_t RecordNumberOfKey(FileHandle* h, const void* key, int32_t keyLength, int32_t overflowError);
// Writes the low eight decimal digits of `number`, zero-padded, without a terminating NUL.
void FormatRecordNumber(uint32_t number, char* digits);

// Reads the header's first bytes again and takes the count and the maximum from them. A header that
// cannot be read, or that no longer describes this file (its magic or record length changed), raises
// error 29.
void RereadHeader(FileHandle* h);  // indexed_write.cc

// ---- Slots ----

int32_t IndexedClose(FileHandle* h);                                                       // indexed_open.cc
int32_t IndexedExtReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t dataOffset,
                             uint32_t position);                                           // indexed_read.cc
int32_t IndexedExtWrite(FileHandle* h, const void* data, int32_t length, const void* key, int32_t keyLength,
                        int32_t mode, int32_t recordOffset);                               // indexed_write.cc
int32_t IndexedSeek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber); // indexed_slots.cc
int32_t IndexedSetpos(FileHandle* h, uint32_t position);
int32_t IndexedGetpos(FileHandle* h);
int32_t IndexedUnlockRecord(FileHandle* h, uint32_t position);
int32_t IndexedGetKey(FileHandle* h, void* buffer, int32_t capacity, int32_t keyNumber);
void IndexedUnlockHeader(FileHandle* h, int32_t force, int32_t writeHeader);

}  // namespace qln::indexed
