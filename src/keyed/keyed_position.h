// The first format's own ways of moving a handle (stepping inside the cached leaf, physical order), and
// the format as the shared read slots see it; searching and stepping in key order are the key
// cursor's (keys/).
#pragma once

#include <cstdint>

#include "keyed/keyed_file.h"
#include "keys/key_cursor.h"

namespace qln::keyed {

// Steps inside the cached current leaf when that is possible without reading the index; true when the
// position moved (n = 0: when the current entry and its record were read from the cached leaf).
bool TryCachedLeafStep(FileHandle* h, int32_t n);
// Steps n records (+1, -1, 0) in physical order; raises 4 at either end.
void StepPhysical(FileHandle* h, int32_t n);

}  // namespace qln::keyed

#include "keyed/keyed_position_inl.h"
