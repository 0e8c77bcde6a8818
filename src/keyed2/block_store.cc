// Block store of the second keyed format: translation, cache, allocation, copy-on-write commit.
#include "keyed2/block_store.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "keyed2/keyed2_format.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

int32_t GroupCountOf(const BlockStore& store) { return GroupCount(store.header.data()); }
uint8_t& GroupByte(BlockStore* store, uint32_t group) { return store->header[kTailGroupBytes + group]; }

uint64_t PositionOf(FileHandle* h, const BlockStore& store, uint32_t physical) {
  const uint64_t position = static_cast<uint64_t>(physical) * static_cast<uint64_t>(store.blockSize);
  if (!store.largeFile && position > kSmallFileLimit) RaiseError(h, RMK_E_FILE_FULL);
  return position;
}

void RaiseHighest(BlockStore* store, uint32_t physical) {
  if (physical <= HighestBlock(store->header.data())) return;
  PutBE32(store->header.data() + kTailHighestBlock, physical);
  store->headerChanged = true;
}

bool IsSlottedType(uint8_t type) {
  return type == kBlockData || type == kBlockDictionary || type == kBlockKeyDefinition;
}

// The map state a block of this content takes when it is written back.
uint8_t StateOf(const uint8_t* block, int32_t blockSize) {
  const uint8_t type = BlockType(block);
  if (type != kBlockData) return type;
  const int32_t cls = FreeSpaceClass(GetBE16(block + kSlotFreeBytes), block[kBlockCount], blockSize);
  return static_cast<uint8_t>(kStateDataBase + cls);
}

// Writes `block` (plain) to physical block `physical`, enciphering data blocks and index nodes.
void WritePhysical(FileHandle* h, BlockStore* store, uint32_t physical, const uint8_t* block) {
  const uint64_t position = PositionOf(h, *store, physical);
  const size_t size = static_cast<size_t>(store->blockSize);
  const uint8_t* out = block;
  std::vector<uint8_t> enciphered;
  if (store->cipher != nullptr && RecordCipherOn(*store->cipher) && IsEncipheredBlockType(BlockType(block))) {
    enciphered.assign(block, block + size);
    EncipherRecord(*store->cipher, enciphered.data() + kCipherStart, size - kCipherStart);
    out = enciphered.data();
  }
  if (platform::WriteAt(store->fd, position, out, size) != static_cast<int64_t>(size)) RaiseError(h, RMK_E_WRITE);
  RaiseHighest(store, physical);
}

// Loads block `logical` from physical block `physical` into a cache entry, checking its type and own
// number; a damaged block leaves no entry behind.
CacheEntry* LoadEntry(FileHandle* h, BlockStore* store, uint32_t logical, uint32_t physical, uint8_t type) {
  const uint64_t position = PositionOf(h, *store, physical);
  CacheEntry* entry = ChooseVictim(&store->cache);
  AssignEntry(&store->cache, entry, logical);
  StampEntry(&store->cache, entry);
  entry->position = position;
  entry->fd = store->fd;
  uint8_t* block = entry->block.data();
  const size_t size = static_cast<size_t>(store->blockSize);
  if (platform::ReadAt(store->fd, position, block, size) != static_cast<int64_t>(size)) {
    ForgetEntry(&store->cache, entry);
    RaiseError(h, RMK_E_KEY_BUFFER_READ);
  }
  if (BlockType(block) != type || BlockNumber(block) != logical) {
    ForgetEntry(&store->cache, entry);
    RaiseError(h, RMK_E_BUFFER_CONTENTS);
  }
  if (store->cipher != nullptr && RecordCipherOn(*store->cipher) && IsEncipheredBlockType(type)) {
    DecipherRecord(*store->cipher, block + kCipherStart, size - kCipherStart);
  }
  return entry;
}

CacheEntry* MapEntryOf(FileHandle* h, BlockStore* store, uint32_t group) {
  if (group >= static_cast<uint32_t>(GroupCountOf(*store))) RaiseError(h, RMK_E_BAD_ADDRESS);
  const uint32_t number = MapCopyBlock(group, CurrentCopy(GroupByte(store, group)), store->blockSize);
  if (CacheEntry* cached = FindCached(&store->cache, number)) return cached;
  return LoadEntry(h, store, number, number, kBlockMap);
}

