/*
 * Builds the three-block image of a new second-format file, with the given fixed header and a tail
 * naming one group, then places group 0's two map copies at the blocks the format assigns them.
 */
#include "keyed2/empty_file.h"

#include <cstring>

#include "keyed2/keyed2_format.h"

namespace qln::keyed2 {

std::vector<uint8_t> EmptyFileImage(const uint8_t* fixedHeader) {
  const int32_t b = BlockSize(fixedHeader);
  std::vector<uint8_t> image(3 * static_cast<size_t>(b), 0);
  uint8_t* header = image.data();
  std::memcpy(header, fixedHeader, kFixedHeaderSize);
  PutBE32(header + kTailHighestBlock, MapCopyBlock(0, 1, b));
  PutBE16(header + kTailGroupCount, 1);
  header[kTailGroupBytes] = kNewGroupByte;
  for (int32_t copy = 0; copy < 2; ++copy) {
    // Each copy starts at block size times its map block number.
    InitMapCopy(image.data() + static_cast<size_t>(b) * MapCopyBlock(0, copy, b), 0, copy, b);
  }
  return image;
}

}  // namespace qln::keyed2
