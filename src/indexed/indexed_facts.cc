// What the frame asks of the indexed kind beyond its driver slots: its key is the eight digits of the
// record number.
#include "core/kind_facts.h"
#include "indexed/indexed_file.h"

namespace qln::indexed {

namespace {

int32_t RecordNumberWidth(FileHandle* /*h*/) { return kRecordNumberDigits; }

KindFacts MakeIndexedFileFacts() {
  KindFacts facts = kDefaultKindFacts;
  facts.limitKeyWidth = RecordNumberWidth;
  facts.currentKeyLength = RecordNumberWidth;
  return facts;
}

}  // namespace

const KindFacts kIndexedFileFacts = MakeIndexedFileFacts();

}  // namespace qln::indexed
