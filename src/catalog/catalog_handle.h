// Catalog handles: one listing of tables and columns, owned by its environment until freed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/table_list.h"
#include "core/records.h"
#include "qlnio.h"

struct CatalogHandle {
  uint32_t handleNumber = 0;
  Environment* env = nullptr;
  uint32_t remoteHandle = 0;  // the server's handle for a connected environment
  CatalogHandle* next = nullptr;
  std::string catalogPath;    // as given to RMGetTables
  std::string selector;
  std::string tableSelector;
  bool listed = false;        // the table list has been built
  std::string listedPath;     // the catalog path the table list was built from
  std::vector<qln::catalog::ListedTable> tables;
  size_t tableCursor = 0;
  std::vector<ColumnDef> columns;
  size_t columnCursor = 0;
  int32_t lastError = 0;
};

namespace qln::catalog {

// A new handle linked at the end of the environment's list, or null with *error set (8: the counter is
// used up or memory ran out).
CatalogHandle* RequestHandle(Environment* env, int32_t* error);
// True for a handle that RequestHandle made and nobody freed yet.
bool IsLiveCatalogHandle(const CatalogHandle* handle);
// Unlinks and frees one handle (not live: nothing).
void FreeHandle(CatalogHandle* handle);
// Frees every live handle of an environment being torn down.
void FreeEnvironmentHandles(Environment* env);
// The live handle with that number, or null.
CatalogHandle* FindHandle(uint32_t number);

}  // namespace qln::catalog
