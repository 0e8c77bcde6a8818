// Setting the password of a keyed file: the password goes, scrambled, into the file's access element
// together with the check value that the open verifies.
#include <cstring>

#include "core/entry.h"
#include "codec/access_record.h"
#include "common/bytes.h"
#include "core/kind_facts.h"
#include "qlnio.h"

namespace {

constexpr int32_t kLongestPassword = 250;  // the field, with its level byte, fits a length byte

}  // namespace

extern "C" {

QLNIO_API int32_t RMK_SetPswd(FileHandle* handle, const char* password, int32_t length, int32_t level) noexcept {
  return qln::StandardEntry(handle, [&] {
    qln::CheckWritable(handle);
    if (length < 0 || length > kLongestPassword || (password == nullptr && length > 0) || level < 0 || level > 255) {
      qln::RaiseError(handle, RMK_E_LENGTH);
    }
    // Field 3: its length, the protection level, the scrambled password (the caller's buffer is left
    // as it was). Field 4: the check over field 3 and the file's creation time.
    uint8_t passwordField[2 + kLongestPassword];
    passwordField[0] = static_cast<uint8_t>(length + 1);
    passwordField[1] = static_cast<uint8_t>(level);
    qln::ScramblePassword(reinterpret_cast<const uint8_t*>(password), static_cast<size_t>(length), passwordField + 2);
    uint8_t created[4];
    qln::PutBE32(created, handle->file->fileId);
    const uint16_t check = qln::AccessRecordCheck(passwordField + 1, passwordField[0], created);
    const uint8_t checkField[3] = {2, static_cast<uint8_t>(check >> 8), static_cast<uint8_t>(check & 0xFF)};
    return qln::FactsOf(handle).setPassword(handle, passwordField, checkField);
  });
}

}  // extern "C"
