// Writing an indexed file: a record replaces the record of its number, or appends one at the count.
#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "indexed/indexed_file.h"
#include "qlnio.h"

namespace qln::indexed {

namespace {

// Releases the lock taken for the record being written, then raises.
[[noreturn]] void RaiseReleasingRecord(FileHandle* h, int32_t number) {
  ReleaseRecordLock(h);
  RaiseError(h, number);
}

// The number the key names, refused when it would leave a gap (records are appended one at a time),
// or reach the file's maximum or the end of the 32-bit count.
uint32_t NumberToWrite(FileHandle* h, const void* key, int32_t keyLength) {
  const IndexedFileState& state = FileState(h);
  // -1 means no key (record 0), as for seek; a length below it is no length at all.
  if (keyLength < -1) RaiseError(h, RMK_E_LENGTH);
  const uint32_t number = RecordNumberOfKey(h, key, keyLength, RMK_E_END_OF_FILE);
  if (number > state.recordCount) RaiseError(h, RMK_E_END_OF_FILE);
  if (state.maxRecords > 0 && number >= state.maxRecords) RaiseError(h, RMK_E_FILE_FULL);
  if (number == UINT32_MAX) RaiseError(h, RMK_E_FILE_FULL);
  return number;
}

// Writes the record padded with zero bytes to the record length.
void WriteRecord(FileHandle* h, uint32_t number, const void* data, int32_t length) {
  const IndexedFileState& state = FileState(h);
  uint8_t* image = h->recordBuffer2.data();
  if (length > 0) std::memcpy(image, data, static_cast<size_t>(length));
  std::memset(image + length, 0, static_cast<size_t>(state.recordLength - length));
  const int64_t written =
      platform::WriteAt(h->file->fd, RecordOffset(number, state.recordLength), image, static_cast<size_t>(state.recordLength));
  if (written != state.recordLength) RaiseReleasingRecord(h, RMK_E_WRITE);
}

// Raises the count past `number` and writes the header's first bytes back.
void AppendToCount(FileHandle* h, uint32_t number) {
  IndexedFileState& state = FileState(h);
  state.recordCount = number + 1;
  SetRecordCount(state.header, state.recordCount);
  if (platform::WriteAt(h->file->fd, 0, state.header, kHeaderUsedBytes) != kHeaderUsedBytes) {
    RaiseReleasingRecord(h, RMK_E_INDEXED_HEADER);
  }
}

}  // namespace

void RereadHeader(FileHandle* h) {
  IndexedFileState& state = FileState(h);
  uint8_t header[kHeaderUsedBytes];
  if (platform::ReadAt(h->file->fd, 0, header, sizeof header) != static_cast<int64_t>(sizeof header) ||
      !HasIndexedMagic(header) || RecordLength(header) != state.recordLength) {
    RaiseError(h, RMK_E_INDEXED_HEADER);
  }
  std::memcpy(state.header, header, sizeof header);
  state.recordCount = RecordCount(header);
  state.maxRecords = MaxRecords(header);
}

// The key is the record number in decimal digits. The record is locked over its whole length while it
// is written, even under the lock option "only when asked": two writers of one new record number must
// be serialised, since the count in the header is not locked. The mode and the record offset are not
// used. Afterwards the record lock and every kept lock of this open are released.
int32_t IndexedExtWrite(FileHandle* h, const void* data, int32_t length, const void* key, int32_t keyLength,
                        int32_t /*mode*/, int32_t /*recordOffset*/) {
  if (length > FileState(h).recordLength || (data == nullptr && length > 0)) RaiseError(h, RMK_E_RECORD_SIZE);
  RereadHeader(h);
  const uint32_t number = NumberToWrite(h, key, keyLength);
  h->flags |= kHandleRecordLockAsked;
  const int32_t busy = LockRecord(h, RecordLockPosition(h, number), static_cast<uint32_t>(FileState(h).recordLength));
  if (busy != 0) RaiseError(h, busy);
  WriteRecord(h, number, data, length);
  if (number == FileState(h).recordCount) AppendToCount(h, number);
  h->currentRecord = number;
  ReleaseRecordLock(h);
  UnlockRecords(h, RMK_ALL_RECORDS);
  return 0;
}

}  // namespace qln::indexed
