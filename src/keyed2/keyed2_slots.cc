// The reading slots of the second keyed format: seek, ExtReadDirect, setpos, getpos, UnlockRecord.
// Searching and stepping in key order are the key cursor's; physical order walks the group maps.
#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "core/registry.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "keys/index_node_format.h"
#include "keys/read_slots.h"
#include "keys/record_copy.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

constexpr int32_t kPhysicalOrderKey = -1000;
// More continuation pieces than a record of 0x7FFF-byte pieces could need for the largest length.
constexpr int32_t kMaxContinuationPieces = 1 << 16;

int32_t ReadContinuation(FileHandle* h, uint32_t address, uint8_t* image, uint32_t* next) {
  const int32_t error = ReadImageAt(h, -static_cast<int32_t>(address), image);
  *next = FileState(h).continuationAddress;
  return error;
}

int32_t CopyKeyed2RecordOut(FileHandle* h, uint8_t* buffer, int32_t capacity, int32_t offset) {
  const Keyed2FileState& state = FileState(h);
  const RecordCopySource source{state.externalKeyLength, state.maxRecordLength == 0, state.continuationAddress,
                                kMaxContinuationPieces, HandleState(h).workBuffer.data(), ReadContinuation};
  return CopyRecordOut(h, source, buffer, capacity, offset);
}

// This format as the shared read frame and read slots see it (keys/read_slots.h).
struct Keyed2Format {
  static void Lock(FileHandle* h) { LockHeader(h); }
  static void Unlock(FileHandle* h) { UnlockHeader(h, 0, 0); }
  static bool StillValid(FileHandle* h) { return ReadStillValid(h); }
  static bool KeyOnly(FileHandle* h) { return FileState(h).maxRecordLength == 0; }
  static int32_t ExternalKeyLength(FileHandle* h) { return FileState(h).externalKeyLength; }
  static int32_t ReadRecordAt(FileHandle* h, int32_t address) { return keyed2::ReadRecordAt(h, address); }
  // No stepping within a cached leaf: every step goes through the key cursor.
  static bool TryCachedLeafStep(FileHandle* /*h*/, int32_t /*n*/) { return false; }
  static void StepPhysical(FileHandle* h, int32_t n) { keyed2::StepPhysical(h, n); }
  static bool Continues(FileHandle* h) { return FileState(h).continuationAddress != 0; }
  static int32_t CopyRecordOut(FileHandle* h, uint8_t* buffer, int32_t capacity, int32_t offset) {
    return CopyKeyed2RecordOut(h, buffer, capacity, offset);
  }
  // A key-only file's position: the leaf's logical block * 256 + the entry index.
  static void LeafOfPosition(uint32_t position, uint32_t* node, int32_t* entry) {
    *node = AddressBlock(position);
    *entry = AddressSlot(position);
  }
};

}  // namespace

int32_t Keyed2Seek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber) {
  FileControl* file = h->file;
  if (keyNumber == kPhysicalOrderKey) {
    file->flags |= kFileRawRead;
    h->currentRecord = 0;
    h->keyBuffer[0] = kEndMarkerKeyLength;
    return 0;
  }
  return SeekCallerKey<Keyed2Format>(h, key, keyLength, keyNumber);
}

int32_t Keyed2ExtReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t offset,
                            uint32_t position) {
  return ReadDirect<Keyed2Format>(h, buffer, capacity, mode, offset, position);
}

int32_t Keyed2Setpos(FileHandle* h, uint32_t position) { return SetPosition<Keyed2Format>(h, position); }

int32_t Keyed2Getpos(FileHandle* h) {
  if (FileState(h).maxRecordLength > 0) return static_cast<int32_t>(h->currentRecord);
  return static_cast<int32_t>(RecordAddress(h->currentBlock, h->currentSlot));
}

int32_t Keyed2UnlockRecord(FileHandle* h, uint32_t position) {
  LockHeader(h);
  UnlockRecords(h, position);
  UnlockHeader(h, 1, 1);
  return 0;
}

}  // namespace qln::keyed2
