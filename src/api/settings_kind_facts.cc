/*
 * Answers the settings code's questions about a keyed file's cached header; any other kind, or a
 * keyed handle without a FileControl or kind state, gets null or -1.
 */
#include "api/settings_kind_facts.h"

#include "keyed/keyed_file.h"
#include "keyed/keyed_format.h"
#include "qlnio.h"

namespace qln::settings {

namespace {

bool HasKeyedState(const FileHandle* h) {
  // All three checks must hold before keyed::FileState is used.
  return h->fileKind == RMK_KIND_KEYED && h->file != nullptr && h->file->kindPart != nullptr;
}

}  // namespace

const uint8_t* CachedHeaderOf(FileHandle* h) {
  if (HasKeyedState(h)) return keyed::FileState(h).header;
  return nullptr;
}

int64_t HeaderRecordCountOf(FileHandle* h) {
  if (HasKeyedState(h)) return keyed::RecordCount(keyed::FileState(h).header);
  return -1;
}

}  // namespace qln::settings
