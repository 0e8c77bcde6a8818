// The column descriptions held in a data file's own dictionary (read with RMK_dict): the key fields at
// indices -1, -2, ... and the data fields at 1, 2, ..., each a run of length-prefixed fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qlnio.h"

namespace qln::catalog {

// One dictionary entry as a column, before positions are given: name, type, storage, length,
// decimals, subscript range (`lengthSpec`), class name and display flags. False when the entry is not
// a column entry (wrong marker, a VAR entry, a truncated run).
bool ColumnFromDictionaryEntry(const uint8_t* entry, size_t size, bool view, ColumnDef* column);

// The element count of a subscript range "from:to": to - from, plus 1 when from is at least 1; 1 when
// there is no range.
int32_t ElementCount(const std::string& range);

// The columns of the open file's embedded dictionary with their positions, key fields first. False
// with *error when the chain does not end as a dictionary ends (error 3 past its last element).
bool EmbeddedColumns(FileHandle* file, bool view, int32_t separator, std::vector<ColumnDef>* columns,
                     int32_t* error);

}  // namespace qln::catalog
