// Closing a handle: its kind's close slot under the environment lock, inside a catch boundary.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln {

// 0, or -1 with the number in the handle. The close slot frees the handle (or, inside a transaction,
// marks it closed until the transaction ends). The failed-open value closes as 0; null gives -1.
int32_t CloseHandle(FileHandle* handle);

}  // namespace qln
