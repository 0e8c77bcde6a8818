// The external security library's answer for a table or column the catalog lists: asked when a
// library is loaded, everything allowed otherwise.
#pragma once

#include <string>

#include "core/records.h"
#include "qlnio.h"

namespace qln::security {

bool LibraryAllowsTable(Environment* env, const TableDef& table, const std::string& catalogPath);
// `visibility` (0 visible, 1 hidden, 2 not shown) comes in as it stands and may be changed.
bool LibraryAllowsColumn(Environment* env, const TableDef& table, const std::string& tablePath,
                         const std::string& catalogPath, const ColumnDef& column, int32_t* visibility);

}  // namespace qln::security
