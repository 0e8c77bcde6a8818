// Facts about an open file that RMGetEnvMode reads through negative setting numbers.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln::settings {

// The fact numbered `number` (-11 to -1) of a usable handle, or RM_REFUSED for any other number and for
// a fact the handle's kind cannot give (no FileControl).
int64_t ReadFileFact(FileHandle* h, int32_t number);

}  // namespace qln::settings
