// A file's bytes as one string, for tests that look at or damage what is on disk.
#pragma once

#include <string>

namespace qln::testing {

// Every byte of the file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// Replaces the file's contents with `bytes` (creating it when it does not exist).
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace qln::testing
