/*
 * Builds a table's columns from the dictionary entries stored in its data file. EmbeddedColumns
 * reads entries by index through RMK_dict, first the negative indices (key columns, field 0) and
 * then the positive ones, each direction ending at RMK_E_INVALID_KEY. ColumnFromDictionaryEntry
 * checks an entry's marker and splits its length-prefixed fields into a ColumnDef. The walk
 * assigns field numbers and offsets as it goes, using ElementCount for repeated elements.
 */
#include "catalog/embedded_dictionary.h"

#include <cstring>

#include "catalog/field_definition.h"

namespace qln::catalog {

namespace {

constexpr int32_t kEntryCapacity = 4096;
constexpr int kEntryFields = 15;  // the marker and fields 0 to 13
constexpr uint8_t kMarker[3] = {0, 0, 0xB9};

// The length-prefixed fields of an entry: a length byte below 0x80, or two bytes holding a 15-bit
// length with the top bit set on the first.
bool SplitEntry(const uint8_t* entry, size_t size, std::vector<std::string>* fields) {
  size_t at = 0;
  for (int i = 0; i < kEntryFields; ++i) {
    if (at >= size) return false;
    // Example: a first byte 0x81 followed by 0x02 gives length (0x01 << 8) | 0x02 = 258.
    size_t length = entry[at++];
    if ((length & 0x80) != 0) {
      if (at >= size) return false;
      length = ((length & 0x7F) << 8) | entry[at++];
    }
    if (length > size - at) return false;
    fields->emplace_back(reinterpret_cast<const char*>(entry + at), length);
    at += length;
  }
  return true;
}


}  // namespace

int32_t ElementCount(const std::string& range) {
  const size_t colon = range.find(':');
  if (colon == std::string::npos) return 1;
  const int32_t from = LeadingNumber(range.substr(0, colon));
  const int32_t to = LeadingNumber(range.substr(colon + 1));
  // Examples: "1:10" gives 10 - 1 + 1 = 10, "0:9" gives 9 without the added one; results below 1
  // become 1 and those above 0xFFFF are held at 0xFFFF.
  const int64_t count = static_cast<int64_t>(to) - from + (from >= 1 ? 1 : 0);
  return count < 1 ? 1 : (count > 0xFFFF ? 0xFFFF : static_cast<int32_t>(count));
}

bool ColumnFromDictionaryEntry(const uint8_t* entry, size_t size, bool view, ColumnDef* column) {
  if (size >= 5 && std::memcmp(entry + 1, "VAR", 3) == 0 && entry[4] > '0') return false;
  // Outside views the first byte, read as signed, must be at least 3 and bytes 1 to 3 must be the
  // marker; views rely on the split below alone.
  if (!view && (size < 4 || static_cast<int8_t>(entry[0]) < 3 || std::memcmp(entry + 1, kMarker, 3) != 0)) {
    return false;
  }
  std::vector<std::string> fields;
  // fields[0] is the marker field, so field n of the entry is fields[n + 1]; all 15 are present
  // after a successful split.
  if (!SplitEntry(entry, size, &fields) || fields[0] != std::string(reinterpret_cast<const char*>(kMarker), 3)) {
    return false;
  }
  auto field = [&](int number) -> const std::string& { return fields[static_cast<size_t>(number) + 1]; };
  *column = ColumnDef{};
  CopyText(column->name, sizeof column->name, field(0));
  column->dataType = field(2).empty() ? 'S' : static_cast<uint8_t>(field(2)[0]);
  const std::string& length = field(3);
  const size_t dot = length.find('.');
  column->length = LeadingNumber(length.substr(0, dot));
  // A length of "8.2" gives length 8 and decimals 2.
  column->decimals = dot == std::string::npos ? 0 : LeadingNumber(length.substr(dot + 1));
  CopyText(column->lengthSpec, sizeof column->lengthSpec, field(4));
  column->storage = field(5).empty() ? 'D' : static_cast<uint8_t>(field(5)[0]);
  if (column->storage != 'F' && column->storage != 'P' && column->storage != 'S') {
    CopyText(column->className, sizeof column->className, field(5));
  }
  // A class name in field 12 replaces one taken from field 5.
  if (!field(12).empty()) CopyText(column->className, sizeof column->className, field(12));
  if (field(13).find('H') != std::string::npos) column->flags |= RM_COLUMN_HIDDEN;
  if (field(13).find('N') != std::string::npos) column->flags |= RM_COLUMN_NOT_SHOWN;
  return true;
}

bool EmbeddedColumns(FileHandle* file, bool view, int32_t separator, std::vector<ColumnDef>* columns,
                     int32_t* error) {
  std::vector<uint8_t> entry(kEntryCapacity);
  int32_t keyOffset = 0;
  int32_t field = 1;
  int32_t offset = 0;
  for (const int32_t step : {-1, 1}) {
    // index starts at step, so index 0 is never read; a refused entry is skipped and moves neither
    // field nor offset.
    for (int32_t index = step;; index += step) {
      const int32_t length = RMK_dict(file, index, entry.data(), kEntryCapacity);
      if (length < 0) {
        *error = RMK_geterrno(file);
        // RMK_E_INVALID_KEY ends one direction, and any other error stops the listing.
        if (*error != RMK_E_INVALID_KEY) return false;
        break;
      }
      ColumnDef column;
      if (!ColumnFromDictionaryEntry(entry.data(), static_cast<size_t>(length), view, &column)) continue;
      const int32_t elements = ElementCount(column.lengthSpec);
      if (step < 0) {
        column.fieldNo = 0;
        column.offset = keyOffset;
        keyOffset = AdvancedOffset(keyOffset, column.length, 1);
      } else if (IsSeparatorTerminated(column.storage)) {
        column.fieldNo = field;
        column.offset = offset;
        column.separator = separator;
        field += elements;
        offset = 0;
      } else {
        column.fieldNo = field;
        column.offset = offset;
        offset = AdvancedOffset(offset, column.length, elements);
      }
      columns->push_back(column);
    }
  }
  *error = 0;
  return true;
}

}  // namespace qln::catalog
