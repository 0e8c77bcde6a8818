// The two chains of a second-format file: the key definition chain (0xFD blocks, head at header +20)
// and the dictionary chain (0xFB blocks, head at +28). A chain is a doubly linked list of records in
// slotted blocks, addressed by position (0 the head). Changes go through the block store and so
// become visible with the operation's commit, the head in the header included.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "keyed2/block_store.h"

namespace qln::keyed2 {

enum class Chain { kKeyDefinitions, kDictionary };

// The payload of the record at `position` (0 the head, 1 the next, ...). Returns 0, or 3 when the chain
// is shorter. A damaged chain (a link to no record, a loop) raises 41.
int32_t ReadChainRecord(FileHandle* h, BlockStore* store, Chain chain, int32_t position,
                        std::vector<uint8_t>* payload);

// Puts `payload` at `position`: replaces the record there, or appends one when `position` is the
// chain's length; error 4 beyond that. A record of the same length is rewritten in place.
void PutChainRecord(FileHandle* h, BlockStore* store, Chain chain, int32_t position, const uint8_t* payload,
                    int32_t length);

// Puts `payload` before the head: it becomes the new head.
void PrependChainRecord(FileHandle* h, BlockStore* store, Chain chain, const uint8_t* payload, int32_t length);

// Removes the record at `position` (error 3 when there is none), linking its neighbours.
void RemoveChainRecord(FileHandle* h, BlockStore* store, Chain chain, int32_t position);

}  // namespace qln::keyed2
