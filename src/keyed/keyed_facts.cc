// What the frame asks of the first keyed format beyond its driver slots.
#include "core/kind_facts.h"
#include "keyed/keyed_file.h"
#include "keyed/keyed_slots.h"

namespace qln::keyed {

namespace {

bool HasFileState(const FileHandle* h) { return h->file != nullptr && h->file->kindPart != nullptr; }

const uint8_t* CachedHeader(FileHandle* h) { return HasFileState(h) ? FileState(h).header : nullptr; }

int64_t HeaderRecordCount(FileHandle* h) { return HasFileState(h) ? RecordCount(FileState(h).header) : -1; }

}  // namespace

// In the order of KindFacts's fields.
const KindFacts kKeyedFileFacts{/*ownFieldSeparator=*/true, /*keepsLongRecords=*/true, ActiveKeyWidthWithoutSuffix,
                                KeyLengthOfHandle, CachedHeader, HeaderRecordCount, SetKeyedFilePassword,
                                /*sendRestriction=*/nullptr};

}  // namespace qln::keyed
