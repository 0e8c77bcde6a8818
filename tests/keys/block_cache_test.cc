#include <gtest/gtest.h>

#include "keys/block_cache.h"

namespace {

using qln::BlockCache;
using qln::CacheEntry;

// Loads `address` the way a block fetch does: into the victim, stamped as the newest use.
CacheEntry* Load(BlockCache* cache, uint32_t address) {
  CacheEntry* entry = qln::ChooseVictim(cache);
  qln::AssignEntry(cache, entry, address);
  qln::StampEntry(cache, entry);
  return entry;
}

TEST(BlockCache, TheVictimIsTheLeastRecentlyUsedAndForgottenEntriesGoFirst) {
  BlockCache cache;
  qln::InitCache(&cache, 3, 16);
  Load(&cache, 0x1000);
  Load(&cache, 0x2000);
  CacheEntry* third = Load(&cache, 0x3000);
  ASSERT_NE(qln::FindCached(&cache, 0x1000), nullptr);  // a hit counts as a use
  EXPECT_EQ(qln::ChooseVictim(&cache)->address, 0x2000u);
  Load(&cache, 0x4000);  // replaces 0x2000
  EXPECT_EQ(qln::PeekCached(&cache, 0x2000), nullptr);
  EXPECT_EQ(qln::ChooseVictim(&cache)->address, 0x3000u);
  qln::ForgetEntry(&cache, third);
  EXPECT_EQ(qln::ChooseVictim(&cache), third);
  EXPECT_EQ(qln::PeekCached(&cache, 0x3000), nullptr);
}

TEST(BlockCache, TheCacheGrowsPastDirtyEntriesAndShrinksBackToAWorkingOrder) {
  BlockCache cache;
  qln::InitCache(&cache, 2, 16);
  for (uint32_t address = 0x1000; address <= 0x5000; address += 0x1000) qln::MarkDirty(&cache, Load(&cache, address));
  for (uint32_t address = 0x1000; address <= 0x5000; address += 0x1000) {
    EXPECT_NE(qln::PeekCached(&cache, address), nullptr) << "a dirty block was replaced before its change ended";
  }
  for (CacheEntry& entry : cache.entries) qln::MarkClean(&cache, &entry);  // the commit wrote them
  qln::ShrinkToStartingSize(&cache);
  EXPECT_EQ(cache.entries.size(), 2u);
  // The use order holds only the remaining entries: later loads cycle through both.
  for (uint32_t address = 0x6000; address <= 0x9000; address += 0x1000) {
    CacheEntry* entry = Load(&cache, address);
    EXPECT_TRUE(entry == &cache.entries[0] || entry == &cache.entries[1]);
  }
  EXPECT_NE(qln::PeekCached(&cache, 0x9000), nullptr);
  EXPECT_NE(qln::PeekCached(&cache, 0x8000), nullptr);
}

}  // namespace
