/*
 * Writes an image to a new path, refusing any path that already opens for reading, and reports a
 * failed write or close as text.
 */
#include "create/new_file.h"

#include <fstream>

namespace qln::tools {

std::string WriteNewFile(const std::string& path, const std::vector<uint8_t>& image) {
  if (std::ifstream(path).good()) return path + " already exists";
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) return "cannot write " + path;
  return "";
}

}  // namespace qln::tools
