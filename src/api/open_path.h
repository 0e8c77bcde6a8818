// The open path: a caller's name is resolved, its kind decided from a name prefix, a character of the
// name, or the file's first eight bytes, and the open is handed to the kind's open routine.
#pragma once

#include <cstdint>

#include "core/open_request.h"
#include "core/records.h"

namespace qln {

// What ResolveName found: the name to open, the file's kind, and the opened descriptor (local kinds).
struct ResolvedName {
  char name[256];
  int32_t kind;
  platform::FileDescriptor fd;
  uint8_t writable;
};

// Resolves `name` and, for local files, opens it and reads its kind. Returns 0, or an error number
// (1, 5, 33, or one of the connection set-up); on failure no descriptor stays open.
int32_t ResolveName(Environment* env, const char* name, uint16_t flags, ResolvedName* out);

// The open routine that serves a kind (null for kinds no routine serves), and a way to install one.
KindOpenRoutine OpenRoutineFor(int32_t kind);
KindOpenRoutine SetOpenRoutine(int32_t kind, KindOpenRoutine routine);

// Connection set-up for a remote name: `text` follows the "[rmt:" prefix. On success copies the rest of
// the name after "]" into `rest` (256 bytes) and returns 0; otherwise returns the error number.
int32_t ConnectForRemoteName(Environment* env, const char* text, char* rest);

}  // namespace qln
