// The verifier's tree pass: walks every key's B-tree from its root and checks each index block and
// entry: block type and address, entry counts within capacity, ascending order (full-width bytes, then
// the length byte), end markers exactly at the end of each level, inner separators that bound every
// key of their child, pointers of the right kind, equal leaf depth, depth at most 16.
#include <cstring>

#include "check/check_context.h"
#include "keys/index_tree.h"
#include "keyed/keyed_format.h"

namespace qln::tools::check {

namespace {

using namespace qln::keyed;

struct TreeWalk {
  CheckContext* ctx;
  int32_t key;
  int32_t width;     // L
  int32_t capacity;
  int32_t leafDepth = -1;
  bool havePreviousLeaf = false;
  std::array<uint8_t, kKeyValueCapacity> previousLeaf{};
};

bool IsWellFormedEndMarker(const uint8_t* value, int32_t width) {
  for (int32_t i = 1; i <= width; ++i) {
    if (value[i] != kEndMarkerKeyByte) return false;
  }
  return true;
}

// Checks one entry's key value on its own; returns false when the entry is an end marker.
bool CheckEntryValue(TreeWalk* walk, uint32_t address, int32_t i, const uint8_t* value, bool lastOfLevel) {
  CheckContext* ctx = walk->ctx;
  const bool endMarker = value[0] == kEndMarkerKeyLength;
  if (endMarker && !IsWellFormedEndMarker(value, walk->width)) {
    ctx->Report("end marker whose key bytes are not all 0xFF", address, i, walk->key);
  }
  if (endMarker && !lastOfLevel) ctx->Report("end marker before the end of its level", address, i, walk->key);
  if (!endMarker && lastOfLevel) ctx->Report("the last entry of the level is not the end marker", address, i, walk->key);
  if (!endMarker && value[0] > walk->width) {
    ctx->Report("key length " + std::to_string(value[0]) + " is above the key width " + std::to_string(walk->width),
                address, i, walk->key);
  }
  return !endMarker;
}

void CheckLeafEntry(TreeWalk* walk, uint32_t address, int32_t i, const uint8_t* entry, bool isValue) {
  CheckContext* ctx = walk->ctx;
  const uint8_t* value = entry + kEntryKeyLength;
  const int32_t pointer = EntryPointer(entry);
  if (!isValue) {
    if (pointer != 0) ctx->Report("the leaf end marker points at " + Hex(static_cast<uint32_t>(pointer)), address, i, walk->key);
    return;
  }
  if (walk->havePreviousLeaf && CompareKeyValues(walk->previousLeaf.data(), value, walk->width) >= 0) {
    ctx->Report("leaf entries are not in ascending order", address, i, walk->key);
  }
  walk->havePreviousLeaf = true;
  std::memcpy(walk->previousLeaf.data(), value, static_cast<size_t>(walk->width) + 1);
  if (ctx->maxRecordLength == 0) {
    if (pointer != 0) ctx->Report("a leaf entry of a file without records points at a record", address, i, walk->key);
    return;
  }
  if (pointer >= 0) {
    ctx->Report("leaf pointer " + Hex(static_cast<uint32_t>(pointer)) + " is not a negated record address", address, i, walk->key);
    return;
  }
  LeafEntry leaf{static_cast<uint32_t>(-static_cast<int64_t>(pointer)), address, i, {}};
  std::memcpy(leaf.value.data(), value, static_cast<size_t>(walk->width) + 1);
  ctx->leafEntries[static_cast<size_t>(walk->key)].push_back(leaf);
}

// Walks the node at `address`. `upper` is the separator that bounds it (null for the root);
// `rightmost` tells that the node ends its level.
void WalkNode(TreeWalk* walk, uint32_t address, int32_t depth, const uint8_t* upper, bool rightmost) {
  CheckContext* ctx = walk->ctx;
  if (depth > kMaxTreeDepth) {
    ctx->Report("the tree is deeper than 16 levels", address, -1, walk->key);
    return;
  }
  const uint8_t* node = ctx->Block(address);
  if (node == nullptr || (address & 0xFF) != 0 || address < kFirstBlockOffset) {
    ctx->Report("index block " + Hex(address) + " is not a block of the file", 0, -1, walk->key);
    return;
  }
  if (!ctx->blocksInUse.insert(address).second) {
    ctx->Report("index block reached a second time", address, -1, walk->key);
    return;
  }
  ++ctx->report->indexBlocks;
  if (BlockType(node) != kBlockIndex) {
    ctx->Report("block type " + std::to_string(BlockType(node)) + " where an index block belongs", address, -1, walk->key);
    return;
  }
  if (BlockOwnAddress(node) != address) ctx->Report("stored address " + Hex(BlockOwnAddress(node)) + " differs", address, -1, walk->key);
  const int32_t count = node[kNodeCount];  // byte 4 is the address's low byte: a reader ignores it
  if (count == 0) {
    ctx->Report("index block without entries", address, -1, walk->key);
    return;
  }
  if (count > walk->capacity) {
    ctx->Report(std::to_string(count) + " entries, above the capacity of " + std::to_string(walk->capacity), address, -1, walk->key);
    return;
  }
  const int32_t entrySize = NodeEntrySize(walk->width);
  const bool inner = EntryPointer(NodeEntry(node, 0, walk->width)) > 0;
  if (!inner) {
    if (walk->leafDepth < 0) walk->leafDepth = depth;
    if (walk->leafDepth != depth) {
      ctx->Report("leaf at depth " + std::to_string(depth) + ", other leaves at depth " + std::to_string(walk->leafDepth),
                  address, -1, walk->key);
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* entry = node + kNodeEntries + i * entrySize;
    const uint8_t* value = entry + kEntryKeyLength;
    const bool isValue = CheckEntryValue(walk, address, i, value, rightmost && i == count - 1);
    if (i > 0 && CompareKeyValues(value - entrySize, value, walk->width) >= 0) {
      ctx->Report("entries are not in ascending order", address, i, walk->key);
    }
    if (upper != nullptr && CompareKeyValues(value, upper, walk->width) > 0) {
      ctx->Report("key above the separator of its parent entry", address, i, walk->key);
    }
    if (!inner) {
      CheckLeafEntry(walk, address, i, entry, isValue);
      continue;
    }
    const int32_t child = EntryPointer(entry);
    if (child <= 0) {
      ctx->Report("inner pointer " + Hex(static_cast<uint32_t>(child)) + " is not a block address", address, i, walk->key);
      continue;
    }
    WalkNode(walk, static_cast<uint32_t>(child), depth + 1, value, rightmost && i == count - 1);
  }
}

}  // namespace

void CheckTrees(CheckContext* ctx) {
  for (size_t k = 0; k < ctx->keys.size(); ++k) {
    const uint32_t root = Root(ctx->header, static_cast<int32_t>(k));
    if (root == 0) continue;
    const int32_t width = ctx->keys[k].storedLength;
    TreeWalk walk{ctx, static_cast<int32_t>(k), width, NodeCapacity(ctx->blockSize, width)};
    WalkNode(&walk, root, 1, nullptr, true);
  }
}

}  // namespace qln::tools::check
