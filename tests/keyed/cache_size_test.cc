#include <gtest/gtest.h>

#include "keyed/cache_size.h"
#include "support/system.h"

namespace {

using qln::keyed::CacheEntriesFor;
using qln::keyed::kCacheBlocksVariable;

// The designed size stays the floor; the variable can only raise it, and a value it cannot read is
// ignored rather than shrinking or exploding the cache.
TEST(CacheSize, TheVariableRaisesTheDesignedSizeAndBadValuesAreIgnored) {
  struct Case {
    const char* value;  // null: unset
    int32_t keys;
    size_t expected;
  };
  const Case cases[] = {
      {nullptr, 1, 8},       {nullptr, 5, 15},   {"2048", 2, 2048}, {"4", 5, 15},      {"262144", 1, 262144},
      {"262145", 1, 8},      {"12x", 1, 8},      {"-5", 1, 8},      {"", 1, 8},        {"99999999999", 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      qln::testing::UnsetEnvironmentVariable(kCacheBlocksVariable);
    } else {
      qln::testing::SetEnvironmentVariable(kCacheBlocksVariable, c.value);
    }
    EXPECT_EQ(CacheEntriesFor(c.keys), c.expected);
  }
  qln::testing::UnsetEnvironmentVariable(kCacheBlocksVariable);
}

}  // namespace
