/*
 * Keeps every key's index tree in step with a record that a write stores, replaces or removes.
 * Before a replace, NoteReplacedValues records the old record's alternate key values in the
 * cursor. HoldsDuplicate then tests the new image in recordBuffer2 against the indexes, skipping
 * the record's own entries. MaintainIndexes deletes and reinserts only the entries whose value or
 * address changed. Each insert or delete first runs SearchKey on the selected key, because that
 * search leaves in the cursor the path that InsertTreeEntry and DeleteTreeEntry work on.
 */
#include "keys/index_upkeep.h"

#include <cstring>

#include "core/errors.h"
#include "common/bytes.h"
#include "qlnio.h"

namespace qln {

namespace {

// Equal means the same length byte and the same bytes up to that length; bytes past the length are
// ignored.
bool SameValue(const uint8_t* a, const uint8_t* b) { return a[0] == b[0] && std::memcmp(a + 1, b + 1, a[0]) == 0; }

int32_t KeyCount(FileHandle* h) { return CursorOf(h).store->keyCount(h); }

}  // namespace

void InsertKeyValue(FileHandle* h, const uint8_t* value, uint32_t address) {
  // The search result is ignored: the entry goes in where the search stopped, whether or not an
  // equal value is already there. The tree takes the address negated.
  SearchKey(h, value, false);
  IndexTree tree = SelectedTree(h);
  InsertTreeEntry(&tree, &CursorOf(h).path, value, -static_cast<int32_t>(address));
}

void DeleteKeyValue(FileHandle* h, const uint8_t* value) {
  // A nonzero result means no exact entry, so nothing is deleted and no error is raised.
  if (SearchKey(h, value, false) != 0) return;
  IndexTree tree = SelectedTree(h);
  DeleteTreeEntry(&tree, &CursorOf(h).path);
}

void NoteReplacedValues(FileHandle* h, const ReplacedRecord& old) {
  KeyCursor& cursor = CursorOf(h);
  // The vectors only grow, so they keep one slot per key; slot 0 stays unused because key 0's old
  // value is carried in ReplacedRecord::key0.
  const auto count = static_cast<size_t>(KeyCount(h));
  if (cursor.replacedValues.size() < count) {
    cursor.replacedValues.resize(count);
    cursor.replacedHasEntry.resize(count);
  }
  for (size_t k = 1; k < count; ++k) {
    // Built from the record buffer (no image) with the old address's suffix; a null key stores 0,
    // and MaintainIndexes then has no entry to delete.
    cursor.replacedHasEntry[k] =
        BuildRecordKey(h, static_cast<int32_t>(k), old.address, true, cursor.replacedValues[k].data()) ? 1 : 0;
  }
}

void CheckUniqueness(FileHandle* h, const ReplacedRecord& old, bool key0Changed) {
  if (HoldsDuplicate(h, old, key0Changed)) RaiseError(h, RMK_E_DUPLICATE_KEY);
}

bool HoldsDuplicate(FileHandle* h, const ReplacedRecord& old, bool key0Changed) {
  KeyCursor& cursor = CursorOf(h);
  uint8_t* value = cursor.newKey.data();
  const int32_t count = KeyCount(h);
  // Key 0 is checked only when its value changes, since an unchanged primary value can only match
  // the record itself.
  for (int32_t k = key0Changed ? 0 : 1; k < count; ++k) {
    const KeyDefinition& key = cursor.store->key(h, k);
    // Key 0 must stay unique when it does not allow duplicates; alternate keys go by their unique
    // flag.
    const bool unique = k == 0 ? !key.duplicates : key.unique;
    if (!unique) continue;
    // Built without a suffix (address 0), so SearchWithSuffix below matches any record's entry
    // that carries this value.
    const bool present = BuildRecordKey(h, k, 0, false, value, h->recordBuffer2.data());
    if (!present) continue;
    const auto index = static_cast<size_t>(k);
    if (old.replacing && k > 0 && cursor.replacedHasEntry[index] != 0) {
      const uint8_t* withSuffix = cursor.replacedValues[index].data();
      // The replaced record's own entry is its value plus the suffix: for a new value of length 6,
      // a stored length of 10 with the same first 6 bytes is that record and not a duplicate.
      if (withSuffix[0] >= kKeySuffixSize && value[0] + kKeySuffixSize == withSuffix[0] &&
          std::memcmp(withSuffix + 1, value + 1, value[0]) == 0) {
        continue;  // the record keeps its own value
      }
    }
    SelectKey(h, k);
    if (SearchWithSuffix(h, value) == 0) return true;
  }
  return false;
}

void MaintainIndexes(FileHandle* h, const ReplacedRecord& old, uint32_t address, uint32_t serialSuffix,
                     uint8_t* key0Value) {
  KeyCursor& cursor = CursorOf(h);
  const KeyStore& store = *cursor.store;
  uint8_t* value = cursor.newKey.data();
  const int32_t count = KeyCount(h);
  // Each key's new value is built from recordBuffer2 with the suffix for the new address.
  for (int32_t k = 0; k < count; ++k) {
    const KeyDefinition& key = store.key(h, k);
    SelectKey(h, k);
    const bool present = BuildRecordKey(h, k, address, true, value, h->recordBuffer2.data());
    if (k == 0 && key.duplicates) {
      // The primary key's serial suffix: a new record's own, or the one the replaced record had.
      uint32_t suffix = serialSuffix;
      if (old.replacing && old.key0[0] >= kKeySuffixSize) {
        const uint8_t* stored = old.key0.data();
        // The suffix is the last kKeySuffixSize bytes of the stored value: for a length of 12 it
        // starts at stored + 9.
        suffix = GetBE32(stored + 1 + stored[0] - kKeySuffixSize);
      }
      PlaceKeySuffix(key, store.layout(h), value, suffix);
    }
    if (k == 0) std::memcpy(key0Value, value, kKeyValueCapacity);
    if (!old.replacing) {
      // A new record always gets a key 0 entry, even when the built value is null; an alternate
      // key only when the value is not null.
      if (present || k == 0) InsertKeyValue(h, value, address);
      continue;
    }
    const auto index = static_cast<size_t>(k);
    const uint8_t* before = k == 0 ? old.key0.data() : cursor.replacedValues[index].data();
    const bool hadEntry = k == 0 || cursor.replacedHasEntry[index] != 0;
    // Key 0 with the same value at the same address needs no work.
    if (k == 0 && address == old.address && SameValue(before, value)) continue;
    // An entry stays when its value and the record's address are unchanged (a suffix that is the
    // record's serial does not change when the record moves).
    if (k > 0 && hadEntry == present && (!present || (address == old.address && SameValue(before, value)))) continue;
    // The old entry goes before the new one is inserted, so both steps search the tree as it
    // stands at that moment.
    if (hadEntry) DeleteKeyValue(h, before);
    if (present || k == 0) InsertKeyValue(h, value, address);
  }
}

// Key 0 is left out; only keys 1 and up are rebuilt from the record buffer with the record's
// suffix, and each non-null value is deleted.
void RemoveAlternateEntries(FileHandle* h, uint32_t address) {
  uint8_t* value = CursorOf(h).newKey.data();
  const int32_t count = KeyCount(h);
  for (int32_t k = 1; k < count; ++k) {
    SelectKey(h, k);
    if (BuildRecordKey(h, k, address, true, value)) DeleteKeyValue(h, value);
  }
}

}  // namespace qln
