// Address arithmetic and header fields of the first keyed format.
#include "keyed/keyed_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace qln {
namespace keyed {
namespace {

// For each case the address from BlockAddress has a zero low byte and gives back its extent, its
// space map's file offset and its state index. Space maps start at 512 and move 256 bytes per
// extent (512 + 3 * 256 for extent 3). The state index is 6 plus the block's place in its group of
// 1018 blocks, so block 1018 starts a new group with its map at 512 + 1018 * 1024 and index 6
// again.
TEST(KeyedFormatAddress, ExtentAndSpaceMapComeBackFromAnAddress) {
  struct Case {
    int32_t blockSize;
    uint32_t blockNumber;
    uint32_t extent;
    uint32_t spaceMap;
    int32_t stateIndex;
  };
  const std::vector<Case> cases = {
      {1024, 0, 0, 512, 6},
      {1024, 1017, 0, 512, 6 + 1017},
      {1024, 1018, 0, 512 + 1018 * 1024, 6},  // first block of the second group
      {1024, 5, 3, 512 + 768, 11},
      {31 * 1024, 7, 30, 512 + 30 * 256, 13},
  };
  for (const Case& c : cases) {
    const uint32_t address = BlockAddress(c.blockNumber, c.blockSize, c.extent);
    EXPECT_EQ(0u, address & 0xFF);
    EXPECT_EQ(c.extent, ExtentOfAddress(address, c.blockSize)) << address;
    EXPECT_EQ(c.spaceMap, SpaceMapOf(address, c.blockSize, c.extent)) << address;
    EXPECT_EQ(c.stateIndex, SpaceMapStateIndex(address, c.blockSize, c.extent)) << address;
  }
}

// An extent holds as many whole groups of 1018 blocks as fit below 0x7FFFEE00 bytes, plus the
// 512-byte header, and is 0 when the flag is false; LargeFilePosition with 2 and 0x1000 gives 2 *
// 0x1000 plus address 0x1200 less the 512-byte header.
TEST(KeyedFormatAddress, ExtentSizeIsWholeGroupsPlusTheHeader) {
  const uint64_t group = 1018ull * 1024;
  EXPECT_EQ((0x7FFFEE00ull / group) * group + 512, ExtentSize(1024, true));
  EXPECT_EQ(0u, ExtentSize(1024, false));
  EXPECT_EQ(2 * 0x1000ull + (0x1200 - 512), LargeFilePosition(0x1200, 2, 0x1000));
}

// The counter is little-endian in bytes 36 to 39. Check byte 1 is its bytes 0 and 2 XORed (0x44 ^
// 0x22), check byte 2 its bytes 1 and 3 (0x33 ^ 0x11); the header fails the match until
// StoreCheckBytes writes them.
TEST(KeyedFormatHeader, UpdateCounterIsLittleEndianAndGuardedByCheckBytes) {
  uint8_t header[kHeaderSize] = {};
  SetUpdateCounter(header, 0x11223344);
  EXPECT_EQ(0x44, header[36]);
  EXPECT_EQ(0x11, header[39]);
  EXPECT_EQ(0x11223344u, UpdateCounter(header));
  EXPECT_FALSE(CheckBytesMatch(header));
  StoreCheckBytes(header);
  EXPECT_EQ(0x44 ^ 0x22, header[kHeaderCheckByte1]);
  EXPECT_EQ(0x33 ^ 0x11, header[kHeaderCheckByte2]);
  EXPECT_TRUE(CheckBytesMatch(header));
}

// A zeroed header needs 5 bytes; a 100-byte maximum record and a 10-byte external key, set in the
// second byte of their fields, give 113, and block format with zlib adds 5. The separator is 0x8A
// unless the own-separator flag picks the header's byte.
TEST(KeyedFormatHeader, RecordBufferSizeFollowsFormatAndCompression) {
  uint8_t header[kHeaderSize] = {};
  EXPECT_EQ(5, RecordBufferSize(header));  // keys only, slot format
  header[kHeaderMaxRecordLength + 1] = 100;
  header[kHeaderExternalKeyLength + 1] = 10;
  EXPECT_EQ(113, RecordBufferSize(header));
  header[kHeaderFormatFlags] = kFormatBlockFormat;
  header[kHeaderRecordFlags] = kRecordZlib;
  EXPECT_EQ(118, RecordBufferSize(header));
  EXPECT_EQ(0x8A, SeparatorCharacter(header));
  header[kHeaderFormatFlags] |= kFormatOwnSeparator;
  header[kHeaderSeparator] = ',';
  EXPECT_EQ(',', SeparatorCharacter(header));
}

// A 1024-byte block fits (1024 - 6) / 15 entries with argument 10, and a 31 KB block is held to
// 255 with argument 1.
TEST(KeyedFormatIndex, CapacityIsBoundedByBlockAndCount) {
  EXPECT_EQ((1024 - 6) / 15, NodeCapacity(1024, 10));
  EXPECT_EQ(255, NodeCapacity(31 * 1024, 1));
}

}  // namespace
}  // namespace keyed
}  // namespace qln
