// The exported record calls. Each one checks its handle, applies the checks that are the same for
// every kind, and calls one slot of the handle's driver inside a catch boundary.
#include "core/driver.h"
#include "core/entry.h"
#include "core/errors.h"
#include "core/handle_close.h"
#include "core/live_objects.h"
#include "core/registry.h"
#include "qlnio.h"
#include "remote/remote_file.h"

using qln::StandardEntry;

extern "C" {

// A handle that is not live is never read; the call answers RMK_E_BAD_HANDLE itself. For a remote
// file, RMK_E_NO_MEMORY is the number CatchRaised is given for the server query, and a local file
// answers with the number kept on the handle.
QLNIO_API int32_t RMK_geterrno(FileHandle* handle) noexcept {
  if (!qln::IsLiveHandle(handle)) return RMK_E_BAD_HANDLE;
  // A file read through a server asks it for the number of the failure it answered with -1.
  if (handle->fileKind == RMK_KIND_REMOTE)
    return qln::CatchRaised(handle, RMK_E_NO_MEMORY, [&] { return qln::remote::RemoteErrorNumber(handle); });
  return handle->errorNumber;
}

// Unlike RMK_geterrno, this reads the handle's own errorNumber for every kind, remote ones
// included, so it does not ask a server.
QLNIO_API const char* RMK_strerr(FileHandle* handle) noexcept {
  if (!qln::IsLiveHandle(handle)) return qln::ErrorText(RMK_E_BAD_HANDLE);
  return qln::ErrorText(handle->errorNumber);
}

// Three outcomes. The handle BadHandle returns gets 0 without any closing. Any other handle that
// is not live gets -1. A live handle gives whatever CloseHandle returns.
QLNIO_API int32_t RMK_close(FileHandle* handle) noexcept {
  if (handle == qln::BadHandle()) return 0;
  if (!qln::IsLiveHandle(handle)) return -1;
  return qln::CloseHandle(handle);
}

// The index, buffer and capacity reach the driver's dict slot as given; any bounds are the
// driver's.
QLNIO_API int32_t RMK_dict(FileHandle* handle, int32_t index, void* buffer, int32_t capacity) noexcept {
  return StandardEntry(handle, [&] { return handle->driver->dict(handle, index, buffer, capacity); });
}

QLNIO_API int32_t RMK_dict_add(FileHandle* handle, int32_t index, const void* data, int32_t length) noexcept {
  return StandardEntry(handle, [&] { return handle->driver->dict_add(handle, index, data, length); });
}

// RequireBytes checks the key against keyLength and raises RMK_E_LENGTH before the driver's seek
// sees it.
QLNIO_API int32_t RMK_seek(FileHandle* handle, const void* key, int32_t keyLength, int32_t keyNumber) noexcept {
  return StandardEntry(handle, [&] {
    qln::RequireBytes(handle, key, keyLength, RMK_E_LENGTH);
    return handle->driver->seek(handle, key, keyLength, keyNumber);
  });
}

QLNIO_API int32_t RMK_setpos(FileHandle* handle, uint32_t position) noexcept {
  return StandardEntry(handle, [&] { return handle->driver->setpos(handle, position); });
}

QLNIO_API int32_t RMK_getpos(FileHandle* handle) noexcept {
  return StandardEntry(handle, [&] { return handle->driver->getpos(handle); });
}

// The data offset and position go to the driver unchecked. RMK_read below is this call with both
// set to 0.
QLNIO_API int32_t RMK_ExtReadDirect(FileHandle* handle, void* buffer, int32_t capacity, int32_t mode,
                                    int32_t dataOffset, uint32_t position) noexcept {
  return StandardEntry(handle, [&] {
    return handle->driver->ExtReadDirect(handle, buffer, capacity, mode, dataOffset, position);
  });
}

QLNIO_API int32_t RMK_read(FileHandle* handle, void* buffer, int32_t capacity, int32_t mode) noexcept {
  return RMK_ExtReadDirect(handle, buffer, capacity, mode, 0, 0);
}

// The checks run in a fixed order. First writability. Then a negative length raises
// RMK_E_RECORD_SIZE before RequireBytes sees it. Then the data, and last the key with
// RMK_E_LENGTH. A read-only handle therefore fails on writability even when its lengths are also
// bad.
QLNIO_API int32_t RMK_ExtWrite(FileHandle* handle, const void* data, int32_t length, const void* key,
                               int32_t keyLength, int32_t mode, int32_t recordOffset) noexcept {
  return StandardEntry(handle, [&] {
    qln::CheckWritable(handle);
    if (length < 0) qln::RaiseError(handle, RMK_E_RECORD_SIZE);
    qln::RequireBytes(handle, data, length, RMK_E_RECORD_SIZE);
    qln::RequireBytes(handle, key, keyLength, RMK_E_LENGTH);
    return handle->driver->ExtWrite(handle, data, length, key, keyLength, mode, recordOffset);
  });
}

// RMK_insert, RMK_update and RMK_write share every check of RMK_ExtWrite. They differ only in the
// write mode, and each passes recordOffset 0.
QLNIO_API int32_t RMK_insert(FileHandle* handle, const void* data, int32_t length, const void* key,
                             int32_t keyLength) noexcept {
  return RMK_ExtWrite(handle, data, length, key, keyLength, RMK_WRITE_INSERT, 0);
}

QLNIO_API int32_t RMK_update(FileHandle* handle, const void* data, int32_t length, const void* key,
                             int32_t keyLength) noexcept {
  return RMK_ExtWrite(handle, data, length, key, keyLength, RMK_WRITE_UPDATE, 0);
}

QLNIO_API int32_t RMK_write(FileHandle* handle, const void* data, int32_t length, const void* key,
                            int32_t keyLength) noexcept {
  return RMK_ExtWrite(handle, data, length, key, keyLength, RMK_WRITE_ANY, 0);
}

// Only writability is checked here. The key and its length go to the driver's remove as given,
// with 0 as its last argument.
QLNIO_API int32_t RMK_remove(FileHandle* handle, const void* key, int32_t keyLength) noexcept {
  return StandardEntry(handle, [&] {
    qln::CheckWritable(handle);
    return handle->driver->remove(handle, key, keyLength, 0);
  });
}

// The on value is handed to the driver without being tested.
QLNIO_API int32_t RMK_RawReadMode(FileHandle* handle, int32_t on) noexcept {
  return StandardEntry(handle, [&] { return handle->driver->RawReadMode(handle, on); });
}

// The position goes to the driver as given.
QLNIO_API int32_t RMK_UnlockRecord(FileHandle* handle, uint32_t position) noexcept {
  return StandardEntry(handle, [&] { return handle->driver->UnlockRecord(handle, position); });
}

// The buffer and capacity reach the driver's GetKey unchecked; it decides how much of the key
// fits.
QLNIO_API int32_t RMK_GetKey(FileHandle* handle, void* buffer, int32_t capacity, int32_t keyNumber) noexcept {
  return StandardEntry(handle, [&] { return handle->driver->GetKey(handle, buffer, capacity, keyNumber); });
}

// The key buffer is non-const, and the driver's keyadjust receives it once RequireBytes has
// checked it against keyLength with RMK_E_LENGTH.
QLNIO_API int32_t RMK_keyadjust(FileHandle* handle, void* key, int32_t keyLength, int32_t keyNumber) noexcept {
  return StandardEntry(handle, [&] {
    qln::RequireBytes(handle, key, keyLength, RMK_E_LENGTH);
    return handle->driver->keyadjust(handle, key, keyLength, keyNumber);
  });
}

}  // extern "C"
