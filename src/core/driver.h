// The table of operations of a file kind. Every exported record call checks its handle and calls one
// of these nineteen slots through FileHandle::driver; a kind that lacks an operation fills the slot
// with the matching Unsupported entry below, which raises error 5. Slots raise their errors, they
// never return failure codes (seek and dict return -1 by contract, with the number set, not raised).
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln {

struct FileDriver {
  int32_t (*close)(FileHandle* h);
  int32_t (*dict)(FileHandle* h, int32_t index, void* buffer, int32_t capacity);
  int32_t (*seek)(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber);
  int32_t (*ExtWrite)(FileHandle* h, const void* data, int32_t length, const void* key, int32_t keyLength,
                      int32_t mode, int32_t recordOffset);
  int32_t (*remove)(FileHandle* h, const void* key, int32_t keyLength, int32_t reserved);
  int32_t (*setpos)(FileHandle* h, uint32_t position);
  int32_t (*getpos)(FileHandle* h);
  int32_t (*CommitTX)(FileHandle* h);
  int32_t (*RollbackTX)(FileHandle* h);
  int32_t (*ExtReadDirect)(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t dataOffset,
                           uint32_t position);
  int32_t (*RawReadMode)(FileHandle* h, int32_t on);
  int32_t (*UnlockRecord)(FileHandle* h, uint32_t position);
  int32_t (*GetKey)(FileHandle* h, void* buffer, int32_t capacity, int32_t keyNumber);
  int32_t (*keyadjust)(FileHandle* h, void* key, int32_t keyLength, int32_t keyNumber);
  int32_t (*dict_add)(FileHandle* h, int32_t index, const void* data, int32_t length);
  void (*LockHeader)(FileHandle* h);
  void (*UnlockHeader)(FileHandle* h, int32_t force, int32_t writeHeader);
  int32_t (*DropKey)(FileHandle* h, int32_t keyNumber);
  int32_t (*RestrictedRead)(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                            uint8_t* keyLengthOut, int32_t reserved, uint8_t keyCapacity, int32_t flags);
};

// Unsupported entries, one per slot signature; each raises error 5.
namespace unsupported {
int32_t close(FileHandle* h);
int32_t dict(FileHandle* h, int32_t, void*, int32_t);
int32_t seek(FileHandle* h, const void*, int32_t, int32_t);
int32_t ExtWrite(FileHandle* h, const void*, int32_t, const void*, int32_t, int32_t, int32_t);
int32_t remove(FileHandle* h, const void*, int32_t, int32_t);
int32_t setpos(FileHandle* h, uint32_t);
int32_t getpos(FileHandle* h);
int32_t CommitTX(FileHandle* h);
int32_t RollbackTX(FileHandle* h);
int32_t ExtReadDirect(FileHandle* h, void*, int32_t, int32_t, int32_t, uint32_t);
int32_t RawReadMode(FileHandle* h, int32_t);
int32_t UnlockRecord(FileHandle* h, uint32_t);
int32_t GetKey(FileHandle* h, void*, int32_t, int32_t);
int32_t keyadjust(FileHandle* h, void*, int32_t, int32_t);
int32_t dict_add(FileHandle* h, int32_t, const void*, int32_t);
void LockHeader(FileHandle* h);
void UnlockHeader(FileHandle* h, int32_t, int32_t);
int32_t DropKey(FileHandle* h, int32_t);
int32_t RestrictedRead(FileHandle* h, void*, int32_t, int32_t, void*, uint8_t*, int32_t, uint8_t, int32_t);
}  // namespace unsupported

// A table whose every slot is Unsupported; kinds start from it and fill what they offer.
constexpr FileDriver kUnsupportedDriver{
    unsupported::close,        unsupported::dict,         unsupported::seek,     unsupported::ExtWrite,
    unsupported::remove,       unsupported::setpos,       unsupported::getpos,   unsupported::CommitTX,
    unsupported::RollbackTX,   unsupported::ExtReadDirect, unsupported::RawReadMode,
    unsupported::UnlockRecord, unsupported::GetKey,       unsupported::keyadjust, unsupported::dict_add,
    unsupported::LockHeader,   unsupported::UnlockHeader, unsupported::DropKey,  unsupported::RestrictedRead,
};

static_assert(sizeof(FileDriver) == 19 * sizeof(void (*)()), "a file driver has nineteen slots");

}  // namespace qln
