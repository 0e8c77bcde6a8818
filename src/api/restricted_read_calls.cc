// The exported restricted-read calls: storing restrictions and the key limit, and reading with them.
#include "core/entry.h"
#include "core/restricted_read.h"
#include "qlnio.h"
#include "remote/remote_file.h"

extern "C" {

// For a local file the answer is 0 whenever StoreRestriction returns. The index and restriction
// are handed on without checks here.
QLNIO_API int32_t RMK_PutRestrictInfo(FileHandle* handle, int32_t index, const RMK_RESTRICTION* restriction) noexcept {
  return qln::StandardEntry(handle, [&] {
    // A file read through a server keeps its restrictions there.
    if (handle->fileKind == RMK_KIND_REMOTE) return qln::remote::RemotePutRestriction(handle, index, restriction);
    qln::StoreRestriction(handle, index, restriction);
    return 0;
  });
}

// The limit is stored on the handle for every kind, remote included, so later restricted reads can
// carry it.
QLNIO_API int32_t RMK_PutMaxKeyInfo(FileHandle* handle, const void* key, int32_t length) noexcept {
  return qln::StandardEntry(handle, [&] {
    qln::StoreKeyLimit(handle, key, length);
    return 0;
  });
}

// This is the same ReadRestricted that RMK_read_FIRST calls after its seek. The position pointer
// may be null.
QLNIO_API int32_t RMK_RestrictedRead(FileHandle* handle, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                                     uint8_t* keyLengthOut, uint32_t* position, int32_t reserved,
                                     uint8_t keyCapacity, int32_t flags) noexcept {
  return qln::StandardEntry(handle, [&] {
    return qln::ReadRestricted(handle, buffer, capacity, mode, keyOut, keyLengthOut, position, reserved, keyCapacity,
                               flags);
  });
}

// This is a restricted read with no position output and flags 0.
QLNIO_API int32_t RMK_read_ODBC(FileHandle* handle, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                                uint8_t* keyLengthOut, int32_t reserved, uint8_t keyCapacity) noexcept {
  return RMK_RestrictedRead(handle, buffer, capacity, mode, keyOut, keyLengthOut, nullptr, reserved, keyCapacity, 0);
}

}  // extern "C"
