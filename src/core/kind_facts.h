// What the frame asks of a file kind beyond the nineteen driver slots: the facts the settings interface
// reads through negative numbers, how the restricted read finds fields and the key limit's width, and
// setting a file's password. Each kind fills one table beside its FileDriver and its open routine puts
// it in FileHandle::facts; a handle without a table gets kDefaultKindFacts.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "qlnio.h"

namespace qln {

struct KindFacts {
  // Fields of a record are separated by FileControl::fieldSeparator (-1: located by length codes);
  // otherwise by 0x8A.
  bool ownFieldSeparator;
  // FileControl flag kFileLongRecords means records longer than the maximum in continuation pieces.
  bool keepsLongRecords;
  // The width of the active key without the 4-byte suffix of alternate and duplicate keys: what a key
  // limit is cut to.
  int32_t (*limitKeyWidth)(FileHandle* h);
  // The current key's length as the settings interface reports it.
  int32_t (*currentKeyLength)(FileHandle* h);
  // The kind's cached header image in its FileControl, or null when it keeps none.
  const uint8_t* (*cachedHeader)(FileHandle* h);
  // The number of records as the kind's header counts them, or -1 when it has no count.
  int64_t (*recordCount)(FileHandle* h);
  // Stores a new password in the file: the password field (its length byte, the protection level and
  // the scrambled password) and the check field over it. Returns 0; errors are raised (5: the kind
  // keeps no password).
  int32_t (*setPassword)(FileHandle* h, const uint8_t* passwordField, const uint8_t* checkField);
  // For a kind whose records are filtered by someone else: hands restriction `index` on (the caller's
  // descriptor, unchecked; index -1 clears them all) instead of storing it in the handle. Null: the
  // handle keeps its restrictions and the restricted read applies them.
  void (*sendRestriction)(FileHandle* h, int32_t index, const RMK_RESTRICTION* restriction);
};

// The facts of a kind that keeps none of its own: 0x8A separators, no header, no count, the key length
// from the handle, no password.
extern const KindFacts kDefaultKindFacts;

inline const KindFacts& FactsOf(const FileHandle* h) { return h->facts != nullptr ? *h->facts : kDefaultKindFacts; }

// Helpers a kind's table may use.
int32_t KeyLengthOfHandle(FileHandle* h);  // keyLength without its length byte
const uint8_t* NoCachedHeader(FileHandle* h);
int64_t NoRecordCount(FileHandle* h);
int32_t NoPassword(FileHandle* h, const uint8_t* passwordField, const uint8_t* checkField);

}  // namespace qln
