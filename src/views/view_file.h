// The view driver (file kind 22): a view is not a file but an object of the run-time library, which
// reads and filters the records; the driver turns record calls into object commands, buffers the
// blocks of records the object returns, and maps failures to error numbers. Views are read-only.
//
// Every open gets its own block holding the FileHandle, its own FileControl and the state below. The
// handle's record buffer holds the current record (at most kViewMaxRecord bytes).
#pragma once

#include <cstdint>
#include <string>

#include "core/driver.h"
#include "core/kind_facts.h"
#include "core/open_request.h"
#include "core/records.h"
#include "qlnio.h"

namespace qln::views {

constexpr int32_t kViewMaxRecord = 8192;
constexpr int32_t kViewRecordBuffer = 8201;
// What a block read asks the object for.
constexpr int32_t kBlockReadSize = 10240;

struct ViewState {
  uint32_t objectId = 0;
  int32_t viewFlag = 0;            // 1 while a view object is present
  int32_t currentLength = 0;       // of the current record in the handle's record buffer
  std::string block;               // the block of records last returned, while records are left in it
  size_t blockPlace = 0;           // where its next record starts
  uint32_t blockRecordsLeft = 0;
};

inline ViewState& StateOf(FileHandle* h) { return *static_cast<ViewState*>(h->file->kindPart); }

extern const FileDriver kViewFileDriver;
extern const KindFacts kViewFileFacts;
FileHandle* OpenViewFile(const OpenRequest& request);

// ---- Slots ----

int32_t ViewClose(FileHandle* h);                                                        // view_open.cc
int32_t ViewExtReadDirect(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, int32_t dataOffset,
                          uint32_t position);                                            // view_read.cc
int32_t ViewSeek(FileHandle* h, const void* key, int32_t keyLength, int32_t keyNumber);
int32_t ViewRestrictedRead(FileHandle* h, void* buffer, int32_t capacity, int32_t mode, void* keyOut,
                           uint8_t* keyLengthOut, int32_t reserved, uint8_t keyCapacity, int32_t flags);
int32_t ViewDict(FileHandle* h, int32_t index, void* buffer, int32_t capacity);          // view_slots.cc
int32_t ViewGetKey(FileHandle* h, void* buffer, int32_t capacity, int32_t keyNumber);
int32_t ViewSetpos(FileHandle* h, uint32_t position);
int32_t ViewGetpos(FileHandle* h);
void ViewUnlockHeader(FileHandle* h, int32_t force, int32_t writeHeader);
// Sends a restriction to the object: ClearRestrict for index -1, else Restrict.
void ViewSendRestriction(FileHandle* h, int32_t index, const RMK_RESTRICTION* restriction);

}  // namespace qln::views
