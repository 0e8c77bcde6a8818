// The second keyed format's driver: its per-file state (the kind part of a FileControl, shared by the
// handles of one environment that open the same file), its per-handle state, and the services its
// operations share (the header lock that brackets every operation over the block store, reading a
// record at an address).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/driver.h"
#include "core/kind_facts.h"
#include "core/open_request.h"
#include "core/records.h"
#include "keyed2/block_store.h"
#include "keys/key_cursor.h"
#include "keys/key_model.h"
#include "keys/key_store.h"

namespace qln::keyed2 {

struct Keyed2FileState {
  BlockStore store;               // the header prefix image, the block cache, the maps
  std::vector<KeyDefinition> keys;  // empty in a handle opened for the raw layout
  std::vector<std::string> keyNames;
  bool keysLoaded = false;        // false after an open with RMK_OPEN_RAW
  KeyLayout layout{};
  int32_t maxRecordLength = 0;
  int32_t externalKeyLength = 0;
  int32_t recordBufferSize = 0;   // R
  int32_t lastSerialSegment = -1; // index over all segments of the segment a write fills, or -1
  uint32_t continuationAddress = 0;  // of the record last read, 0 = none
  uint32_t dataBlockHint = 0;     // the data block that took the last piece stored (0 = none)
  // A change is between its first change of a cached block or of the header image and its end (or,
  // for the commit, while blocks are written): a raise in between drops it (BeginChange).
  bool changeUnderway = false;
  // An operation raised between its begin and its end: its changes were dropped from memory, and the
  // next begin reads the header again before anything else.
  bool rereadDue = false;
};

struct Keyed2HandleState {
  KeyCursor cursor;
  std::vector<uint8_t> workBuffer;  // decompression and continuation pieces
  std::vector<uint8_t> codeBuffer;  // a piece's data as stored (compressed) when it is written
  std::vector<uint8_t> pieceBuffer; // a continuation piece being written
};

inline Keyed2FileState& FileState(FileHandle* h) { return *static_cast<Keyed2FileState*>(h->file->kindPart); }
inline const Keyed2FileState& FileState(const FileHandle* h) {
  return *static_cast<const Keyed2FileState*>(h->file->kindPart);
}
inline Keyed2HandleState& HandleState(FileHandle* h) { return *static_cast<Keyed2HandleState*>(h->kindPart); }
inline BlockStore* StoreOf(FileHandle* h) { return &FileState(h).store; }

// The driver table, the facts, the key store and the open routine of this kind.
extern const FileDriver kKeyed2FileDriver;
extern const KindFacts kKeyed2FileFacts;
extern const KeyStore kKeyed2KeyStore;
FileHandle* OpenKeyed2File(const OpenRequest& request);

// ---- Operations (keyed2_header.cc) ----

// Begin of an operation: takes the FileControl lock and the header region (at offset B), and reads
// the header prefix again (the cache is kept while the change counter is unchanged). A header already
// held (across calls, by an exclusive open, for a transaction) is kept.
void LockHeader(FileHandle* h);
// End of an operation: releases the handle's record lock; outside a transaction commits what the
// operation changed (blocks, maps, then the header prefix in one write) and lets go of the header
// region it took. Inside a raise (error number -1) nothing is written: the operation's changes are
// dropped from memory instead, so that no later commit writes half of them.
void UnlockHeader(FileHandle* h, int32_t force, int32_t writeHeader);
// Mark the start and the end of a change within an operation. A raise in between drops everything
// the cache holds changed: outside a transaction this operation's changes, inside one the whole
// transaction's, which can then no longer commit.
inline void BeginChange(FileHandle* h) { FileState(h).changeUnderway = true; }
inline void EndChange(FileHandle* h) { FileState(h).changeUnderway = false; }
// Whether a read made without the header lock still holds: the header is held, or the change counter
// on disk is the image's.
bool ReadStillValid(FileHandle* h);

// ---- Records (keyed2_read.cc) ----

// The piece a record address names, or the error number that says why there is none.
struct PieceAt {
  const uint8_t* piece;
  int32_t length;   // stored data length (the code's length in a compressed file)
  bool continued;
  int32_t error;
};
// Finds the piece at `address` (no record lock) in its data block.
PieceAt LocatePiece(FileHandle* h, uint32_t address);

// Reads the record at `address` (negative: without record lock) into the record buffer: 0, or 3 for
// an address that names no record, 9 / 12 / 13 / 30 for a piece that does not fit its block, key
// length, record length or codec. Damaged blocks raise.
int32_t ReadRecordAt(FileHandle* h, int32_t signedAddress);
// The same into another record image (a continuation piece).
int32_t ReadImageAt(FileHandle* h, int32_t signedAddress, uint8_t* image);
// A record image of the file (the record buffer or another) as the key builder sees it.
RecordView RecordViewOf(FileHandle* h, const uint8_t* image);
// The low 32 bits of the serial of the record at `address`: the suffix its alternate keys carry (0 in
// a key-only file).
uint32_t RecordSerialAt(FileHandle* h, uint32_t address);

// ---- Storing records (keyed2_records.cc) ----

// Stores a piece (the expanded image in `image`) with the record's `serial` and, when not 0, the
// address of the piece after it. Returns its address, locked for the caller when the lock is free.
uint32_t StorePiece(FileHandle* h, const uint8_t* image, uint32_t serial, uint32_t continuation);
// Rewrites the piece at `address` with a new image, in place when its block has room, else anew;
// returns its address.
uint32_t RewritePiece(FileHandle* h, uint32_t address, const uint8_t* image, uint32_t serial,
                      uint32_t continuation);
// Removes the record at `address` (its lock taken: busy raises 23) and its continuation pieces, and
// counts it out of the record count.
void DeleteStoredRecord(FileHandle* h, uint32_t address);
// Writes the continuation pieces of a long record whose first piece is `image`: `length` bytes of
// `data` from `offset` of the data beyond the first piece, over the chain starting at `existing`.
// Returns the address of the first continuation piece.
uint32_t WriteContinuationPieces(FileHandle* h, const uint8_t* image, const uint8_t* data, int32_t length,
                                 int32_t offset, uint32_t existing, uint32_t serial);
// Adds `delta` to the record count in the header image.
void ChangeRecordCount(FileHandle* h, int64_t delta);

// ---- Indexes as a whole (keyed2_index_rebuild.cc) ----

// Frees every node of the tree whose root is `root` (0: an empty index) for keys `keyWidth` bytes wide.
void FreeIndexTree(FileHandle* h, uint32_t root, int32_t keyWidth);

struct IndexRebuild {
  uint32_t recordsFound = 0;
  uint32_t recordsKept = 0;
  uint32_t piecesDropped = 0;      // first pieces that do not read
  uint32_t duplicatesDropped = 0;  // records whose value of a unique key an earlier record holds
};
// Rebuilds every key's index and the record count from the first pieces in the data blocks, in one
// operation (one commit): a record that repeats a unique value is removed.
IndexRebuild RebuildIndexes(FileHandle* h);

// Steps n records (+1, -1, 0) in physical order (keyed2_physical.cc); raises 4 at either end.
void StepPhysical(FileHandle* h, int32_t n);

// ---- Slots (keyed2_open.cc, keyed2_driver.cc, keyed2_slots.cc) ----

int32_t Keyed2Close(FileHandle* h);
// The dictionary slot: the record at position `index` of the dictionary chain (0 the head), its
// payload copied (cut to `capacity`); returns the payload length, or -1 with error 3 when the chain is
// shorter or `index` is negative.
int32_t Keyed2Dict(FileHandle* h, int32_t index, void* buffer, int32_t capacity);
int32_t Keyed2DictAdd(FileHandle* h, int32_t index, const void* data, int32_t length);
// keyed2_write.cc, keyed2_transaction.cc, keyed2_drop_key.cc
int32_t Keyed2ExtWrite(FileHandle* h, const void* data, int32_t length, const void* externalKey,
                       int32_t externalKeyLength, int32_t flags, int32_t offset);
int32_t Keyed2Remove(FileHandle* h, const void* key, int32_t keyLength, int32_t serial);
int32_t Keyed2Commit(FileHandle* h);
int32_t Keyed2Rollback(FileHandle* h);
int32_t Keyed2DropKey(FileHandle* h, int32_t keyNumber);
int32_t Keyed2Seek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber);
int32_t Keyed2ExtReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t offset,
                            uint32_t position);
int32_t Keyed2Setpos(FileHandle* h, uint32_t position);
int32_t Keyed2Getpos(FileHandle* h);
int32_t Keyed2UnlockRecord(FileHandle* h, uint32_t position);

}  // namespace qln::keyed2
