#include "keyed/keyed_position.h"

#include <cstring>

#include "core/errors.h"
#include "qlnio.h"

namespace qln::keyed {

namespace {

const uint8_t* FetchIndexNode(void* context, uint32_t address) {
  return FetchBlock(static_cast<FileHandle*>(context), address, kBlockIndex)->block.data();
}

void FailTree(void* context, int32_t errorNumber) { RaiseError(static_cast<FileHandle*>(context), errorNumber); }

// The selected key's tree with the root as the header image has it now.
IndexTree CurrentTree(FileHandle* h) {
  IndexTree tree = HandleState(h).tree;
  tree.root = Root(FileState(h).header, h->keyNumber);
  return tree;
}

void TakeFound(FileHandle* h) {
  const KeyedHandleState& hs = HandleState(h);
  h->savedRecord = hs.found.record;
  h->savedBlock = hs.found.block;
  h->savedSlot = hs.found.slot;
  h->savedKeyNumber = h->keyNumber;
  std::memcpy(h->savedKey, hs.found.key, kKeyValueCapacity);
}

bool HasPrefix(const uint8_t* stored, const uint8_t* value) {
  return stored[0] == value[0] + kKeySuffixSize && std::memcmp(stored + 1, value + 1, value[0]) == 0;
}

// Reads a data block's slot `slot` as a record and tells whether it starts a record (continuation
// pieces are passed over in physical order).
bool ReadsAsRecordStart(FileHandle* h, uint32_t address) {
  const int32_t error = ReadRecordAt(h, static_cast<int32_t>(address));
  if (error != 0) RaiseError(h, error);
  return (h->recordBuffer[0] & kContinuationPieceMark) == 0;
}

}  // namespace

HandlePosition SavePosition(const FileHandle* h) {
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

const KeyDefinition& SelectedKey(FileHandle* h) { return FileState(h).keys[static_cast<size_t>(h->keyNumber)]; }

void SelectKey(FileHandle* h, int32_t key) {
  const KeyedFileState& state = FileState(h);
  const int32_t width = state.keys[static_cast<size_t>(key)].storedLength;
  h->keyNumber = key;
  h->keyLength = width + 1;
  h->keyEntrySize = IndexEntrySize(width);
  h->entriesPerBlock = IndexCapacity(state.blockSize, width);
  IndexTree& tree = HandleState(h).tree;
  tree.access = TreeAccess{h, FetchIndexNode, FailTree, nullptr, nullptr, nullptr, nullptr};  // reading only
  tree.keyWidth = width;
  tree.capacity = h->entriesPerBlock;
}

int32_t SearchKey(FileHandle* h, const uint8_t* value, bool askWalk) {
  KeyedHandleState& hs = HandleState(h);
  const bool rebuiltTogether = (FileState(h).header[kHeaderFormatFlags] & kFormatRebuiltTogether) != 0;
  const bool walk = SelectedKey(h).hasSuffix && (askWalk || !rebuiltTogether);
  const int32_t result = SearchTree(CurrentTree(h), value, walk, &hs.path, &hs.found);
  TakeFound(h);
  return result;
}

int32_t SearchWithSuffix(FileHandle* h, const uint8_t* value) {
  const int32_t result = SearchKey(h, value, true);
  if (result != 0 && SelectedKey(h).hasSuffix && HandleState(h).found.atEntry && HasPrefix(h->savedKey, value)) {
    return 0;
  }
  return result;
}

int32_t StepKeyOrder(FileHandle* h, int32_t n) {
  KeyedHandleState& hs = HandleState(h);
  const bool noCurrentKey = h->keyBuffer[0] == kEndMarkerKeyLength;
  hs.workKey.fill(0);
  if (!noCurrentKey) std::memcpy(hs.workKey.data(), h->keyBuffer, kKeyValueCapacity);
  const int32_t found = SearchKey(h, hs.workKey.data(), false);
  if (found != 0) {
    if (n >= 1) n -= 1;  // the search already stands on the next greater entry
  } else if (noCurrentKey) {
    n -= 1;
  }
  const int32_t result = StepTree(CurrentTree(h), &hs.path, n, &hs.found);
  if (result == 0) TakeFound(h);
  return result;
}

bool TryCachedLeafStep(FileHandle* h, int32_t n) {
  if (h->env->cachedStepping != 1 || h->currentBlock == 0) return false;
  KeyedFileState& state = FileState(h);
  const CacheEntry* leaf = PeekCached(&state.cache, h->currentBlock);
  if (leaf == nullptr || leaf->block[kBlockType] != kBlockIndex) return false;
  SelectKey(h, h->activeKey);
  const int32_t count = leaf->block[kNodeCountOffset];
  const int32_t target = h->currentSlot + n;
  if (target < 1 || target > count - 1 || count > h->entriesPerBlock || h->currentSlot >= count) return false;
  const auto width = static_cast<size_t>(SelectedKey(h).storedLength) + 1;
  // The position must stand on its entry: after a seek that missed, the current key is the search key
  // and the entry at currentSlot is already the next one, which the full step accounts for.
  const uint8_t* current = IndexEntry(leaf->block.data(), h->currentSlot, SelectedKey(h).storedLength);
  if (std::memcmp(current + kIndexEntryKeyLength, h->keyBuffer, width) != 0) return false;
  const uint8_t* entry = IndexEntry(leaf->block.data(), target, SelectedKey(h).storedLength);
  const int32_t pointer = IndexEntryPointer(entry);
  if (IsEndMarker(entry) || pointer > 0) return false;
  const uint8_t* stored = entry + kIndexEntryKeyLength;
  if (pointer != 0) {
    const auto address = static_cast<uint32_t>(-static_cast<int64_t>(pointer));
    if (ReadRecordAt(h, static_cast<int32_t>(address)) != 0) return false;
    uint8_t* built = HandleState(h).newKey.data();
    if (!BuildRecordKey(h, h->activeKey, address, true, built) || std::memcmp(built, stored, width) != 0) return false;
    h->currentRecord = address;
  }
  h->currentSlot = target;
  std::memset(h->keyBuffer, 0, kKeyValueCapacity);
  std::memcpy(h->keyBuffer, stored, width);
  return true;
}

void StepPhysical(FileHandle* h, int32_t n) {
  const KeyedFileState& state = FileState(h);
  if (n == 0) {
    if (RecordSlot(h->currentRecord) == 0) RaiseError(h, RMK_E_INVALID_KEY);
    const int32_t error = ReadRecordAt(h, static_cast<int32_t>(h->currentRecord));
    if (error != 0) RaiseError(h, error);
    return;
  }
  const auto blockSize = static_cast<uint32_t>(state.blockSize);
  uint32_t block = RecordBlock(h->currentRecord);
  int32_t slot = RecordSlot(h->currentRecord);
  for (;;) {
    if (block < static_cast<uint32_t>(kFirstBlockOffset) || block > EndOfFile(state.header)) {
      RaiseError(h, RMK_E_END_OF_FILE);
    }
    const CacheEntry* entry = FetchBlock(h, block, kFetchAnyType, true);
    if (entry->block[kBlockType] == kBlockData) {
      const int32_t count = SlotCount(entry->block.data());
      for (int32_t s = n > 0 ? slot + 1 : std::min(slot - 1, count); s >= 1 && s <= count; s += n > 0 ? 1 : -1) {
        // The entry may be replaced while records are read; look the slot up again each time.
        if (SlotPieceOffset(FetchBlock(h, block, kFetchAnyType, true)->block.data(), s) == 0) continue;
        if (ReadsAsRecordStart(h, block + static_cast<uint32_t>(s))) {
          h->currentRecord = block + static_cast<uint32_t>(s);
          return;
        }
      }
    }
    if (n > 0) {
      block += blockSize;
      slot = 0;
    } else {
      block -= blockSize;
      slot = kMaxSlot + 1;
    }
  }
}

bool BuildRecordKey(FileHandle* h, int32_t k, uint32_t address, bool withSuffix, uint8_t* value,
                    const uint8_t* image) {
  const KeyedFileState& state = FileState(h);
  const KeyDefinition& key = state.keys[static_cast<size_t>(k)];
  const RecordView record = image == nullptr ? CurrentRecordView(h) : RecordViewOf(h, image);
  const uint32_t* suffix = withSuffix && key.hasSuffix && !key.duplicates ? &address : nullptr;
  bool isNull = false;
  std::memset(value, 0, kKeyValueCapacity);
  const int32_t error = BuildKeyValue(key, state.layout, record, suffix, value, kKeyValueCapacity, &isNull);
  if (error != 0) RaiseError(h, error);
  return !isNull;
}

bool PositionOnRecord(FileHandle* h, int32_t k, uint32_t address) {
  KeyedHandleState& hs = HandleState(h);
  SelectKey(h, k);
  const KeyDefinition& key = SelectedKey(h);
  uint8_t* value = hs.workKey.data();
  if (!BuildRecordKey(h, k, address, true, value)) return false;
  bool found = false;
  if (key.duplicates) {
    // Equal primary keys differ only by their serial suffix: walk them until the record's own entry.
    SearchKey(h, value, true);
    while (hs.found.atEntry && HasPrefix(hs.found.key, value)) {
      if (hs.found.record == address) {
        found = true;
        break;
      }
      if (StepTree(CurrentTree(h), &hs.path, 1, &hs.found) != 0) break;
    }
    TakeFound(h);
  } else {
    found = SearchKey(h, value, false) == 0 && h->savedRecord == address;
  }
  if (found) TakeSavedPosition(h);
  return found;
}

}  // namespace qln::keyed
