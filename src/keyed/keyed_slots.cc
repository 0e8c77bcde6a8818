// The small slots of the first keyed format around positioning: seek, setpos, getpos, GetKey,
// keyadjust, RawReadMode and UnlockRecord.
#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "core/registry.h"
#include "keyed/keyed_position.h"
#include "keyed/keyed_slots.h"
#include "keys/read_slots.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

// Implements the positioning slots of the keyed format. A seek with key number -1000, or turning
// raw read mode on, needs the block format; either one sets the shared raw-read flag on the file,
// and the seek always moves to the first block. Every other seek, and every setpos, goes to the
// shared format templates.
constexpr int32_t kPhysicalOrderKey = -1000;

bool BlockFormat(FileHandle* h) { return IsBlockFormat(FileState(h).header); }

}  // namespace

int32_t KeyedSeek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber) {
  FileControl* file = h->file;
  if (keyNumber == kPhysicalOrderKey) {
    if (!BlockFormat(h)) RaiseError(h, RMK_E_KEY_NUMBER);
    file->flags |= kFileRawRead;
    h->currentRecord = kFirstBlockOffset;
    h->keyBuffer[0] = kEndMarkerKeyLength;
    return 0;
  }
  return SeekCallerKey<KeyedFormat>(h, key, keyLength, keyNumber);
}

int32_t KeyedSetpos(FileHandle* h, uint32_t position) { return SetPosition<KeyedFormat>(h, position); }

int32_t KeyedGetpos(FileHandle* h) {
  // Files with a positive maximum record length report the current record address; the others
  // report the block address with the slot number ORed into its low bits.
  if (FileState(h).maxRecordLength > 0) return static_cast<int32_t>(h->currentRecord);
  return static_cast<int32_t>(h->currentBlock | static_cast<uint32_t>(h->currentSlot));
}

int32_t KeyedRawReadMode(FileHandle* h, int32_t on) {
  FileControl* file = h->file;
  const int32_t previous = (file->flags & kFileRawRead) != 0 ? 1 : 0;
  // Asking for the mode already set changes nothing and returns it.
  if (on == previous) return previous;
  if (on == 1) {
    if (!BlockFormat(h)) RaiseError(h, RMK_E_KEY_NUMBER);
    file->flags |= kFileRawRead;
    // A position already held is kept; only an unpositioned handle starts at the first block.
    if (h->currentRecord == 0) {
      h->currentRecord = kFirstBlockOffset;
      h->keyBuffer[0] = kEndMarkerKeyLength;
    }
  } else {
    file->flags &= ~kFileRawRead;
  }
  return previous;
}

int32_t KeyedUnlockRecord(FileHandle* h, uint32_t position) {
  // The header lock is held around the record unlock and then released.
  LockHeader(h);
  UnlockRecords(h, position);
  UnlockHeader(h, 1, 1);
  return 0;
}

}  // namespace qln::keyed
