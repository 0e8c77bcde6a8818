// One view object of the stand-in run-time: the records of its view, read from the keyed file when the
// view is opened (in the order of the view's key), the conditions that select among them, and the
// place of the next record. Records are the view's columns joined by the separator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qlnio.h"
#include "viewrt/view_definitions.h"

namespace qln::viewrt {

struct ViewRow {
  std::string key;                  // the ordering key as the file gives it back
  std::vector<std::string> columns;
  std::string record;               // the columns joined
};

class ViewObject {
 public:
  // Reads the view's rows through `env`. Returns "" or what went wrong.
  std::string Open(Environment* env, const ViewDefinition& view);

  // The first row whose key is at or after `key` in the view's order, as the current row; false when
  // there is none.
  bool ReadFirst(const std::string& key, std::string* record);
  // The next rows after the current one, as a block of records of at most `size` bytes (at least one
  // record); the block that reaches the end carries the end-of-view record when it fits.
  std::string ReadBlock(int32_t size);
  // The dictionary entry of column `index` (from 1); false beyond the columns.
  bool DictEntry(int32_t index, std::string* entry) const;
  // The key of the current row; false when there is none.
  bool CurrentKey(std::string* key) const;

  // Conditions sent by the caller (column from 1), besides the view's own filter.
  bool Restrict(int32_t column, int32_t compare, const std::string& value);
  void ClearRestrict() { conditions_.clear(); }

  bool IsOpen() const { return open_; }

 private:
  bool Selected(const ViewRow& row) const;
  // The index of the first selected row at or after `from`, or rows_.size().
  size_t NextSelected(size_t from) const;

  bool open_ = false;
  ViewDefinition view_;
  std::vector<ViewRow> rows_;
  std::vector<ColumnCondition> conditions_;
  size_t next_ = 0;                 // the row the next block starts at
  size_t current_ = SIZE_MAX;       // the current row (none: SIZE_MAX)
};

}  // namespace qln::viewrt
