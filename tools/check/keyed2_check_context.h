// What the passes of the second-format verifier share: the file, its header page, the blocks the maps
// name (logical number to physical number and state), the records and pieces the data blocks hold, and
// the keys the key definition chain defines.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check/key_reachability.h"
#include "check/keyed_check.h"
#include "keys/key_model.h"
#include "platform/platform.h"

namespace qln::tools::check2 {

struct LiveBlock {
  uint32_t physical;
  uint8_t state;
};

struct Context {
  CheckReport* report = nullptr;
  platform::FileDescriptor fd = platform::kNoFile;
  std::vector<uint8_t> header;         // the first page
  int32_t blockSize = 0;
  uint32_t highest = 0;
  std::map<uint32_t, LiveBlock> live;  // every logical block in a state other than free
  // The records found in key definition and dictionary blocks, by type, for the chain walks.
  std::map<uint8_t, std::set<uint32_t>> chainRecords;
  // Data pieces by record address: the records (first pieces) with their images and serials, the
  // continuation pieces, and the link of every piece that a continuation piece follows.
  std::map<uint32_t, check::RecordImage> records;
  std::set<uint32_t> continuationPieces;
  std::map<uint32_t, uint32_t> nextPiece;
  // The keys in key order; empty when the chain does not define every key the header counts.
  std::vector<KeyDefinition> keys;
  KeyLayout layout{};

  void Add(const std::string& what, uint32_t address = 0, int32_t entry = -1, int32_t key = 0) {
    report->violations.push_back(Violation{what, address, entry, key});
  }
  // The block at physical `physical`, or empty when it cannot be read whole.
  std::vector<uint8_t> Read(uint32_t physical) const;
};

// Slotted blocks and the records they hold; the two chains; the continuation pieces of long records;
// every key's tree and the records it reaches.
void CheckSlottedBlocks(Context& c);
void CheckChains(Context& c);
void CheckContinuations(Context& c);
void CheckKeyTrees(Context& c);

}  // namespace qln::tools::check2
