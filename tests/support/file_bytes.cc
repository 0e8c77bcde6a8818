/*
 * Reads, replaces and patches a file's raw bytes through standard file streams. Each call opens
 * and closes its own stream, so nothing stays open between calls.
 */
#include "support/file_bytes.h"

#include <fstream>
#include <iterator>

namespace qln::testing {

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool PatchFileBytes(const std::string& path, uint64_t offset, const std::string& bytes) {
  // Opening with in|out never creates the file. On a missing file the stream fails, and that
  // failed state carries through the seek and the write to a false return.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file.flush());
}

}  // namespace qln::testing
