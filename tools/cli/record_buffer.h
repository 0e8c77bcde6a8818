// Reading one record of any length through the C interface: the buffer grows until the record fits.
#pragma once

#include <cstdint>
#include <string>

#include "qlnio.h"

namespace qln::tools {

struct RecordBuffer {
  std::string text;   // the record as read: the external key area, then the data
};

// Reads with `mode` (RMK_READ_CURRENT / NEXT / PREVIOUS) into `record`. Returns 0 or the error number.
int32_t ReadRecord(FileHandle* handle, int32_t mode, RecordBuffer* record);

}  // namespace qln::tools
