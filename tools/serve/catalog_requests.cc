// The catalog and directory requests, answered from the served root with the library's own catalog
// and directory code. Every name a client sends is confined to the root first: no "..", no absolute
// names or drive letters, and no symbolic link whose target lies outside. The remote command runs
// nothing.
#include <algorithm>
#include <string>
#include <vector>

#include "catalog/catalog_handle.h"
#include "catalog/catalog_listing.h"
#include "catalog/catalog_path.h"
#include "catalog/field_definition.h"
#include "platform/platform.h"
#include "remote/catalog_requests.h"
#include "remote/protocol.h"
#include "serve/confinement.h"
#include "serve/session.h"

namespace qln::serve {

using remote::MessageBuffer;

namespace {

// The most descriptions one fetch reply carries, whatever the client asks.
constexpr uint32_t kMaxFetch = 4096;

}  // namespace

std::string Session::ServedName(const std::string& name, int32_t* error) const {
  *error = 0;
  if (name.empty()) return "";
  const std::string confined = ConfinedPath(root_, name, error);
  if (*error == RMK_E_NO_SUCH_FILE) {
    // A source that does not exist yet names nothing to read; keep it inside the root all the same.
    *error = 0;
    return root_ + platform::kPathSeparator + name;
  }
  return confined;
}

// Each part of the catalog path is confined as the client wrote it (a directory stays a directory),
// so that the catalog reads the served path exactly as it would read the local one.
std::string Session::ServedCatalogPath(const std::string& path, int32_t* error) const {
  size_t cut = path.find(';');
  if (cut == std::string::npos) cut = path.find(',');
  const catalog::CatalogSources sources = catalog::SplitCatalogPath(path);
  int32_t refused = 0;
  const std::string first = ServedName(path.substr(0, cut), &refused);
  *error = refused;
  const std::string ini = cut == std::string::npos ? std::string() : ServedName(sources.ini, &refused);
  if (*error == 0) *error = refused;
  if (ini.empty()) return first;
  return first.empty() ? ini : first + ";" + ini;
}

CatalogHandle* Session::FindCatalog(uint32_t id) const {
  const auto found = catalogs_.find(id);
  return found == catalogs_.end() ? nullptr : found->second;
}

Session::CatalogCall Session::TakeCatalogCall(uint32_t id, MessageBuffer& in) const {
  CatalogCall call;
  const std::string path = in.TakeTwiceCounted();
  call.selector = in.TakeTwiceCounted();
  call.served = ServedCatalogPath(path, &call.error);
  call.handle = FindCatalog(id);
  if (call.handle == nullptr) call.error = RMK_E_BAD_HANDLE;
  if (call.error != 0) call.handle = nullptr;
  return call;
}

bool Session::ServeCatalogRequest(uint8_t code, MessageBuffer& in, MessageBuffer& out) {
  const uint32_t id = in.TakeU32();  // the channel (RequestHandle) or the catalog handle
  switch (code) {
    case remote::kRequestHandle: {
      if (in.Failed()) return false;
      int32_t error = LogonMissing() ? RMK_E_LOGON : 0;
      CatalogHandle* handle = error == 0 ? RMRequestHandle(env_, &error) : nullptr;
      const uint32_t number = handle == nullptr ? 0 : nextCatalog_++;
      if (handle != nullptr) catalogs_[number] = handle;
      out.PutI32(static_cast<int32_t>(number));
      out.PutU32(static_cast<uint32_t>(error));
      return true;
    }
    case remote::kFreeHandle: {
      if (in.Failed()) return false;
      CatalogHandle* handle = FindCatalog(id);
      if (handle != nullptr) RMFreeHandle(handle);
      catalogs_.erase(id);
      out.PutU32(0);
      return true;
    }
    case remote::kGetTables: {
      const CatalogCall call = TakeCatalogCall(id, in);
      const std::string tableSelector = in.TakeTwiceCounted();
      const uint32_t flags = in.TakeU32();
      if (in.Failed()) return false;
      const std::string& served = call.served;
      const std::string& selector = call.selector;
      CatalogHandle* handle = call.handle;
      int32_t error = call.error;
      int32_t count = 0;
      int32_t status = 0;
      if (handle != nullptr) {
        status = RMGetTables(handle, served.c_str(), static_cast<int32_t>(served.size()), selector.c_str(),
                             static_cast<int32_t>(selector.size()), tableSelector.c_str(),
                             static_cast<int32_t>(tableSelector.size()), static_cast<int32_t>(flags), &count, &error);
      }
      out.PutI32(status);
      out.PutU32(static_cast<uint32_t>(count));
      out.PutU32(static_cast<uint32_t>(error));
      return true;
    }
    case remote::kGetColumns: {
      const CatalogCall call = TakeCatalogCall(id, in);
      const std::string tableName = in.TakeTwiceCounted();
      const std::string description = in.TakeTwiceCounted();
      if (in.Failed()) return false;
      const std::string& served = call.served;
      CatalogHandle* handle = call.handle;
      int32_t count = 0;
      int32_t status = 0;
      if (handle != nullptr) {
        // Only the table's path travels: the rest of its description is the listed one (a module
        // dictionary's table keeps its module and key).
        TableDef table{};
        if (!description.empty()) {
          if (const TableDef* listed = catalog::ListedTableNamed(handle, served, tableName)) table = *listed;
        }
        catalog::CopyText(table.path, sizeof table.path, description);
        status = RMGetColumns(handle, served.c_str(), call.selector.c_str(), tableName.c_str(),
                              description.empty() ? nullptr : &table, &count);
      }
      out.PutI32(status);
      if (status > 0) out.PutU32(static_cast<uint32_t>(count));
      return true;
    }
    case remote::kFetchTable: {
      const uint32_t most = in.TakeU32();
      const std::string name = in.TakeTwiceCounted();
      if (in.Failed()) return false;
      CatalogHandle* handle = FindCatalog(id);
      // The listed tables themselves, so that their long texts travel whole (the client cuts them to
      // the capacities of its buffers).
      const std::vector<const catalog::ListedTable*> tables =
          handle == nullptr ? std::vector<const catalog::ListedTable*>()
                            : catalog::FetchListedTables(handle, name, static_cast<int32_t>(std::min(most, kMaxFetch)));
      out.PutI32(static_cast<int32_t>(tables.size()));
      for (const catalog::ListedTable* table : tables) {
        remote::PutTableDef(out, remote::RemoteFromTable(table->def, table->text9, table->text13));
      }
      return true;
    }
    case remote::kFetchColumn: {
      const uint32_t most = in.TakeU32();
      if (in.Failed()) return false;
      CatalogHandle* handle = FindCatalog(id);
      std::vector<ColumnDef> columns(std::min(most, kMaxFetch));
      const int32_t count =
          handle == nullptr ? 0 : RMFetchColumn(handle, static_cast<int32_t>(columns.size()), columns.data());
      out.PutI32(count);
      for (int32_t i = 0; i < count; ++i) remote::PutColumnDef(out, remote::RemoteFromColumn(columns[i]));
      return true;
    }
    default:
      return false;
  }
}

bool Session::ServeDirectoryRequest(uint8_t code, MessageBuffer& in, MessageBuffer& out) {
  switch (code) {
    case remote::kFindFirst: {
      const std::string pattern = in.TakeString();
      if (in.Failed()) return false;
      const size_t slash = pattern.find_last_of("/\\");
      const std::string directory = slash == std::string::npos ? std::string() : pattern.substr(0, slash);
      int32_t error = LogonMissing() ? RMK_E_LOGON : 0;
      const std::string served = directory.empty() || error != 0 ? root_ : ConfinedPath(root_, directory, &error);
      std::vector<std::string> names;
      if (error == 0) names = platform::FindFiles(served, pattern.substr(slash == std::string::npos ? 0 : slash + 1));
      if (names.empty()) {
        out.PutI32(remote::kStatusFailed);
        return true;
      }
      const uint32_t search = nextSearch_++;
      out.PutI32(static_cast<int32_t>(search));
      out.PutCountedText(names[0].c_str());
      searches_[search] = Search{std::move(names), 1};
      return true;
    }
    case remote::kFindNext: {
      const uint32_t search = in.TakeU32();
      if (in.Failed()) return false;
      const auto found = searches_.find(search);
      if (found == searches_.end() || found->second.next >= found->second.names.size()) {
        out.PutU32(0);
        return true;
      }
      out.PutU32(1);
      out.PutCountedText(found->second.names[found->second.next++].c_str());
      return true;
    }
    case remote::kFindClose: {
      const uint32_t search = in.TakeU32();
      if (in.Failed()) return false;
      out.PutU32(searches_.erase(search) != 0 ? 1 : 0);
      return true;
    }
    case remote::kFileMode: {
      const std::string path = in.TakeString();
      if (in.Failed()) return false;
      int32_t error = LogonMissing() ? RMK_E_LOGON : 0;
      const std::string served = error == 0 ? ConfinedPath(root_, path, &error) : std::string();
      const int32_t bits = error == 0 ? platform::FileModeBits(served) : -1;
      out.PutI32(bits < 0 ? remote::kStatusFailed : 0);
      if (bits >= 0) out.PutU16(static_cast<uint16_t>(bits));
      return true;
    }
    case remote::kRemoteCommand:
      for (int i = 0; i < 6; ++i) in.TakeFlaggedString();
      if (in.Failed()) return false;
      out.PutU16(0xFFFF);  // nothing is run
      return true;
    default:
      return false;
  }
}

}  // namespace qln::serve
