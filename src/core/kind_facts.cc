/*
 * Supplies the fallback facts for handles whose kind sets no table of its own.
 */
#include "core/kind_facts.h"

#include <algorithm>

#include "core/errors.h"
#include "qlnio.h"

namespace qln {

// keyLength counts a length byte: 9 gives 8, and 0 gives 0 rather than -1.
int32_t KeyLengthOfHandle(FileHandle* h) { return std::max(h->keyLength - 1, 0); }
const uint8_t* NoCachedHeader(FileHandle* /*h*/) { return nullptr; }
int64_t NoRecordCount(FileHandle* /*h*/) { return -1; }
int32_t NoPassword(FileHandle* h, const uint8_t* /*passwordField*/, const uint8_t* /*checkField*/) {
  RaiseError(h, RMK_E_BAD_FILE_TYPE);
}

constexpr KindFacts kDefaultKindFacts{false, false, KeyLengthOfHandle, KeyLengthOfHandle, NoCachedHeader, NoRecordCount,
                                  NoPassword, nullptr};

}  // namespace qln
