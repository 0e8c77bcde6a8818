/*
 * Keeps the bookkeeping of a block cache. Entries live in a deque, and each sits in exactly one of
 * two intrusive doubly linked use orders, clean or dirty, chosen by its dirty flag, while
 * byAddress maps block addresses to the entries holding them. A lookup restamps an entry and moves
 * it to the newest end of its list. Forgetting an entry moves it to the oldest clean end, which is
 * where ChooseVictim looks first.
 */
#include "keys/block_cache.h"

#include <algorithm>
#include <numeric>

namespace qln {

namespace {

constexpr uint32_t kLargestStamp = 0x7FFFFFFF;

UseOrder& OrderOf(BlockCache* cache, const CacheEntry* entry) { return entry->dirty ? cache->dirty : cache->clean; }

// A missing neighbour means the entry sat at that end, so the order's end pointer moves instead;
// the entry must belong to `order`.
void Unlink(UseOrder& order, CacheEntry* entry) {
  (entry->older != nullptr ? entry->older->newer : order.oldest) = entry->newer;
  (entry->newer != nullptr ? entry->newer->older : order.newest) = entry->older;
  entry->older = entry->newer = nullptr;
  order.count -= 1;
}

enum class End { kNewest, kOldest };

// Links `entry` at one end of the order; `outward` is the link that points past that end.
void LinkAt(UseOrder& order, CacheEntry* entry, End end) {
  const bool newest = end == End::kNewest;
  CacheEntry*& atEnd = newest ? order.newest : order.oldest;
  CacheEntry*& atOtherEnd = newest ? order.oldest : order.newest;
  CacheEntry* CacheEntry::*inward = newest ? &CacheEntry::older : &CacheEntry::newer;
  CacheEntry* CacheEntry::*outward = newest ? &CacheEntry::newer : &CacheEntry::older;
  // The member pointers pick which link faces into the list: at the newest end, `older` takes the
  // old newest entry and `newer` becomes null.
  entry->*inward = atEnd;
  entry->*outward = nullptr;
  (atEnd != nullptr ? atEnd->*outward : atOtherEnd) = entry;
  atEnd = entry;
  order.count += 1;
}

void LinkNewest(UseOrder& order, CacheEntry* entry) { LinkAt(order, entry, End::kNewest); }
void LinkOldest(UseOrder& order, CacheEntry* entry) { LinkAt(order, entry, End::kOldest); }

CacheEntry EmptyEntry(size_t blockSize) {
  CacheEntry entry{};
  entry.block.assign(blockSize, 0);
  entry.fd = platform::kNoFile;
  return entry;
}

// Renumbers the stamps 1, 2, ... in their order, so the use counter can go on.
void RenumberStamps(BlockCache* cache) {
  std::vector<size_t> order(cache->entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [cache](size_t a, size_t b) { return cache->entries[a].stamp < cache->entries[b].stamp; });
  // Empty entries keep stamp 0 and the others get 1, 2, ... in their old order; stamps {0, 900, 5}
  // become {0, 2, 1} and the counter restarts at 2.
  uint32_t next = 0;
  for (size_t i : order) {
    if (cache->entries[i].stamp != 0) cache->entries[i].stamp = ++next;
  }
  cache->useCounter = next;
}

}  // namespace

void InitCache(BlockCache* cache, size_t count, size_t blockSize) {
  cache->blockSize = blockSize;
  cache->startingSize = count;
  cache->useCounter = 0;
  cache->entries.assign(count, EmptyEntry(blockSize));
  cache->clean = UseOrder{};
  cache->dirty = UseOrder{};
  // Every entry starts empty and clean, so the clean order holds them all in deque order.
  for (CacheEntry& entry : cache->entries) LinkNewest(cache->clean, &entry);
  cache->byAddress.clear();
  cache->byAddress.reserve(2 * count);
}

void MarkDirty(BlockCache* cache, CacheEntry* entry) {
  if (entry->dirty) return;
  Unlink(cache->clean, entry);
  entry->dirty = true;
  LinkNewest(cache->dirty, entry);
}

void MarkClean(BlockCache* cache, CacheEntry* entry) {
  if (!entry->dirty) return;
  Unlink(cache->dirty, entry);
  entry->dirty = false;
  LinkNewest(cache->clean, entry);
}

void ForgetEntry(BlockCache* cache, CacheEntry* entry) {
  AssignEntry(cache, entry, 0);
  entry->stamp = 0;
  entry->indexCount = 0;
  // Unlink before clearing the flag, since OrderOf picks the list by `dirty`.
  Unlink(OrderOf(cache, entry), entry);
  entry->dirty = false;
  LinkOldest(cache->clean, entry);
}

const CacheEntry* PeekCached(const BlockCache* cache, uint32_t address) {
  const auto found = cache->byAddress.find(address);
  return found == cache->byAddress.end() ? nullptr : found->second;
}

void AssignEntry(BlockCache* cache, CacheEntry* entry, uint32_t address) {
  // The old address leaves the map first, so the map never names this entry under a block it no
  // longer holds.
  if (entry->address != 0) cache->byAddress.erase(entry->address);
  entry->address = address;
  if (address != 0) cache->byAddress[address] = entry;
}

CacheEntry* FindCached(BlockCache* cache, uint32_t address) {
  // Address 0 marks an empty entry, so it is never looked up.
  if (address == 0) return nullptr;
  auto* entry = const_cast<CacheEntry*>(PeekCached(cache, address));
  if (entry != nullptr) StampEntry(cache, entry);
  return entry;
}

CacheEntry* ChooseVictim(BlockCache* cache) {
  CacheEntry* clean = cache->clean.oldest;
  // With startingSize 8 and 3 dirty entries, clean.count is 5, so a fresh entry is added and
  // linked oldest rather than reusing a clean one.
  if (clean == nullptr || cache->clean.count < cache->startingSize) {
    cache->entries.push_back(EmptyEntry(cache->blockSize));
    LinkOldest(cache->clean, &cache->entries.back());
    return &cache->entries.back();
  }
  return clean;
}

void StampEntry(BlockCache* cache, CacheEntry* entry) {
  // Renumbering first keeps the new stamp within the bound.
  if (cache->useCounter >= kLargestStamp) RenumberStamps(cache);
  entry->stamp = ++cache->useCounter;
  UseOrder& order = OrderOf(cache, entry);
  if (order.newest != entry) {
    Unlink(order, entry);
    LinkNewest(order, entry);
  }
}

void ForgetAllBlocks(BlockCache* cache) {
  for (CacheEntry& entry : cache->entries) ForgetEntry(cache, &entry);
}

void ShrinkToStartingSize(BlockCache* cache) {
  while (cache->entries.size() > cache->startingSize) {
    // ForgetEntry relinks the entry at the oldest clean end, so the Unlink that follows removes it
    // from the clean order before pop_back destroys it.
    ForgetEntry(cache, &cache->entries.back());
    Unlink(cache->clean, &cache->entries.back());
    cache->entries.pop_back();
  }
}

}  // namespace qln
