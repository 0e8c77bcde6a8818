// The tree algorithms follow the pin rule of TreeAccess: a fetched node is read to its end (or copied)
// before the next fetch, and only changed nodes are held across other calls.
#include "keys/index_tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "qlnio.h"

namespace qln {

namespace {

[[noreturn]] void Fail(const IndexTree& tree, int32_t errorNumber) {
  tree.access.fail(tree.access.context, errorNumber);
  std::abort();  // a fail entry that returns would let the walk read past a damaged node
}

// A node whose count exceeds what its block can hold is damaged.
int32_t CheckedCount(const IndexTree& tree, const uint8_t* node) {
  const int32_t count = node[kNodeCount];
  if (count > tree.capacity) Fail(tree, tree.errors.damagedNode);
  return count;
}

const uint8_t* Fetch(const IndexTree& tree, uint32_t address) {
  return tree.access.fetchNode(tree.access.context, address);
}

// Binary search of one node: the index of the first entry not smaller than `value`, or `count` when
// every entry is smaller. *exact tells whether the entry found equals the value.
int32_t SearchNode(const IndexTree& tree, const uint8_t* node, int32_t count, const uint8_t* value, bool* exact) {
  *exact = false;
  if (count == 0) return 0;
  int32_t lo = 0;
  int32_t hi = count - 1;
  int32_t probe = count / 2;
  for (;;) {
    const int cmp = CompareKeyValues(NodeEntry(node, probe, tree.keyWidth) + kEntryKeyLength, value, tree.keyWidth);
    if (cmp == 0) {
      *exact = true;
      return probe;
    }
    if (cmp > 0) {
      hi = probe;
      if (hi == lo) return probe;
    } else {
      if (probe == hi || hi == lo) return count;
      lo = probe + 1;
    }
    probe = lo + (hi - lo) / 2;
  }
}

void ClearValue(uint8_t* key, int32_t keyWidth) { std::memset(key, 0, static_cast<size_t>(keyWidth) + 1); }

// Fills `out` from the leaf entry that the deepest level of `path` names.
void TakeLeafEntry(const IndexTree& tree, const uint8_t* leaf, int32_t count, const SearchPath& path,
                   TreePosition* out) {
  const int32_t slot = path.slots[path.depth - 1];
  out->block = path.blocks[path.depth - 1];
  out->slot = slot;
  if (slot >= count) {
    out->record = 0;
    out->atEntry = false;
    ClearValue(out->key, tree.keyWidth);
    return;
  }
  const uint8_t* entry = NodeEntry(leaf, slot, tree.keyWidth);
  if (EntryPointer(entry) > 0) Fail(tree, tree.errors.damagedNode);  // a child pointer where a leaf was due
  out->record = static_cast<uint32_t>(-static_cast<int64_t>(EntryPointer(entry)));
  out->atEntry = true;
  std::memcpy(out->key, entry + kEntryKeyLength, static_cast<size_t>(tree.keyWidth) + 1);
}

// From the level `level` of the path, follows the taken entry down to a leaf, taking the leftmost
// (forward) or rightmost (backward) entry at each lower level. Returns the leaf and its count. Every
// leaf of a tree lies at the same depth, so a descent that finds its leaf at another depth than the
// path's (a pointer back up the tree, or into another tree) has met a damaged node.
const uint8_t* DescendEdge(const IndexTree& tree, SearchPath* path, int32_t level, bool forward, int32_t* leafCount) {
  const int32_t leafLevel = path->depth - 1;
  const uint8_t* node = Fetch(tree, path->blocks[level]);
  int32_t count = CheckedCount(tree, node);
  for (;;) {
    const int32_t pointer = EntryPointer(NodeEntry(node, path->slots[level], tree.keyWidth));
    if (pointer <= 0) break;
    if (level >= leafLevel) Fail(tree, tree.errors.damagedNode);
    ++level;
    node = Fetch(tree, static_cast<uint32_t>(pointer));
    count = CheckedCount(tree, node);
    if (count == 0) Fail(tree, tree.errors.damagedNode);
    path->blocks[level] = static_cast<uint32_t>(pointer);
    path->slots[level] = forward ? 0 : count - 1;
  }
  if (level != leafLevel) Fail(tree, tree.errors.damagedNode);
  *leafCount = count;
  return node;
}

// Moves the path to the neighbouring leaf: climbs to the nearest level that has a next (previous)
// entry and descends along the edge. Returns null when there is none.
const uint8_t* NeighbourLeaf(const IndexTree& tree, SearchPath* path, bool forward, int32_t* leafCount) {
  for (int32_t level = path->depth - 2; level >= 0; --level) {
    const int32_t count = CheckedCount(tree, Fetch(tree, path->blocks[level]));
    const int32_t next = path->slots[level] + (forward ? 1 : -1);
    if (next >= 0 && next < count) {
      path->slots[level] = next;
      return DescendEdge(tree, path, level, forward, leafCount);
    }
  }
  return nullptr;
}

}  // namespace

int CompareKeyValues(const uint8_t* a, const uint8_t* b, int32_t keyWidth) {
  const int cmp = std::memcmp(a + 1, b + 1, static_cast<size_t>(keyWidth));
  if (cmp != 0) return cmp;
  return static_cast<int>(a[0]) - static_cast<int>(b[0]);
}

bool MovedInKeyOrder(const uint8_t* from, const uint8_t* to, int32_t n, int32_t keyWidth) {
  if (n == 0) return true;
  const int cmp = CompareKeyValues(to, from, keyWidth);
  return n > 0 ? cmp > 0 : cmp < 0;
}

int32_t SearchTree(const IndexTree& tree, const uint8_t* value, bool walk, SearchPath* path, TreePosition* out) {
  path->depth = 0;
  out->record = 0;
  out->block = 0;
  out->slot = 0;
  out->atEntry = false;
  ClearValue(out->key, tree.keyWidth);
  if (tree.root == 0) return RMK_E_INVALID_KEY;

  uint32_t address = tree.root;
  for (;;) {
    if (path->depth >= kMaxTreeDepth) {
      if (tree.errors.pathTooDeep == RMK_E_INVALID_KEY) return RMK_E_INVALID_KEY;
      Fail(tree, tree.errors.pathTooDeep);
    }
    const uint8_t* node = Fetch(tree, address);
    const int32_t count = CheckedCount(tree, node);
    bool exact = false;
    const int32_t slot = SearchNode(tree, node, count, value, &exact);
    path->blocks[path->depth] = address;
    path->slots[path->depth] = slot;
    path->depth += 1;
    const int32_t pointer = slot < count ? EntryPointer(NodeEntry(node, slot, tree.keyWidth)) : 0;
    if (pointer > 0) {
      address = static_cast<uint32_t>(pointer);
      continue;
    }
    if (slot == count && walk && path->depth > 1) {
      // Every entry is smaller: the next greater entry may lie in the next leaf. Without one, the
      // position stays past the last entry of this leaf.
      int32_t nextCount = 0;
      const uint8_t* next = NeighbourLeaf(tree, path, true, &nextCount);
      if (next != nullptr) {
        TakeLeafEntry(tree, next, nextCount, *path, out);
        return CompareKeyValues(out->key, value, tree.keyWidth) == 0 ? 0 : RMK_E_INVALID_KEY;
      }
      node = Fetch(tree, address);  // the neighbour search fetched other nodes
    }
    TakeLeafEntry(tree, node, count, *path, out);
    if (!out->atEntry) return RMK_E_INVALID_KEY;
    return exact ? 0 : RMK_E_INVALID_KEY;
  }
}

int32_t StepTree(const IndexTree& tree, SearchPath* path, int32_t n, TreePosition* out) {
  if (path->depth == 0) return RMK_E_END_OF_FILE;
  const uint8_t* leaf = Fetch(tree, path->blocks[path->depth - 1]);
  int32_t count = CheckedCount(tree, leaf);
  int32_t target = path->slots[path->depth - 1] + n;
  while (target >= count) {
    const int32_t remaining = target - count;
    leaf = NeighbourLeaf(tree, path, true, &count);
    if (leaf == nullptr) return RMK_E_END_OF_FILE;
    target = remaining;
  }
  while (target < 0) {
    const int32_t remaining = target + 1;
    leaf = NeighbourLeaf(tree, path, false, &count);
    if (leaf == nullptr) return RMK_E_END_OF_FILE;
    target = count - 1 + remaining;
  }
  path->slots[path->depth - 1] = target;
  TakeLeafEntry(tree, leaf, count, *path, out);
  if (out->key[0] == kEndMarkerKeyLength) return RMK_E_END_OF_FILE;
  return 0;
}

}  // namespace qln

