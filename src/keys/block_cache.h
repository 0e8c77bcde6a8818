// The block cache of a keyed file: a small set of block-sized buffers, each remembering which block it
// holds, where that block lives, when it was last used and whether it changed. Replacement takes the
// least recently used clean entry; changed blocks are never replaced before their change ends (a call,
// or a transaction), so the cache grows instead: by the most blocks one call changes, or by a
// transaction's blocks until its end shrinks it back. The cache only keeps the bookkeeping; reading
// and writing blocks is the driver's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace qln {

struct CacheEntry {
  std::vector<uint8_t> block;  // block-size bytes, kept plain (deciphered)
  uint32_t address;            // 0: the entry holds nothing
  uint64_t position;           // where the block lives in its file
  platform::FileDescriptor fd; // the descriptor of its extent
  uint32_t stamp;              // last use; 0 for an empty entry
  bool dirty;                  // changed since read; set and cleared only through MarkDirty / MarkClean
  int32_t indexCount;          // entry count of an index block
  CacheEntry* older;           // the use order of the entry's list (clean or dirty), oldest first
  CacheEntry* newer;
};

// Entries in the order of their last use, oldest first; empty entries sit at the old end.
struct UseOrder {
  CacheEntry* oldest = nullptr;
  CacheEntry* newest = nullptr;
  size_t count = 0;
};

struct BlockCache {
  std::deque<CacheEntry> entries;  // a deque: adding entries never moves the others
  std::unordered_map<uint32_t, CacheEntry*> byAddress;  // the entries that hold a block
  UseOrder clean;  // entries whose block matches the disk (or that hold nothing)
  UseOrder dirty;  // entries whose block was changed and not yet written
  size_t startingSize = 0;
  size_t blockSize = 0;
  uint32_t useCounter = 0;
};

// Sets up `count` empty entries of `blockSize` bytes.
void InitCache(BlockCache* cache, size_t count, size_t blockSize);

// The entry holding `address` with a new use stamp, or null.
CacheEntry* FindCached(BlockCache* cache, uint32_t address);
// The same without touching the stamp (for checks that must not count as a use).
const CacheEntry* PeekCached(const BlockCache* cache, uint32_t address);

// The entry to load a new block into: the least recently used clean entry. Changed blocks stay in the
// cache until the change that made them ends (the end of a call, or the commit of a transaction), so
// a change reaches the disk whole; a new entry is added when every entry is dirty or fewer clean
// entries exist than the starting size.
CacheEntry* ChooseVictim(BlockCache* cache);

// Gives the entry a new use stamp (after loading a block into it).
void StampEntry(BlockCache* cache, CacheEntry* entry);

// Makes the entry hold block `address` (0: nothing); its old block is forgotten.
void AssignEntry(BlockCache* cache, CacheEntry* entry, uint32_t address);

// The entry's block was changed (it must reach the disk) / reached the disk.
void MarkDirty(BlockCache* cache, CacheEntry* entry);
void MarkClean(BlockCache* cache, CacheEntry* entry);

// The entry forgets its block, dirty or not, and becomes the first candidate for reuse.
void ForgetEntry(BlockCache* cache, CacheEntry* entry);

// Every entry forgets its block, dirty or not.
void ForgetAllBlocks(BlockCache* cache);

// Drops the entries added inside a transaction (their blocks are forgotten).
void ShrinkToStartingSize(BlockCache* cache);

}  // namespace qln
