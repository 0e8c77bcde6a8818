// Reading an indexed file: the caller's buffer receives the record's number as eight digits, then the
// record.
#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "indexed/indexed_file.h"
#include "qlnio.h"

namespace qln::indexed {

namespace {

constexpr int32_t kReadFlags = RMK_READ_LOCK | RMK_READ_UNLOCK_KEPT;

// The record number the read asks for (negative before record 0). A nonzero position reads that
// record whatever the mode and becomes the current record even when the read then fails. Otherwise
// the mode, without its flag bits, must be 1 (current), 2 (next) or 3 (previous): error 17.
int64_t NumberToRead(FileHandle* h, int32_t mode, uint32_t position) {
  if (position != 0) {
    h->currentRecord = position;
    return position;
  }
  const int64_t current = h->currentRecord;
  switch (mode & ~kReadFlags) {
    case RMK_READ_CURRENT:
      return current;
    case RMK_READ_NEXT:
      return current + 1;
    case RMK_READ_PREVIOUS:
      return current - 1;
    default:
      RaiseError(h, RMK_E_FUNCTION_CODE);
  }
}

// Reads record `number` into the record buffer, under a record lock when the read asks for one.
void ReadRecordIntoBuffer(FileHandle* h, uint32_t number, bool lock) {
  const IndexedFileState& state = FileState(h);
  const uint32_t lockPosition = RecordLockPosition(h, number);
  if (lock) {
    const int32_t busy = LockRecord(h, lockPosition, static_cast<uint32_t>(state.recordLength));
    if (busy != 0) RaiseError(h, busy);
  }
  const auto length = static_cast<size_t>(state.recordLength);
  const int64_t got = platform::ReadAt(h->file->fd, RecordOffset(number, state.recordLength),
                                       h->recordBuffer.data() + kBufferRecord, length);
  if (got == static_cast<int64_t>(length)) return;
  // The lock taken for a record that is not there is given back at once.
  if (lock) ReleaseRecordLock(h);
  RaiseError(h, got < 0 ? RMK_E_READ : RMK_E_END_OF_FILE);
}

// Copies the digits and the record into the caller's buffer as far as it reaches.
int32_t CopyOut(FileHandle* h, void* buffer, int32_t capacity) {
  const int32_t total = kRecordNumberDigits + FileState(h).recordLength;
  if (buffer == nullptr) return total;
  const int32_t copied = std::min(std::max(0, capacity), total);
  std::memcpy(buffer, h->recordBuffer.data() + kBufferDigits, static_cast<size_t>(copied));
  return copied < total ? RMK_READ_TOO_SMALL : total;
}

}  // namespace

// Mode bit 0x1000 locks the whole record read and keeps the lock (in the kept-lock list) until
// UnlockRecord, a read with 0x2000, the next write or the close releases it; a plain read takes no
// lock, since nothing would release it at the end of the call. Bit 0x2000 first releases every kept
// lock. The header's count bounds the readable records (it is read again only when a read passes the
// count last seen); beyond it, or where the file ends, is error 4.
int32_t IndexedExtReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t dataOffset,
                             uint32_t position) {
  const bool lock = (mode & RMK_READ_LOCK) != 0;
  if (lock) h->flags |= kHandleRecordLockAsked;
  if (dataOffset != 0) RaiseError(h, RMK_E_RECORD_OFFSET);
  const int64_t number = NumberToRead(h, mode, position);
  if ((mode & RMK_READ_UNLOCK_KEPT) != 0) UnlockRecords(h, RMK_ALL_RECORDS);
  if (number < 0) RaiseError(h, RMK_E_END_OF_FILE);
  // Beyond the count last seen, another process may have appended: look at the header once more.
  if (number > static_cast<int64_t>(FileState(h).recordCount)) RereadHeader(h);
  if (number > static_cast<int64_t>(FileState(h).recordCount)) RaiseError(h, RMK_E_END_OF_FILE);

  ReadRecordIntoBuffer(h, static_cast<uint32_t>(number), lock);
  h->currentRecord = static_cast<uint32_t>(number);
  h->recordBuffer[kBufferKeyLengthByte] = kRecordNumberDigits;
  FormatRecordNumber(h->currentRecord, reinterpret_cast<char*>(h->recordBuffer.data() + kBufferDigits));
  if (lock) KeepRecordLock(h);
  return CopyOut(h, buffer, capacity);
}

}  // namespace qln::indexed
