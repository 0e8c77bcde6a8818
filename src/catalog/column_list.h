// The column list of one table: the data file is opened read-only for its separator and kind, and the
// columns come from the first source the catalog path selects:
//   - ".ini" in the catalog path (and not a view): the table's section of the column .INI (the one named
//     after the data file in the table's path, else the catalog's .INI), one field definition per key;
//   - "tarnwick.ddf" in the catalog path, or a view: the data file's embedded dictionary;
//   - "vel90" in the catalog path: the module's field dictionary (application_dictionary.h).
// Columns then get their positions from the running field number and offset.
#pragma once

#include <string>
#include <vector>

#include "core/records.h"
#include "qlnio.h"

namespace qln::catalog {

// Fills *columns for *table (its separator and column count updated). False with *error set when the
// data file or the column .INI is refused or cannot be opened, no source applies, the embedded
// dictionary is damaged, or the access hooks refuse a column.
bool ListColumns(Environment* env, const std::string& catalogPath, TableDef* table, std::vector<ColumnDef>* columns,
                 int32_t* error);

}  // namespace qln::catalog
