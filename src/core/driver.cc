/*
 * Defines the Unsupported entries that fill the driver slots a kind does not offer. Each one
 * matches its slot's signature, ignores every argument except the handle, and raises error 5
 * through RaiseUnsupported.
 */
#include "core/driver.h"

#include "core/errors.h"

namespace qln::unsupported {

// RaiseUnsupported is [[noreturn]], so these bodies need no return value even though most slots
// return int32_t. The caller's catch boundary turns the throw into -1.
int32_t close(FileHandle* h) { RaiseUnsupported(h); }
int32_t dict(FileHandle* h, int32_t, void*, int32_t) { RaiseUnsupported(h); }
int32_t seek(FileHandle* h, const void*, int32_t, int32_t) { RaiseUnsupported(h); }
int32_t ExtWrite(FileHandle* h, const void*, int32_t, const void*, int32_t, int32_t, int32_t) {
  RaiseUnsupported(h);
}
int32_t remove(FileHandle* h, const void*, int32_t, int32_t) { RaiseUnsupported(h); }
int32_t setpos(FileHandle* h, uint32_t) { RaiseUnsupported(h); }
int32_t getpos(FileHandle* h) { RaiseUnsupported(h); }
int32_t CommitTX(FileHandle* h) { RaiseUnsupported(h); }
int32_t RollbackTX(FileHandle* h) { RaiseUnsupported(h); }
int32_t ExtReadDirect(FileHandle* h, void*, int32_t, int32_t, int32_t, uint32_t) { RaiseUnsupported(h); }
int32_t RawReadMode(FileHandle* h, int32_t) { RaiseUnsupported(h); }
int32_t UnlockRecord(FileHandle* h, uint32_t) { RaiseUnsupported(h); }
int32_t GetKey(FileHandle* h, void*, int32_t, int32_t) { RaiseUnsupported(h); }
int32_t keyadjust(FileHandle* h, void*, int32_t, int32_t) { RaiseUnsupported(h); }
int32_t dict_add(FileHandle* h, int32_t, const void*, int32_t) { RaiseUnsupported(h); }
// The void slots raise in the same way, so a header lock request on a kind without one fails with
// error 5 rather than doing nothing.
void LockHeader(FileHandle* h) { RaiseUnsupported(h); }
void UnlockHeader(FileHandle* h, int32_t, int32_t) { RaiseUnsupported(h); }
int32_t DropKey(FileHandle* h, int32_t) { RaiseUnsupported(h); }
int32_t RestrictedRead(FileHandle* h, void*, int32_t, int32_t, void*, uint8_t*, int32_t, uint8_t, int32_t) {
  RaiseUnsupported(h);
}

}  // namespace qln::unsupported
