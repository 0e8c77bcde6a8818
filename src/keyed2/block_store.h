// The block store of the second keyed format: every block the driver touches passes through here.
//
// Logical block numbers are translated through the current copy of their group's map; blocks are
// cached (keys/block_cache); a changed block is written at commit to a spare physical block (copy on
// write), and the operation becomes visible with the one write of the header prefix that names the new
// map copies (keyed2_format.h, "Commit"). Until then the committed maps and header describe the file
// as it was, so a process dying at any moment leaves the last committed state.
//
// The store holds no handle: functions take the handle only to raise errors through it. Locking (the
// header region, the FileControl lock) is the driver's; the store assumes its caller holds both.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "codec/cipher.h"
#include "core/records.h"
#include "keys/block_cache.h"
#include "platform/platform.h"

namespace qln::keyed2 {

struct BlockStore {
  platform::FileDescriptor fd = platform::kNoFile;
  int32_t blockSize = 0;
  int32_t entriesPerGroup = 0;
  uint32_t largestBlock = 0;        // largest usable logical / physical number
  bool largeFile = false;
  // The header prefix [0, 2084 + G) as committed, with this operation's changes. Sized to the whole
  // header block so that new groups' bytes fit.
  std::vector<uint8_t> header;
  bool headerChanged = false;       // the prefix must be written at the next commit
  BlockCache cache;
  const RecordCipher* cipher = nullptr;  // data blocks and index nodes enciphered when on
  // Free-block hint: the search for a free logical block starts here; back to the start at commits.
  uint32_t hintGroup = 0;
  int32_t hintEntry = 0;
  // Logical numbers whose entries became free in this operation: their physical blocks are still
  // named by the committed maps, so they are not handed out before the commit.
  std::unordered_set<uint32_t> withheld;
  // Logical numbers allocated in this operation: their physical blocks are spare in the committed
  // maps, so they are written in place.
  std::unordered_set<uint32_t> fresh;
};

// Sets up a store over an open file whose header block `headerBlock` (at least the prefix) was read.
// Checks the block size code; returns 0 or 5 for a header that is not usable.
int32_t InitStore(BlockStore* store, platform::FileDescriptor fd, const uint8_t* headerBlock, size_t length,
                  size_t cacheEntries);

// Bytes of the header prefix with the store's present group count.
int32_t HeaderPrefixSize(const BlockStore& store);

// The block `logical` as the file holds it now (this operation's changes included), checked to carry
// `type` (error 41). Error 20 for a number outside the file's groups. The pointer is valid until the
// next call into the store, or, for a changed block, until the operation ends.
const uint8_t* ReadBlock(FileHandle* h, BlockStore* store, uint32_t logical, uint8_t type);
// The same, for changing the block: it is written back at the commit.
uint8_t* ChangeBlock(FileHandle* h, BlockStore* store, uint32_t logical, uint8_t type);

// A new logical block of `type` (zero beyond its head, count 0; a slotted type gets its free bytes),
// changed. Adds a group when every group is full (error 24 at the largest size).
uint32_t AllocateBlock(FileHandle* h, BlockStore* store, uint8_t type, uint8_t** block);

// Frees a logical block: its number returns to the free state at the commit.
void FreeBlock(FileHandle* h, BlockStore* store, uint32_t logical);

// The current map copy of `group` (type-checked), for readers that walk the map (physical-order
// reading, placement, the verifier's model).
const uint8_t* GroupMap(FileHandle* h, BlockStore* store, uint32_t group);

// Header fields kept in the prefix image; changing them marks the prefix for the commit.
uint8_t* MutableHeader(BlockStore* store);
inline const uint8_t* Header(const BlockStore& store) { return store.header.data(); }

// Begin of an operation (header lock held): re-reads the header prefix; when the change counter moved,
// another process changed the file and every cached block is forgotten.
void RefreshHeader(FileHandle* h, BlockStore* store);

// The optimistic read's check: true when the change counter on disk equals the image's.
bool CounterUnchanged(FileHandle* h, BlockStore* store);

// Commits the operation: writes every changed block to a spare physical block, the changed maps to
// their other copies, and then the header prefix in one write. Does nothing when nothing changed.
void Commit(FileHandle* h, BlockStore* store);

// Drops the operation's changes: empties the cache and re-reads the header prefix.
void DropChanges(FileHandle* h, BlockStore* store);
// The part of DropChanges that does no I/O (and so cannot raise): empties the cache and forgets the
// operation's allocations. The header image still holds the dropped changes until it is read again.
void ForgetChanges(BlockStore* store);

}  // namespace qln::keyed2
