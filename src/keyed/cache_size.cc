/*
 * Sizes a keyed file's cache from its key count, raised to a count asked for through the
 * environment when that count is larger.
 */
#include "keyed/cache_size.h"

#include <algorithm>
#include <string>

#include "platform/platform.h"

namespace qln::keyed {

namespace {

constexpr size_t kMinimumCacheEntries = 8;
constexpr size_t kCacheEntriesPerKey = 3;

// The count asked for by the environment, or 0.
size_t AskedCacheBlocks() {
  const std::string text = platform::GetEnvironmentVariable(kCacheBlocksVariable);
  // More than seven digits is rejected before the loop, so value stays below 10^7 and cannot
  // overflow. For example, "300000" exceeds kLargestCacheBlocks and yields 0.
  if (text.empty() || text.size() > 7) return 0;
  size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value <= kLargestCacheBlocks ? value : 0;
}

}  // namespace

size_t CacheEntriesFor(int32_t keyCount) {
  // A negative key count counts as zero. For example, 5 keys give max(8, 15) = 15.
  const size_t designed = std::max(kMinimumCacheEntries, kCacheEntriesPerKey * static_cast<size_t>(std::max(keyCount, 0)));
  return std::max(designed, AskedCacheBlocks());
}

}  // namespace qln::keyed
