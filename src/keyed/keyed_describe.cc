// The first keyed format's facts for RMDescribeFile and RMDescribeIndex.
#include "catalog/file_description.h"
#include "common/bytes.h"
#include "keyed/keyed_file.h"
#include "keyed/keyed_format.h"

namespace qln::keyed {

void DescribeKeyedFile(FileHandle* h, catalog::DescribedFile* out) {
  const KeyedFileState& state = FileState(h);
  const uint8_t* header = state.header;
  out->maxRecords = MaxRecordCount(header);
  out->records = RecordCount(header);
  // The parameter is the big-endian word at the reserved header bytes.
  out->parameter = GetBE32(header + kHeaderReserved236);
  out->hasCreationTime = true;
  out->creationTime = CreationTime(header);
  out->firstOptions = header[kHeaderFormatFlags];
  out->secondOptions = header[kHeaderRecordFlags];
  out->formatCode = 2;
  // The header stores the block size in KiB minus one, so a code of 3 gives 4 KiB.
  out->blockSizeKiB = static_cast<uint32_t>(header[kHeaderBlockSizeCode]) + 1;
  out->keys = state.keys;
  // One empty name per key keeps keyNames as long as keys.
  out->keyNames.assign(state.keys.size(), std::string());
}

}  // namespace qln::keyed
