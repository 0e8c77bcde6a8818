// Keeping every key's index in step with a record that a write stores, replaces or removes, over the
// format's KeyStore: uniqueness checks, the entries of a new record, the entries that change when a
// record is replaced, and the alternate entries of a removed record.
#pragma once

#include <cstdint>

#include "keys/key_cursor.h"

namespace qln {

// The record a write replaces, as the index upkeep needs it.
struct ReplacedRecord {
  bool replacing = false;
  uint32_t address = 0;
  KeyValue key0{};   // its key 0 entry (with the serial suffix when key 0 allows duplicates)
};

// Inserts `value` for the record at `address` into the selected key.
void InsertKeyValue(FileHandle* h, const uint8_t* value, uint32_t address);
// Deletes `value` from the selected key when it is there exactly.
void DeleteKeyValue(FileHandle* h, const uint8_t* value);

// Notes the values of keys 1.. of the record being replaced (in the record buffer) in the cursor.
void NoteReplacedValues(FileHandle* h, const ReplacedRecord& old);

// Raises 26 when a key that must stay unique already holds a value of the new record (the image in
// recordBuffer2); key 0 is checked only when `key0Changed`. A replaced record keeps its own values.
void CheckUniqueness(FileHandle* h, const ReplacedRecord& old, bool key0Changed);
// The same check, answering instead of raising: true when a key that must stay unique already holds a
// value of the new record.
bool HoldsDuplicate(FileHandle* h, const ReplacedRecord& old, bool key0Changed);

// Keeps every key's index in step with the record stored at `address` (its image in recordBuffer2);
// a new record of a key 0 with duplicates gets `serialSuffix`, a replaced one keeps its own. Returns the
// record's key 0 value in `key0Value`.
void MaintainIndexes(FileHandle* h, const ReplacedRecord& old, uint32_t address, uint32_t serialSuffix,
                     uint8_t* key0Value);

// Deletes the entries of keys 1.. of the record at `address` (in the record buffer).
void RemoveAlternateEntries(FileHandle* h, uint32_t address);

}  // namespace qln
