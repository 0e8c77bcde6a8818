#include "catalog/catalog_listing.h"

#include <cstring>

#include "catalog/catalog_path.h"
#include "catalog/column_list.h"
#include "catalog/table_list.h"

namespace qln::catalog {

int32_t GetTables(CatalogHandle* handle, const std::string& path, const std::string& selector,
                  const std::string& tableSelector) {
  handle->catalogPath = path;
  handle->selector = selector;
  handle->tableSelector = tableSelector;
  if (!handle->listed) {
    handle->tables = ListTables(handle->env, path);
    handle->listedPath = path;
    handle->listed = true;
    handle->tableCursor = 0;
  }
  return static_cast<int32_t>(handle->tables.size());
}

bool GetColumns(CatalogHandle* handle, const std::string& path, const std::string& tableName, const TableDef* table,
                int32_t* count) {
  if (!handle->listed || handle->listedPath != path) {
    handle->listed = false;
    GetTables(handle, path, handle->selector, handle->tableSelector);
  }
  TableDef* found = nullptr;
  for (TableDef& candidate : handle->tables) {
    if (found == nullptr && SameIgnoringCase(candidate.name, tableName)) found = &candidate;
  }
  handle->columns.clear();
  handle->columnCursor = 0;
  if (found == nullptr) {
    handle->lastError = RMK_E_NO_SUCH_FILE;
    return false;
  }
  if (table != nullptr) {
    const size_t from = offsetof(TableDef, path);
    std::memcpy(reinterpret_cast<char*>(found) + from, reinterpret_cast<const char*>(table) + from,
                sizeof(TableDef) - from);
    found->path[sizeof found->path - 1] = '\0';
  }
  int32_t error = 0;
  if (!ListColumns(handle->env, path, found, &handle->columns, &error)) {
    handle->lastError = error;
    return false;
  }
  if (count != nullptr) *count = found->columnCount;
  return true;
}

int32_t FetchTables(CatalogHandle* handle, const std::string& name, int32_t most, TableDef* out) {
  if (most < 1) {
    handle->tableCursor = 0;
    return 0;
  }
  int32_t copied = 0;
  for (int32_t passed = 0; passed < most && handle->tableCursor < handle->tables.size(); ++passed) {
    const TableDef& table = handle->tables[handle->tableCursor++];
    if (!name.empty() && !SameIgnoringCase(table.name, name)) continue;
    // The caller's text buffers stay as the caller set them: a local catalog does not fill them.
    TableDef& slot = out[copied++];
    const TableDef kept = slot;
    slot = table;
    slot.text9 = kept.text9;
    slot.text9Capacity = kept.text9Capacity;
    slot.text13 = kept.text13;
    slot.text13Capacity = kept.text13Capacity;
    if (!name.empty()) break;
  }
  return copied;
}

int32_t FetchColumns(CatalogHandle* handle, int32_t most, ColumnDef* out) {
  int32_t copied = 0;
  while (copied < most && handle->columnCursor < handle->columns.size()) {
    ColumnDef& slot = out[copied++];
    const ColumnDef kept = slot;
    slot = handle->columns[handle->columnCursor++];
    slot.text1 = kept.text1;
    slot.text1Capacity = kept.text1Capacity;
    slot.text2 = kept.text2;
    slot.text2Capacity = kept.text2Capacity;
  }
  return copied;
}

}  // namespace qln::catalog
