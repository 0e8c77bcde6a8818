// The key cursor of a keyed handle: selecting a key, searching and stepping its index, building a
// record's key values, and the handle's position, over the format's KeyStore.
//
// A handle's position: `activeKey` (the key that stepping follows), `currentRecord`, `currentBlock`
// and `currentSlot` (the leaf entry), and `keyBuffer` (the current key value in stored form; a length
// byte of 255 means no current key). A search leaves its result in the `saved*` fields, which a
// positioning call copies into the position.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/records.h"
#include "keys/index_tree.h"
#include "keys/key_model.h"
#include "keys/key_store.h"

namespace qln {

using KeyValue = std::array<uint8_t, kKeyValueCapacity>;

// The cursor state a keyed handle keeps (FileHandle::keyCursor points at it).
struct KeyCursor {
  const KeyStore* store;
  IndexTree tree;                 // the selected key's geometry and node access
  SearchPath path;
  TreePosition found;             // the last search or step
  KeyValue keyBuffer;             // FileHandle::keyBuffer points here
  KeyValue savedKey;              // FileHandle::savedKey points here
  KeyValue workKey;
  KeyValue newKey;
  std::vector<KeyValue> replacedValues;    // a replaced record's values of keys 1.. (index upkeep)
  std::vector<uint8_t> replacedHasEntry;   // whether it had an entry in each of those keys
};

// Makes `cursor` the handle's, over `store`, with no current key, and selects key 0.
void AttachKeyCursor(FileHandle* h, KeyCursor* cursor, const KeyStore* store);

inline KeyCursor& CursorOf(FileHandle* h) { return *h->keyCursor; }

// Everything a read may move, so an optimistic attempt can be undone.
struct HandlePosition {
  int32_t activeKey;
  uint32_t currentRecord;
  uint32_t currentBlock;
  int32_t currentSlot;
  KeyValue keyBuffer;
};
HandlePosition SavePosition(const FileHandle* h);
void RestorePosition(FileHandle* h, const HandlePosition& position);
// Copies the last search result into the position.
void TakeSavedPosition(FileHandle* h);

// The active key's width without the 4-byte suffix that alternate and duplicate keys carry (0 for a
// key number outside the file's keys).
int32_t ActiveKeyWidthWithoutSuffix(FileHandle* h);

// Makes key k the handle's selected key (its tree and widths).
void SelectKey(FileHandle* h, int32_t k);
// The selected key's definition.
const KeyDefinition& SelectedKey(FileHandle* h);
// The selected key's tree with its root as the header image has it now, ready for reading and changing.
IndexTree SelectedTree(FileHandle* h);

// The key index a slot works on: 1.. from the caller, 0 and below the active key; raises 6 beyond the
// file's keys.
int32_t CallerKeyIndex(FileHandle* h, int32_t keyNumber);
// Builds the stored form of a caller's key for the selected key into `value` (length byte + bytes); a
// length of -1 means an empty key. Raises 7 for a length the key cannot take.
void CallerKeyToValue(FileHandle* h, const void* key, int32_t keyLength, uint8_t* value);

// The keyadjust slot of both keyed formats: converts a caller's key for key `keyNumber` to its stored
// form in place, writing at most keyLength bytes (the stored form is cut there when it is longer: the
// key's full width with padded keys, a numeric segment's full size). Returns 0.
int32_t AdjustCallerKey(FileHandle* h, void* key, int32_t keyLength, int32_t keyNumber);

// The search of the seek slot of both keyed formats: looks for `value` (stored form) in key k, moves
// the position to the result and makes k the active key. Returns 0 when found; otherwise -1 with
// error 3 set (not raised), and keyBuffer holds `value`, so that stepping goes on from there.
int32_t SeekStoredKey(FileHandle* h, int32_t k, const uint8_t* value);

// The GetKey slot of both keyed formats: the value of key `keyNumber` (-1: the active key) of the
// current record, in the caller's form, cut to `capacity`; 0 without a current record. Raises 6 for a
// key the file does not have, 7 for a buffer shorter than the key without its suffix.
int32_t GetCallerKey(FileHandle* h, void* buffer, int32_t capacity, int32_t keyNumber);

// Searches the selected key for `value` (stored form). Returns 0 when found exactly, 3 otherwise;
// the result is in the saved fields. `askWalk` asks to climb to the next leaf past stale separators.
int32_t SearchKey(FileHandle* h, const uint8_t* value, bool askWalk);
// The same, counting a stored value that only adds the 4-byte suffix to `value` as exact.
int32_t SearchWithSuffix(FileHandle* h, const uint8_t* value);
// Steps n entries (+1, -1, 0) in the order of the selected key from the current key; the result is in
// the saved fields. Returns 0 or 4.
int32_t StepKeyOrder(FileHandle* h, int32_t n);

// Builds the value of key k for the record at `address` whose image is `image` (the record buffer when
// null), into `value`. Alternate keys get the record's suffix when `withSuffix`; the primary key's
// serial suffix is the caller's. Returns false when the record has no entry in that key (a null key).
bool BuildRecordKey(FileHandle* h, int32_t k, uint32_t address, bool withSuffix, uint8_t* value,
                    const uint8_t* image = nullptr);
// Finds the entry of key k that belongs to the record at `address` (in the record buffer) and moves
// the position there. Returns false when there is none; the cursor's workKey then holds the built value.
bool PositionOnRecord(FileHandle* h, int32_t k, uint32_t address);

}  // namespace qln
