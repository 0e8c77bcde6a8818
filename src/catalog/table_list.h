// The table list of a catalog path: tables of the dictionary file first, in record order (an .INI
// entry of the same name replacing its path and options), then the .INI file's own tables.
#pragma once

#include <string>
#include <vector>

#include "core/records.h"
#include "qlnio.h"

namespace qln::catalog {

// The largest catalog text file or dictionary record read.
constexpr size_t kCatalogFileLimit = 1u << 20;
constexpr int32_t kDictionaryRecordLimit = 65504;

// A listed table: its description and the two long texts of its dictionary record (fields 9 and 13),
// which reach a caller only through the text buffers it hands in.
struct ListedTable {
  TableDef def{};
  std::string text9;
  std::string text13;
};

std::vector<ListedTable> ListTables(Environment* env, const std::string& catalogPath);

// A table path beginning with "=" expanded: quoted runs copied (two quotes inside standing for one),
// %C, %U and %S (either case) replaced by the company code, user code and fourth logon string, every
// other character outside quotes dropped; other paths unchanged. The result is cut at 205 characters.
std::string ExpandTablePath(const Environment* env, const std::string& path);

}  // namespace qln::catalog
