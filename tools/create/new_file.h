// Writing the bytes of a newly made file: refused when the file exists already.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qln::tools {

// Returns "" or the reason the file could not be written.
std::string WriteNewFile(const std::string& path, const std::vector<uint8_t>& image);

}  // namespace qln::tools
