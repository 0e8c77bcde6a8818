// What the frame asks of the indexed kind beyond its driver slots: its key is the eight digits of the
// record number.
#include "core/kind_facts.h"
#include "indexed/indexed_file.h"

namespace qln::indexed {

namespace {

int32_t RecordNumberWidth(FileHandle* /*h*/) { return kRecordNumberDigits; }

}  // namespace

// In the order of KindFacts's fields: 0x8A separators, no long records, no header or count, no password.
const KindFacts kIndexedFileFacts{false, false, RecordNumberWidth, RecordNumberWidth, NoCachedHeader, NoRecordCount,
                                  NoPassword};

}  // namespace qln::indexed
