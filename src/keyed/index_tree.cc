#include "keyed/index_tree.h"

#include <cstdlib>
#include <cstring>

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
  const int32_t count = node[kNodeCountOffset];
  if (count > tree.capacity) Fail(tree, RMK_E_KEY_BUFFER_READ);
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
  const int32_t entrySize = tree.EntrySize();
  int32_t lo = 0;
  int32_t hi = count - 1;
  int32_t probe = count / 2;
  for (;;) {
    const int cmp = CompareKeyValues(NodeEntry(node, probe, entrySize) + kEntryLengthOffset, value, tree.keyWidth);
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
  const uint8_t* entry = NodeEntry(leaf, slot, tree.EntrySize());
  out->record = static_cast<uint32_t>(-static_cast<int64_t>(EntryPointer(entry)));
  out->atEntry = true;
  std::memcpy(out->key, entry + kEntryLengthOffset, static_cast<size_t>(tree.keyWidth) + 1);
}

// From the level `level` of the path, follows the taken entry down to a leaf, taking the leftmost
// (forward) or rightmost (backward) entry at each lower level. Returns the leaf and its count.
const uint8_t* DescendEdge(const IndexTree& tree, SearchPath* path, int32_t level, bool forward, int32_t* leafCount) {
  const uint8_t* node = Fetch(tree, path->blocks[level]);
  int32_t count = CheckedCount(tree, node);
  for (;;) {
    const int32_t pointer = EntryPointer(NodeEntry(node, path->slots[level], tree.EntrySize()));
    if (pointer <= 0) break;
    if (level + 1 >= kMaxTreeDepth) Fail(tree, RMK_E_KEY_BUFFER_READ);
    ++level;
    node = Fetch(tree, static_cast<uint32_t>(pointer));
    count = CheckedCount(tree, node);
    if (count == 0) Fail(tree, RMK_E_KEY_BUFFER_READ);
    path->blocks[level] = static_cast<uint32_t>(pointer);
    path->slots[level] = forward ? 0 : count - 1;
  }
  path->depth = level + 1;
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

int32_t EntryPointer(const uint8_t* entry) { return static_cast<int32_t>(GetBE32(entry + kEntryPointerOffset)); }

int CompareKeyValues(const uint8_t* a, const uint8_t* b, int32_t keyWidth) {
  const int cmp = std::memcmp(a + 1, b + 1, static_cast<size_t>(keyWidth));
  if (cmp != 0) return cmp;
  return static_cast<int>(a[0]) - static_cast<int>(b[0]);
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
    if (path->depth >= kMaxTreeDepth) return RMK_E_INVALID_KEY;
    const uint8_t* node = Fetch(tree, address);
    int32_t count = CheckedCount(tree, node);
    bool exact = false;
    const int32_t slot = SearchNode(tree, node, count, value, &exact);
    path->blocks[path->depth] = address;
    path->slots[path->depth] = slot;
    path->depth += 1;
    if (slot == count && walk && path->depth > 1) {
      // Every entry is smaller: the next greater entry may lie in the next leaf. Without one, the
      // position stays past the last entry of this leaf.
      int32_t nextCount = 0;
      const uint8_t* next = NeighbourLeaf(tree, path, true, &nextCount);
      if (next != nullptr) {
        TakeLeafEntry(tree, next, nextCount, *path, out);
        return CompareKeyValues(out->key, value, tree.keyWidth) == 0 ? 0 : RMK_E_INVALID_KEY;
      }
    }
    const int32_t pointer = slot < count ? EntryPointer(NodeEntry(node, slot, tree.EntrySize())) : 0;
    if (pointer > 0) {
      address = static_cast<uint32_t>(pointer);
      continue;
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
  if (out->key[0] == kEndMarkerLength) return RMK_E_END_OF_FILE;
  return 0;
}

}  // namespace qln
