// The driver of files held by a network file server: kind 23 forwards every operation as one request
// and reads ahead in batches when records are read in sequence; kind 24 holds every record of a small
// file in memory, loaded once, and turns into kind 23 as soon as it is written to or cannot serve a
// request.
//
// A remote handle owns its FileControl alone (no sharing between handles) and keeps its state in a
// RemoteFile reached through FileHandle::kindPart.
//
// Cache area (kind 24): the LoadFile reply's entries back to back in key order,
//   u8 key length k, k key bytes, u16 big-endian record length r, r record bytes,
// indexed at load by the offset of each entry. A position of a cached file (getpos, setpos, a direct
// read by position) is an entry's offset in the area; a position that names no entry makes the next
// read fail with error 4.
//
// A seek that finds no equal key leaves the cursor on the first greater entry (error 3, result -1).
// From there the reads follow the local keyed files: a read of the current record gives that greater
// entry, and a read of the next record gives it too (the cursor stands between the two keys, and the
// next record after the sought key is the greater one); a read of the previous record gives the entry
// before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/driver.h"
#include "core/kind_facts.h"
#include "core/open_request.h"
#include "core/records.h"
#include "qlnio.h"
#include "remote/protocol.h"

namespace qln::remote {

struct ReadAhead {
  std::vector<uint8_t> buffer;  // capacity entry bound x maximum batch
  uint32_t length = 0;          // of the batch held
  uint32_t cursor = 0;          // of the next entry
  bool active = false;          // a batch is held and the cursor lies inside it
  uint32_t pendingPosition = 0; // position of the record last served from the batch (0: none)
  int32_t current = 0;
  int32_t minimum = kBatchMinimumDefault;
  int32_t maximum = kBatchMaximumDefault;
  static constexpr int32_t kBatchMinimumDefault = 1;
  static constexpr int32_t kBatchMaximumDefault = 200;
};

struct RecordCache {
  std::vector<uint8_t> area;
  std::vector<uint32_t> entries;  // offset of each entry in the area, in key order
  bool loaded = false;
  int32_t keyNumber = 0;
  size_t cursor = 0;              // index into entries; entries.size() is the end
  bool betweenKeys = false;       // a seek stopped before the cursor's entry without an equal key
  bool badPosition = false;       // a position naming no entry was set: the next read fails with 4
};

struct RemoteFile {
  uint32_t fileNumber = 0;
  int32_t maxKeyLength = 0;
  int32_t maxRecordLength = 0;
  int32_t externalKeyLength = 0;
  int32_t recordCount = 0;
  int32_t separator = 0;
  uint32_t fileFlags = 0;
  std::string name;
  ReadAhead readAhead;
  RecordCache cache;
};

extern const FileDriver kRemoteFileDriver;        // kind 23
extern const FileDriver kCachedRemoteFileDriver;  // kind 24
extern const KindFacts kRemoteFileFacts;

inline RemoteFile& RemoteOf(FileHandle* h) { return *static_cast<RemoteFile*>(h->kindPart); }

// The open routine of kind 23 (and 24, which the open chooses): the request's name is the text after
// the server address.
FileHandle* OpenRemoteFile(const OpenRequest& request);

// Sizes the read-ahead buffer (RMK_MIN_BULK, RMK_MAX_BULK, the 10 MiB bound) when a handle becomes kind
// 23. Raises 8 when memory runs out.
void SizeReadAhead(FileHandle* h);
// Forgets the read-ahead batch: cursor and pending position cleared.
void ForgetBatch(RemoteFile& file);
// What a seek does first: forget the batch and set the current batch size halfway.
void ResetReadAheadForSeek(RemoteFile& file);
// The RestrictedRead slot of kind 23: batched or single.
int32_t RemoteRestrictedRead(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                             uint8_t* keyLengthOut, int32_t reserved, uint8_t keyCapacity, int32_t flags);

// Kind 24 turns into kind 23 for the rest of its life.
void FallBackToRemote(FileHandle* h);

// The entry count a maximum batch may hold so that entry bound x count stays within 10 MiB.
int32_t BoundedMaximumBatch(int32_t maximum, uint32_t entryBound);

// The transport failure of a file request: error 43 in the handle, result -1.
int32_t NetworkFailure(FileHandle* h);

// Error reporting of RaiseError (a ServerHooks entry): kind 23 sends ReportError.
void ReportRaisedError(FileHandle* h, int32_t number);

// RMK_geterrno of a remote handle: 43 without a request, the cached kind's own number, else GetError.
int32_t RemoteErrorNumber(FileHandle* h);

// RMK_read_FIRST and RMK_PutRestrictInfo of kind 23: the whole call goes to the server, the request
// packet as `packetLength` bytes. The key output has no stated capacity: it receives up to 255 bytes,
// the largest key a reply carries.
int32_t RemoteReadFirst(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                        uint8_t* keyLengthOut, const void* limitKey, int32_t limitLength, const void* packet,
                        uint32_t packetLength);
int32_t RemotePutRestriction(FileHandle* h, int32_t index, const RMK_RESTRICTION* restriction);

}  // namespace qln::remote