// The current map of `group`, to be changed: it is written to the other copy at the commit.
uint8_t* ChangeMap(FileHandle* h, BlockStore* store, uint32_t group) {
  CacheEntry* entry = MapEntryOf(h, store, group);
  MarkDirty(&store->cache, entry);
  GroupByte(store, group) |= kGroupMapChanged;
  store->headerChanged = true;
  return entry->block.data();
}

// True when a map entry's state names a block of `type`.
bool StateMatches(uint8_t state, uint8_t type) { return type == kBlockData ? IsDataState(state) : state == type; }

// Where block `logical` of `type` lives; a map entry of another state (a free entry among them) is a
// block of the wrong type.
uint32_t PhysicalOf(FileHandle* h, BlockStore* store, uint32_t logical, uint8_t type) {
  if (logical == 0) RaiseError(h, RMK_E_BAD_ADDRESS);
  if (IsMapBlockNumber(logical, store->blockSize)) return logical;
  const uint32_t group = GroupOf(logical, store->blockSize);
  const uint8_t* entry = MapEntry(MapEntryOf(h, store, group)->block.data(), EntryOf(logical, store->blockSize));
  if (!StateMatches(EntryState(entry), type)) RaiseError(h, RMK_E_BUFFER_CONTENTS);
  const uint32_t physical = EntryPhysical(entry, logical);
  if (physical > store->largestBlock) RaiseError(h, RMK_E_BAD_ADDRESS);
  return physical;
}

CacheEntry* EntryFor(FileHandle* h, BlockStore* store, uint32_t logical, uint8_t type) {
  if (CacheEntry* cached = FindCached(&store->cache, logical)) {
    if (BlockType(cached->block.data()) != type) RaiseError(h, RMK_E_BUFFER_CONTENTS);
    return cached;
  }
  const uint32_t physical = PhysicalOf(h, store, logical, type);
  return LoadEntry(h, store, logical, physical, type);
}

// Lays out a new group after the last one: both map copies written at once (they lie beyond every
// block the committed file names, so writing them cannot harm it).
void AddGroup(FileHandle* h, BlockStore* store) {
  const uint32_t group = static_cast<uint32_t>(GroupCountOf(*store));
  const int32_t n = store->entriesPerGroup;
  if (static_cast<int32_t>(group) + 1 > MaxGroups(store->blockSize) ||
      LogicalOf(group, n - 1, store->blockSize) > store->largestBlock) {
    RaiseError(h, RMK_E_FILE_FULL);
  }
  std::vector<uint8_t> map(static_cast<size_t>(store->blockSize));
  for (int32_t copy = 0; copy < 2; ++copy) {
    InitMapCopy(map.data(), group, copy, store->blockSize);
    WritePhysical(h, store, MapCopyBlock(group, copy, store->blockSize), map.data());
  }
  GroupByte(store, group) = kNewGroupByte;
  PutBE16(store->header.data() + kTailGroupCount, static_cast<uint16_t>(group + 1));
  store->headerChanged = true;
}

// A logical block in the free state that may be handed out now; adds a group when none is left.
uint32_t FindFreeLogical(FileHandle* h, BlockStore* store) {
  const int32_t n = store->entriesPerGroup;
  for (;;) {
    const uint32_t groups = static_cast<uint32_t>(GroupCountOf(*store));
    for (uint32_t g = store->hintGroup; g < groups; ++g) {
      if ((GroupByte(store, g) & kGroupMayHaveFree) == 0) continue;
      const uint8_t* map = MapEntryOf(h, store, g)->block.data();
      const int32_t first = g == store->hintGroup ? std::max(store->hintEntry, kFirstUsableEntry) : kFirstUsableEntry;
      for (int32_t e = first; e < n; ++e) {
        const uint32_t logical = LogicalOf(g, e, store->blockSize);
        if (logical > store->largestBlock) break;
        if (EntryState(MapEntry(map, e)) != kStateFree || store->withheld.count(logical) != 0) continue;
        store->hintGroup = g;
        store->hintEntry = e + 1;
        return logical;
      }
      // Nothing free to hand out now. A group whose entries are only withheld gets its bit back from
      // the commit, which recomputes the byte of every changed group.
      GroupByte(store, g) &= static_cast<uint8_t>(~kGroupMayHaveFree);
      store->headerChanged = true;
      store->hintGroup = g + 1;
      store->hintEntry = 0;
    }
    AddGroup(h, store);
  }
}

