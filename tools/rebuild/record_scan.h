// Finding the records of a keyed file of the first format without its index trees: every piece of
// every data block (block format) or every record slot (slot format), read from the file's bytes, with
// long records put together from their continuation chains. This is what a rebuild starts from when
// the trees cannot be trusted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qln::tools::rebuild {

// A record as a writer gives it back to the library: its external key and its data.
struct FoundRecord {
  uint32_t address = 0;
  std::vector<uint8_t> externalKey;  // the record's own external-key bytes (at most the file's length)
  std::vector<uint8_t> data;         // every piece's data, in chain order
};

struct ScanResult {
  std::vector<uint8_t> header;                    // the file's first 512 bytes
  std::vector<std::vector<uint8_t>> dictionary;   // payloads of the dictionary chain, in chain order
  std::vector<FoundRecord> records;               // in address order
  uint32_t piecesDropped = 0;   // unreadable pieces or slots, broken chains, continuations no record owns
  bool dictionaryBroken = false;  // the chain stopped at a damaged link; the elements before it are kept
  std::vector<uint8_t> cipherKeyText;  // not empty: the file's index and data blocks are enciphered
};

// Scans the file at `path`. `password` (may be empty) opens the file's access record, and with it the
// enciphered blocks of a protected file. Returns "" or why the file cannot be scanned.
std::string ScanKeyedFile(const std::string& path, const std::string& password, ScanResult* result);

}  // namespace qln::tools::rebuild
