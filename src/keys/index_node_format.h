// The index node shared by both keyed formats, as a block store hands it to the tree (after reading):
//
//   +0   1  block type (the format's index type)
//   +1   4  the node's own block address / number, big-endian
//   +5   1  entry count c, at most min(255, (block size - 6) / E)
//   +6  c*E entries of E = L + 5 bytes, L the key's stored width:
//          +0  4  pointer, signed big-endian: > 0 a child node; <= 0 a negated record address
//                 (0 in a file without records)
//          +4  1  key length byte; 255 is the end marker
//          +5  L  key bytes, zero-padded (all 0xFF in the end marker)
//
// Keys compare over the full width L as unsigned bytes; when equal, the shorter length byte sorts
// first. Every level ends with the end marker (a leaf's points at no record, an inner one at the last
// child); an inner entry's key is an upper bound of its child's keys (deletions do not lower it). A tree
// is at most 16 levels deep.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace qln {

constexpr int32_t kNodeType = 0;
constexpr int32_t kNodeOwnAddress = 1;
constexpr int32_t kNodeCount = 5;
constexpr int32_t kNodeEntries = 6;
constexpr int32_t kNodeMaxEntries = 255;
constexpr int32_t kEntryPointer = 0;
constexpr int32_t kEntryKeyLength = 4;
constexpr int32_t kEntryKey = 5;
constexpr int32_t kEntryOverhead = 5;
constexpr uint8_t kEndMarkerKeyLength = 255;
constexpr uint8_t kEndMarkerKeyByte = 0xFF;
constexpr int kMaxTreeDepth = 16;

constexpr int32_t NodeEntrySize(int32_t keyWidth) { return keyWidth + kEntryOverhead; }
constexpr int32_t NodeCapacity(int32_t blockSize, int32_t keyWidth) {
  const int32_t fit = (blockSize - kNodeEntries) / NodeEntrySize(keyWidth);
  return fit < kNodeMaxEntries ? fit : kNodeMaxEntries;
}
static_assert(NodeCapacity(1024, 10) == (1024 - 6) / 15 && NodeCapacity(31 * 1024, 1) == 255);

inline int32_t NodeCount(const uint8_t* node) { return node[kNodeCount]; }
// Entry `slot` of a node of keys `keyWidth` bytes wide (bounds are the caller's: slot < the count).
inline const uint8_t* NodeEntry(const uint8_t* node, int32_t slot, int32_t keyWidth) {
  return node + kNodeEntries + slot * NodeEntrySize(keyWidth);
}
inline uint8_t* NodeEntry(uint8_t* node, int32_t slot, int32_t keyWidth) {
  return node + kNodeEntries + slot * NodeEntrySize(keyWidth);
}
inline int32_t EntryPointer(const uint8_t* entry) { return static_cast<int32_t>(GetBE32(entry + kEntryPointer)); }
inline bool IsEndMarker(const uint8_t* entry) { return entry[kEntryKeyLength] == kEndMarkerKeyLength; }

}  // namespace qln
