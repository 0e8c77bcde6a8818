// A catalog handle's calls for a connected environment: the handle has a twin at the server (opened
// when the handle is requested, or when a "[rmt:" catalog path first connects the environment) and
// every call is answered by the server's catalog.
#pragma once

#include <string>

#include "catalog/catalog_handle.h"

namespace qln::catalog {

// Opens the server's twin of the handle. False with *error: the server's status, or 8 when it gave no
// handle.
bool OpenServerTwin(CatalogHandle* handle, int32_t* error);
void CloseServerTwin(CatalogHandle* handle);

// Whether a call with this catalog path goes to the server: a "[rmt:" path (the environment is
// connected first and *path becomes the name after "]"), or any path of a handle with a twin. False
// with *error set when the connection or the twin could not be made.
bool RoutedToServer(CatalogHandle* handle, std::string* path, int32_t* error);

int32_t ServerGetTables(CatalogHandle* handle, const std::string& path, const std::string& selector,
                        const std::string& tableSelector, int32_t flags, int32_t* count, int32_t* error);
int32_t ServerGetColumns(CatalogHandle* handle, const std::string& path, const std::string& selector,
                         const std::string& tableName, const TableDef* table, int32_t* count);
int32_t ServerFetchTables(CatalogHandle* handle, const std::string& name, int32_t most, TableDef* out);
int32_t ServerFetchColumns(CatalogHandle* handle, int32_t most, ColumnDef* out);

}  // namespace qln::catalog
