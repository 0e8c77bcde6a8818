// Printing the keys of a file (both keyed formats) for qlnio info.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keys/key_model.h"

namespace qln::tools {

std::string HexText(uint32_t value);

// Each key (numbered from 1) with its widths, kind and root (`roots[k]`), and its segments.
void PrintKeys(const std::vector<KeyDefinition>& keys, const std::vector<uint32_t>& roots);

}  // namespace qln::tools
