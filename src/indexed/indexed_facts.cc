// What the frame asks of the indexed kind beyond its driver slots: its key is the eight digits of the
// record number.
#include "core/kind_facts.h"
#include "indexed/indexed_file.h"

namespace qln::indexed {

namespace {

int32_t RecordNumberWidth(FileHandle* /*h*/) { return kRecordNumberDigits; }

}  // namespace

const KindFacts kIndexedFileFacts{false,          false,         RecordNumberWidth, RecordNumberWidth,
                                  NoCachedHeader, NoRecordCount, NoPassword};

}  // namespace qln::indexed