// The byte a group gets after its map was written: its greatest data class and whether it has a free
// entry, with the other copy current.
uint8_t GroupSummary(const uint8_t* map, int32_t entries, uint8_t oldByte) {
  uint8_t greatest = 0;
  bool free = false;
  for (int32_t e = kFirstUsableEntry; e < entries; ++e) {
    const uint8_t state = EntryState(MapEntry(map, e));
    if (state == kStateFree) free = true;
    if (IsDataState(state)) greatest = std::max<uint8_t>(greatest, state & kGroupClassMask);
  }
  return static_cast<uint8_t>(((oldByte & kGroupSecondCopy) ^ kGroupSecondCopy) | (free ? kGroupMayHaveFree : 0) |
                              greatest);
}

// Copy on write of one changed block: a block allocated in this operation goes to the spare physical
// block its entry names; any other goes to the physical block of a free logical entry, which takes the
// block's previous physical block (withheld until the commit).
void WriteBack(FileHandle* h, BlockStore* store, CacheEntry* entry) {
  const uint32_t logical = entry->address;
  const int32_t b = store->blockSize;
  uint32_t physical = 0;
  if (store->fresh.count(logical) == 0) {
    const uint32_t partner = FindFreeLogical(h, store);
    uint8_t* partnerEntry = MapEntry(ChangeMap(h, store, GroupOf(partner, b)), EntryOf(partner, b));
    uint8_t* ownEntry = MapEntry(ChangeMap(h, store, GroupOf(logical, b)), EntryOf(logical, b));
    physical = EntryPhysical(partnerEntry, partner);
    SetMapEntry(partnerEntry, kStateFree, EntryPhysical(ownEntry, logical));
    store->withheld.insert(partner);
  } else {
    physical = EntryPhysical(MapEntry(ChangeMap(h, store, GroupOf(logical, b)), EntryOf(logical, b)), logical);
  }
  uint8_t* block = entry->block.data();
  uint8_t* ownEntry = MapEntry(ChangeMap(h, store, GroupOf(logical, b)), EntryOf(logical, b));
  SetMapEntry(ownEntry, StateOf(block, b), physical);
  PutBE32(block + kBlockNumber, logical);
  WritePhysical(h, store, physical, block);
  entry->position = static_cast<uint64_t>(physical) * static_cast<uint64_t>(b);
  MarkClean(&store->cache, entry);
}

// Writes the changed map of `group` to its other copy and makes that copy current.
void WriteMap(FileHandle* h, BlockStore* store, uint32_t group) {
  CacheEntry* entry = MapEntryOf(h, store, group);
  uint8_t& groupByte = GroupByte(store, group);
  const uint32_t other = MapCopyBlock(group, 1 - CurrentCopy(groupByte), store->blockSize);
  uint8_t* map = entry->block.data();
  PutBE32(map + kBlockNumber, other);
  WritePhysical(h, store, other, map);
  groupByte = GroupSummary(map, store->entriesPerGroup, groupByte);
  // A reader may have cached the copy that was not current; it is the old image now.
  if (auto* stale = const_cast<CacheEntry*>(PeekCached(&store->cache, other))) ForgetEntry(&store->cache, stale);
  AssignEntry(&store->cache, entry, other);
  entry->position = static_cast<uint64_t>(other) * static_cast<uint64_t>(store->blockSize);
  MarkClean(&store->cache, entry);
}