namespace qln {

namespace {

void PutEntry(uint8_t* entry, int32_t pointer, const uint8_t* value, int32_t keyWidth) {
  PutBE32(entry + kEntryPointer, static_cast<uint32_t>(pointer));
  std::memcpy(entry + kEntryKeyLength, value, static_cast<size_t>(keyWidth) + 1);
}

// Makes room at `slot` by shifting the entries from there up by one.
void OpenGap(uint8_t* node, int32_t count, int32_t slot, int32_t entrySize) {
  uint8_t* at = node + kNodeEntries + slot * entrySize;
  std::memmove(at + entrySize, at, static_cast<size_t>((count - slot) * entrySize));
}

// Makes room for `n` entries at the front.
void OpenGapBy(uint8_t* node, int32_t count, int32_t n, int32_t entrySize) {
  uint8_t* at = node + kNodeEntries;
  std::memmove(at + n * entrySize, at, static_cast<size_t>(count * entrySize));
}

// A copy of `count` entries of a node (merges are rare, so the copy may allocate).
std::vector<uint8_t> CopyEntries(const uint8_t* node, int32_t count, int32_t entrySize) {
  const uint8_t* at = node + kNodeEntries;
  return std::vector<uint8_t>(at, at + count * entrySize);
}

// Removes `n` entries from `slot` on, shifting the rest down and zeroing the freed tail.
void CloseGap(uint8_t* node, int32_t count, int32_t slot, int32_t n, int32_t entrySize) {
  uint8_t* at = node + kNodeEntries + slot * entrySize;
  const int32_t after = count - slot - n;
  std::memmove(at, at + n * entrySize, static_cast<size_t>(after * entrySize));
  std::memset(at + after * entrySize, 0, static_cast<size_t>(n * entrySize));
  node[kNodeCount] = static_cast<uint8_t>(count - n);
}

uint8_t* Change(const IndexTree& tree, uint32_t address) {
  return tree.access.changeNode(tree.access.context, address);
}

// Grows the tree: a new root whose one entry, the end marker, points to the old root.
void GrowRoot(IndexTree* tree, SearchPath* path) {
  const uint32_t root = tree->access.allocateNode(tree->access.context);
  uint8_t* node = Change(*tree, root);
  uint8_t* entry = node + kNodeEntries;
  PutBE32(entry + kEntryPointer, tree->root);
  std::memset(entry + kEntryKeyLength, 0xFF, static_cast<size_t>(tree->keyWidth) + 1);
  node[kNodeCount] = 1;
  tree->access.setRoot(tree->access.context, root);
  tree->root = root;
  path->blocks[0] = root;
  path->slots[0] = 0;
  path->depth = 1;
}

// Splits the full node at the deepest level of the path around insert position `slot`; returns the
// node and position where the new entry goes (the path keeps the levels above, pointing at it).
void SplitNode(IndexTree* tree, SearchPath* path, uint32_t* block, int32_t* slot) {
  const int32_t capacity = tree->capacity;
  const int32_t entrySize = tree->EntrySize();
  int32_t q = (capacity + 3) / 4;
  if (*slot >= q) q = std::min(capacity - q, *slot);
  const uint32_t left = tree->access.allocateNode(tree->access.context);
  uint8_t separator[256];
  {
    uint8_t* leftNode = Change(*tree, left);
    uint8_t* node = Change(*tree, *block);
    std::memcpy(leftNode + kNodeEntries, node + kNodeEntries, static_cast<size_t>(q * entrySize));
    leftNode[kNodeCount] = static_cast<uint8_t>(q);
    std::memcpy(separator, leftNode + kNodeEntries + (q - 1) * entrySize + kEntryKeyLength,
                static_cast<size_t>(tree->keyWidth) + 1);
    CloseGap(node, node[kNodeCount], 0, q, entrySize);
  }
  InsertTreeEntry(tree, path, separator, static_cast<int32_t>(left));  // the parent now names `left`
  if (*slot < q) {
    *block = left;
  } else {
    *slot -= q;
    path->slots[path->depth - 1] += 1;  // the parent entry of the right half follows the new one
  }
}

// Merges an underfull node with a sibling when both fit; returns false when none fits. On success the
// path's deepest level names the parent entry of the node that was released.
bool MergeWithSibling(IndexTree* tree, SearchPath* path, uint32_t block, int32_t count) {
  const int32_t entrySize = tree->EntrySize();
  const uint32_t parent = path->blocks[path->depth - 1];
  const int32_t parentSlot = path->slots[path->depth - 1];
  // Both siblings' addresses are read now: the parent node is not valid past the next fetch.
  const uint8_t* parentNode = Fetch(*tree, parent);
  const int32_t parentCount = CheckedCount(*tree, parentNode);
  const auto siblingAt = [&](int32_t slot) {
    return static_cast<uint32_t>(EntryPointer(NodeEntry(parentNode, slot, tree->keyWidth)));
  };
  const uint32_t right = parentSlot + 1 < parentCount ? siblingAt(parentSlot + 1) : 0;
  const uint32_t left = parentSlot > 0 ? siblingAt(parentSlot - 1) : 0;
  if (right != 0) {
    const int32_t rightCount = CheckedCount(*tree, Fetch(*tree, right));
    if (rightCount + count <= tree->capacity) {
      const std::vector<uint8_t> moved = CopyEntries(Fetch(*tree, block), count, entrySize);
      uint8_t* rightNode = Change(*tree, right);
      OpenGapBy(rightNode, rightCount, count, entrySize);
      std::copy(moved.begin(), moved.end(), rightNode + kNodeEntries);  // moved may be empty
      rightNode[kNodeCount] = static_cast<uint8_t>(rightCount + count);
      tree->access.releaseNode(tree->access.context, block);
      return true;
    }
  }
  if (left != 0) {
    const int32_t leftCount = CheckedCount(*tree, Fetch(*tree, left));
    if (leftCount + count <= tree->capacity) {
      const std::vector<uint8_t> moved = CopyEntries(Fetch(*tree, left), leftCount, entrySize);
      uint8_t* node = Change(*tree, block);
      OpenGapBy(node, count, leftCount, entrySize);
      std::copy(moved.begin(), moved.end(), node + kNodeEntries);
      node[kNodeCount] = static_cast<uint8_t>(leftCount + count);
      tree->access.releaseNode(tree->access.context, left);
      path->slots[path->depth - 1] = parentSlot - 1;
      return true;
    }
  }
  if (parentSlot == 0 && count == 0) {
    tree->access.releaseNode(tree->access.context, block);
    return true;
  }
  return false;
}

// A root left with one entry, which must be the end marker, gives way to that entry's child.
void CollapseRoot(IndexTree* tree, const uint8_t* root) {
  const uint8_t* entry = NodeEntry(root, 0, tree->keyWidth);
  if (entry[kEntryKeyLength] != kEndMarkerKeyLength) Fail(*tree, RMK_E_NO_EOF_MARKER);
  const int32_t child = EntryPointer(entry);
  const uint32_t old = tree->root;
  tree->root = child > 0 ? static_cast<uint32_t>(child) : 0;
  tree->access.setRoot(tree->access.context, tree->root);
  tree->access.releaseNode(tree->access.context, old);
}

}  // namespace

void InsertTreeEntry(IndexTree* tree, SearchPath* path, const uint8_t* value, int32_t pointer) {
  uint32_t block;
  int32_t slot;
  if (path->depth == 0) {
    GrowRoot(tree, path);
  }
  path->depth -= 1;
  block = path->blocks[path->depth];
  slot = path->slots[path->depth];
  if (CheckedCount(*tree, Fetch(*tree, block)) >= tree->capacity) SplitNode(tree, path, &block, &slot);
  uint8_t* node = Change(*tree, block);
  const int32_t count = node[kNodeCount];
  if (slot > count) Fail(*tree, tree->errors.damagedNode);
  OpenGap(node, count, slot, tree->EntrySize());
  PutEntry(node + kNodeEntries + slot * tree->EntrySize(), pointer, value, tree->keyWidth);
  node[kNodeCount] = static_cast<uint8_t>(count + 1);
  path->blocks[path->depth] = block;
  path->slots[path->depth] = slot;
  path->depth += 1;
}

void DeleteTreeEntry(IndexTree* tree, SearchPath* path) {
  if (path->depth == 0) return;
  path->depth -= 1;
  const uint32_t block = path->blocks[path->depth];
  const int32_t slot = path->slots[path->depth];
  uint8_t* node = Change(*tree, block);
  const int32_t count = CheckedCount(*tree, node);
  if (slot >= count) Fail(*tree, tree->errors.damagedNode);
  CloseGap(node, count, slot, 1, tree->EntrySize());
  const int32_t left = count - 1;
  if (left >= tree->capacity / 4 && left > 0) return;
  if (path->depth == 0) {
    if (left == 1) CollapseRoot(tree, node);
    return;
  }
  if (MergeWithSibling(tree, path, block, left)) DeleteTreeEntry(tree, path);
}

}  // namespace qln
