// Builds small files of the first keyed format with records, laid out by hand the way the format
// describes: data blocks (or slots) holding the records and their continuation pieces, every key's
// tree built bottom-up, the dictionary chain, and optionally enciphered blocks. The reading tests use
// it until the library writes files itself, and to make shapes (many levels, pieces) on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "create/keyed_create.h"

namespace qln::testing {

struct BuiltRecord {
  std::string externalKey;
  std::string data;
};

struct BuildOptions {
  int32_t entriesPerLeaf = 0;     // 0: as many as a block holds
  int32_t entriesPerInner = 0;    // 0: as many as a block holds
  std::vector<std::string> dictionary;  // payloads of the dictionary chain, head first
  bool encipher = false;          // encipher index and data blocks (the access record must ask for it)
};

// Index nodes of at most `entries` entries, so that small files get several leaves and levels.
BuildOptions SmallNodes(int32_t entries);

// What the builder made, for the tests to check against.
struct BuiltFile {
  std::vector<uint32_t> addresses;  // record address of each record, in input order
  std::vector<uint32_t> roots;      // root of each key
};

// The payload of an access record: "EXT", an empty access level, the password element and its check.
std::string AccessRecordPayload(uint8_t level, const std::string& password, uint32_t creationTime);

// Writes the file; returns "" or what went wrong.
std::string BuildKeyedFile(const std::string& path, const tools::KeyedFileDesign& design,
                           const std::vector<BuiltRecord>& records, const BuildOptions& options = {},
                           BuiltFile* built = nullptr);

}  // namespace qln::testing
