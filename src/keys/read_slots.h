// The read slots both keyed formats share (templates over the format, so each format's steps inline):
// ExtReadDirect with the positioning of its read modes, and setpos. `Format` gives, as static members:
//
//   Lock(h), Unlock(h), StillValid(h)   the header lock and the validation of a read made without it
//   KeyOnly(h)                          the file has no records, only keys
//   ExternalKeyLength(h)                X of the record image
//   ReadRecordAt(h, signedAddress)      the record at an address into the record buffer: 0 or an error
//   TryCachedLeafStep(h, n)             steps inside a cached leaf when the format can; true when done
//   StepPhysical(h, n)                  steps in physical order; raises at either end
//   Continues(h)                        the record last read has continuation pieces
//   CopyRecordOut(h, buffer, capacity, offset)   keys/record_copy.h over the format's pieces
//   LeafOfPosition(position, &node, &entry), the leaf entry a key-only file's position names
#pragma once

#include <cstring>

#include "core/errors.h"
#include "core/locking.h"
#include "keys/index_node_format.h"
#include "keys/key_cursor.h"
#include "keys/optimistic_read.h"
#include "qlnio.h"

namespace qln {

// Moves to the record that the read mode asks for and reads it into the record buffer.
template <typename Format>
void PositionForRead(FileHandle* h, int32_t mode, uint32_t position) {
  const int32_t select = mode & 0xFF;
  const bool releaseKept = (mode & RMK_READ_UNLOCK_KEPT) != 0;
  if (select != RMK_READ_CURRENT && select != RMK_READ_NEXT && select != RMK_READ_PREVIOUS) {
    if (position == 0 || Format::KeyOnly(h)) RaiseError(h, RMK_E_FUNCTION_CODE);
    if (releaseKept) UnlockRecords(h, RMK_ALL_RECORDS);
    const int32_t error = Format::ReadRecordAt(h, static_cast<int32_t>(position));
    if (error != 0) RaiseError(h, error);
    h->currentRecord = position;
    if (!PositionOnRecord(h, h->activeKey, position)) {
      h->keyBuffer[0] = kEndMarkerKeyLength;
      h->currentBlock = 0;
      h->currentSlot = 0;
    }
    return;
  }
  const int32_t n = select == RMK_READ_NEXT ? 1 : select == RMK_READ_PREVIOUS ? -1 : 0;
  if ((h->file->flags & kFileRawRead) != 0) {
    if (releaseKept) UnlockRecords(h, RMK_ALL_RECORDS);
    Format::StepPhysical(h, n);
    return;
  }
  // A read that lets the kept locks go takes the full step, which lets them go before it reads.
  if (!releaseKept && Format::TryCachedLeafStep(h, n)) return;
  SelectKey(h, h->activeKey);
  const int32_t stepped = StepKeyOrder(h, n);
  if (stepped != 0) RaiseError(h, stepped);
  if (releaseKept) UnlockRecords(h, RMK_ALL_RECORDS);
  const int32_t error = Format::ReadRecordAt(h, static_cast<int32_t>(h->savedRecord));
  if (error != 0) RaiseError(h, error);
  TakeSavedPosition(h);
}

template <typename Format>
int32_t ReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t offset, uint32_t position) {
  if (offset < 0) RaiseError(h, RMK_E_RECORD_OFFSET);
  if ((mode & RMK_READ_LOCK) != 0) h->flags |= kHandleRecordLockAsked;
  auto* out = static_cast<uint8_t*>(buffer);
  return RunOptimisticRead<Format>(h, [&] {
    PositionForRead<Format>(h, mode, position);
    h->readPointer = Format::ExternalKeyLength(h) + 3;
    if ((mode & RMK_READ_LOCK) != 0) KeepRecordLock(h);
    FileControl* file = h->file;
    // A record in pieces is read under its record lock, so that no writer changes it half-way.
    const bool temporaryLock = Format::Continues(h) && file->lockedLength == 0 && !IsKept(file, h->currentRecord);
    if (temporaryLock) LockRecordOrRaise(h, h->currentRecord);
    const int32_t result = Format::CopyRecordOut(h, out, capacity, offset);
    if (temporaryLock) ReleaseRecordLock(h);
    return result;
  });
}

// setpos: a record address (the record read, its key of the active key built), or for a key-only file
// a leaf entry. Returns 0 or the error number of a record that does not read.
template <typename Format>
int32_t SetPosition(FileHandle* h, uint32_t position) {
  Format::Lock(h);
  SelectKey(h, h->activeKey);
  if (!Format::KeyOnly(h)) {
    const int32_t error = Format::ReadRecordAt(h, static_cast<int32_t>(position));
    if (error != 0) {
      Format::Unlock(h);
      return error;
    }
    if (!BuildRecordKey(h, h->activeKey, position, true, h->keyBuffer)) h->keyBuffer[0] = kEndMarkerKeyLength;
    h->currentRecord = position;
    h->currentBlock = 0;
    h->currentSlot = 0;
  } else {
    uint32_t block = 0;
    int32_t slot = 0;
    Format::LeafOfPosition(position, &block, &slot);
    const uint8_t* node = CursorOf(h).store->fetchNode(h, block);
    if (slot >= node[kNodeCount] || slot >= h->entriesPerBlock) RaiseError(h, RMK_E_INVALID_KEY);
    std::memset(h->keyBuffer, 0, kKeyValueCapacity);
    std::memcpy(h->keyBuffer, NodeEntry(node, slot, SelectedKey(h).storedLength) + kEntryKeyLength,
                static_cast<size_t>(h->keyLength));
    h->currentRecord = 0;
    h->currentBlock = block;
    h->currentSlot = slot;
  }
  Format::Unlock(h);
  return 0;
}

// seek by a key (the caller's key number and key): leaves physical order, searches the key and takes
// the result as the position (key_cursor.h, SeekStoredKey).
template <typename Format>
int32_t SeekCallerKey(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber) {
  h->file->flags &= ~kFileRawRead;
  const int32_t k = CallerKeyIndex(h, keyNumber);
  SelectKey(h, k);
  uint8_t* value = CursorOf(h).newKey.data();
  CallerKeyToValue(h, key, keyLength, value);
  return RunOptimisticRead<Format>(h, [&] { return SeekStoredKey(h, k, value); });
}

}  // namespace qln
