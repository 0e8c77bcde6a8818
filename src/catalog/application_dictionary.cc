/*
 * Builds catalog tables and columns from a business application's module dictionaries under a data
 * path taken from the catalog path. AddApplicationTables lists the in-memory company table, then
 * each module's tables, filtered by the user's security level (unless external hooks decide) and
 * by TableAllowed. ApplicationColumns later reads one table's field records by its key, turns each
 * into a definition text through FieldDefinition, and parses that into a column. Every file is
 * opened through OpenUnder, which asks CatalogReadAllowed before opening anything.
 */
#include "catalog/application_dictionary.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "catalog/access_hooks.h"
#include "catalog/catalog_path.h"
#include "catalog/field_definition.h"
#include "platform/platform.h"
#include "security/application_file.h"

namespace qln::catalog {

namespace {

constexpr char kCompanyTable[] = "SY0_CompanyParameters";
constexpr char kSystemModule[] = "SY";
constexpr int32_t kRecordCapacity = 4096;
constexpr size_t kRedirectFileMost = 4096;
constexpr size_t kNumberWidth = 5;
constexpr int32_t kFieldKeyNumber = 3;
constexpr int32_t kFirstKeyNumber = 1;

// An empty directory leaves the name unchanged, and a directory already ending in either separator
// gets none added: "data/" and "qcx" give "data/qcx".
std::string Join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  const char last = directory.back();
  return directory + (last == '/' || last == '\\' ? "" : "/") + name;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A code as the application's keys hold it: upper-cased and blank-padded to 3 characters.
std::string PaddedCode(const std::string& code) {
  std::string padded = Upper(code);
  // Codes longer than 3 are kept whole, not cut.
  if (padded.size() < 3) padded.resize(3, ' ');
  return padded;
}

// A name that may be one component of a path under the data path: no separators, no drive letter, not
// "." or "..".
bool IsPlainComponent(const std::string& name) {
  // An embedded NUL is refused because the system call would end the name early at it.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The bytes [at, at + length) of a record, blanks where the record is shorter.
std::string Bytes(const std::string& record, size_t at, size_t length) {
  // substr clamps at the record's end: a 110-byte record read at 107 for 5 gives 3 bytes and 2
  // blanks.
  std::string bytes = at < record.size() ? record.substr(at, length) : std::string();
  bytes.resize(length, ' ');
  return bytes;
}

// Text of a fixed field: cut at its first NUL, trailing blanks dropped.
std::string FieldText(const std::string& bytes) {
  std::string text = bytes.substr(0, bytes.find('\0'));
  // For an all-blank field find_last_not_of gives npos, and npos + 1 wraps to 0, so the text
  // becomes empty.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

int32_t Number(const std::string& record, size_t at) {
  const std::string text = Bytes(record, at, kNumberWidth);
  // Leading blanks are skipped; std::min covers an all-blank text, where find_first_not_of gives
  // npos and an empty text is passed on. "   42" passes "42".
  return LeadingNumber(text.substr(std::min(text.find_first_not_of(' '), text.size())));
}

char LevelDigit(const std::string& record, size_t at) {
  const char c = Bytes(record, at, 1)[0];
  // Any non-digit, including a blank past a short record, reads as the default; callers compare
  // these as chars, which for digits matches numeric order.
  return c >= '0' && c <= '9' ? c : kDefaultLevel;
}

// The file `name` under the data path, opened read-only unless a symbolic link leads it out of the data
// path (*refused then set); null when refused or not opened.
std::unique_ptr<security::ApplicationFile> OpenUnder(Environment* env, const std::string& dataPath,
                                                     const std::string& name, bool* refused = nullptr) {
  const std::string path = Join(dataPath, name);
  const bool allowed = CatalogReadAllowed(env, dataPath, path);
  // *refused reports only the read check, so a file that exists but will not open gives null with
  // *refused false, letting ApplicationColumns tell the two errors apart.
  if (refused != nullptr) *refused = !allowed;
  if (!allowed) return nullptr;
  auto file = std::make_unique<security::ApplicationFile>(env, path, kRecordCapacity);
  return file->IsOpen() ? std::move(file) : nullptr;
}

std::string CompanyRecord(Environment* env, const std::string& dataPath) {
  // Without a company code there is no company record and so no company table.
  if (env->companyCode[0] == '\0') return {};
  const auto company = OpenUnder(env, dataPath, "qcx/sy0cmp.qcx");
  if (company == nullptr) return {};
  const std::optional<std::string> record = company->ReadExact(PaddedCode(env->companyCode), kFirstKeyNumber);
  return record ? record->substr(0, kCompanyRecordMost) : std::string();
}

// The user's security level for a module, from the user file.
char UserLevel(Environment* env, const std::string& dataPath, const std::string& module) {
  const auto users = OpenUnder(env, dataPath, "qcx/sy1usr.qcx");
  if (users == nullptr) return kDefaultLevel;
  // Module "AR" gives "A/R" and SY gives "SYS"; for user "JD" and company "01" the key is "JD 01
  // A/R".
  const std::string which = module == kSystemModule ? std::string("SYS") : module.substr(0, 1) + "/" + module.substr(1);
  const std::optional<std::string> record =
      users->ReadExact(PaddedCode(env->userCode) + PaddedCode(env->companyCode) + which, kFirstKeyNumber);
  return record ? LevelDigit(*record, kUserLevelDigit) : kDefaultLevel;
}

// The module's data directory with a "/" at its end, or nothing when it would leave the data path.
std::optional<std::string> ModuleDirectory(Environment* env, const std::string& dataPath, const std::string& module) {
  // Any other module's directory is its code plus the company code, lower-cased: "AR" and "01"
  // give "ar01". A company code holding a separator or ".." fails the component check.
  std::string component = module == kSystemModule ? std::string("qcx") : LowerAscii(module + env->companyCode);
  if (!IsPlainComponent(component)) return std::nullopt;
  const std::string named = Join(dataPath, component);
  std::string contents;
  // Under external hooks, or when FileExists is false for the name, the name is taken as the
  // directory itself and nothing is read.
  if (ExternalHooksPresent(env) || !platform::FileExists(named)) return named + "/";
  // A text file in place of the directory names the one to use.
  if (!CatalogReadAllowed(env, dataPath, named) || !platform::ReadWholeFile(named, kRedirectFileMost, &contents)) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  // At most the first two lines are collected; because begin may equal the size, a final newline
  // adds an empty line, so "ar01\r\n" gives "ar01" and "". The loop always runs once, so lines is
  // never empty.
  for (size_t begin = 0; begin <= contents.size() && lines.size() < 2;) {
    size_t end = contents.find('\n', begin);
    if (end == std::string::npos) end = contents.size();
    std::string line = contents.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    lines.push_back(line);
    begin = end + 1;
  }
  // The second line wins only when its first byte is above blank: "old\n  new" uses "old".
  const std::string& chosen =
      lines.size() > 1 && !lines[1].empty() && static_cast<unsigned char>(lines[1][0]) > ' ' ? lines[1] : lines[0];
  // JoinContained refuses a redirection that would leave the data path.
  const std::optional<std::string> directory = JoinContained(dataPath, chosen);
  if (!directory) return std::nullopt;
  return *directory + "/";
}

ListedTable* FindListed(std::vector<ListedTable>* tables, const std::string& name) {
  for (ListedTable& table : *tables) {
    // Linear search, names matched ignoring case.
    if (SameIgnoringCase(table.def.name, name)) return &table;
  }
  return nullptr;
}

void AddModuleTables(Environment* env, const std::string& catalogPath, const std::string& dataPath,
                     const std::string& fileName, std::vector<ListedTable>* tables) {
  const std::string module = Upper(fileName.substr(0, 2));
  // The two characters in front of "file.dd" must both be letters or digits to form a module code.
  if (!std::isalnum(static_cast<unsigned char>(module[0])) || !std::isalnum(static_cast<unsigned char>(module[1]))) {
    return;
  }
  const std::optional<std::string> directory = ModuleDirectory(env, dataPath, module);
  if (!directory) return;
  const bool external = ExternalHooksPresent(env);
  // With external hooks the security levels are left to them: no record is filtered by level and
  // each table gets the default level.
  const char userLevel = external ? kDefaultLevel : UserLevel(env, dataPath, module);
  // SY data files end in ".qcx", others in the company code and ".qcx": data name "arcust" under
  // company "01" becomes "arcust01.qcx" in the module directory.
  const std::string suffix = module == kSystemModule ? std::string(".qcx") : LowerAscii(env->companyCode) + ".qcx";
  const auto file = OpenUnder(env, dataPath, "ddicts/" + fileName);
  if (file == nullptr) return;
  while (const std::optional<std::string> record = file->ReadNext()) {
    namespace at = table_record;
    const std::string key = Bytes(*record, at::kKey, at::kKeyLength);
    const std::string name = FieldText(Bytes(*record, at::kName, at::kDataName - at::kName));
    const std::string dataName = FieldText(Bytes(*record, at::kDataName, at::kVariantField - at::kDataName));
    // Skips the placeholder key, nameless records and data names that are not one plain path
    // component.
    if (key == "00000000" || name.empty() || !IsPlainComponent(dataName)) continue;
    // A record at level '7' is left out for a user at '5'.
    if (!external && LevelDigit(*record, at::kSecurityLevel) > userLevel) continue;
    ListedTable listed;
    // The company table alone is overwritten in place by a dictionary entry, keeping its in-memory
    // record; any other name already listed is skipped, so the first module that lists a name
    // keeps it.
    ListedTable* company = name == kCompanyTable ? FindListed(tables, name) : nullptr;
    if (company == nullptr && FindListed(tables, name) != nullptr) continue;
    TableDef& table = company != nullptr ? company->def : listed.def;
    CopyText(table.name, sizeof table.name, name);
    CopyText(table.path, sizeof table.path, *directory + dataName + suffix);
    table.variantField = Number(*record, at::kVariantField);
    table.variantOffset = Number(*record, at::kVariantOffset);
    table.variantLength = Number(*record, at::kVariantLength);
    std::copy(module.begin(), module.end(), table.moduleCode);
    std::copy(key.begin(), key.end(), table.tableKey);
    // FieldDefinition later compares each field's level against this one to add NOSHOW.
    table.securityLevel = userLevel;
    if (!TableAllowed(env, table, catalogPath)) {
      // A refused company table is removed entirely, in-memory entry included; its index comes
      // from its distance to the vector's start.
      if (company != nullptr) tables->erase(tables->begin() + (company - tables->data()));
      continue;
    }
    if (company == nullptr) tables->push_back(std::move(listed));
  }
}

}  // namespace

bool NamesApplicationDictionary(const std::string& loweredPath) { return loweredPath.find("vel90") != std::string::npos; }

std::string ApplicationDataPath(const std::string& catalogPath) {
  // The part before the first ";" or ",": "C:/app/TARNWICK.DDF;x" gives "C:/app", and a bare
  // "tarnwick.ddf" with no separator gives an empty data path, so Join leaves names relative.
  const std::string first = catalogPath.substr(0, catalogPath.find_first_of(";,"));
  if (LowerAscii(first).find("tarnwick.ddf") == std::string::npos) return first;
  const size_t slash = first.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : first.substr(0, slash);
}

void AddApplicationTables(Environment* env, const std::string& catalogPath, std::vector<ListedTable>* tables) {
  const std::string dataPath = ApplicationDataPath(catalogPath);
  const std::string company = CompanyRecord(env, dataPath);
  // Added only when a record was found and no table of that name is listed yet.
  if (!company.empty() && FindListed(tables, kCompanyTable) == nullptr) {
    ListedTable listed;
    CopyText(listed.def.name, sizeof listed.def.name, kCompanyTable);
    listed.def.inMemory = 1;
    listed.def.inMemoryLength = static_cast<int32_t>(company.size());
    std::copy(company.begin(), company.end(), listed.def.inMemoryRecord);
    if (TableAllowed(env, listed.def, catalogPath)) tables->push_back(std::move(listed));
  }
  for (const std::string& fileName : platform::FindFiles(Join(dataPath, "ddicts"), "??file.dd")) {
    AddModuleTables(env, catalogPath, dataPath, fileName, tables);
  }
}

std::string FieldDefinition(const std::string& record, int32_t nextField, const std::string& companyRecord,
                            ApplicationTable* table) {
  namespace at = field_record;
  const char type = Bytes(record, at::kType, 1)[0];
  const int32_t field = Number(record, at::kFieldNumber);
  const int32_t offset = Number(record, at::kOffset);
  const int32_t length = Number(record, at::kLength);
  const char decimals = Bytes(record, at::kDecimals, 1)[0];
  std::string text = "STRING";
  // Needs all three format digit bytes in the company record.
  if (type == 'A' && companyRecord.size() >= kCompanyFormatDigits + 3) {
    std::string format;
    // Digits "3", "2", "4" give "XXX-XX-XXXX"; a byte outside 1 to 9 adds nothing.
    for (size_t i = 0; i < 3; ++i) {
      const char digit = companyRecord[kCompanyFormatDigits + i];
      if (digit < '1' || digit > '9') continue;
      if (i > 0) format += '-';
      format.append(static_cast<size_t>(digit - '0'), 'X');
    }
    if (!format.empty()) text = "STRING,FORMAT=" + format;
  } else if (type == 'D') {
    text = "STRING,CLASS=DATE*VEL90";
  } else if (type == 'N') {
    text = "NUMERIC";
  } else if (type == 'R') {
    text = "VEL90*YEAR";
  }
  text += ",FIELD=" + std::to_string(field);
  // Offsets count from 1; FIELD already starts a column at the field's first byte.
  if (offset >= 2 && type != 'N') text += ",OFFSET=" + std::to_string(offset - 1);
  if (decimals >= '1' && decimals <= '9') {
    // Length 7 with decimals '2' gives LEN=10.2 (7 + 2 + 1).
    text += ",LEN=" + std::to_string(length + (decimals - '0') + 1) + "." + decimals;
  } else {
    text += ",LEN=" + std::to_string(length);
  }
  // SUBSTRING when the next record's field number is the same or lower; VARIABLE otherwise,
  // including after the last record (-1).
  text += nextField >= 0 && nextField <= field ? ",SUBSTRING" : ",VARIABLE";
  // Only the first field matching the variant field, offset and length is marked; clearing the
  // length stops later matches and the extra hidden column.
  if (table->variantLength > 0 && field == table->variantField && offset == table->variantOffset &&
      length == table->variantLength) {
    text += ",*RECTYPE";
    table->variantLength = 0;
  }
  // NOSHOW when the field's level is above the table's recorded level.
  if (LevelDigit(record, at::kSecurityLevel) > table->securityLevel) text += ",NOSHOW";
  const std::string recordType = FieldText(Bytes(record, at::kRecordType, at::kRecordTypeLength));
  if (!recordType.empty()) {
    text += ",RECTYPE=\"";
    // Embedded quotes are doubled inside the quoted value.
    for (const char c : recordType) text += c == '"' ? std::string("\"\"") : std::string(1, c);
    text += "\"";
  }
  return text;
}

std::string VariantDefinition(const ApplicationTable& table) {
  // The 1-based offset becomes 0-based; 0 or less becomes 0.
  const int32_t offset = table.variantOffset >= 1 ? table.variantOffset - 1 : 0;
  return "STRING,LEN=" + std::to_string(table.variantLength) + ",FIELD=" + std::to_string(table.variantField) +
         ",OFFSET=" + std::to_string(offset) + ",*RECTYPE,HIDE";
}

bool ApplicationColumns(Environment* env, const std::string& catalogPath, const TableDef& table,
                        std::vector<ColumnDef>* columns, int32_t* error) {
  // strnlen because the fixed module array need not end in NUL.
  const std::string module(table.moduleCode, ::strnlen(table.moduleCode, sizeof table.moduleCode));
  if (module.size() != 2 || !IsPlainComponent(module)) {
    *error = RMK_E_CANT_OPEN;
    return false;
  }
  const std::string dataPath = ApplicationDataPath(catalogPath);
  bool refused = false;
  const auto fields = OpenUnder(env, dataPath, "ddicts/" + LowerAscii(module) + "fld.dd", &refused);
  if (fields == nullptr) {
    *error = refused ? RMK_E_CANT_OPEN : RMK_E_NO_SUCH_FILE;
    return false;
  }
  // The key is the whole fixed array, all 8 bytes.
  const std::string key(table.tableKey, sizeof table.tableKey);
  std::vector<std::string> records;
  // ReadFrom positions on key 3 at the table's key; the loop ends at the first record whose
  // table-key bytes differ, or at the file's end.
  for (std::optional<std::string> record = fields->ReadFrom(key, kFieldKeyNumber);
       record && Bytes(*record, field_record::kTableKey, key.size()) == key; record = fields->ReadNext()) {
    records.push_back(std::move(*record));
  }
  const std::string company = CompanyRecord(env, dataPath);
  // The variant length is cleared on a working copy: listing the columns again gives the same list.
  ApplicationTable working{table.variantField, table.variantOffset, table.variantLength,
                           table.securityLevel >= '0' && table.securityLevel <= '9' ? table.securityLevel
                                                                                    : kDefaultLevel};
  auto add = [&](const std::string& name, const std::string& definition) {
    ColumnDef column{};
    CopyText(column.name, sizeof column.name, name);
    column.separator = table.separator;
    ParseFieldDefinition(&column, definition);
    columns->push_back(column);
  };
  for (size_t i = 0; i < records.size(); ++i) {
    // The next record's field number decides SUBSTRING or VARIABLE; -1 after the last.
    const int32_t next = i + 1 < records.size() ? Number(records[i + 1], field_record::kFieldNumber) : -1;
    add(FieldText(Bytes(records[i], field_record::kName, field_record::kNameLength)),
        FieldDefinition(records[i], next, company, &working));
  }
  // Added only when no field matched the variant triple.
  if (working.variantLength > 0) add("VARIANT__RECORD__FLAG", VariantDefinition(working));
  *error = 0;
  return true;
}

}  // namespace qln::catalog
