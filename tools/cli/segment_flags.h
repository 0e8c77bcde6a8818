// The names the tool gives the key segment flags, in designs and in `qlnio info`.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qln::tools {

// Name -> flag bits. The type names (decimal-serial-zero, decimal-serial-blank, signed, numeric) are
// values of the 0x3800 field rather than single bits.
const std::map<std::string, uint16_t>& SegmentFlagNames();

// "upper, nullable" for the flags of a segment; "none" when there are none.
std::string DescribeSegmentFlags(uint32_t flags);

}  // namespace qln::tools
