// What the file facts of the settings interface need from a kind's own state, which the FileControl's
// common fields do not carry. Each kind that keeps such state answers here; the settings code asks
// through these functions only.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln::settings {

// The kind's cached header image in its FileControl, or null when the kind keeps none.
const uint8_t* CachedHeaderOf(FileHandle* h);

// The number of records as the kind's cached header counts them, or -1 when the kind has no count.
int64_t HeaderRecordCountOf(FileHandle* h);

}  // namespace qln::settings
