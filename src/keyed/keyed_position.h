// Searching and stepping a keyed file's indexes, and the handle position they move.
//
// A handle's position: `activeKey` (the key that stepping follows), `currentRecord`, `currentBlock`
// and `currentSlot` (the leaf entry), and `keyBuffer` (the current key value in stored form; a length
// byte of 255 means no current key). A search leaves its result in the `saved*` fields, which a
// positioning call copies into the position.
#pragma once

#include <array>
#include <cstdint>

#include "keyed/keyed_file.h"

namespace qln::keyed {

// Everything a read may move, so an optimistic attempt can be undone.
struct HandlePosition {
  int32_t activeKey;
  uint32_t currentRecord;
  uint32_t currentBlock;
  int32_t currentSlot;
  std::array<uint8_t, kKeyValueCapacity> keyBuffer;
};
HandlePosition SavePosition(const FileHandle* h);
void RestorePosition(FileHandle* h, const HandlePosition& position);

// Copies the last search result into the position.
void TakeSavedPosition(FileHandle* h);
// The selected key's definition.
const KeyDefinition& SelectedKey(FileHandle* h);

// Searches the selected key for `value` (stored form). Returns 0 when found exactly, 3 otherwise;
// the result is in the saved fields. `askWalk` asks to climb to the next leaf past stale separators.
int32_t SearchKey(FileHandle* h, const uint8_t* value, bool askWalk);
// The same, counting a stored value that only adds the 4-byte suffix to `value` as exact.
int32_t SearchWithSuffix(FileHandle* h, const uint8_t* value);

// Steps n entries (+1, -1, 0) in the order of the selected key from the current key; the result is in
// the saved fields. Returns 0 or 4.
int32_t StepKeyOrder(FileHandle* h, int32_t n);
// Steps inside the cached current leaf when that is possible without reading the index; true when the
// position moved.
bool TryCachedLeafStep(FileHandle* h, int32_t n);
// Steps n records (+1, -1, 0) in physical order; raises 4 at either end.
void StepPhysical(FileHandle* h, int32_t n);

// Builds the value of key k for the record at `address` whose image is `image` (the record buffer when
// null), into `value`. Alternate keys get the address as suffix when `withSuffix`; the primary key's
// serial suffix is the caller's. Returns false when the record has no entry in that key (a null key).
bool BuildRecordKey(FileHandle* h, int32_t k, uint32_t address, bool withSuffix, uint8_t* value,
                    const uint8_t* image = nullptr);
// Finds the entry of key k that belongs to the record at `address` (in the record buffer) and moves
// the position there. Returns false when there is none; hs.workKey then holds the built value.
bool PositionOnRecord(FileHandle* h, int32_t k, uint32_t address);

// Runs a read without the header lock when the file allows it, validating it afterwards, and under
// the header lock otherwise or when the validation fails.
template <typename Body>
int32_t RunOptimistic(FileHandle* h, Body&& body);

}  // namespace qln::keyed

#include "keyed/keyed_position_inl.h"
