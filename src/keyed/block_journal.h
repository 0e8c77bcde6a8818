// The block journal of a keyed file (layout in keyed_format.h): the new images of a batch of blocks
// go to "<name>.qbj" in one write before the blocks are rewritten in place, so that a process dying
// in the middle of the in-place writes (which can tear a block at a page boundary) leaves behind what
// is needed to finish them. The next holder of the header lock applies a journal whose header period
// never completed, and the period's completing header write clears it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace qln {
struct CacheEntry;
}

namespace qln::keyed {

struct BlockJournal {
  platform::FileDescriptor fd = platform::kNoFile;
  bool unavailable = false;  // the journal cannot be created here: blocks are written without it
  bool holdsBatch = false;   // this process wrote a batch that no completing header write cleared yet
  bool checkDue = true;      // look for a batch left by a process that died (at open; after others wrote)
  uint64_t fileBytes = 0;  // how long the journal file is, as far as this process knows
  std::vector<uint8_t> buffer;  // the head and up to kJournalPieceBlocks entries on their way out
  std::vector<uint8_t> blockCopy;  // an enciphered copy of a block on its way to its place
  std::vector<CacheEntry*> batch;
};

}  // namespace qln::keyed
