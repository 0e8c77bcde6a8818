// What a kind's open routine receives from the open path, and the routine's signature. The open path
// resolves the name and decides the kind; each driver supplies one routine of this shape.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace qln {

// Everything a kind's open routine receives. The routine is called with the environment lock held; it
// owns `fd` from then on (and closes it on failure). It returns the new handle, linked at the head of
// the environment's list, or the bad handle value after setting *error.
struct OpenRequest {
  Environment* env;
  const char* name;
  platform::FileDescriptor fd;
  const char* password;
  int32_t passwordLength;
  uint16_t flags;
  uint8_t writable;
  int32_t* error;
};
using KindOpenRoutine = FileHandle* (*)(const OpenRequest& request);

}  // namespace qln
