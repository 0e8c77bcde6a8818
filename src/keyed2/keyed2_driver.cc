// The driver table of the second keyed format and what the frame asks of it beyond the slots.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/restricted_read.h"
#include "keyed2/chain_records.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "keys/key_cursor.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

// Assembles the driver table of the second keyed format and the two slots defined here: reading
// and adding dictionary chain records, and switching raw reads on and off. The table starts as the
// unsupported table and fills only the slots this format serves. Both dictionary slots bracket
// their chain work with LockHeader and UnlockHeader. The kind facts read the cached header image
// and its record count through the file's block store, and fall back to null or -1 when the handle
// has no file state.
int32_t Keyed2RawReadMode(FileHandle* h, int32_t on) {
  FileControl* file = h->file;
  const int32_t previous = (file->flags & kFileRawRead) != 0 ? 1 : 0;
  // Only 1 turns raw reading on and restarts at record 0; any other value turns it off. The
  // previous setting comes back as 0 or 1.
  if (on == 1) {
    file->flags |= kFileRawRead;
    h->currentRecord = 0;
  } else {
    file->flags &= ~kFileRawRead;
  }
  return previous;
}

FileDriver MakeKeyed2FileDriver() {
  // Slots not assigned below keep the unsupported table's entries.
  FileDriver driver = kUnsupportedDriver;
  driver.close = Keyed2Close;
  driver.ExtWrite = Keyed2ExtWrite;
  driver.remove = Keyed2Remove;
  driver.CommitTX = Keyed2Commit;
  driver.RollbackTX = Keyed2Rollback;
  driver.dict = Keyed2Dict;
  driver.dict_add = Keyed2DictAdd;
  driver.DropKey = Keyed2DropKey;
  driver.seek = Keyed2Seek;
  driver.setpos = Keyed2Setpos;
  driver.getpos = Keyed2Getpos;
  driver.ExtReadDirect = Keyed2ExtReadDirect;
  driver.RawReadMode = Keyed2RawReadMode;
  driver.UnlockRecord = Keyed2UnlockRecord;
  driver.GetKey = qln::GetCallerKey;
  driver.RestrictedRead = qln::LocalRestrictedRead;
  driver.keyadjust = qln::AdjustCallerKey;
  driver.LockHeader = LockHeader;
  driver.UnlockHeader = UnlockHeader;
  return driver;
}

// StoreOf dereferences the kind part, so both pointers must be present first.
bool HasFileState(const FileHandle* h) { return h->file != nullptr && h->file->kindPart != nullptr; }

const uint8_t* CachedHeader(FileHandle* h) { return HasFileState(h) ? Header(*StoreOf(h)) : nullptr; }

int64_t HeaderRecordCount(FileHandle* h) {
  return HasFileState(h) ? static_cast<int64_t>(RecordCount(Header(*StoreOf(h)))) : -1;
}

}  // namespace

int32_t Keyed2Dict(FileHandle* h, int32_t index, void* buffer, int32_t capacity) {
  if (capacity < 0 || (buffer == nullptr && capacity > 0)) RaiseError(h, RMK_E_LENGTH);
  std::vector<uint8_t> payload;
  LockHeader(h);
  // A negative index skips the chain read, but the header lock is still taken and released either
  // way.
  const int32_t error = index < 0 ? RMK_E_INVALID_KEY
                                  : ReadChainRecord(h, StoreOf(h), Chain::kDictionary, index, &payload);
  UnlockHeader(h, 0, 0);
  if (error != 0) {
    h->errorNumber = error;
    return -1;
  }
  if (buffer != nullptr) {
    auto* out = static_cast<uint8_t*>(buffer);
    // The whole capacity is zeroed, then the payload is copied, cut to capacity: a 10-byte payload
    // into capacity 4 copies 4 bytes and returns 10.
    std::memset(out, 0, static_cast<size_t>(capacity));
    std::memcpy(out, payload.data(), std::min(payload.size(), static_cast<size_t>(capacity)));
  }
  return static_cast<int32_t>(payload.size());
}

int32_t Keyed2DictAdd(FileHandle* h, int32_t index, const void* data, int32_t length) {
  if (length < 0 || (data == nullptr && length > 0)) RaiseError(h, RMK_E_LENGTH);
  // Positions count from the head; one step back from it (-1) is a new head, further ones lie outside.
  if (index < -1) RaiseError(h, RMK_E_END_OF_FILE);
  LockHeader(h);
  BeginChange(h);
  const auto* payload = static_cast<const uint8_t*>(data);
  if (index == -1) {
    PrependChainRecord(h, StoreOf(h), Chain::kDictionary, payload, length);
  } else {
    PutChainRecord(h, StoreOf(h), Chain::kDictionary, index, payload, length);
  }
  // Inside a transaction the header is marked held, so the later commit or rollback deals with it.
  if (h->env->inTransaction != 0) h->file->flags |= kFileHeaderHeldTx;
  EndChange(h);
  UnlockHeader(h, 0, 0);
  return 0;
}

const FileDriver kKeyed2FileDriver = MakeKeyed2FileDriver();

// In the order of KindFacts's fields. The password of this format is set through dict_add, which the
// writing side brings.
const KindFacts kKeyed2FileFacts{/*ownFieldSeparator=*/true, /*keepsLongRecords=*/true, ActiveKeyWidthWithoutSuffix,
                                 KeyLengthOfHandle, CachedHeader, HeaderRecordCount, NoPassword,
                                 /*sendRestriction=*/nullptr};

}  // namespace qln::keyed2
