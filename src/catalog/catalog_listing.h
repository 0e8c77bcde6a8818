// What the exported catalog calls do on a local catalog handle: build the lists and copy them out in
// batches. The calls' argument checks and the forwarding to a server live at the entry points.
#pragma once

#include <string>
#include <vector>

#include "catalog/catalog_handle.h"

namespace qln::catalog {

// Stores the strings and builds the table list once per handle; the table count.
int32_t GetTables(CatalogHandle* handle, const std::string& path, const std::string& selector,
                  const std::string& tableSelector);

// The listed description of a table (the table list built first when the path differs from the one it
// was built from), or null.
TableDef* ListedTableNamed(CatalogHandle* handle, const std::string& path, const std::string& tableName);

// Builds the column list of one table (the table list first when the path differs from the one it was
// built from). `table`, when given, replaces the stored description's path and what follows it. False
// with handle->lastError set.
bool GetColumns(CatalogHandle* handle, const std::string& path, const std::string& tableName, const TableDef* table,
                int32_t* count);

// Copies up to `most` table descriptions after the cursor; with a name, the ones whose name differs are
// passed over (each counting toward `most`) and the first that matches is copied and ends the call. A
// `most` below 1 resets the cursor.
int32_t FetchTables(CatalogHandle* handle, const std::string& name, int32_t most, TableDef* out);
// The same walk, giving the listed tables themselves (a server sends their long texts whole).
std::vector<const ListedTable*> FetchListedTables(CatalogHandle* handle, const std::string& name, int32_t most);
int32_t FetchColumns(CatalogHandle* handle, int32_t most, ColumnDef* out);

}  // namespace qln::catalog
