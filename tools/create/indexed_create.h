// Creating new, empty indexed files (fixed-length records addressed by number). Creating files is not
// an operation of the library itself; the command-line tool and the tests use this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qln::tools {

struct IndexedFileDesign {
  int32_t recordLength = 0;     // 1..65535 bytes
  uint32_t maxRecords = 0;      // 0: unlimited
  int32_t separator = -1;       // an own field separator (0..255), or -1 for the default 0x8A
  bool noSeparator = false;     // the records have no field separator (excludes `separator`)
};

// The 512-byte header of a new empty file (count 0). Returns "" or what is wrong with the design.
std::string BuildEmptyIndexedFile(const IndexedFileDesign& design, std::vector<uint8_t>* image);

// Writes a new empty file; fails when the file exists. Returns "" or the reason.
std::string CreateIndexedFile(const std::string& path, const IndexedFileDesign& design);

}  // namespace qln::tools
