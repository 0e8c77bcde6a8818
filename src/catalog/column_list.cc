#include "catalog/column_list.h"

#include <algorithm>

#include "catalog/access_hooks.h"
#include "catalog/application_dictionary.h"
#include "catalog/catalog_path.h"
#include "catalog/embedded_dictionary.h"
#include "catalog/field_definition.h"
#include "catalog/ini_file.h"

namespace qln::catalog {

namespace {

constexpr size_t kColumnIniNameMost = 126;

// The data file name (the path up to its first ";" or ",") and a column .INI named after it (when that
// text holds "ini" or "INI", up to the next ";" or ",").
void SplitTablePath(const std::string& path, std::string* dataFile, std::string* columnIni) {
  const size_t cut = path.find_first_of(";,");
  *dataFile = path.substr(0, cut);
  columnIni->clear();
  if (cut == std::string::npos) return;
  const std::string rest = path.substr(cut + 1);
  if (rest.find("ini") == std::string::npos && rest.find("INI") == std::string::npos) return;
  *columnIni = rest.substr(0, std::min(rest.find_first_of(";,"), kColumnIniNameMost));
  columnIni->erase(0, std::min(columnIni->find_first_not_of(" \t"), columnIni->size()));
}

// Gives the .INI columns their positions. The key part of a keyed file (the bytes before field 1) is
// covered by the leading columns: field 0, offsets running until they reach the key length. An indexed
// file's first column is its key (field 0) and the fields count again from 0 after it. Otherwise a
// column without its own field takes the running one, and one without its own offset the running
// offset; a column naming another field restarts the running values there. Separator-terminated
// columns end their field; others advance the offset within it.
void PlaceIniColumns(int32_t kind, int32_t keyPartLength, int32_t separator, std::vector<ColumnDef>* columns) {
  int32_t field = 1;
  int32_t offset = 0;
  bool keyMode = kind != RMK_KIND_INDEXED && keyPartLength > 0;
  bool first = true;
  for (ColumnDef& column : *columns) {
    if (keyMode) {
      column.fieldNo = 0;
      column.offset = offset;
      offset = AdvancedOffset(offset, column.length, 1);
      if (offset >= keyPartLength) {
        offset = 0;
        keyMode = false;
      }
      continue;
    }
    if (kind == RMK_KIND_INDEXED && first) {
      column.fieldNo = 0;
      first = false;
      field = 0;
      continue;
    }
    if (column.fieldNo == 0) column.fieldNo = field;
    if (column.fieldNo != field) {
      field = column.fieldNo;
      offset = 0;
    }
    if (column.offset == 0) column.offset = offset;
    offset = column.offset;
    if (IsSeparatorTerminated(column.storage)) {
      column.separator = separator;
      field = field < 0x7FFFFFFF ? field + 1 : field;
      offset = 0;
    } else {
      offset = AdvancedOffset(offset, column.length, 1);
    }
  }
}

bool IniColumns(const std::string& iniPath, const std::string& tableName, std::vector<ColumnDef>* columns,
                int32_t* error) {
  const std::optional<IniText> ini = ReadIniFile(iniPath);
  if (!ini) {
    *error = RMK_E_NO_SUCH_FILE;
    return false;
  }
  for (const std::string& key : ini->Keys(tableName)) {
    ColumnDef column{};
    CopyText(column.name, sizeof column.name, key);
    ParseFieldDefinition(&column, ini->Value(tableName, key, ""));
    columns->push_back(column);
  }
  return true;
}

}  // namespace

bool ListColumns(Environment* env, const std::string& catalogPath, TableDef* table, std::vector<ColumnDef>* columns,
                 int32_t* error) {
  columns->clear();
  std::string dataName;
  std::string columnIniName;
  SplitTablePath(table->path, &dataName, &columnIniName);
  // A module dictionary's table carries its whole path, built under the data path from checked names;
  // other tables name their data file relative to the catalog directory.
  const bool fromModule = table->moduleCode[0] != '\0';
  const std::string directory = fromModule ? ApplicationDataPath(catalogPath) : CatalogDirectory(catalogPath);
  const std::optional<std::string> dataFile =
      fromModule ? std::optional<std::string>(dataName) : JoinContained(directory, dataName);
  // The catalog's own .INI is the caller's choice; one named in the table's path is catalog content and
  // must stay in the catalog directory, as the data file must.
  std::optional<std::string> columnIni = SplitCatalogPath(catalogPath).ini;
  const bool iniFromContent = !columnIniName.empty();
  if (iniFromContent) columnIni = JoinContained(directory, columnIniName);
  if (!dataFile || !columnIni || !CatalogReadAllowed(env, directory, *dataFile) ||
      (iniFromContent && !CatalogReadAllowed(env, directory, *columnIni)) ||
      (!iniFromContent && !columnIni->empty() && !PathAllowed(env, *columnIni))) {
    *error = RMK_E_CANT_OPEN;
    return false;
  }
  FileHandle* file = RMK_OpenExt(env, dataFile->c_str(), nullptr, 0, RMK_OPEN_READONLY, error);
  if (file == nullptr || file == RMK_BAD_HANDLE) {
    if (*error == 0) *error = RMK_E_CANT_OPEN;
    return false;
  }
  const int64_t separator = RMGetEnvMode(file, RM_FILE_SEPARATOR);
  table->separator = separator < 0 ? 0 : static_cast<int32_t>(separator & 0xFF);
  const int32_t kind = file->fileKind;
  const std::string lowered = LowerAscii(catalogPath);
  bool listed = false;
  if (lowered.find(".ini") != std::string::npos && kind != RMK_KIND_VIEW) {
    listed = IniColumns(*columnIni, table->name, columns, error);
    const int64_t keyPart = RMGetEnvMode(file, RM_FILE_FIELD1_OFFSET);
    if (listed) PlaceIniColumns(kind, keyPart < 0 ? 0 : static_cast<int32_t>(keyPart), table->separator, columns);
  } else if (lowered.find("tarnwick.ddf") != std::string::npos || kind == RMK_KIND_VIEW) {
    listed = EmbeddedColumns(file, kind == RMK_KIND_VIEW, table->separator, columns, error);
  } else if (NamesApplicationDictionary(lowered)) {
    listed = ApplicationColumns(env, catalogPath, *table, columns, error);
  } else {
    *error = RMK_E_BAD_FILE_TYPE;
  }
  RMK_close(file);
  for (size_t i = 0; listed && i < columns->size(); ++i) {
    if (!ColumnAllowed(env, *table, catalogPath, &(*columns)[i])) {
      *error = RMK_E_PASSWORD;
      listed = false;
    }
  }
  if (!listed) columns->clear();
  table->columnCount = static_cast<int32_t>(columns->size());
  return listed;
}

}  // namespace qln::catalog
