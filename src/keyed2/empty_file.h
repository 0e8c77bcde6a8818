// The bytes of a second-format file before its key definitions are added: the header block and the two
// map copies of group 0 (keyed2_format.h, "A freshly created file").
#pragma once

#include <cstdint>
#include <vector>

namespace qln::keyed2 {

// Three blocks of the file's block size: header block (the fixed header `fixedHeader` of 58 bytes, a
// zero tail with one group of byte 0x40 and highest block 2), then group 0's map in both copies.
std::vector<uint8_t> EmptyFileImage(const uint8_t* fixedHeader);

}  // namespace qln::keyed2
