/*
 * Builds the list of tables a catalog path names, merged from up to three sources in a fixed
 * order. They are an application dictionary (only when no .INI is named), the records of a
 * dictionary file, and the *Tables* section of the .INI file. A later source skips any name
 * already listed (compared ignoring case), so earlier sources win. An .INI entry with the same
 * name as a dictionary table amends that table's path and options instead. Every added table must
 * pass TableAllowed, and its path goes through ExpandTablePath when it holds '%' or '='.
 */
#include "catalog/table_list.h"

#include <cstring>
#include <utility>
#include <vector>

#include "catalog/access_hooks.h"
#include "catalog/application_dictionary.h"
#include "catalog/catalog_path.h"
#include "catalog/field_definition.h"
#include "catalog/ini_file.h"

namespace qln::catalog {

namespace {

constexpr char kTablesSection[] = "*Tables*";
constexpr size_t kDictionaryKeyLength = 6;
// The longest path ExpandTablePath returns; longer results are cut.
constexpr size_t kExpandedPathMost = 205;

bool Listed(const std::vector<ListedTable>& tables, const std::string& name) {
  for (const ListedTable& table : tables) {
    if (SameIgnoringCase(table.def.name, name)) return true;
  }
  return false;
}

// An .INI table value: "SORTTABLE" (either case) sets the flag and cuts the value at its last "," (or
// ";"); the rest splits at its first "," (or ";") into the path and, blanks skipped, the options.
void ApplyIniValue(TableDef* table, std::string value) {
  // SORTTABLE is found only all upper-case or all lower-case. For example, "x.dat, ro, sorttable"
  // sets the flag, is cut to "x.dat, ro", and then gives path "x.dat" and options "ro".
  if (value.find("SORTTABLE") != std::string::npos || value.find("sorttable") != std::string::npos) {
    table->sortTable = 1;
    size_t last = value.rfind(',');
    if (last == std::string::npos) last = value.rfind(';');
    if (last != std::string::npos) value.resize(last);
  }
  size_t cut = value.find(',');
  // With neither separator, cut is npos, so the whole value becomes the path and the options stay
  // empty.
  if (cut == std::string::npos) cut = value.find(';');
  CopyText(table->path, sizeof table->path, value.substr(0, cut));
  std::string options;
  if (cut != std::string::npos) {
    options = value.substr(cut + 1);
    // Leading blanks and tabs are removed; options made only of blanks become empty.
    options.erase(0, options.find_first_not_of(" \t") == std::string::npos ? options.size()
                                                                             : options.find_first_not_of(" \t"));
  }
  CopyText(table->options, sizeof table->options, options);
}

void ExpandStoredPath(const Environment* env, TableDef* table) {
  const std::string path = table->path;
  if (path.find('%') != std::string::npos || path.find('=') != std::string::npos) {
    CopyText(table->path, sizeof table->path, ExpandTablePath(env, path));
  }
}

std::vector<std::string> SplitFields(const std::string& text, char separator) {
  std::vector<std::string> fields;
  size_t begin = 0;
  for (;;) {
    const size_t end = text.find(separator, begin);
    // Empty fields are kept and there is always at least one: "a||b" split at '|' gives "a", "",
    // "b".
    fields.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) return fields;
    begin = end + 1;
  }
}

// A dictionary record as a table description: the key (6 bytes), then fields 1, 2, 4, 7, 8 and 12 at
// the file's separator, and the long texts of fields 9 and 13. False for the records that describe no
// table.
bool TableFromRecord(const std::string& record, char separator, ListedTable* listed) {
  // Records shorter than the key and records whose key is "000000" are skipped.
  if (record.size() < kDictionaryKeyLength || record.compare(0, kDictionaryKeyLength, "000000") == 0) return false;
  const std::vector<std::string> fields = SplitFields(record.substr(kDictionaryKeyLength), separator);
  // Field numbers count from 1 after the key; a field the record lacks reads as empty.
  auto field = [&](size_t number) { return number <= fields.size() ? fields[number - 1] : std::string(); };
  if (field(1).empty() || field(1)[0] == '*') return false;
  *listed = ListedTable{};
  TableDef* table = &listed->def;
  CopyText(table->name, sizeof table->name, field(1));
  CopyText(table->path, sizeof table->path, field(2));
  CopyText(table->attr4, sizeof table->attr4, field(4));
  CopyText(table->attr7, sizeof table->attr7, field(7));
  CopyText(table->attr8, sizeof table->attr8, field(8));
  CopyText(table->attr12, sizeof table->attr12, field(12));
  // The separator is recorded only for records that have at least 12 fields.
  if (fields.size() >= 12) table->separator = static_cast<uint8_t>(separator);
  listed->text9 = field(9);
  listed->text13 = field(13);
  return true;
}

void AddDictionaryTables(Environment* env, const std::string& dictionary, const std::optional<IniText>& ini,
                         const std::string& catalogPath, std::vector<ListedTable>* tables) {
  int32_t error = 0;
  FileHandle* file = RMK_OpenExt(env, dictionary.c_str(), nullptr, 0, RMK_OPEN_READONLY, &error);
  // A dictionary that cannot be opened adds nothing and reports nothing.
  if (file == nullptr || file == RMK_BAD_HANDLE) return;
  const int64_t count = RMGetEnvMode(file, RM_FILE_RECORD_COUNT);
  const int64_t separator = RMGetEnvMode(file, RM_FILE_SEPARATOR);
  std::vector<char> buffer(kDictionaryRecordLimit);
  const std::vector<std::string> iniKeys = ini ? ini->Keys(kTablesSection) : std::vector<std::string>{};
  // At most the file's record count is read; an unknown separator reads nothing, and a failed read
  // ends the scan.
  for (int64_t seen = 0; seen < count && separator >= 0; ++seen) {
    const int32_t length = RMK_read(file, buffer.data(), kDictionaryRecordLimit, RMK_READ_NEXT);
    if (length < 0) break;
    ListedTable listed;
    if (!TableFromRecord(std::string(buffer.data(), static_cast<size_t>(length)), static_cast<char>(separator),
                         &listed) ||
        Listed(*tables, listed.def.name) || !TableAllowed(env, listed.def, catalogPath)) {
      continue;
    }
    TableDef& table = listed.def;
    for (const std::string& key : iniKeys) {
      if (!SameIgnoringCase(key, table.name)) continue;
      ApplyIniValue(&table, ini->Value(kTablesSection, key, ""));
      // When the .INI value leaves options, the table takes the .INI key's spelling of its name.
      if (table.options[0] != '\0') CopyText(table.name, sizeof table.name, key);
    }
    ExpandStoredPath(env, &table);
    tables->push_back(std::move(listed));
  }
  RMK_close(file);
}

void AddIniTables(Environment* env, const IniText& ini, const std::string& catalogPath,
                  std::vector<ListedTable>* tables) {
  for (const std::string& key : ini.Keys(kTablesSection)) {
    const std::string value = ini.Value(kTablesSection, key, "");
    if (value.empty() || Listed(*tables, key)) continue;
    ListedTable listed;
    TableDef& table = listed.def;
    CopyText(table.name, sizeof table.name, key);
    ApplyIniValue(&table, value);
    // The allow check runs after ApplyIniValue, so it sees the path and options from the .INI
    // value.
    if (!TableAllowed(env, table, catalogPath)) continue;
    ExpandStoredPath(env, &table);
    tables->push_back(std::move(listed));
  }
}

}  // namespace

