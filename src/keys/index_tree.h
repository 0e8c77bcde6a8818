// The index tree algorithms shared by both keyed formats: binary search inside a node, search from the
// root with the walk rule, and stepping n entries across leaves. The tree reaches its nodes through a
// small block-access table, so each format plugs in its own block store.
//
// Node layout (both formats, as the block store hands it over, i.e. after reading):
//
//   byte 0      block type
//   bytes 1..4  the block's own address / number
//   byte 5      number of entries c (at most min(255, (block size - 6) / E))
//   byte 6...   c entries of E = L + 5 bytes each:
//                 +0  4-byte signed pointer, big-endian: > 0 a child node, <= 0 a negated record address
//                 +4  key length byte (255 = the end marker)
//                 +5  L key bytes, zero-padded (all 0xFF in the end marker)
//
// Keys compare over the full width L as unsigned bytes; when equal, the shorter length byte sorts
// first. An inner entry's key is an upper bound of its child's keys (deletions do not lower it), and
// every level ends with the end marker.
#pragma once

#include <cstdint>

namespace qln {

constexpr int kMaxTreeDepth = 16;
constexpr int kNodeCountOffset = 5;
constexpr int kNodeEntriesOffset = 6;
constexpr int kEntryPointerOffset = 0;
constexpr int kEntryLengthOffset = 4;
constexpr int kEntryKeyOffset = 5;
constexpr uint8_t kEndMarkerLength = 255;

// How the tree reaches its nodes. `fetchNode` returns the node at `address` as an index node, or raises
// through the caller's error mechanism; `fail` raises the given error number and must not return.
// Changing the tree also needs: `changeNode` (the node, marked as changed), `allocateNode` (a new empty
// index node: type, own address, count 0), `releaseNode`, and `setRoot` (a new root, 0 = empty tree).
// A node pointer stays valid only until the next call that fetches or allocates another node.
struct TreeAccess {
  void* context;
  const uint8_t* (*fetchNode)(void* context, uint32_t address);
  void (*fail)(void* context, int32_t errorNumber);
  uint8_t* (*changeNode)(void* context, uint32_t address);
  uint32_t (*allocateNode)(void* context);
  void (*releaseNode)(void* context, uint32_t address);
  void (*setRoot)(void* context, uint32_t address);
};

// One key's tree: where it starts and the geometry of its entries.
struct IndexTree {
  TreeAccess access;
  uint32_t root;         // 0: empty tree
  int32_t keyWidth;      // L
  int32_t capacity;      // entries per node
  int32_t EntrySize() const { return keyWidth + 5; }
};

// The nodes visited from the root down, with the entry taken at each.
struct SearchPath {
  uint32_t blocks[kMaxTreeDepth];
  int32_t slots[kMaxTreeDepth];
  int32_t depth;
};

// Where a search or step ended: the leaf entry and its key value (length byte + L bytes).
struct TreePosition {
  uint32_t record;   // the entry's record address (0 in a key-only file)
  uint32_t block;    // leaf block
  int32_t slot;      // entry index in the leaf
  uint8_t key[256];  // key[0] = 255 ... when past the last entry: the value is cleared (length 0)
  bool atEntry;      // false when the position lies past the last entry of the tree
};

// Compares a stored entry value (length byte + L bytes) with another; <0, 0, >0.
int CompareKeyValues(const uint8_t* a, const uint8_t* b, int32_t keyWidth);

// Searches `value` (length byte + L bytes). Returns 0 on an exact match, 3 otherwise. With `walk`, a
// search that finds every entry of a leaf smaller climbs to the next leaf (separators are not lowered by
// deletions, so the next greater entry may lie there).
int32_t SearchTree(const IndexTree& tree, const uint8_t* value, bool walk, SearchPath* path, TreePosition* out);

// Moves n entries from the leaf position of `path` (forwards for n > 0, backwards for n < 0), crossing
// leaves along the path. Returns 0, or 4 when the move runs off either end or lands on the end marker.
int32_t StepTree(const IndexTree& tree, SearchPath* path, int32_t n, TreePosition* out);

// Inserts (value, pointer) at the deepest position of `path` (where a search for the value ended),
// splitting full nodes upwards and growing the tree at the root. A full node of C entries keeps all
// but its first q = ceil(C / 4) entries (q moves towards the insert position, so appending at the end
// leaves three quarters on the left); the moved entries go to a new node whose last key becomes the
// separator in the parent. The path then names the new entry.
void InsertTreeEntry(IndexTree* tree, SearchPath* path, const uint8_t* value, int32_t pointer);

// Deletes the entry at the deepest position of `path`. A node left with fewer than C / 4 entries
// merges with its right (else left) sibling when both fit in one node, and the parent loses the
// released node's entry, recursively; a root left with its end marker alone gives way to its only
// child (or the tree becomes empty). Raises 22 when that last root entry is not the end marker.
void DeleteTreeEntry(IndexTree* tree, SearchPath* path);

// Entry access inside a node (bounds are the caller's: slot < the node's count).
inline const uint8_t* NodeEntry(const uint8_t* node, int32_t slot, int32_t entrySize) {
  return node + kNodeEntriesOffset + slot * entrySize;
}
int32_t EntryPointer(const uint8_t* entry);

}  // namespace qln
