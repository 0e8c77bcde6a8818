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

// Reads the record at `address` (negative: without record lock) into the record buffer: 0, or 3 for
// an address that names no record, 9 / 12 / 13 / 30 for a piece that does not fit its block, key
// length, record length or codec. Damaged blocks raise.
int32_t ReadRecordAt(FileHandle* h, int32_t signedAddress);
// The same into another record image (a continuation piece).
int32_t ReadImageAt(FileHandle* h, int32_t signedAddress, uint8_t* image);
// A record image of the file (the record buffer or another) as the key builder sees it.
RecordView RecordViewOf(FileHandle* h, const uint8_t* image);
// The low 32 bits of the serial of the record at `address`: the suffix its alternate keys carry.
uint32_t RecordSerialAt(FileHandle* h, uint32_t address);

// Steps n records (+1, -1, 0) in physical order (keyed2_physical.cc); raises 4 at either end.
void StepPhysical(FileHandle* h, int32_t n);

// ---- Slots (keyed2_open.cc, keyed2_driver.cc, keyed2_slots.cc) ----

int32_t Keyed2Close(FileHandle* h);
// The dictionary slot: the record at position `index` of the dictionary chain (0 the head), its
// payload copied (cut to `capacity`); returns the payload length, or -1 with error 3 when the chain is
// shorter or `index` is negative.
int32_t Keyed2Dict(FileHandle* h, int32_t index, void* buffer, int32_t capacity);
int32_t Keyed2Seek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber);
int32_t Keyed2ExtReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t offset,
                            uint32_t position);
int32_t Keyed2Setpos(FileHandle* h, uint32_t position);
int32_t Keyed2Getpos(FileHandle* h);
int32_t Keyed2UnlockRecord(FileHandle* h, uint32_t position);

}  // namespace qln::keyed2
