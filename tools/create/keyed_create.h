// Creating new, empty files of the first keyed format. Creating files is not an operation of the
// library itself; the command-line tool and the tests use this to make the files they work on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qln::tools {

// One segment of a key: `length` bytes from `offset` on of the record's data (source 0), of field
// `source` (1..254), or of the external key (255).
struct SegmentDesign {
  uint8_t source = 0;
  uint16_t offset = 0;
  uint8_t length = 1;
  bool descending = false;
  uint16_t flags = 0;        // the key model's segment flags
  uint8_t nullCharacter = 0; // numeric segments: decimal places
};

struct KeyDesign {
  std::vector<SegmentDesign> segments;
};

enum class Compression { kNone, kRunLength, kZlib };

struct KeyedFileDesign {
  uint8_t blockSizeCode = 0;      // block size (code + 1) KiB, 0..30
  bool blockFormat = true;        // false: slot format
  bool secondFormat = false;      // the second keyed format (create/keyed2_create.h); block size code 3..63
  int16_t maxRecordLength = 0;    // 0: keys only
  uint32_t maxRecords = 0;        // 0: unlimited
  int16_t externalKeyLength = 0;
  bool lengthPrefixedFields = false;
  int32_t separator = -1;         // an own field separator (0..255), or -1 for the default
  bool paddedKeys = false;
  Compression compression = Compression::kNone;
  bool longRecords = false;
  uint8_t fillPercent = 10;
  uint32_t creationTime = 0;      // 0: now
  uint32_t extentFileSize = 0;    // 0: one file; else the file continues in extent files ".001", ...
                                  // once it reaches this size (the main file is made this long)
  std::vector<KeyDesign> keys;
};

// The key table entries of the keys (4 bytes each, end entry not included). Returns "" or what is wrong.
std::string EncodeKeyTable(const KeyedFileDesign& design, std::vector<uint8_t>* entries);

// The bytes of a new empty file: the header, the key table continuation, and the first block (the
// space map in the block format). Returns "" or what is wrong with the design.
std::string BuildEmptyKeyedFile(const KeyedFileDesign& design, std::vector<uint8_t>* image);

// Writes a new empty file; fails when the file exists. Returns "" or the reason.
std::string CreateKeyedFile(const std::string& path, const KeyedFileDesign& design);

}  // namespace qln::tools
