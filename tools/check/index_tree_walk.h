// The verifiers' walk of one key's tree in the index node format both keyed formats share
// (keys/index_node_format.h). The walk checks every node and entry: entry counts within capacity,
// ascending order (full-width bytes, then the length byte), end markers exactly at the end of each
// level, inner separators that bound every key of their child from above, pointers of the right kind,
// equal leaf depth, depth at most 16. How a node number names a block, and whether that block is an
// index node of the file reached for the first time, is the format's part (IndexNodes).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "keys/key_model.h"

namespace qln::tools::check {

// One leaf entry of a key's tree.
struct LeafEntry {
  uint32_t record;   // the record address the entry names (its pointer negated)
  uint32_t block;    // the node that holds it
  int32_t entry;
  std::array<uint8_t, kKeyValueCapacity> value;
};

// What the walk asks of a file format.
class IndexNodes {
 public:
  virtual ~IndexNodes() = default;
  // The bytes of node `number` of key `key` (counted from 0), when it is an index node of the file
  // reached for the first time; otherwise reports why not and returns null.
  virtual const uint8_t* Node(uint32_t number, int32_t key) = 0;
  // Reports a broken rule at node `number`, entry `entry` (-1: the node as a whole) of key `key`.
  virtual void Report(std::string what, uint32_t number, int32_t entry, int32_t key) = 0;
};

struct TreeShape {
  int32_t key;        // counted from 0
  int32_t width;      // L, the stored key width
  int32_t blockSize;
  bool records;       // false in a key-only file: leaf pointers are then 0
};

// Walks the tree from `root` and appends its leaf entries, in key order, to `leaves`.
void WalkIndexTree(IndexNodes& nodes, const TreeShape& shape, uint32_t root, std::vector<LeafEntry>* leaves);

std::string Hex(uint32_t value);

}  // namespace qln::tools::check
