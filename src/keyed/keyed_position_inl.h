// The first format as the shared read frame and read slots see it (keys/optimistic_read.h,
// keys/read_slots.h).
#pragma once

#include "keys/optimistic_read.h"

namespace qln::keyed {

struct KeyedFormat {
  static void Lock(FileHandle* h) { LockHeader(h); }
  static void Unlock(FileHandle* h) { UnlockHeader(h, 0, 0); }
  static bool StillValid(FileHandle* h) { return ReadStillValid(h); }
  static bool KeyOnly(FileHandle* h) { return FileState(h).maxRecordLength == 0; }
  static int32_t ExternalKeyLength(FileHandle* h) { return FileState(h).externalKeyLength; }
  static int32_t ReadRecordAt(FileHandle* h, int32_t address) { return keyed::ReadRecordAt(h, address); }
  static bool TryCachedLeafStep(FileHandle* h, int32_t n) { return keyed::TryCachedLeafStep(h, n); }
  static void StepPhysical(FileHandle* h, int32_t n) { keyed::StepPhysical(h, n); }
  static bool Continues(FileHandle* h) { return FileState(h).continuationAddress != 0; }
  static int32_t CopyRecordOut(FileHandle* h, uint8_t* buffer, int32_t capacity, int32_t offset) {
    return CopyKeyedRecordOut(h, buffer, capacity, offset);
  }
  // A key-only file's position: the leaf's block address with the entry index in the low byte.
  static void LeafOfPosition(uint32_t position, uint32_t* node, int32_t* entry) {
    *node = position & 0x7FFFFF00u;
    *entry = static_cast<int32_t>(position & 0xFFu);
  }
};

}  // namespace qln::keyed
