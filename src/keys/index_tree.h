// The index tree algorithms shared by both keyed formats: binary search inside a node, search from the
// root with the walk rule, stepping n entries across leaves, insert with split and delete with merge.
// The tree reaches its nodes (laid out as keys/index_node_format.h draws them) through a small
// block-access table, so each format plugs in its own block store, and raises the error numbers that
// the format gives for a damaged node and for a path deeper than 16 levels.
#pragma once

#include <cstdint>

#include "keys/index_node_format.h"

namespace qln {

// How the tree reaches its nodes; `context` is handed to every entry.
//
// Reading needs `fetchNode`: the node at `address` as an index node, or a raise through the caller's
// error mechanism. Changing the tree also needs `changeNode` (the node, marked as changed),
// `allocateNode` (a new empty index node: type, own address, count 0), `releaseNode` and `setRoot`
// (a new root, 0 = empty tree). `fail` raises the given error number and must not return.
//
// Pointer validity (the pin rule): a node returned by `fetchNode` stays valid only until the next call
// of any entry; a node returned by `changeNode` or made by `allocateNode` stays valid, at the same
// address, until the change ends (the block store keeps changed nodes in place until then), so a
// split or merge may hold two changed nodes at once.
struct TreeAccess {
  void* context;
  const uint8_t* (*fetchNode)(void* context, uint32_t address);
  void (*fail)(void* context, int32_t errorNumber);
  uint8_t* (*changeNode)(void* context, uint32_t address);
  uint32_t (*allocateNode)(void* context);
  void (*releaseNode)(void* context, uint32_t address);
  void (*setRoot)(void* context, uint32_t address);
};

// The error numbers of a format: a node that cannot be what the tree expects (a count beyond its
// capacity, an empty inner level, an entry position beyond the count), and a path that would pass 16
// levels. A search whose path would pass 16 levels returns `pathTooDeep` when it is 3 (not found) and
// raises it otherwise.
struct TreeErrors {
  int32_t damagedNode;
  int32_t pathTooDeep;
};

// One key's tree: where it starts and the geometry of its entries.
struct IndexTree {
  TreeAccess access;
  TreeErrors errors;
  uint32_t root;         // 0: empty tree
  int32_t keyWidth;      // L
  int32_t capacity;      // entries per node
  int32_t EntrySize() const { return NodeEntrySize(keyWidth); }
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

// Whether a step of n entries (n > 0 forwards, n < 0 backwards) from the value `from` that reached the
// value `to` moved strictly in key order. The entries of an intact tree all differ (alternate keys end
// with the record address, duplicate primary keys with a serial suffix) and its leaves hold them in
// order, so a step that does not move onwards has met damage; going on could repeat records forever.
bool MovedInKeyOrder(const uint8_t* from, const uint8_t* to, int32_t n, int32_t keyWidth);

// Searches `value` (length byte + L bytes). Returns 0 on an exact match, 3 otherwise (or the format's
// too-deep number, see TreeErrors). With `walk`, a
// search that finds every entry of a leaf smaller climbs to the next leaf (separators are not lowered by
// deletions, so the next greater entry may lie there).
int32_t SearchTree(const IndexTree& tree, const uint8_t* value, bool walk, SearchPath* path, TreePosition* out);

// Moves n entries from the leaf position of `path` (forwards for n > 0, backwards for n < 0), crossing
// leaves along the path. Returns 0, or 4 when the move runs off either end or lands on the end marker.
// Raises the damaged-node number when the path leads to a leaf at another depth than its own, or to
// an entry with a child pointer where a leaf entry is due.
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

}  // namespace qln
