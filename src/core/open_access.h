// What an open routine of a keyed kind does with the file's access record once its handle exists: the
// password given with the open decides whether the handle is refused, made read-only, given an access
// level, and whether the file's records are enciphered.
#pragma once

#include <cstdint>

#include "codec/access_record.h"
#include "core/open_request.h"
#include "core/records.h"

namespace qln {

// Checks the open's password against the access record that `read` finds in the file's dictionary
// (context: the handle) and applies the decision to the handle; false when the password is refused.
bool ApplyAccessRecord(FileHandle* h, const OpenRequest& request, DictionaryReader read,
                       const uint8_t* creationTime);

}  // namespace qln
