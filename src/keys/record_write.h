// The steps of ExtWrite and remove that both keyed formats take alike over their KeyStore: finding the
// record a write replaces (the current one, or the one holding the new key 0 value), building the new
// record image in recordBuffer2 (whole, or over the old one from a data offset), telling whether key 0
// changes, and the position a write leaves. Storing the image is each format's own.
#pragma once

#include <cstdint>

#include "keys/index_upkeep.h"

namespace qln {

// ExtWrite's mode bits.
constexpr int32_t kWriteMayInsert = 0x1;
constexpr int32_t kWriteMayReplace = 0x2;
constexpr int32_t kWriteKeepPosition = 0x4;
constexpr int32_t kWriteKeepLocked = 0x1000;

// The widths of a file's record images.
struct RecordShape {
  int32_t externalKeyLength;
  int32_t maxRecordLength;
};

// A write under way.
struct RecordWrite {
  int32_t flags;
  ReplacedRecord old;                            // the record replaced, when old.replacing
  bool throughCurrent = false;                   // the record replaced is the current one
  uint32_t oldContinuation = 0;                  // a partial write's old continuation chain
  const uint8_t* remaining = nullptr;            // data beyond the first piece
  int32_t remainingLength = 0;
  int32_t continuationOffset = 0;
};

// Reads the record at `address` into the record buffer (its lock taken), raising its errors.
void ReadRecordOrRaise(FileHandle* h, uint32_t address);

// The key 0 value of the record at `address`, read into the record buffer: the position's key when
// `keyBufferHolds`, the entry found by stepping for a key 0 with duplicates (error 3 when there is
// none), else built from the record.
void CurrentRecordKey0(FileHandle* h, uint32_t address, bool keyBufferHolds, uint8_t* value);

// The current record is the one replaced: reads it and notes its key 0 value.
void TakeCurrentRecord(FileHandle* h, RecordWrite* w);

// Builds the first piece of the new record in recordBuffer2; what does not fit is left in w->remaining.
void BuildNewImage(FileHandle* h, const RecordShape& shape, const uint8_t* data, int32_t length,
                   const uint8_t* externalKey, int32_t externalKeyLength, RecordWrite* w);

// Looks the new image's key 0 up (a key 0 with duplicates with `serialSuffix` for an insert): found,
// the write replaces that record (read into the record buffer) when it may, else error 26; not found,
// error 3 when the write may not insert.
void FindRecordOfNewKey0(FileHandle* h, uint32_t serialSuffix, RecordWrite* w);

// A partial write: the new image starts from the old record (in the record buffer, whose continuation
// chain starts at `oldContinuation`) and takes the data from `dataOffset` of its data.
void MergePartialWrite(FileHandle* h, const RecordShape& shape, const uint8_t* data, int32_t length,
                       int32_t dataOffset, uint32_t oldContinuation, RecordWrite* w);

// Whether the new image's key 0 value (without suffix) differs from the replaced record's; true for
// an insert.
bool Key0Changes(FileHandle* h, const RecordWrite& w);

// The position a write leaves: without kWriteKeepPosition the written record under key 0; with it only
// a current record that was the replaced one follows it to `address`.
void PositionAfterWrite(FileHandle* h, const RecordWrite& w, int32_t flags, uint32_t address,
                        const uint8_t* key0Value);

}  // namespace qln
