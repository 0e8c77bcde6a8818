/*
 * Keeps a set of block buffers, each indexed by its disk address and stamped at each use so the
 * least recently used can be evicted. AssignEntry keeps byAddress in step with each entry's
 * address, with 0 meaning no block. FindCached stamps the entry it finds. ChooseVictim returns the
 * oldest entry, or during a transaction adds a fresh entry rather than evict dirty blocks.
 * ShrinkToStartingSize removes those added entries afterwards.
 */
#include "keyed/block_cache.h"

#include <algorithm>
#include <numeric>

namespace qln {

namespace {

// Stamps stay at or below this value; once the counter reaches it, StampEntry renumbers every
// stamp before giving out the next one.
constexpr uint32_t kLargestStamp = 0x7FFFFFFF;

// Unassigning through AssignEntry removes the map entry. A zero stamp sorts below every used
// stamp, so ChooseVictim picks this entry first.
void Forget(BlockCache* cache, CacheEntry* entry) {
  AssignEntry(cache, entry, 0);
  entry->stamp = 0;
  entry->dirty = false;
  entry->indexCount = 0;
}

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
  // Zero stamps sort first and stay zero, so forgotten entries remain the oldest. For example,
  // stamps 0, 900 and 40 become 0, 2 and 1, and the counter restarts at 2.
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
  cache->byAddress.clear();
  cache->byAddress.reserve(2 * count);
}

const CacheEntry* PeekCached(const BlockCache* cache, uint32_t address) {
  const auto found = cache->byAddress.find(address);
  return found == cache->byAddress.end() ? nullptr : found->second;
}

void AssignEntry(BlockCache* cache, CacheEntry* entry, uint32_t address) {
  // The old address's map entry is dropped first, so no address keeps pointing to an entry that
  // now holds another block.
  if (entry->address != 0) cache->byAddress.erase(entry->address);
  entry->address = address;
  if (address != 0) cache->byAddress[address] = entry;
}

CacheEntry* FindCached(BlockCache* cache, uint32_t address) {
  // Address 0 marks an unassigned entry, so it is never looked up.
  if (address == 0) return nullptr;
  auto* entry = const_cast<CacheEntry*>(PeekCached(cache, address));
  if (entry != nullptr) StampEntry(cache, entry);
  return entry;
}

CacheEntry* ChooseVictim(BlockCache* cache, bool inTransaction) {
  CacheEntry* victim = nullptr;
  size_t clean = 0;
  for (CacheEntry& entry : cache->entries) {
    // During a transaction a dirty block must stay in memory, so it is not a candidate for
    // eviction.
    if (inTransaction && entry.dirty) continue;
    ++clean;
    if (victim == nullptr || entry.stamp < victim->stamp) victim = &entry;
  }
  // The cache grows by one entry when no clean entry is free or fewer clean entries than the
  // starting size remain. For example, a starting size of 8 with 3 dirty entries leaves 5 clean
  // ones, so a new entry is added.
  if (inTransaction && (victim == nullptr || clean < cache->startingSize)) {
    cache->entries.push_back(EmptyEntry(cache->blockSize));
    return &cache->entries.back();
  }
  return victim;
}

void StampEntry(BlockCache* cache, CacheEntry* entry) {
  if (cache->useCounter >= kLargestStamp) RenumberStamps(cache);
  entry->stamp = ++cache->useCounter;
}

void ForgetAllBlocks(BlockCache* cache) {
  for (CacheEntry& entry : cache->entries) Forget(cache, &entry);
}

void ShrinkToStartingSize(BlockCache* cache) {
  // Removes the entries ChooseVictim added during a transaction, forgetting each one first so
  // byAddress keeps no pointer to a removed entry.
  while (cache->entries.size() > cache->startingSize) {
    Forget(cache, &cache->entries.back());
    cache->entries.pop_back();
  }
}

}  // namespace qln