void ReadHeaderPrefix(FileHandle* h, BlockStore* store) {
  // The group count may change between reads (another process adding a group): read again with the
  // count just read, three times at most.
  int32_t groups = GroupCountOf(*store);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const size_t size = static_cast<size_t>(kTailGroupBytes + groups);
    const int64_t got = platform::ReadAt(store->fd, 0, store->header.data(), size);
    if (got < 0) RaiseError(h, RMK_E_SEEK);
    if (got != static_cast<int64_t>(size)) RaiseError(h, RMK_E_READ);
    const int32_t onDisk = GroupCountOf(*store);
    if (onDisk < 1 || onDisk > MaxGroups(store->blockSize)) RaiseError(h, RMK_E_READ);
    if (onDisk == groups) return;
    groups = onDisk;
  }
  RaiseError(h, RMK_E_READ);
}

void ResetOperation(BlockStore* store) {
  store->withheld.clear();
  store->fresh.clear();
  store->hintGroup = 0;
  store->hintEntry = 0;
  store->headerChanged = false;
}

}  // namespace

int32_t InitStore(BlockStore* store, platform::FileDescriptor fd, const uint8_t* headerBlock, size_t length,
                  size_t cacheEntries) {
  if (length < static_cast<size_t>(kTailGroupBytes)) return RMK_E_BAD_FILE_TYPE;
  const int32_t code = BlockSizeCode(headerBlock);
  if (code < kMinBlockSizeCode || code > kMaxBlockSizeCode) return RMK_E_BAD_FILE_TYPE;
  store->fd = fd;
  store->blockSize = BlockSizeFromCode(code);
  store->entriesPerGroup = EntriesPerGroup(store->blockSize);
  store->largeFile = IsLargeFile(headerBlock);
  store->largestBlock = LargestBlockNumber(store->blockSize, store->largeFile);
  const int32_t groups = GroupCount(headerBlock);
  if (groups < 1 || groups > MaxGroups(store->blockSize) ||
      length < static_cast<size_t>(kTailGroupBytes + groups)) {
    return RMK_E_BAD_FILE_TYPE;
  }
  store->header.assign(static_cast<size_t>(store->blockSize), 0);
  std::memcpy(store->header.data(), headerBlock, static_cast<size_t>(kTailGroupBytes + groups));
  for (int32_t g = 0; g < groups; ++g) store->header[kTailGroupBytes + g] &= static_cast<uint8_t>(~kGroupMapChanged);
  InitCache(&store->cache, cacheEntries, static_cast<size_t>(store->blockSize));
  ResetOperation(store);
  return 0;
}

int32_t HeaderPrefixSize(const BlockStore& store) { return kTailGroupBytes + GroupCountOf(store); }

const uint8_t* ReadBlock(FileHandle* h, BlockStore* store, uint32_t logical, uint8_t type) {
  return EntryFor(h, store, logical, type)->block.data();
}

uint8_t* ChangeBlock(FileHandle* h, BlockStore* store, uint32_t logical, uint8_t type) {
  CacheEntry* entry = EntryFor(h, store, logical, type);
  MarkDirty(&store->cache, entry);
  return entry->block.data();
}

uint32_t AllocateBlock(FileHandle* h, BlockStore* store, uint8_t type, uint8_t** block) {
  const uint32_t logical = FindFreeLogical(h, store);
  const int32_t b = store->blockSize;
  uint8_t* mapEntry = MapEntry(ChangeMap(h, store, GroupOf(logical, b)), EntryOf(logical, b));
  const uint32_t physical = EntryPhysical(mapEntry, logical);
  if (physical > store->largestBlock) RaiseError(h, RMK_E_BAD_ADDRESS);
  CacheEntry* entry = const_cast<CacheEntry*>(PeekCached(&store->cache, logical));
  if (entry == nullptr) {
    entry = ChooseVictim(&store->cache);
    AssignEntry(&store->cache, entry, logical);
  }
  StampEntry(&store->cache, entry);
  entry->fd = store->fd;
  entry->position = static_cast<uint64_t>(physical) * static_cast<uint64_t>(b);
  uint8_t* bytes = entry->block.data();
  std::fill(entry->block.begin(), entry->block.end(), 0);
  bytes[kBlockType] = type;
  PutBE32(bytes + kBlockNumber, logical);
  if (IsSlottedType(type)) PutBE16(bytes + kSlotFreeBytes, static_cast<uint16_t>(b - kSlottedOverhead));
  MarkDirty(&store->cache, entry);
  // The entry takes its state at once, so that the number is not handed out twice.
  SetMapEntry(mapEntry, StateOf(bytes, b), physical);
  store->fresh.insert(logical);
  *block = bytes;
  return logical;
}

