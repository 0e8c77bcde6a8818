// The business application's module dictionaries as a catalog source, read when a catalog path holds
// "vel90" (any case). Its data path is the directory the catalog path names (the part before its first
// ";" or ","; the directory of a "tarnwick.ddf" named there), so that the files read are the ones the
// caller pointed at and a server confines. Under it:
//
//   qcx/sy0cmp.qcx          company file: the record of the company code (key 1: the code upper-cased,
//                           blank-padded to 3) becomes the in-memory table "SY0_CompanyParameters"
//   qcx/sy1usr.qcx          user file: key 1 = user code, company code (each blank-padded to 3) and
//                           "SYS" (module SY) or the module's letters with "/" between them; the digit
//                           at byte 18 is the user's security level for the module (5 without one)
//   ddicts/??file.dd        one per module (the first two letters, upper-cased, are its code): table
//                           records in key order
//   ddicts/<mm>fld.dd       the module's field dictionary: field records, key 3 beginning with the
//                           table's key
//   qcx/ or <mm><company>   the module's data directory ("qcx" for SY; lower case); when that name is a
//                           text file instead, its first line (or its second, when that begins with a
//                           character above blank) names the directory, relative to the data path
//
// Every name is joined with "/". A module code other than two letters or digits, a company code, data
// file name or redirection that would leave the data path (separators where none belong, "..",
// absolute names, drive letters) is refused: the module or table is left out, never opened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/table_list.h"
#include "core/records.h"
#include "qlnio.h"

namespace qln::catalog {

// A table record of a module's ??file.dd (bytes past its end read as blanks).
namespace table_record {
constexpr size_t kKey = 0;             // 8 bytes; "00000000" marks no table
constexpr size_t kKeyLength = 8;
constexpr size_t kName = 8;            // up to the data file name
constexpr size_t kDataName = 38;       // up to the variant numbers
constexpr size_t kVariantField = 107;  // three five-character decimal texts
constexpr size_t kVariantOffset = 112;
constexpr size_t kVariantLength = 117;
constexpr size_t kSecurityLevel = 138; // a digit; 5 when not one
constexpr size_t kSize = 144;
}  // namespace table_record

// A field record of a module's <mm>fld.dd.
namespace field_record {
constexpr size_t kTableKey = 8;        // 8 bytes, the table's key
constexpr size_t kName = 16;           // 31 bytes
constexpr size_t kNameLength = 31;
constexpr size_t kType = 96;           // "A" formatted, "D" date, "N" numeric, "R" year, else string
constexpr size_t kFieldNumber = 97;    // five-character decimal texts
constexpr size_t kOffset = 102;        // counted from 1
constexpr size_t kLength = 107;
constexpr size_t kDecimals = 112;      // a digit character
constexpr size_t kRecordType = 113;    // 10 bytes
constexpr size_t kRecordTypeLength = 10;
constexpr size_t kSecurityLevel = 123; // a digit; 5 when not one
constexpr size_t kSize = 125;
}  // namespace field_record

// The company record's format digits for "A" fields: the first gives that many "X", each further one
// (1 to 9) a "-" and that many "X".
constexpr size_t kCompanyFormatDigits = 212;
constexpr size_t kCompanyRecordMost = 2048;
constexpr size_t kUserLevelDigit = 18;
constexpr char kDefaultLevel = '5';

// Whether the lower-cased catalog path selects this source.
bool NamesApplicationDictionary(const std::string& loweredPath);

// The data path a catalog path names.
std::string ApplicationDataPath(const std::string& catalogPath);

// Adds the in-memory company table and every module's tables, modules in the byte order of their
// file names, tables in key order (a name already listed is skipped).
void AddApplicationTables(Environment* env, const std::string& catalogPath, std::vector<ListedTable>* tables);

// What the column definitions need to know of the table.
struct ApplicationTable {
  int32_t variantField = 0;
  int32_t variantOffset = 0;   // counted from 1
  int32_t variantLength = 0;   // cleared once a field is the record-type marker
  char securityLevel = kDefaultLevel;
};

// The field definition text of one field record. `nextField` is the field number of the table's next
// record, or -1 after its last. `companyRecord` gives the "A" format.
std::string FieldDefinition(const std::string& record, int32_t nextField, const std::string& companyRecord,
                            ApplicationTable* table);
// The definition of the hidden column that marks the record type, when no field was the marker.
std::string VariantDefinition(const ApplicationTable& table);

// The columns of a table of this source, read from its module's field dictionary. False with *error
// set when the module is refused (1) or its field dictionary cannot be opened.
bool ApplicationColumns(Environment* env, const std::string& catalogPath, const TableDef& table,
                        std::vector<ColumnDef>* columns, int32_t* error);

}  // namespace qln::catalog
