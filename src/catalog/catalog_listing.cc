/*
 * Keeps a catalog handle's table and column lists and hands them out in batches. GetTables builds
 * the table list only while the handle is not yet listed, so a later call with another path keeps
 * the old list; ListedTableNamed is where a path change forces a rebuild. GetColumns finds the
 * table in that list and fills the handle's column list. FetchTables and FetchColumns then walk
 * the two lists with their own cursors, which each build resets to 0.
 */
#include "catalog/catalog_listing.h"

#include <cstring>

#include "catalog/catalog_path.h"
#include "catalog/column_list.h"
#include "catalog/table_list.h"
#include "remote/catalog_requests.h"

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

TableDef* ListedTableNamed(CatalogHandle* handle, const std::string& path, const std::string& tableName) {
  // Clearing listed makes GetTables rebuild for the new path, which also resets the table cursor;
  // the stored selectors are passed back unchanged.
  if (!handle->listed || handle->listedPath != path) {
    handle->listed = false;
    GetTables(handle, path, handle->selector, handle->tableSelector);
  }
  for (ListedTable& candidate : handle->tables) {
    if (SameIgnoringCase(candidate.def.name, tableName)) return &candidate.def;
  }
  return nullptr;
}

bool GetColumns(CatalogHandle* handle, const std::string& path, const std::string& tableName, const TableDef* table,
                int32_t* count) {
  TableDef* found = ListedTableNamed(handle, path, tableName);
  // The column list and its cursor are emptied before the lookup result is checked, so a failed
  // call leaves nothing to fetch.
  handle->columns.clear();
  handle->columnCursor = 0;
  if (found == nullptr) {
    handle->lastError = RMK_E_NO_SUCH_FILE;
    return false;
  }
  if (table != nullptr) {
    // Every member from path to the end of TableDef comes from the caller's copy, while the
    // members before path keep their listed values; the last path byte is then forced to NUL.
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

std::vector<const ListedTable*> FetchListedTables(CatalogHandle* handle, const std::string& name, int32_t most) {
  std::vector<const ListedTable*> fetched;
  if (most < 1) {
    handle->tableCursor = 0;
    return fetched;
  }
  // passed counts every table the cursor steps over, matching or not: with most 3 and a name
  // matching only the fifth table, nothing is returned and the cursor is left at 3.
  for (int32_t passed = 0; passed < most && handle->tableCursor < handle->tables.size(); ++passed) {
    const ListedTable& table = handle->tables[handle->tableCursor++];
    if (!name.empty() && !SameIgnoringCase(table.def.name, name)) continue;
    fetched.push_back(&table);
    // With a name the walk stops at its first match, so at most one table is returned per call.
    if (!name.empty()) break;
  }
  return fetched;
}

int32_t FetchTables(CatalogHandle* handle, const std::string& name, int32_t most, TableDef* out) {
  const std::vector<const ListedTable*> fetched = FetchListedTables(handle, name, most);
  // out must hold as many slots as tables fetched, which is never more than most.
  for (size_t i = 0; i < fetched.size(); ++i) {
    // The caller's text buffers and their capacities stay; the long texts are copied into them.
    TableDef& slot = out[i];
    const TableDef kept = slot;
    slot = fetched[i]->def;
    slot.text9 = kept.text9;
    slot.text9Capacity = kept.text9Capacity;
    slot.text13 = kept.text13;
    slot.text13Capacity = kept.text13Capacity;
    remote::FillCallerText(slot.text9, slot.text9Capacity, fetched[i]->text9.data(), fetched[i]->text9.size());
    remote::FillCallerText(slot.text13, slot.text13Capacity, fetched[i]->text13.data(), fetched[i]->text13.size());
  }
  return static_cast<int32_t>(fetched.size());
}

int32_t FetchColumns(CatalogHandle* handle, int32_t most, ColumnDef* out) {
  int32_t copied = 0;
  while (copied < most && handle->columnCursor < handle->columns.size()) {
    // As in FetchTables, the caller's text1 and text2 pointers and capacities replace the listed
    // ones after the copy.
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