void FreeBlock(FileHandle* h, BlockStore* store, uint32_t logical) {
  const int32_t b = store->blockSize;
  if (logical == 0 || IsMapBlockNumber(logical, b)) RaiseError(h, RMK_E_BAD_ADDRESS);
  uint8_t* mapEntry = MapEntry(ChangeMap(h, store, GroupOf(logical, b)), EntryOf(logical, b));
  SetMapEntry(mapEntry, kStateFree, EntryPhysical(mapEntry, logical));
  // A block allocated in this operation names a block that is spare in the committed file: its number
  // may be handed out again at once. Any other is withheld until the commit.
  if (store->fresh.erase(logical) == 0) store->withheld.insert(logical);
  if (CacheEntry* entry = const_cast<CacheEntry*>(PeekCached(&store->cache, logical))) {
    ForgetEntry(&store->cache, entry);
  }
}

const uint8_t* GroupMap(FileHandle* h, BlockStore* store, uint32_t group) {
  return MapEntryOf(h, store, group)->block.data();
}

uint8_t* MutableHeader(BlockStore* store) {
  store->headerChanged = true;
  return store->header.data();
}

void RefreshHeader(FileHandle* h, BlockStore* store) {
  const uint64_t counter = ChangeCounter(store->header.data());
  ReadHeaderPrefix(h, store);
  if (ChangeCounter(store->header.data()) != counter) {
    ForgetAllBlocks(&store->cache);
    ShrinkToStartingSize(&store->cache);
  }
}

bool CounterUnchanged(FileHandle* h, BlockStore* store) {
  uint8_t counter[8];
  const int64_t got = platform::ReadAt(store->fd, kTailChangeCounter, counter, sizeof counter);
  if (got < 0) RaiseError(h, RMK_E_SEEK);
  if (got != static_cast<int64_t>(sizeof counter)) RaiseError(h, RMK_E_READ);
  return GetBE64(counter) == ChangeCounter(store->header.data());
}

void Commit(FileHandle* h, BlockStore* store) {
  if (store->cache.dirty.count == 0 && !store->headerChanged) return;
  // Changed blocks first, each to a spare physical block. Write-back changes maps (dirtying them) and
  // may add a group, so the blocks are collected before any is written.
  std::vector<CacheEntry*> blocks;
  for (CacheEntry* e = store->cache.dirty.oldest; e != nullptr; e = e->newer) {
    if (BlockType(e->block.data()) != kBlockMap) blocks.push_back(e);
  }
  for (CacheEntry* e : blocks) WriteBack(h, store, e);
  // Then the changed maps, each to its other copy.
  const uint32_t groups = static_cast<uint32_t>(GroupCountOf(*store));
  for (uint32_t g = 0; g < groups; ++g) {
    if (GroupByte(store, g) & kGroupMapChanged) WriteMap(h, store, g);
  }
  // Last the header prefix, in one write: this is what makes the operation visible.
  uint8_t* header = store->header.data();
  PutBE64(header + kTailChangeCounter, ChangeCounter(header) + 1);
  const size_t size = static_cast<size_t>(HeaderPrefixSize(*store));
  if (platform::WriteAt(store->fd, 0, header, size) != static_cast<int64_t>(size)) RaiseError(h, RMK_E_WRITE);
  ResetOperation(store);
}

void ForgetChanges(BlockStore* store) {
  ForgetAllBlocks(&store->cache);
  ShrinkToStartingSize(&store->cache);
  ResetOperation(store);
}

void DropChanges(FileHandle* h, BlockStore* store) {
  ForgetChanges(store);
  ReadHeaderPrefix(h, store);
}

}  // namespace qln::keyed2
