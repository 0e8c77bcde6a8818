/*
 * Forwards catalog calls to the server through the remote request layer. RoutedToServer decides
 * per call whether the handle goes remote: it connects the environment for a "[rmt:" path and
 * opens the server twin on first use. The Server calls then send requests under
 * handle->remoteHandle and convert the replies into TableDef and ColumnDef records. A remoteHandle
 * of 0 means the handle has no twin; CloseServerTwin frees the twin and returns the handle to that
 * state.
 */
#include "catalog/remote_catalog.h"

#include <cstring>
#include <vector>

#include "remote/catalog_requests.h"
#include "remote/connection.h"

namespace qln::catalog {

namespace {

constexpr char kRemotePrefix[] = "[rmt:";
// sizeof counts the terminating NUL, so subtracting 1 gives the five characters of the prefix.
constexpr size_t kRemotePrefixLength = sizeof kRemotePrefix - 1;
constexpr size_t kRestCapacity = 256;

// The argument points into text's own buffer, so text must stay alive until the request call
// returns.
remote::TextArgument Argument(const std::string& text) { return remote::TextArgument{text.c_str(), text.size()}; }

}  // namespace

bool OpenServerTwin(CatalogHandle* handle, int32_t* error) {
  uint32_t status = 0;
  const int32_t id = remote::RequestHandleRequest(handle->env, &status);
  if (id <= 0) {
    *error = status != 0 ? static_cast<int32_t>(status) : RMK_E_NO_MEMORY;
    return false;
  }
  handle->remoteHandle = static_cast<uint32_t>(id);
  return true;
}

void CloseServerTwin(CatalogHandle* handle) {
  remote::FreeHandleRequest(handle->env, handle->remoteHandle);
  handle->remoteHandle = 0;
}

bool RoutedToServer(CatalogHandle* handle, std::string* path, int32_t* error) {
  *error = 0;
  // compare with a length works on a path shorter than the prefix too; such a path simply does not
  // match.
  if (path->compare(0, kRemotePrefixLength, kRemotePrefix) == 0) {
    char rest[kRestCapacity] = {};
    const int32_t failed = remote::ConnectForName(handle->env, path->c_str() + kRemotePrefixLength, rest, sizeof rest);
    if (failed != 0) {
      *error = failed;
      return false;
    }
    *path = rest;
  } else if (handle->remoteHandle == 0 && handle->env->server == nullptr) {
    return false;
  }
  // Callers must read *error to tell a local call (false, error 0) from a failed twin open (false,
  // error set).
  return handle->remoteHandle != 0 || OpenServerTwin(handle, error);
}

int32_t ServerGetTables(CatalogHandle* handle, const std::string& path, const std::string& selector,
                        const std::string& tableSelector, int32_t flags, int32_t* count, int32_t* error) {
  remote::TablesListed listed;
  if (!remote::GetTablesRequest(handle->env, handle->remoteHandle, Argument(path), Argument(selector),
                                Argument(tableSelector), static_cast<uint32_t>(flags), &listed)) {
    *error = RMK_E_NETWORK;
    return 0;
  }
  // A transport failure and a refusal both set *error; a refusal with no error number is reported
  // as RMK_E_NETWORK.
  if (listed.status <= 0) {
    *error = listed.errorNumber != 0 ? static_cast<int32_t>(listed.errorNumber) : RMK_E_NETWORK;
    return 0;
  }
  *count = static_cast<int32_t>(listed.tableCount);
  return 1;
}

int32_t ServerGetColumns(CatalogHandle* handle, const std::string& path, const std::string& selector,
                         const std::string& tableName, const TableDef* table, int32_t* count) {
  // strnlen keeps the copy inside the path buffer even if the buffer holds no NUL.
  const std::string description = table == nullptr ? std::string() : std::string(table->path, ::strnlen(table->path, sizeof table->path));
  int32_t status = 0;
  uint32_t columns = 0;
  if (!remote::GetColumnsRequest(handle->env, handle->remoteHandle, Argument(path), Argument(selector),
                                 Argument(tableName), Argument(description), &status, &columns)) {
    handle->lastError = RMK_E_NETWORK;
    return 0;
  }
  // A refusal returns 0 without touching lastError, while a transport failure sets lastError to
  // RMK_E_NETWORK.
  if (status <= 0) return 0;
  if (count != nullptr) *count = static_cast<int32_t>(columns);
  return 1;
}

int32_t ServerFetchTables(CatalogHandle* handle, const std::string& name, int32_t most, TableDef* out) {
  std::vector<remote::RemoteTableDef> tables;
  // A negative limit is sent to the server as 0.
  const uint32_t asked = most < 0 ? 0 : static_cast<uint32_t>(most);
  if (!remote::FetchTableRequest(handle->env, handle->remoteHandle, asked, Argument(name), &tables)) {
    handle->lastError = RMK_E_NETWORK;
    return 0;
  }
  // One TableDef is written per table returned, so out must have room for as many as the reply
  // holds.
  for (size_t i = 0; i < tables.size(); ++i) remote::TableFromRemote(tables[i], &out[i]);
  return static_cast<int32_t>(tables.size());
}

int32_t ServerFetchColumns(CatalogHandle* handle, int32_t most, ColumnDef* out) {
  std::vector<remote::RemoteColumnDef> columns;
  if (!remote::FetchColumnRequest(handle->env, handle->remoteHandle, static_cast<uint32_t>(most), &columns)) {
    handle->lastError = RMK_E_NETWORK;
    return 0;
  }
  for (size_t i = 0; i < columns.size(); ++i) remote::ColumnFromRemote(columns[i], &out[i]);
  return static_cast<int32_t>(columns.size());
}

}  // namespace qln::catalog
