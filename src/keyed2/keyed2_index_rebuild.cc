// Rebuilding the indexes of a second-format file from its records: every index block is freed and the trees built again
// from the first pieces the data blocks hold, all in one operation, so that the file changes whole at
// its commit or not at all.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/registry.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"
#include "keys/index_node_format.h"
#include "keys/index_upkeep.h"
#include "keys/slotted_block.h"
#include "qlnio.h"

namespace qln::keyed2 {

namespace {

// Frees the node `number` and every node below it.
void FreeTree(FileHandle* h, uint32_t number, int32_t keyWidth, int depth) {
  if (depth >= kMaxTreeDepth) RaiseError(h, RMK_E_BUFFER_CONTENTS);
  BlockStore* store = StoreOf(h);
  std::vector<uint32_t> children;
  {
    const uint8_t* node = ReadBlock(h, store, number, kBlockIndex);
    const int32_t count = std::min(NodeCount(node), NodeCapacity(store->blockSize, keyWidth));
    for (int32_t slot = 0; slot < count; ++slot) {
      const int32_t pointer = EntryPointer(NodeEntry(node, slot, keyWidth));
      if (pointer > 0) children.push_back(static_cast<uint32_t>(pointer));
    }
  }
  for (uint32_t child : children) FreeTree(h, child, keyWidth, depth + 1);
  FreeBlock(h, store, number);
}

// The logical blocks whose map state passes `wanted`, in physical order.
template <typename StateTest>
std::vector<uint32_t> BlocksInState(FileHandle* h, StateTest wanted) {
  BlockStore* store = StoreOf(h);
  std::vector<uint32_t> blocks;
  const auto groups = static_cast<uint32_t>(GroupCount(Header(*store)));
  for (uint32_t g = 0; g < groups; ++g) {
    const uint8_t* map = GroupMap(h, store, g);
    for (int32_t e = kFirstUsableEntry; e < store->entriesPerGroup; ++e) {
      const uint32_t logical = LogicalOf(g, e, store->blockSize);
      if (logical <= store->largestBlock && wanted(EntryState(MapEntry(map, e)))) blocks.push_back(logical);
    }
  }
  return blocks;
}

// The addresses of the first pieces of every data block, in physical order.
std::vector<uint32_t> FirstPieces(FileHandle* h) {
  BlockStore* store = StoreOf(h);
  const int32_t b = store->blockSize;
  const std::vector<uint32_t> blocks = BlocksInState(h, IsDataState);
  std::vector<uint32_t> addresses;
  for (uint32_t number : blocks) {
    const uint8_t* block = ReadBlock(h, store, number, kBlockData);
    for (int32_t slot = 1; slot <= SlotCount(block); ++slot) {
      const int32_t offset = SlotPieceOffset(block, slot);
      if (offset == 0 || kSlotBase + offset >= b) continue;
      if ((block[kSlotBase + offset] & kPieceContinuationMark) == 0) addresses.push_back(RecordAddress(number, slot));
    }
  }
  return addresses;
}

}  // namespace

void FreeIndexTree(FileHandle* h, uint32_t root, int32_t keyWidth) {
  if (root != 0) FreeTree(h, root, keyWidth, 0);
}

IndexRebuild RebuildIndexes(FileHandle* h) {
  Keyed2FileState& state = FileState(h);
  if (state.keys.empty()) RaiseError(h, RMK_E_KEY_NUMBER);
  IndexRebuild result;
  LockHeader(h);
  BeginChange(h);
  // Every index block goes, including those a damaged tree no longer reaches from its root.
  for (const uint32_t number : BlocksInState(h, [](uint8_t s) { return s == kBlockIndex; })) {
    FreeBlock(h, &state.store, number);
  }
  for (size_t k = 0; k < state.keys.size(); ++k) SetRoot(MutableHeader(&state.store), static_cast<int32_t>(k), 0);
  uint8_t* header = MutableHeader(&state.store);
  PutBE64(header + kTailRecordCount, 0);
  uint64_t serial = RecordSerial(header);
  const ReplacedRecord none{};
  KeyValue key0Value{};
  for (const uint32_t address : FirstPieces(h)) {
    ++result.recordsFound;
    if (ReadRecordAt(h, -static_cast<int32_t>(address)) != 0) {
      ++result.piecesDropped;
      continue;
    }
    std::memcpy(h->recordBuffer2.data(), h->recordBuffer.data(), h->recordBuffer2.size());
    if (HoldsDuplicate(h, none, true)) {
      ++result.duplicatesDropped;
      DeleteStoredRecord(h, address);
      ChangeRecordCount(h, 1);  // it was never counted
      continue;
    }
    const uint32_t recordSerial = RecordSerialAt(h, address);
    serial = std::max<uint64_t>(serial, recordSerial);
    MaintainIndexes(h, none, address, recordSerial, key0Value.data());
    ChangeRecordCount(h, 1);
    ++result.recordsKept;
  }
  PutBE64(MutableHeader(&state.store) + kTailRecordSerial, serial);
  h->currentRecord = 0;
  EndChange(h);
  UnlockHeader(h, 0, 0);
  return result;
}

}  // namespace qln::keyed2
