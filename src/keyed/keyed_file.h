// The first keyed format's driver: its per-file state (the kind part of a FileControl), its per-handle
// state, and the services its operations share (block fetching, the header lock and header writes,
// key selection, reading a record at an address).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/driver.h"
#include "core/kind_facts.h"
#include "core/open_request.h"
#include "core/records.h"
#include "keyed/block_journal.h"
#include "keys/block_cache.h"
#include "keys/index_tree.h"
#include "keys/key_cursor.h"
#include "keys/key_model.h"
#include "keys/key_store.h"
#include "keyed/keyed_format.h"

namespace qln::keyed {

constexpr int32_t kMaxExtents = 32;  // extent files 1..31 (0 is the main file)
constexpr int32_t kHeaderRetentionCountdown = 50;
constexpr uint32_t kHeaderLockPosition = 0x100;  // locked at 0x80000100, one byte

// Shared by the handles of one environment that open the same file.
struct KeyedFileState {
  uint8_t header[kHeaderSize];   // the header image, read at open and at every refresh
  int32_t blockSize;
  int32_t maxRecordLength;
  int32_t externalKeyLength;
  int32_t recordBufferSize;
  int32_t highestKey;            // number of keys - 1
  KeyLayout layout;
  uint32_t serialCounter;        // working copy of header bytes 249..252 (record counts live in the image)
  int32_t groupSize;             // G (0 in the slot format)
  int32_t fillThreshold;         // 0 in the slot format
  uint64_t extentSize;           // Z
  std::vector<KeyDefinition> keys;
  int32_t lastSerialSegment;     // index over all segments, or -1
  BlockCache cache;
  std::array<platform::FileDescriptor, kMaxExtents> extentFds;  // [0] unused: the main file
  uint32_t dataBlockHint;
  uint32_t continuationAddress;  // of the record last read, 0 = none
  uint32_t lastRecordAddress;
  bool headerWrittenThisPeriod;
  bool maintainCheckBytes;
  int32_t retentionCountdown;
  uint32_t epochSeen;
  uint8_t periodHeader[kHeaderSize];  // the header as it stood on disk when this header period began
  BlockJournal journal;
  // A change of the file is between its first change of a cached block or of the header image and the
  // point where it is complete in the cache (or, while blocks are written back, on disk): a raise in
  // between finds it here and discards it instead of writing it.
  bool changeUnderway = false;
  // The header image and the cache may not match the disk (a change was discarded): the next call
  // reads the header again, even where the header lock is held across calls.
  bool refreshDue = false;
};

// One handle's cursor and buffers.
struct KeyedHandleState {
  KeyCursor cursor;
  std::vector<uint8_t> workBuffer;  // decompression and continuation pieces; compressed pieces being stored
  std::vector<uint8_t> pieceBuffer; // record-buffer size: a continuation piece or a slot being written
};

inline KeyedFileState& FileState(FileHandle* h) { return *static_cast<KeyedFileState*>(h->file->kindPart); }
inline KeyedHandleState& HandleState(FileHandle* h) { return *static_cast<KeyedHandleState*>(h->kindPart); }

// The driver table, the key store and the open routine of this kind.
extern const FileDriver kKeyedFileDriver;
extern const KeyStore kKeyedKeyStore;
extern const KindFacts kKeyedFileFacts;
FileHandle* OpenKeyedFile(const OpenRequest& request);

// ---- Blocks (keyed_blocks.cc) ----

// Block types accepted by FetchBlock besides the real ones.
constexpr int32_t kFetchNewOrFree = 0;   // a free block; at the end of the file a new one is appended
constexpr int32_t kFetchAnyType = 1;
constexpr int32_t kFetchRepair = 2;      // any type; damaged blocks are re-initialised

// The cached block at `address`, read when needed, checked against `expected` (a block type or one of
// the kFetch* values). `physicalStep` turns a short read at the end of the file into error 4.
CacheEntry* FetchBlock(FileHandle* h, uint32_t address, int32_t expected, bool physicalStep = false);
// Writes every dirty block of the cache (the header first, so the update counter changes before any
// block): every block the header period changed, since changed blocks never leave the cache before,
// so the batch's journal carries the header image that completes the period.
void WriteDirtyBlocks(FileHandle* h);
// Where block `address` lives: its descriptor and position (raises 10 for an extent that is missing).
void LocateBlock(FileHandle* h, uint32_t address, platform::FileDescriptor* fd, uint64_t* position);
// Closes the extent files of the file.
void CloseExtents(KeyedFileState& state);

// ---- Header (keyed_header.cc) ----

void LockHeader(FileHandle* h);
// Reads the header again under the header lock (or under an exclusive open, which holds it from the
// start): finishes a batch a dead writer left in the journal, drops a stale commit mark from the image
// and forgets the cached blocks when another process changed the file.
void RefreshHeaderImage(FileHandle* h);
void UnlockHeader(FileHandle* h, int32_t force, int32_t writeHeader);
// Marks the start and the completion of a change under the header lock (see changeUnderway). A change
// raised in between is discarded by the unlock that the raise makes: nothing of it reaches the disk, the
// cache forgets every block, the next call reads the header again, and a transaction it belonged to
// can no longer commit. A batch already complete in the journal is the one exception: it is finished
// in place at the next header lock, as after a process that died while writing it.
void BeginChange(FileHandle* h);
void EndChange(FileHandle* h);
// Writes the header now unless it was already written in this header period. The first write of a
// period, made before any block of it (`complete` false), only announces the period: the header as
// the period found it, with the new update counter (and the commit mark). The image with the new
// roots, end of file and counts goes out complete at the end of the period, after its blocks, so a
// process that dies in between leaves the old roots over blocks that are at worst partly updated.
void WriteHeaderNow(FileHandle* h, bool complete = true);
// The header image that the completing write of the current period will put on disk.
void ComposeCompletedHeader(const KeyedFileState& state, uint8_t* out);
// Reads the 256 header bytes from the file into `out`; raises 14/15.
void ReadHeaderFromDisk(FileHandle* h, uint8_t* out);
// Re-derives the serial counter kept beside the header image.
void LoadHeaderCounters(KeyedFileState& state);
// Whether a read done without the header lock still holds (nothing changed the file meanwhile).
bool ReadStillValid(FileHandle* h);

// ---- Block journal (block_journal.cc) ----

// Writes the batch's blocks in place (in the batch's order) after putting their images and the header
// that completes the period in the journal. The batch holds every block the period changed. Announces
// the header period first.
void WriteBlocksThroughJournal(FileHandle* h, const std::vector<CacheEntry*>& batch);
// Called after the completing header write of a period: the journal's batch is on disk in place.
void ClearJournal(FileHandle* h);
// Under the header lock, right after the header was read from disk into the image: when the journal
// holds a whole batch of this file whose header period is still the one on disk (its writer died
// before completing it), writes its blocks (and header image) in place, replaces the image and returns
// true. A torn or stale journal is cleared. A handle opened for reading writes through a descriptor of
// its own when it may, and leaves the batch for a writer when it may not (or when the batch touches
// extent files).
bool ApplyJournal(FileHandle* h);
// Whether the journal file of `path` may hold a batch (exists with a magic); cheap, for the open.
bool JournalMayHoldBatch(FileHandle* h);
void CloseJournal(KeyedFileState& state);

// ---- Records (keyed_read.cc) ----

// Reads the record at `address` (negative: without record lock) into the record buffer.
// Returns 0 or an error number; damaged blocks raise.
int32_t ReadRecordAt(FileHandle* h, int32_t address);
// A record image of the file (the record buffer or another) as a record view.
RecordView RecordViewOf(FileHandle* h, const uint8_t* image);
// Copies the record in the record buffer and its continuation pieces into the caller's buffer
// (keys/record_copy.h).
int32_t CopyKeyedRecordOut(FileHandle* h, uint8_t* buffer, int32_t capacity, int32_t offset);

}  // namespace qln::keyed
