// What the frame asks of the indexed kind beyond its driver slots: its key is the eight digits of the
// record number, and its header copy gives the cached header and the record count.
#include "core/kind_facts.h"
#include "indexed/indexed_file.h"

namespace qln::indexed {

namespace {

int32_t RecordNumberWidth(FileHandle* /*h*/) { return kRecordNumberDigits; }

// The header copy the handle's file keeps, as last read or written.
const uint8_t* CachedHeader(FileHandle* h) { return FileState(h).header; }
int64_t HeaderRecordCount(FileHandle* h) { return RecordCount(FileState(h).header); }

}  // namespace

// In the order of KindFacts's fields: 0x8A separators, no long records, no password, restrictions kept.
const KindFacts kIndexedFileFacts{false,        false,             RecordNumberWidth, RecordNumberWidth,
                                  CachedHeader, HeaderRecordCount, NoPassword,  nullptr};

}  // namespace qln::indexed
