// The small slots of the indexed driver (positioning, the key, record unlocking) and its table.
#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "core/restricted_read.h"
#include "indexed/indexed_file.h"
#include "qlnio.h"

namespace qln::indexed {

namespace {

constexpr uint32_t kLargestEightDigitNumber = 99999999;

// The key's length as the slots read it: -1 (none) counts as 0.
uint32_t KeyLengthOf(int32_t keyLength) { return keyLength == -1 ? 0u : static_cast<uint32_t>(keyLength); }

}  // namespace

uint32_t RecordNumberOfKey(FileHandle* h, const void* key, int32_t keyLength, int32_t overflowError) {
  if (keyLength <= 0) return 0;
  // A null key that claims a length cannot be read.
  if (key == nullptr) RaiseError(h, RMK_E_LENGTH);
  const auto* text = static_cast<const uint8_t*>(key);
  for (int32_t i = 0; i < keyLength; ++i) {
    if (text[i] < '0' || text[i] > '9') RaiseError(h, RMK_E_KEY_NUMBER);
  }
  uint64_t value = 0;
  for (int32_t i = 0; i < keyLength; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > UINT32_MAX) RaiseError(h, overflowError);
  }
  return static_cast<uint32_t>(value);
}

void FormatRecordNumber(uint32_t number, char* digits) {
  for (int i = kRecordNumberDigits - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
}

// Key numbers 0 and 1 name the record number; anything else (negative numbers too) is error 6. A key
// longer than eight digits is error 7. The value becomes the current record.
int32_t IndexedSeek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber) {
  if (static_cast<uint32_t>(keyNumber) > 1) RaiseError(h, RMK_E_KEY_NUMBER);
  const uint32_t length = KeyLengthOf(keyLength);
  if (length > kRecordNumberDigits) RaiseError(h, RMK_E_LENGTH);
  // Eight digits never overflow 32 bits, so the overflow error cannot occur here.
  h->currentRecord = RecordNumberOfKey(h, key, static_cast<int32_t>(length), RMK_E_LENGTH);
  return 0;
}

int32_t IndexedSetpos(FileHandle* h, uint32_t position) {
  h->currentRecord = position;
  return 0;
}

int32_t IndexedGetpos(FileHandle* h) { return static_cast<int32_t>(h->currentRecord); }

// Position 0 means the current record.
int32_t IndexedUnlockRecord(FileHandle* h, uint32_t position) {
  UnlockRecords(h, position != 0 ? position : RecordLockPosition(h, h->currentRecord));
  return 0;
}

// The current record number as eight digits and a NUL; 0 (nothing written) for a number of more than
// eight digits. The key number is not looked at: the record number is the only key. The buffer must
// hold the nine bytes (error 7 otherwise), so that the NUL never lands outside it.
int32_t IndexedGetKey(FileHandle* h, void* buffer, int32_t capacity, int32_t /*keyNumber*/) {
  if (buffer == nullptr || capacity < kRecordNumberDigits + 1) RaiseError(h, RMK_E_LENGTH);
  if (h->currentRecord > kLargestEightDigitNumber) return 0;
  auto* digits = static_cast<char*>(buffer);
  FormatRecordNumber(h->currentRecord, digits);
  digits[kRecordNumberDigits] = '\0';
  return kRecordNumberDigits;
}

// There is no header lock to release: reads and writes go to the file at once.
void IndexedUnlockHeader(FileHandle* /*h*/, int32_t /*force*/, int32_t /*writeHeader*/) {}

namespace {

FileDriver MakeIndexedFileDriver() {
  FileDriver driver = kUnsupportedDriver;
  driver.close = IndexedClose;
  driver.seek = IndexedSeek;
  driver.ExtWrite = IndexedExtWrite;
  driver.setpos = IndexedSetpos;
  driver.getpos = IndexedGetpos;
  driver.ExtReadDirect = IndexedExtReadDirect;
  driver.UnlockRecord = IndexedUnlockRecord;
  driver.GetKey = IndexedGetKey;
  driver.UnlockHeader = IndexedUnlockHeader;
  driver.RestrictedRead = LocalRestrictedRead;
  return driver;
}

}  // namespace

const FileDriver kIndexedFileDriver = MakeIndexedFileDriver();

}  // namespace qln::indexed