std::string ExpandTablePath(const Environment* env, const std::string& path) {
  // Only a path beginning with '=' is rewritten, and the '=' itself is dropped. Quoted runs are
  // copied with "" standing for one quote, while unquoted %C, %U and %S become the company code,
  // user code and logon string. Other unquoted characters, an unknown %X and a trailing lone '%'
  // add nothing. For example, ="/d/"%U with user code AB gives /d/AB.
  if (path.empty() || path[0] != '=') return path;
  std::string out;
  bool quoted = false;
  for (size_t i = 1; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '"') {
      if (quoted && i + 1 < path.size() && path[i + 1] == '"') {
        out.push_back('"');
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (quoted) {
      out.push_back(c);
    } else if (c == '%' && i + 1 < path.size()) {
      const char which = path[++i];
      if (which == 'C' || which == 'c') out += env->companyCode;
      if (which == 'U' || which == 'u') out += env->userCode;
      if (which == 'S' || which == 's') out += env->logonString4;
    }
  }
  return out.substr(0, kExpandedPathMost);
}

std::vector<ListedTable> ListTables(Environment* env, const std::string& catalogPath) {
  const CatalogSources sources = SplitCatalogPath(catalogPath);
  std::optional<IniText> ini;
  // If the .INI cannot be read, ini stays empty, so dictionary tables get no .INI amendments and
  // no .INI tables are added.
  if (!sources.ini.empty()) ini = ReadIniFile(sources.ini);
  std::vector<ListedTable> tables;
  // The application-dictionary test is made on the lower-cased catalog path and only when no .INI
  // is named.
  if (sources.ini.empty() && NamesApplicationDictionary(LowerAscii(catalogPath))) {
    AddApplicationTables(env, catalogPath, &tables);
  }
  if (!sources.dictionary.empty()) AddDictionaryTables(env, sources.dictionary, ini, catalogPath, &tables);
  if (ini) AddIniTables(env, *ini, catalogPath, &tables);
  return tables;
}

}  // namespace qln::catalog
