// Copying a record that a keyed format read into the caller's buffer, the way both formats' read slots
// hand it out: the external key area, then the data of the first piece and of every continuation piece,
// as one run from the caller's offset on.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln {

// Reads the continuation piece at `address` (without record lock) into `image` (a record image);
// returns 0 or an error number, and the address of the piece after it in *next (0 after the last).
using ContinuationReader = int32_t (*)(FileHandle* h, uint32_t address, uint8_t* image, uint32_t* next);

struct RecordCopySource {
  int32_t externalKeyLength;     // X
  bool keyOnly;                  // a key-only file: the external key comes from the current key
  uint32_t continuation;         // of the piece in the record buffer, 0 = none
  int32_t maxPieces;             // more continuation pieces than this is error 9
  uint8_t* pieceBuffer;          // a record image for continuation pieces
  ContinuationReader readContinuation;
};

// Copies the current record (the record buffer) and its continuation pieces into `buffer` from `offset`
// on. Returns the count copied, -2 when it did not all fit, or the total length when `buffer` is null.
int32_t CopyRecordOut(FileHandle* h, const RecordCopySource& source, uint8_t* buffer, int32_t capacity,
                      int32_t offset);

}  // namespace qln
