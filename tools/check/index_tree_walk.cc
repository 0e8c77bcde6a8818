/*
 * Walks one key's B-tree depth-first from its root, checks each node and entry, and appends every
 * leaf entry that names a record to the caller's list. TreeWalk carries state across the whole
 * recursion: the node capacity, the depth of the first leaf reached, and the last leaf value. That
 * last value lets ascending order be checked across leaf boundaries, not only within one node.
 * Node bytes and reports go through IndexNodes, so the format decides what a node number names and
 * whether it was reached before. A refused node, or one with no entries or too many, is reported
 * and its subtree skipped.
 */
#include "check/index_tree_walk.h"

#include <cstring>

#include "keys/index_node_format.h"
#include "keys/index_tree.h"

namespace qln::tools::check {

namespace {

struct TreeWalk {
  IndexNodes* nodes;
  TreeShape shape;
  int32_t capacity;
  std::vector<LeafEntry>* leaves;
  // -1 until the first leaf is reached; every later leaf must match that depth.
  int32_t leafDepth = -1;
  bool havePreviousLeaf = false;
  // Holds the length byte plus `width` key bytes of the last leaf value seen in the whole walk.
  std::array<uint8_t, kKeyValueCapacity> previousLeaf{};

  void Report(std::string what, uint32_t number, int32_t entry = -1) {
    nodes->Report(std::move(what), number, entry, shape.key);
  }
};

// Byte 0, the length byte, is tested by the caller; this checks key bytes 1 through `width`.
bool IsWellFormedEndMarker(const uint8_t* value, int32_t width) {
  for (int32_t i = 1; i <= width; ++i) {
    if (value[i] != kEndMarkerKeyByte) return false;
  }
  return true;
}

// Checks one entry's key value on its own; returns false when the entry is an end marker.
bool CheckEntryValue(TreeWalk* walk, uint32_t number, int32_t i, const uint8_t* value, bool lastOfLevel) {
  const int32_t width = walk->shape.width;
  // An entry counts as an end marker by its length byte alone, so a marker with bad key bytes is
  // reported yet still treated as a marker.
  const bool endMarker = value[0] == kEndMarkerKeyLength;
  if (endMarker && !IsWellFormedEndMarker(value, width)) walk->Report("end marker whose key bytes are not all 0xFF", number, i);
  if (endMarker && !lastOfLevel) walk->Report("end marker before the end of its level", number, i);
  if (!endMarker && lastOfLevel) walk->Report("the last entry of the level is not the end marker", number, i);
  if (!endMarker && value[0] > width) {
    walk->Report("key length " + std::to_string(value[0]) + " is above the key width " + std::to_string(width), number, i);
  }
  return !endMarker;
}

// End markers must point at 0. Value entries must ascend across the whole walk, because leaves are
// reached left to right. In a file with records, the pointer is the negated record address: for
// example, pointer -4096 names record 4096.
void CheckLeafEntry(TreeWalk* walk, uint32_t number, int32_t i, const uint8_t* entry, bool isValue) {
  const uint8_t* value = entry + kEntryKeyLength;
  const int32_t width = walk->shape.width;
  const int32_t pointer = EntryPointer(entry);
  if (!isValue) {
    if (pointer != 0) walk->Report("the leaf end marker points at " + Hex(static_cast<uint32_t>(pointer)), number, i);
    return;
  }
  if (walk->havePreviousLeaf && CompareKeyValues(walk->previousLeaf.data(), value, width) >= 0) {
    walk->Report("leaf entries are not in ascending order", number, i);
  }
  walk->havePreviousLeaf = true;
  std::memcpy(walk->previousLeaf.data(), value, static_cast<size_t>(width) + 1);
  if (!walk->shape.records) {
    if (pointer != 0) walk->Report("a leaf entry of a file without records points at a record", number, i);
    return;
  }
  if (pointer >= 0) {
    walk->Report("leaf pointer " + Hex(static_cast<uint32_t>(pointer)) + " is not a negated record address", number, i);
    return;
  }
  // Negating in 64 bits keeps the most negative pointer from overflowing.
  LeafEntry leaf{static_cast<uint32_t>(-static_cast<int64_t>(pointer)), number, i, {}};
  std::memcpy(leaf.value.data(), value, static_cast<size_t>(width) + 1);
  walk->leaves->push_back(leaf);
}

// Walks node `number`. `upper` is the separator that bounds it (null for the root); `rightmost` tells
// that the node ends its level.
void WalkNode(TreeWalk* walk, uint32_t number, int32_t depth, const uint8_t* upper, bool rightmost) {
  if (depth > kMaxTreeDepth) {
    walk->Report("the tree is deeper than 16 levels", number);
    return;
  }
  const uint8_t* node = walk->nodes->Node(number, walk->shape.key);
  if (node == nullptr) return;
  const int32_t count = NodeCount(node);
  if (count == 0) {
    walk->Report("index block without entries", number);
    return;
  }
  if (count > walk->capacity) {
    walk->Report(std::to_string(count) + " entries, above the capacity of " + std::to_string(walk->capacity), number);
    return;
  }
  const int32_t width = walk->shape.width;
  const int32_t entrySize = NodeEntrySize(width);
  // The first entry decides the node's kind: a positive pointer makes it inner, while leaves hold
  // zero or negative pointers.
  const bool inner = EntryPointer(NodeEntry(node, 0, width)) > 0;
  if (!inner) {
    if (walk->leafDepth < 0) walk->leafDepth = depth;
    if (walk->leafDepth != depth) {
      walk->Report("leaf at depth " + std::to_string(depth) + ", other leaves at depth " + std::to_string(walk->leafDepth),
                   number);
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* entry = NodeEntry(node, i, width);
    const uint8_t* value = entry + kEntryKeyLength;
    // An entry ends its level only when it is last in its node and every node on the path from the
    // root is rightmost as well.
    const bool isValue = CheckEntryValue(walk, number, i, value, rightmost && i == count - 1);
    // Entries lie entrySize apart, so this is the previous entry's value.
    if (i > 0 && CompareKeyValues(value - entrySize, value, width) >= 0) {
      walk->Report("entries are not in ascending order", number, i);
    }
    // A key may equal its parent's separator but not exceed it.
    if (upper != nullptr && CompareKeyValues(value, upper, width) > 0) {
      walk->Report("key above the separator of its parent entry", number, i);
    }
    if (!inner) {
      CheckLeafEntry(walk, number, i, entry, isValue);
      continue;
    }
    const int32_t child = EntryPointer(entry);
    // The bad entry's subtree is skipped, and the walk goes on with the next entry.
    if (child <= 0) {
      walk->Report("inner pointer " + Hex(static_cast<uint32_t>(child)) + " is not a block address", number, i);
      continue;
    }
    // The child is bounded by this entry's value, and it ends its level only if this entry ends
    // this node's level.
    WalkNode(walk, static_cast<uint32_t>(child), depth + 1, value, rightmost && i == count - 1);
  }
}

}  // namespace

void WalkIndexTree(IndexNodes& nodes, const TreeShape& shape, uint32_t root, std::vector<LeafEntry>* leaves) {
  TreeWalk walk{&nodes, shape, NodeCapacity(shape.blockSize, shape.width), leaves};
  // The root starts at depth 1, with no upper bound, and ends its level.
  WalkNode(&walk, root, 1, nullptr, true);
}

}  // namespace qln::tools::check
