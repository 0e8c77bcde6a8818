// The exported catalog handle calls. A handle of a connected environment has a twin at the server and
// every call goes there; otherwise the local sources are read.
#include <cstring>
#include <string>

#include "catalog/catalog_handle.h"
#include "catalog/catalog_listing.h"
#include "catalog/remote_catalog.h"
#include "core/live_objects.h"
#include "qlnio.h"

namespace {

// Copies at most `length` bytes and stops at the first NUL inside them: "abc\0de" with length 6
// gives "abc". A null pointer or a length of zero or less gives an empty string.
std::string Text(const char* text, int32_t length) {
  if (text == nullptr || length <= 0) return std::string();
  return std::string(text, ::strnlen(text, static_cast<size_t>(length)));
}

// A null pointer gives an empty string, so a std::string is never built from null.
std::string Text(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// Both the handle and its environment must still be live, so a handle whose environment was freed
// is refused.
bool Usable(CatalogHandle* handle) {
  return qln::catalog::IsLiveCatalogHandle(handle) && qln::IsLiveEnvironment(handle->env);
}

// Runs a call's body, turning memory running out into error 8 on the handle and `failure`.
template <typename Body>
int32_t Guarded(CatalogHandle* handle, int32_t failure, Body&& body) noexcept {
  // catch (...) takes every exception, so anything thrown by the body is reported as
  // RMK_E_NO_MEMORY.
  try {
    return body();
  } catch (...) {
    handle->lastError = RMK_E_NO_MEMORY;
    return failure;
  }
}

}  // namespace

extern "C" {

QLNIO_API CatalogHandle* RMRequestHandle(Environment* env, int32_t* error) noexcept {
  int32_t ignored = 0;
  // A null error pointer is pointed at a local, so the writes below need no null checks.
  if (error == nullptr) error = &ignored;
  if (!qln::IsLiveEnvironment(env)) {
    *error = RMK_E_BAD_HANDLE;
    return nullptr;
  }
  CatalogHandle* handle = qln::catalog::RequestHandle(env, error);
  // The server twin is opened only when the environment has a server. If that fails, the new
  // handle is freed and null is returned with *error as OpenServerTwin left it.
  if (handle != nullptr && env->server != nullptr && !qln::catalog::OpenServerTwin(handle, error)) {
    qln::catalog::FreeHandle(handle);
    return nullptr;
  }
  return handle;
}

QLNIO_API int32_t RMFreeHandle(CatalogHandle* handle) noexcept {
  // An unknown or already freed handle is not an error: nothing is done and 0 is returned.
  if (!qln::catalog::IsLiveCatalogHandle(handle)) return 0;
  // The server twin is closed only while the environment is still live; otherwise only the local
  // handle is freed.
  if (handle->remoteHandle != 0 && qln::IsLiveEnvironment(handle->env)) qln::catalog::CloseServerTwin(handle);
  qln::catalog::FreeHandle(handle);
  return 0;
}

QLNIO_API int32_t RMGetTables(CatalogHandle* handle, const char* path, int32_t pathLength, const char* selector,
                              int32_t selectorLength, const char* tableSelector, int32_t tableSelectorLength,
                              int32_t flags, int32_t* count, int32_t* error) noexcept {
  int32_t ignoredError = 0;
  int32_t ignoredCount = 0;
  if (error == nullptr) error = &ignoredError;
  if (count == nullptr) count = &ignoredCount;
  if (!Usable(handle)) {
    *error = RMK_E_BAD_HANDLE;
    return 0;
  }
  return Guarded(handle, 0, [&] {
    // Cleared first, so an error from an earlier call does not stay on the handle after a success.
    handle->lastError = 0;
    std::string catalogPath = Text(path, pathLength);
    const std::string chosen = Text(selector, selectorLength);
    const std::string tables = Text(tableSelector, tableSelectorLength);
    int32_t result = 0;
    // RoutedToServer may rewrite catalogPath through its pointer and may set *error. The local
    // listing runs only when the call was not routed and no error was set; a routed call returns
    // the server's result.
    if (qln::catalog::RoutedToServer(handle, &catalogPath, error)) {
      result = qln::catalog::ServerGetTables(handle, catalogPath, chosen, tables, flags, count, error);
    } else if (*error == 0) {
      *count = qln::catalog::GetTables(handle, catalogPath, chosen, tables);
      result = 1;
    }
    // Every outcome of the body is copied into lastError, including a routing error that leaves
    // the result at 0.
    handle->lastError = *error;
    return result;
  });
}

QLNIO_API int32_t RMGetColumns(CatalogHandle* handle, const char* path, const char* selector,
                               const char* tableName, const TableDef* table, int32_t* count) noexcept {
  // This call has no error parameter, so a bad handle gives 0 with nothing recorded; all other
  // errors land only in lastError.
  if (!Usable(handle)) return 0;
  return Guarded(handle, 0, [&] {
    handle->lastError = 0;
    std::string catalogPath = Text(path);
    int32_t error = 0;
    if (qln::catalog::RoutedToServer(handle, &catalogPath, &error)) {
      // The server's result is returned as it stands and lastError stays 0 on this route.
      return qln::catalog::ServerGetColumns(handle, catalogPath, Text(selector), Text(tableName), table, count);
    }
    if (error != 0) {
      handle->lastError = error;
      return 0;
    }
    return qln::catalog::GetColumns(handle, catalogPath, Text(tableName), table, count) ? 1 : 0;
  });
}

QLNIO_API int32_t RMFetchTable(CatalogHandle* handle, const char* name, int32_t nameLength, int32_t most,
                               TableDef* out) noexcept {
  // A null `out` is accepted only when `most` is zero or negative.
  if (!Usable(handle) || (out == nullptr && most > 0)) return 0;
  return Guarded(handle, 0, [&] {
    // The route follows remoteHandle, which is set when a server twin was opened, rather than
    // asking RoutedToServer again.
    if (handle->remoteHandle != 0) return qln::catalog::ServerFetchTables(handle, Text(name, nameLength), most, out);
    return qln::catalog::FetchTables(handle, Text(name, nameLength), most, out);
  });
}

QLNIO_API int32_t RMFetchColumn(CatalogHandle* handle, int32_t most, ColumnDef* out) noexcept {
  // Unlike RMFetchTable, this call needs a buffer and room for at least one column.
  if (!Usable(handle) || out == nullptr || most < 1) return 0;
  return Guarded(handle, 0, [&] {
    if (handle->remoteHandle != 0) return qln::catalog::ServerFetchColumns(handle, most, out);
    return qln::catalog::FetchColumns(handle, most, out);
  });
}

// The handle FindHandle gives back is returned without a liveness check.
QLNIO_API CatalogHandle* GetLocalSQLSessionById(uint32_t id) noexcept { return qln::catalog::FindHandle(id); }

}  // extern "C"
