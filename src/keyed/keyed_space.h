// Where blocks and records of a keyed file go: allocating and releasing blocks (space maps in the block
// format, the free-block chain in the slot format), moving on to the next extent, storing a record's
// piece in a data block with room (or in a fixed slot), updating it in place or moving it, deleting it
// with compaction, and continuation pieces of long records.
//
// Everything here runs under the header lock and the FileControl lock, changes the header image (end
// of file, hints, chain heads, record count) and marks the blocks it changes dirty; UnlockHeader (or
// the commit) writes them. Errors are raised; a damaged block or chain raises its error number, never
// causes a stray access.
//
// The store's parts: keyed_space_maps.cc (space maps, block allocation, extents), keyed_slot_format
// (fixed slots), keyed_data_blocks (checked pieces of data blocks), keyed_piece_codec (pieces as
// stored, compressed), keyed_placement (which data block takes a new piece) and keyed_record_pieces.cc
// (records: store, update, delete, continuation pieces).
#pragma once

#include <cstdint>

#include "keyed/keyed_file.h"

namespace qln::keyed {

// A new block of `type` (zeroed, own address set, marked dirty, its space-map state set to the type).
// A data or dictionary block starts with block size - 8 free bytes.
CacheEntry* AllocateBlock(FileHandle* h, uint8_t type);

// Gives a block back: its type, counts and payload are cleared (its own address stays); the space map
// (block format) or the free-block chain (slot format) takes it back.
void ReleaseBlock(FileHandle* h, CacheEntry* block);

// Sets the space-map state of block `address` (block format), moving the hints as the state asks.
void SetSpaceState(FileHandle* h, uint32_t address, uint8_t state);

// Stores a record image (external-key length byte, external key, 16-bit data length, data) as a new
// record, compressed when the file asks for it; `continuation` (0 = none) is the address of its first
// continuation piece. With `count` the record count grows by one. Returns the record address, locked
// for the caller (a temporary record lock).
uint32_t StoreRecord(FileHandle* h, const uint8_t* image, uint32_t continuation, bool count);

// Replaces the stored piece of the record at `address` with `image` (and `continuation`). Returns its
// address, which changes when the piece had to move to another block.
uint32_t UpdateRecord(FileHandle* h, uint32_t address, const uint8_t* image, uint32_t continuation);

// Deletes the record at `address` with all its continuation pieces; the record count drops by one.
void DeleteRecord(FileHandle* h, uint32_t address);

// Writes `length` bytes of `data` as the continuation pieces of a long record whose first piece is
// `image` (for its external key), starting `offset` bytes into the continuation and reusing the pieces
// that start at `existing` (0 = none). Returns the address of the first continuation piece.
uint32_t WriteContinuation(FileHandle* h, const uint8_t* image, const uint8_t* data, int32_t length,
                           int32_t offset, uint32_t existing);

}  // namespace qln::keyed
