/*
 * Implements the key cursor of a keyed handle. SelectKey loads a key's widths and tree access into
 * the handle and the cursor. Searches and steps run on SelectedTree, leave their hit in
 * cursor.found, and TakeFound copies it into the handle's saved fields, which positioning calls
 * then make current with TakeSavedPosition. SavePosition and RestorePosition snapshot the position
 * and put it back. Any call that searches needs SelectKey first, because SearchKey, SelectedTree
 * and SelectedKey all read h->keyNumber.
 */
#include "keys/key_cursor.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/registry.h"
#include "qlnio.h"

namespace qln {

namespace {

// Adapts the tree layer's error callback, which gets the handle as void*, to RaiseError on that
// handle.
void FailTree(void* handle, int32_t errorNumber) { RaiseError(static_cast<FileHandle*>(handle), errorNumber); }

const KeyStore& StoreOf(FileHandle* h) { return *CursorOf(h).store; }

void TakeFound(FileHandle* h) {
  const KeyCursor& cursor = CursorOf(h);
  h->savedRecord = cursor.found.record;
  h->savedBlock = cursor.found.block;
  h->savedSlot = cursor.found.slot;
  // Records the selected key (keyNumber), not activeKey, so TakeSavedPosition makes the searched
  // key active.
  h->savedKeyNumber = h->keyNumber;
  std::memcpy(h->savedKey, cursor.found.key, kKeyValueCapacity);
}

bool HasPrefix(const uint8_t* stored, const uint8_t* value) {
  // True only when stored is exactly value plus a suffix: a value of length 5 matches a stored
  // length of 9 with the same first 5 bytes.
  return stored[0] == value[0] + kKeySuffixSize && std::memcmp(stored + 1, value + 1, value[0]) == 0;
}

// Checks a caller's key length against the selected key (a length of -1 means an empty key).
int32_t CheckedKeyLength(FileHandle* h, int32_t keyLength) {
  // The accepted range is 0 to segmentWidth + 1; with padded keys the length must also stay below
  // storedLength + 1. A length of -1 becomes 0, and any other negative length raises.
  const int32_t length = keyLength == -1 ? 0 : keyLength;
  const KeyDefinition& key = SelectedKey(h);
  if (length < 0 || length > key.segmentWidth + 1) RaiseError(h, RMK_E_LENGTH);
  if (StoreOf(h).layout(h).paddedKeys && length >= key.storedLength + 1) RaiseError(h, RMK_E_LENGTH);
  return length;
}

}  // namespace

void AttachKeyCursor(FileHandle* h, KeyCursor* cursor, const KeyStore* store) {
  cursor->store = store;
  // The handle's keyBuffer and savedKey point into the cursor's arrays, so the cursor must stay
  // alive while the handle uses them.
  cursor->keyBuffer[0] = kEndMarkerKeyLength;  // no current key
  h->keyCursor = cursor;
  h->keyBuffer = cursor->keyBuffer.data();
  h->savedKey = cursor->savedKey.data();
  SelectKey(h, 0);
}

HandlePosition SavePosition(const FileHandle* h) {
  // Only the position fields and a copy of keyBuffer are kept; the saved* search fields are not
  // part of it.
  HandlePosition position{h->activeKey, h->currentRecord, h->currentBlock, h->currentSlot, {}};
  std::memcpy(position.keyBuffer.data(), h->keyBuffer, kKeyValueCapacity);
  return position;
}

void RestorePosition(FileHandle* h, const HandlePosition& position) {
  h->activeKey = position.activeKey;
  h->currentRecord = position.currentRecord;
  h->currentBlock = position.currentBlock;
  h->currentSlot = position.currentSlot;
  std::memcpy(h->keyBuffer, position.keyBuffer.data(), kKeyValueCapacity);
}

void TakeSavedPosition(FileHandle* h) {
  h->activeKey = h->savedKeyNumber;
  h->currentRecord = h->savedRecord;
  h->currentBlock = h->savedBlock;
  h->currentSlot = h->savedSlot;
  std::memcpy(h->keyBuffer, h->savedKey, kKeyValueCapacity);
}

int32_t ActiveKeyWidthWithoutSuffix(FileHandle* h) {
  // A negative or out-of-range activeKey gives 0 rather than reading a missing key definition.
  const bool valid = h->activeKey >= 0 && h->activeKey < StoreOf(h).keyCount(h);
  return valid ? StoreOf(h).key(h, h->activeKey).segmentWidth : 0;
}

const KeyDefinition& SelectedKey(FileHandle* h) { return StoreOf(h).key(h, h->keyNumber); }

void SelectKey(FileHandle* h, int32_t k) {
  KeyCursor& cursor = CursorOf(h);
  const KeyStore& store = *cursor.store;
  const int32_t width = store.key(h, k).storedLength;
  h->keyNumber = k;
  // Lengths on the handle count the length byte: a stored width of 14 gives keyLength 15.
  h->keyLength = width + 1;
  h->keyEntrySize = NodeEntrySize(width);
  h->entriesPerBlock = NodeCapacity(h->blockSize, width);
  // The access callbacks are rebuilt on every selection from the handle and the store; the root is
  // not set here.
  cursor.tree.access = TreeAccess{h,
                                  store.fetchNode,
                                  FailTree,
                                  store.changeNode,
                                  store.allocateNode,
                                  store.releaseNode,
                                  store.setRoot};
  cursor.tree.errors = store.treeErrors;
  cursor.tree.keyWidth = width;
  cursor.tree.capacity = h->entriesPerBlock;
}

IndexTree SelectedTree(FileHandle* h) {
  IndexTree tree = CursorOf(h).tree;
  // The root is read from the store at each call, so each tree taken sees the root as it stands
  // then.
  tree.root = StoreOf(h).root(h, h->keyNumber);
  return tree;
}

int32_t CallerKeyIndex(FileHandle* h, int32_t keyNumber) {
  // A caller's keyNumber counts from 1, so 3 gives index 2; 0 or less means the active key, which
  // is not range-checked here.
  const int32_t k = keyNumber >= 1 ? keyNumber - 1 : h->activeKey;
  if (k >= StoreOf(h).keyCount(h)) RaiseError(h, RMK_E_KEY_NUMBER);
  return k;
}

void CallerKeyToValue(FileHandle* h, const void* key, int32_t keyLength, uint8_t* value) {
  const int32_t length = CheckedKeyLength(h, keyLength);
  const KeyDefinition& definition = SelectedKey(h);
  // Zeroing first leaves every byte past the key's length at 0. With a length of -1, conversion is
  // skipped and the value stays empty.
  std::memset(value, 0, kKeyValueCapacity);
  if (length > 0) std::memcpy(value + 1, key, static_cast<size_t>(length));
  int32_t converted = length;
  if (keyLength != -1) {
    const int32_t error = CallerKeyToStored(definition, value + 1, &converted, kKeyValueCapacity - 1);
    if (error != 0) RaiseError(h, error);
  }
  // With padded keys the length byte is the key's full stored length; otherwise it is the
  // converted length, which a numeric segment may have grown.
  value[0] = static_cast<uint8_t>(StoreOf(h).layout(h).paddedKeys ? definition.storedLength : converted);
}

int32_t AdjustCallerKey(FileHandle* h, void* key, int32_t keyLength, int32_t keyNumber) {
  const int32_t k = CallerKeyIndex(h, keyNumber);
  SelectKey(h, k);
  uint8_t* value = CursorOf(h).newKey.data();
  CallerKeyToValue(h, key, keyLength, value);
  // The stored form fills the key's width with padded keys and may grow a numeric segment, but the
  // caller's buffer is only known to hold keyLength bytes: the form is cut there.
  const int32_t formed =
      StoreOf(h).layout(h).paddedKeys ? SelectedKey(h).storedLength : std::max<int32_t>(value[0], keyLength);
  // With keyLength 3 and a numeric segment 8 bytes wide, formed is 8 but only 3 bytes go back into
  // the caller's buffer.
  const int32_t width = std::min(formed, keyLength);
  if (width > 0) std::memcpy(key, value + 1, static_cast<size_t>(width));
  return 0;
}

int32_t SearchKey(FileHandle* h, const uint8_t* value, bool askWalk) {
  KeyCursor& cursor = CursorOf(h);
  // Walking only applies to suffixed keys, and only when asked or when the store says separators
  // may not be exact.
  const bool walk = SelectedKey(h).hasSuffix && (askWalk || !cursor.store->separatorsExact(h));
  const int32_t result = SearchTree(SelectedTree(h), value, walk, &cursor.path, &cursor.found);
  // The saved fields are filled even when the search misses, and then describe the place where it
  // stopped.
  TakeFound(h);
  return result;
}

int32_t SearchWithSuffix(FileHandle* h, const uint8_t* value) {
  const int32_t result = SearchKey(h, value, true);
  // The stop must be on an entry whose stored value is this value plus a suffix: "ab" of length 2
  // matches a stored length of 6 starting "ab".
  if (result != 0 && SelectedKey(h).hasSuffix && CursorOf(h).found.atEntry && HasPrefix(h->savedKey, value)) {
    return 0;
  }
  return result;
}

int32_t StepKeyOrder(FileHandle* h, int32_t n) {
  KeyCursor& cursor = CursorOf(h);
  // Without a current key the search is for a zero-filled value.
  const bool noCurrentKey = h->keyBuffer[0] == kEndMarkerKeyLength;
  cursor.workKey.fill(0);
  if (!noCurrentKey) std::memcpy(cursor.workKey.data(), h->keyBuffer, kKeyValueCapacity);
  const int32_t found = SearchKey(h, cursor.workKey.data(), false);
  int32_t moves = n;
  if (found != 0) {
    // A missed search stands on the successor, so n = 1 becomes 0 moves; n = 0 and n = -1 are left
    // as they are.
    if (moves >= 1) moves -= 1;  // the search already stands on the next greater entry
  } else if (noCurrentKey) {
    moves -= 1;
  }
  const IndexTree tree = SelectedTree(h);
  const int32_t result = StepTree(tree, &cursor.path, moves, &cursor.found);
  if (result != 0) return result;
  // A step that does not move in the direction of n from the previous key raises the tree's
  // damaged-node error; a failed StepTree returns first and leaves the saved fields untouched.
  if (!noCurrentKey && !MovedInKeyOrder(cursor.workKey.data(), cursor.found.key, n, tree.keyWidth)) {
    RaiseError(h, tree.errors.damagedNode);
  }
  TakeFound(h);
  return 0;
}

bool BuildRecordKey(FileHandle* h, int32_t k, uint32_t address, bool withSuffix, uint8_t* value,
                    const uint8_t* image) {
  const KeyStore& store = StoreOf(h);
  const KeyDefinition& key = store.key(h, k);
  const RecordView record = store.recordView(h, image == nullptr ? h->recordBuffer.data() : image);
  // Only suffixed keys without duplicates get the address-based suffix here; key 0 with duplicates
  // gets its serial through PlaceKeySuffix in the caller.
  const bool suffixed = withSuffix && key.hasSuffix && !key.duplicates;
  const uint32_t suffix = suffixed ? store.suffixFor(h, address) : 0;
  bool isNull = false;
  std::memset(value, 0, kKeyValueCapacity);
  const int32_t error =
      BuildKeyValue(key, store.layout(h), record, suffixed ? &suffix : nullptr, value, kKeyValueCapacity, &isNull);
  // A build error raises; a null key is no error and returns false.
  if (error != 0) RaiseError(h, error);
  return !isNull;
}

bool PositionOnRecord(FileHandle* h, int32_t k, uint32_t address) {
  KeyCursor& cursor = CursorOf(h);
  SelectKey(h, k);
  const KeyDefinition& key = SelectedKey(h);
  uint8_t* value = cursor.workKey.data();
  if (!BuildRecordKey(h, k, address, true, value)) return false;
  bool found = false;
  if (key.duplicates) {
    // Equal primary keys differ only by their serial suffix: walk them until the record's own entry.
    SearchKey(h, value, true);
    const IndexTree tree = SelectedTree(h);
    KeyValue passed;
    while (cursor.found.atEntry && HasPrefix(cursor.found.key, value)) {
      if (cursor.found.record == address) {
        found = true;
        break;
      }
      std::memcpy(passed.data(), cursor.found.key, kKeyValueCapacity);
      // Reaching the end of the key's order stops the walk with found still false.
      if (StepTree(tree, &cursor.path, 1, &cursor.found) != 0) break;
      if (!MovedInKeyOrder(passed.data(), cursor.found.key, 1, tree.keyWidth)) RaiseError(h, tree.errors.damagedNode);
    }
    TakeFound(h);
  } else {
    // An alternate key's value carries this record's suffix, so an exact hit must also belong to
    // this record.
    found = SearchKey(h, value, false) == 0 && h->savedRecord == address;
  }
  if (found) TakeSavedPosition(h);
  return found;
}

int32_t GetCallerKey(FileHandle* h, void* buffer, int32_t capacity, int32_t keyNumber) {
  const KeyStore& store = *CursorOf(h).store;
  if (buffer == nullptr || capacity < 1) RaiseError(h, RMK_E_LENGTH);
  // Unlike CallerKeyIndex, keyNumber here counts from 0, and -1 means the active key.
  const int32_t k = keyNumber == -1 ? h->activeKey : keyNumber;
  if (k < 0 || k >= store.keyCount(h)) RaiseError(h, RMK_E_KEY_NUMBER);
  SelectKey(h, k);
  const KeyDefinition& key = SelectedKey(h);
  // The buffer must hold the key without its suffix, e.g. a storedLength of 14 with a suffix needs
  // a capacity of 11.
  if (capacity < key.storedLength + 1 - (key.hasSuffix ? kKeySuffixSize : 0)) RaiseError(h, RMK_E_LENGTH);

  uint8_t* value = CursorOf(h).workKey.data();
  // The active key's current value is taken from keyBuffer when it holds one, which a length byte
  // of 0 or the end marker rules out.
  if (k == h->activeKey && h->keyBuffer[0] != 0 && h->keyBuffer[0] != kEndMarkerKeyLength) {
    std::memcpy(value, h->keyBuffer, kKeyValueCapacity);
  } else {
    if (h->currentRecord == 0) return 0;
    EnterFile(h);
    // Rereads the current record by its negated address into the record buffer, from which the key
    // is rebuilt.
    const int32_t error = store.readRecord(h, -static_cast<int32_t>(h->currentRecord));
    if (error != 0) RaiseError(h, error);
    // Found: the position moves to k's entry and keyBuffer holds it; otherwise workKey holds the value
    // built from the record.
    if (PositionOnRecord(h, k, h->currentRecord)) std::memcpy(value, h->keyBuffer, kKeyValueCapacity);
    LeaveFile(h);
  }
  // Conversion works on the copy in workKey, so keyBuffer keeps the stored form.
  const int32_t length = std::min<int32_t>(value[0], key.storedLength);
  const int32_t error = StoredKeyToCaller(key, value + 1, length);
  if (error != 0) RaiseError(h, error);
  const int32_t copied = std::min(length, capacity);
  // The whole buffer is zeroed first, so bytes past the copied key are 0; the return value is the
  // number of bytes copied.
  std::memset(buffer, 0, static_cast<size_t>(capacity));
  std::memcpy(buffer, value + 1, static_cast<size_t>(copied));
  return copied;
}

int32_t SeekStoredKey(FileHandle* h, int32_t k, const uint8_t* value) {
  SelectKey(h, k);
  const int32_t found = SearchWithSuffix(h, value);
  // The position moves to where the search stopped, whether or not it matched.
  TakeSavedPosition(h);
  h->activeKey = k;
  if (found == 0) return 0;
  h->errorNumber = RMK_E_INVALID_KEY;
  // On a miss keyBuffer is overwritten with the sought value, so that StepKeyOrder searches again
  // from it.
  std::memcpy(h->keyBuffer, value, kKeyValueCapacity);
  return -1;
}

}  // namespace qln
