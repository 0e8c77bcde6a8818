/*
 * Reads every row of a view from its keyed file into memory when the view is opened, then serves
 * those rows to the caller. Open seeks to the start of the view's key, reads each file record,
 * keeps the view's columns chosen by field number with the row's key, and reverses the list for a
 * descending view. ReadFirst and ReadBlock move two shared positions: current_, the row last
 * handed out, and next_, where the next block starts. Both skip rows that fail the view's filter
 * or any condition added by Restrict, and those are checked at read time rather than at open.
 */
#include "viewrt/view_object.h"

#include <algorithm>

#include "common/bytes.h"
#include "views/view_command_format.h"

namespace qln::viewrt {

namespace {

// Room for one key from RMK_GetKey; a negative returned length is kept as an empty key.
constexpr int32_t kKeyCapacity = 512;
constexpr size_t kEndRecordSize = views::kBlockRecordLengthSize;

// Always yields at least one field: "" gives one empty field, and "a||b" gives "a", "" and "b".
std::vector<std::string> SplitFields(const std::string& record, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = record.find(separator, start);
    fields.push_back(record.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// Reads the next record (or the current one again with a larger buffer when it did not fit). Returns
// 0 or the error number.
int32_t ReadRecord(FileHandle* h, std::string* record) {
  std::vector<char> buffer(4096);
  int32_t mode = RMK_READ_NEXT;
  for (;;) {
    // On RMK_READ_TOO_SMALL the buffer grows fourfold and the same record is read again with
    // RMK_READ_CURRENT so it is not skipped; sizes go 4096, 16384 and so on up to 64 MiB, after
    // which the error number is returned.
    const int32_t length = RMK_read(h, buffer.data(), static_cast<int32_t>(buffer.size()), mode);
    if (length >= 0) {
      record->assign(buffer.data(), static_cast<size_t>(length));
      return 0;
    }
    if (length != RMK_READ_TOO_SMALL || buffer.size() > (1u << 24)) return RMK_geterrno(h);
    buffer.resize(buffer.size() * 4);
    mode = RMK_READ_CURRENT;
  }
}

ViewRow MakeRow(const ViewDefinition& view, const std::string& record, std::string key) {
  ViewRow row;
  row.key = std::move(key);
  const std::vector<std::string> fields = SplitFields(record, view.separator);
  for (const ColumnDefinition& column : view.columns) {
    // A field of 0 wraps to the largest size_t, so it, like a field past the record's last one,
    // gives an empty column.
    const size_t index = static_cast<size_t>(column.field - 1);
    row.columns.push_back(index < fields.size() ? fields[index] : std::string());
    // The view record is rebuilt from the chosen columns, separator only between them: three
    // columns give "A|B|C" whatever else the file record holds.
    if (row.columns.size() > 1) row.record += view.separator;
    row.record += row.columns.back();
  }
  return row;
}

// The length goes big-endian before the bytes; the end-of-view record is this with a zero length
// and no bytes.
void AppendRecord(std::string* block, const std::string& record) {
  uint8_t length[kEndRecordSize];
  PutBE32(length, static_cast<uint32_t>(record.size()));
  block->append(reinterpret_cast<const char*>(length), sizeof length);
  block->append(record);
}

}  // namespace

std::string ViewObject::Open(Environment* env, const ViewDefinition& view) {
  int32_t error = 0;
  FileHandle* h = RMK_OpenExt(env, view.file.c_str(), nullptr, 0, RMK_OPEN_READONLY, &error);
  // On failure the object keeps its earlier view, rows and open state.
  if (h == RMK_BAD_HANDLE) return "cannot open " + view.file + ": error " + std::to_string(error);
  view_ = view;
  rows_.clear();
  // The empty key places the handle before the key's first record (and is not found itself).
  RMK_seek(h, "", -1, view.key);
  std::string record;
  while ((error = ReadRecord(h, &record)) == 0) {
    char key[kKeyCapacity];
    // RMK_GetKey counts keys from 0 while the view's key counts from 1.
    const int32_t keyLength = RMK_GetKey(h, key, sizeof key, view.key - 1);
    rows_.push_back(MakeRow(view, record, std::string(key, static_cast<size_t>(std::max(keyLength, 0)))));
  }
  RMK_close(h);
  // Reading stops on any nonzero error, and only end of file counts as having read the whole view.
  if (error != RMK_E_END_OF_FILE) return "reading " + view.file + ": error " + std::to_string(error);
  if (view.descending) std::reverse(rows_.begin(), rows_.end());
  open_ = true;
  next_ = 0;
  // No row is current until ReadFirst or ReadBlock hands one out.
  current_ = SIZE_MAX;
  return "";
}

bool ViewObject::Selected(const ViewRow& row) const {
  // The view's filter and every caller condition must all pass; indexes are from 0 here.
  if (view_.hasFilter && !Passes(row.columns[static_cast<size_t>(view_.filter.column)], view_.filter.compare,
                                 view_.filter.value)) {
    return false;
  }
  for (const ColumnCondition& condition : conditions_) {
    if (!Passes(row.columns[static_cast<size_t>(condition.column)], condition.compare, condition.value)) return false;
  }
  return true;
}

size_t ViewObject::NextSelected(size_t from) const {
  while (from < rows_.size() && !Selected(rows_[from])) ++from;
  return from;
}

bool ViewObject::ReadFirst(const std::string& key, std::string* record) {
  size_t at = 0;
  // In a descending view "after" means a smaller key.
  while (at < rows_.size() && (view_.descending ? rows_[at].key > key : rows_[at].key < key)) ++at;
  at = NextSelected(at);
  if (at == rows_.size()) return false;
  current_ = at;
  next_ = at + 1;
  *record = rows_[at].record;
  return true;
}

std::string ViewObject::ReadBlock(int32_t size) {
  // Placeholder for the record count, written once the block is full.
  std::string block(views::kBlockCountSize, '\0');
  uint16_t count = 0;
  size_t at = NextSelected(next_);
  while (at < rows_.size() && count < UINT16_MAX) {
    const std::string& record = rows_[at].record;
    // The first record goes in even if it alone exceeds `size`; later ones only when they fit, and
    // the count stays within 16 bits.
    const bool fits = block.size() + kEndRecordSize + record.size() <= static_cast<size_t>(size);
    if (count > 0 && !fits) break;
    AppendRecord(&block, record);
    ++count;
    current_ = at;
    next_ = at + 1;
    at = NextSelected(next_);
  }
  // When every row is used up, the empty end record is added if its length field fits or the block
  // is still empty, so a read past the end gives a block holding only the end record.
  const bool endFits = block.size() + kEndRecordSize <= static_cast<size_t>(size) || count == 0;
  if (at == rows_.size() && endFits && count < UINT16_MAX) {
    AppendRecord(&block, "");
    ++count;
    next_ = rows_.size();
  }
  PutBE16(reinterpret_cast<uint8_t*>(&block[0]), count);
  return block;
}

bool ViewObject::DictEntry(int32_t index, std::string* entry) const {
  if (index < 1 || static_cast<size_t>(index) > view_.columns.size()) return false;
  *entry = view_.columns[static_cast<size_t>(index - 1)].name + "\tSTRING,FIELD=" + std::to_string(index);
  return true;
}

bool ViewObject::CurrentKey(std::string* key) const {
  if (current_ >= rows_.size()) return false;
  *key = rows_[current_].key;
  return true;
}

bool ViewObject::Restrict(int32_t column, int32_t compare, const std::string& value) {
  if (column < 1 || static_cast<size_t>(column) > view_.columns.size()) return false;
  if (compare < RMK_RESTRICT_ANY || compare > RMK_RESTRICT_GREATER) return false;
  // Stored from 0 to match Selected; conditions pile up until ClearRestrict.
  conditions_.push_back({column - 1, compare, value});
  // Restrictions hold for the records still to come: a view read from the start sees them all.
  return true;
}

}  // namespace qln::viewrt
