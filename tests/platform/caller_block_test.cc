/*
 * Checks that AllocateCallerBlock gives a non-null, zero-filled, writable block for 0, 1, 100 and
 * 1 MiB bytes, and that FreeCallerBlock takes each block back and accepts null.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "platform/platform.h"

namespace {

TEST(CallerBlock, IsZeroFilledAndWritable) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{1} << 20}) {
    auto* block = static_cast<unsigned char*>(qln::platform::AllocateCallerBlock(size));
    ASSERT_NE(block, nullptr) << size;
    size_t nonZero = 0;
    for (size_t i = 0; i < size; ++i) nonZero += block[i] != 0;
    EXPECT_EQ(nonZero, 0u) << size;
    std::memset(block, 0xA5, size == 0 ? 1 : size);
    qln::platform::FreeCallerBlock(block);
  }
  qln::platform::FreeCallerBlock(nullptr);
}

}  // namespace
