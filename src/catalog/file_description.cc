/*
 * Gathers each file kind's header counts, option bytes and key definitions into a DescribedFile.
 * It then renders that neutral form as the FileDescription and the key and segment records of the
 * describe calls. DescribeKind chooses a describer by the handle's fileKind. Keyed and
 * second-format keyed files read their header and key state, while indexed files and views get one
 * record-number key built here. FillFileDescription and FillIndexDescription read only the
 * DescribedFile and two environment modes.
 */
#include "catalog/file_description.h"

#include <cstring>

#include "catalog/field_definition.h"
#include "common/bytes.h"
#include "indexed/indexed_file.h"
#include "indexed/indexed_format.h"
#include "keyed/keyed_file.h"
#include "keyed/keyed_format.h"
#include "keyed2/keyed2_file.h"
#include "keyed2/keyed2_format.h"

namespace qln::catalog {

namespace {

// An indexed file and a view have one key: the 8-digit record number.
constexpr int32_t kRecordNumberKeyLength = 8;
// The field number reported for an external-key segment.
constexpr uint16_t kExternalField = 255;

void DescribeKeyedFile(FileHandle* h, DescribedFile* out) {
  const keyed::KeyedFileState& state = keyed::FileState(h);
  const uint8_t* header = state.header;
  out->maxRecords = keyed::MaxRecordCount(header);
  out->records = keyed::RecordCount(header);
  // This format keeps its parameter as a 32-bit big-endian value; the second format reads 64 bits.
  out->parameter = GetBE32(header + keyed::kHeaderReserved236);
  out->hasCreationTime = true;
  out->creationTime = keyed::CreationTime(header);
  out->firstOptions = header[keyed::kHeaderFormatFlags];
  out->secondOptions = header[keyed::kHeaderRecordFlags];
  out->formatCode = 2;
  // The stored block-size code counts KiB from zero, so code 3 reports 4 KiB.
  out->blockSizeKiB = static_cast<uint32_t>(header[keyed::kHeaderBlockSizeCode]) + 1;
  out->keys = state.keys;
  // One empty name per key keeps keyNames indexable by key number; FillIndexDescription renders an
  // empty name as "#n".
  out->keyNames.assign(state.keys.size(), std::string());
}

// The flags a second-format key definition record stores (keyed2/key_definitions.cc writes them).
uint32_t StoredKeyFlags(const KeyDefinition& key) {
  // A primary key reports the suffix and duplicates flags, any other key only the unique flag.
  if (key.primary) {
    return (key.hasSuffix ? keyed2::kKeyFlagSuffix : 0u) | (key.duplicates ? keyed2::kKeyFlagDuplicates : 0u);
  }
  return key.unique ? keyed2::kKeyFlagUnique : 0u;
}

void DescribeKeyed2File(FileHandle* h, DescribedFile* out) {
  const keyed2::Keyed2FileState& state = keyed2::FileState(h);
  const uint8_t* header = keyed2::Header(state.store);
  out->maxRecords = keyed2::MaxRecordCount(header);
  out->records = keyed2::RecordCount(header);
  out->parameter = GetBE64(header + keyed2::kHeaderFileParameter);
  out->hasCreationTime = true;
  out->creationTime = keyed2::CreationTime(header);
  out->firstOptions = header[keyed2::kHeaderOptionA];
  out->secondOptions = header[keyed2::kHeaderOptionB];
  out->formatCode = 3;
  out->blockSizeKiB = static_cast<uint32_t>(keyed2::BlockSizeCode(header)) + 1;
  out->hasOptionC = true;
  out->optionC = header[keyed2::kHeaderOptionC];
  out->keys = state.keys;
  out->keyNames = state.keyNames;
  // The resize gives every key exactly one name slot: a missing name becomes "" and an extra one
  // is dropped.
  out->keyNames.resize(state.keys.size());
  // Filling keyFlags makes FillIndexDescription report these stored flags instead of the union of
  // segment flags.
  for (const KeyDefinition& key : state.keys) out->keyFlags.push_back(StoredKeyFlags(key));
}

// The one key of an indexed file or a view: the 8-digit record number, an external key named "#1".
void DescribeRecordNumberKey(DescribedFile* out) {
  KeyDefinition key{};
  KeySegment segment{};
  segment.source = SegmentSource::kExternalKey;
  segment.fieldNumber = kExternalField;
  segment.length = kRecordNumberKeyLength;
  key.segments.push_back(segment);
  key.primary = true;
  key.segmentWidth = kRecordNumberKeyLength;
  key.storedLength = kRecordNumberKeyLength;
  out->keys.push_back(key);
  out->keyNames.push_back("#1");
}

void DescribeIndexedFile(FileHandle* h, DescribedFile* out) {
  const indexed::IndexedFileState& state = indexed::FileState(h);
  // An indexed file sets no parameter, creation time or block size, so those stay 0 and
  // hasCreationTime stays false.
  out->maxRecords = state.maxRecords;
  out->records = indexed::RecordCount(state.header);
  out->firstOptions = state.header[indexed::kHeaderOptions];
  out->formatCode = 1;
  DescribeRecordNumberKey(out);
}

// A view is an object of the run-time library, which tells neither a record limit nor a record count:
// both read 0. It has no option bytes and no creation time.
void DescribeView(DescribedFile* out) {
  out->formatCode = 6;
  DescribeRecordNumberKey(out);
}

uint16_t FieldNumberOf(const KeySegment& segment) {
  // An external key reports kExternalField and a whole-data segment reports 0; any other segment
  // reports its own field number.
  if (segment.source == SegmentSource::kExternalKey) return kExternalField;
  if (segment.source == SegmentSource::kWholeData) return 0;
  return segment.fieldNumber;
}

uint32_t KeyFlags(const KeyDefinition& key) {
  uint32_t flags = 0;
  for (const KeySegment& segment : key.segments) flags |= segment.flags;
  return flags;
}

}  // namespace

// For any other kind, out is left untouched and false is returned.
bool DescribeKind(FileHandle* h, DescribedFile* out) {
  switch (h->fileKind) {
    case RMK_KIND_KEYED:
      DescribeKeyedFile(h, out);
      return true;
    case RMK_KIND_INDEXED:
      DescribeIndexedFile(h, out);
      return true;
    case RMK_KIND_KEYED2:
      DescribeKeyed2File(h, out);
      return true;
    case RMK_KIND_VIEW:
      DescribeView(out);
      return true;
    default:
      return false;
  }
}

uint32_t FormatFlags(uint8_t first, uint8_t second) {
  // Each entry moves one bit of one option byte to one output flag. For example, first 0x05 and
  // second 0x02 give 0x001 | 0x002 | 0x040 = 0x043. Bits absent from the table, such as 0x02 of
  // the first byte, are dropped.
  constexpr struct {
    bool fromFirst;
    uint8_t source;
    uint32_t flag;
  } kMap[] = {{true, 0x01, 0x001},  {true, 0x04, 0x002},  {true, 0x08, 0x004},  {true, 0x10, 0x008},
              {true, 0x80, 0x010},  {false, 0x01, 0x020}, {false, 0x02, 0x040}, {false, 0x04, 0x080},
              {false, 0x08, 0x100}, {false, 0x10, 0x200}, {false, 0x40, 0x400}};
  uint32_t flags = 0;
  for (const auto& entry : kMap) {
    if (((entry.fromFirst ? first : second) & entry.source) != 0) flags |= entry.flag;
  }
  return flags;
}

void FillFileDescription(FileHandle* h, const DescribedFile& file, FileDescription* out) {
  // The 64-bit counts are split into halves: a count of 0x100000002 gives low 2 and high 1.
  out->maxRecordsLow = static_cast<uint32_t>(file.maxRecords);
  out->maxRecordsHigh = static_cast<uint32_t>(file.maxRecords >> 32);
  out->recordsLow = static_cast<uint32_t>(file.records);
  out->recordsHigh = static_cast<uint32_t>(file.records >> 32);
  out->parameterLow = static_cast<uint32_t>(file.parameter);
  out->parameterHigh = static_cast<uint32_t>(file.parameter >> 32);
  // The creation time and option C are written only when the kind supplies them; otherwise those
  // fields keep what the caller put there.
  if (file.hasCreationTime) out->creationTime = file.creationTime;
  out->formatFlags = FormatFlags(file.firstOptions, file.secondOptions);
  out->formatCode = file.formatCode;
  const int64_t maxRecord = RMGetEnvMode(h, RM_FILE_MAX_RECORD);
  // A negative environment mode reads as 0; the separator keeps only the low 8 bits of the mode.
  out->maxRecordLength = maxRecord < 0 ? 0 : static_cast<uint32_t>(maxRecord);
  out->keyCount = static_cast<uint32_t>(file.keys.size());
  out->blockSizeKiB = file.blockSizeKiB;
  uint32_t segments = 0;
  for (const KeyDefinition& key : file.keys) segments += static_cast<uint32_t>(key.segments.size());
  out->segmentTotal = segments;
  if (file.hasOptionC) out->optionC = file.optionC;
  const int64_t separator = RMGetEnvMode(h, RM_FILE_SEPARATOR);
  out->separator = separator < 0 ? 0 : static_cast<uint8_t>(separator);
}

bool FillIndexDescription(const DescribedFile& file, int32_t firstKey, int32_t* keyCount, int32_t* segmentCount,
                          KeyDescription* keys, SegmentDescription* segments) {
  const int32_t total = static_cast<int32_t>(file.keys.size());
  // firstKey may equal the key count, which describes no keys but still succeeds.
  if (firstKey < 0 || firstKey > total) return false;
  // *keyCount is clamped to the key total, and is also set to it for a count-only query: no key
  // buffer, *keyCount 0, and *segmentCount 0 or -1.
  if (*keyCount > total || (keys == nullptr && *keyCount == 0 && (*segmentCount == 0 || *segmentCount == -1))) {
    *keyCount = total;
  }
  // Segment records are written only within the room the caller's segment count announced.
  const int32_t segmentRoom = *segmentCount < 0 ? 0 : *segmentCount;
  int32_t segmentIndex = 0;
  // *keyCount is used as an end index, not a count from firstKey: keys firstKey up to *keyCount -
  // 1 are described, into keys[0] onward.
  for (int32_t k = firstKey; k < *keyCount; ++k) {
    const KeyDefinition& key = file.keys[static_cast<size_t>(k)];
    if (keys != nullptr) {
      KeyDescription& d = keys[k - firstKey];
      d.length = key.segmentWidth;
      d.segmentCount = static_cast<uint8_t>(key.segments.size());
      d.flags = file.keyFlags.empty() ? KeyFlags(key) : file.keyFlags[static_cast<size_t>(k)];
      const std::string& stored = file.keyNames[static_cast<size_t>(k)];
      CopyText(d.name, sizeof d.name, stored.empty() ? "#" + std::to_string(k + 1) : stored);
    }
    for (const KeySegment& segment : key.segments) {
      if (segments != nullptr && segmentIndex < segmentRoom) {
        SegmentDescription& d = segments[segmentIndex];
        d.flags = static_cast<uint8_t>(segment.flags);
        d.nullCharacter = segment.nullCharacter;
        d.fieldNumber = FieldNumberOf(segment);
        d.length = segment.length;
        d.offset = segment.offset;
      }
      // The index advances even when no record is written, so it ends as the number of segments
      // the visited keys need.
      ++segmentIndex;
    }
  }
  // For example, with room for 2 and keys of 1 and 3 segments, two records are written and
  // *segmentCount becomes 4. A count at least as large as needed is left as the caller gave it.
  if (*segmentCount == -1 || *segmentCount < segmentIndex) *segmentCount = segmentIndex;
  return true;
}

}  // namespace qln::catalog
