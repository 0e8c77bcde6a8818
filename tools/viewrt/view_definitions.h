// The views the stand-in run-time serves, read from a JSON file named views.json:
//
//   { "views": { "<VIEW NAME>": {
//       "file": "customers.dat",          keyed file, relative to the definitions file's directory
//       "key": 1,                         the file's key that orders the view (from 1; default 1)
//       "descending": false,              read the key's order backwards
//       "separator": "|",                 the file's field separator, also the view records' (default "|")
//       "columns": [ { "name": "CODE", "field": 1 }, ... ],   fields of the file, in view order
//       "filter": { "column": "CITY", "op": "=", "value": "PARIS" }   optional; op = != < <= > >=
//   } } }
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qln::viewrt {

// A comparison of a view column with a text, as the record calls number them (1 = ... 6 >).
struct ColumnCondition {
  int32_t column = 0;  // index into the view's columns
  int32_t compare = 0;
  std::string value;
};

struct ColumnDefinition {
  std::string name;
  int32_t field = 0;  // counted from 1
};

struct ViewDefinition {
  std::string file;  // as resolved against the definitions file's directory
  int32_t key = 1;
  bool descending = false;
  char separator = '|';
  std::vector<ColumnDefinition> columns;
  bool hasFilter = false;
  ColumnCondition filter;
};

using ViewDefinitions = std::map<std::string, ViewDefinition>;

// Parses the definitions file's text; `directory` is where it was found. Returns "" or what is wrong.
std::string ParseViewDefinitions(const std::string& text, const std::string& directory, ViewDefinitions* views);

// Whether `field` compared with `value` passes `compare` (1 to 6; 0 always passes): bytes in order,
// a shorter text before a longer one it begins.
bool Passes(const std::string& field, int32_t compare, const std::string& value);

}  // namespace qln::viewrt
