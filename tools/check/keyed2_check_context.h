// What the passes of the second-format verifier share: the file, its header page, and the blocks the
// maps name (logical number to physical number and state).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check/keyed_check.h"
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

  void Add(const std::string& what, uint32_t address = 0, int32_t entry = -1, int32_t key = 0) {
    report->violations.push_back(Violation{what, address, entry, key});
  }
  // The block at physical `physical`, or empty when it cannot be read whole.
  std::vector<uint8_t> Read(uint32_t physical) const;
};

// Slotted blocks and the records they hold; the two chains.
void CheckSlottedBlocks(Context& c);
void CheckChains(Context& c);

}  // namespace qln::tools::check2
