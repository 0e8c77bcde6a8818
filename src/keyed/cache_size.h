// How many blocks a keyed file's cache holds outside transactions: max(8, 3 x number of keys), or more
// when the environment variable "QLN_CACHE_BLOCKS" asks for more (a decimal count up to 262,144; a
// smaller, malformed or larger value is ignored). Read at every open of a file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qln::keyed {

constexpr char kCacheBlocksVariable[] = "QLN_CACHE_BLOCKS";
constexpr size_t kLargestCacheBlocks = 262144;

size_t CacheEntriesFor(int32_t keyCount);

}  // namespace qln::keyed
