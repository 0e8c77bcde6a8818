// A file's bytes as one string, for tests that look at or damage what is on disk.
#pragma once

#include <cstdint>
#include <string>

namespace qln::testing {

// Every byte of the file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// Replaces the file's contents with `bytes` (creating it when it does not exist).
void WriteFileBytes(const std::string& path, const std::string& bytes);

// Overwrites the bytes of an existing file from `offset` on; false when they could not all be written.
bool PatchFileBytes(const std::string& path, uint64_t offset, const std::string& bytes);

}  // namespace qln::testing
