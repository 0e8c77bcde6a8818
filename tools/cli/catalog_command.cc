// qlnio catalog: the tables of a catalog path (and, with --table, one table's columns) as a text table
// or as JSON. The path may name a catalog on qlnio-serve ("[rmt:HOST;PORT]NAME").
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "qlnio.h"

namespace qln::tools {

namespace {

constexpr int32_t kBatch = 50;

// Codes outside 1 to 126 give empty text, so an unset type or storage prints blank.
std::string CharText(int32_t code) { return code > 0 && code < 0x7F ? std::string(1, static_cast<char>(code)) : ""; }

nlohmann::json TableJson(const TableDef& t) {
  return {{"name", t.name}, {"path", t.path}, {"options", t.options}, {"sort_table", t.sortTable != 0}};
}

nlohmann::json ColumnJson(const ColumnDef& c) {
  return {{"name", c.name},          {"type", CharText(c.dataType)},   {"storage", CharText(c.storage)},
          {"field", c.fieldNo},      {"offset", c.offset},             {"length", c.length},
          {"decimals", c.decimals},  {"separator", c.separator},       {"flags", c.flags},
          {"format", c.format},      {"class", c.className}};
}

// Every description a fetch call gives, `kBatch` at a time.
template <typename Record, typename Fetch>
std::vector<Record> FetchAll(Fetch fetch) {
  std::vector<Record> all;
  std::vector<Record> batch(kBatch);
  // The loop starts as though a full batch had come and goes on while each call fills all kBatch
  // entries. With 120 tables, the calls return 50, 50 and 20; with 100, a third call returns 0 and
  // ends the loop.
  for (int32_t got = kBatch; got == kBatch;) {
    got = fetch(batch.data());
    all.insert(all.end(), batch.begin(), batch.begin() + got);
  }
  return all;
}

void PrintTables(const std::vector<TableDef>& tables) {
  std::cout << std::left << std::setw(32) << "TABLE" << " " << "PATH" << "\n";
  for (const TableDef& t : tables) {
    // options is a C string; when its first byte is not zero, it is printed in parentheses after
    // the path.
    std::cout << std::setw(32) << t.name << " " << t.path << (t.options[0] ? std::string(" (") + t.options + ")" : "")
              << "\n";
  }
}

void PrintColumns(const std::vector<ColumnDef>& columns) {
  std::cout << std::left << std::setw(32) << "COLUMN" << " TYPE STORAGE " << std::right << std::setw(6) << "FIELD"
            << std::setw(7) << "OFFSET" << std::setw(7) << "LENGTH" << std::setw(5) << "DEC" << "\n";
  for (const ColumnDef& c : columns) {
    std::cout << std::left << std::setw(32) << c.name << " " << std::setw(4) << CharText(c.dataType) << " "
              << std::setw(7) << CharText(c.storage) << " " << std::right << std::setw(6) << c.fieldNo << std::setw(7)
              << c.offset << std::setw(7) << c.length << std::setw(5) << c.decimals << "\n";
  }
}

}  // namespace

int RunCatalog(const CatalogOptions& options) {
  Environment* env = RMK_AllocEnv();
  if (env == nullptr) return Fail("no environment");
  int32_t error = 0;
  CatalogHandle* handle = RMRequestHandle(env, &error);
  int status = kExitOk;
  int32_t count = 0;
  const std::string& path = options.path;
  if (handle == nullptr) {
    status = Fail("no catalog handle (error " + std::to_string(error) + ")");
  } else if (RMGetTables(handle, path.c_str(), static_cast<int32_t>(path.size()), nullptr, 0, nullptr, 0, 0, &count,
                         &error) != 1) {
    status = Fail("cannot list the tables of " + path + " (error " + std::to_string(error) + ")");
  } else if (options.table.empty()) {
    const auto tables =
        FetchAll<TableDef>([&](TableDef* out) { return RMFetchTable(handle, nullptr, 0, kBatch, out); });
    if (options.json) {
      nlohmann::json list = nlohmann::json::array();
      for (const TableDef& t : tables) list.push_back(TableJson(t));
      std::cout << nlohmann::json{{"tables", list}}.dump(2) << "\n";
    } else {
      PrintTables(tables);
    }
  } else if (RMGetColumns(handle, path.c_str(), nullptr, options.table.c_str(), nullptr, &count) != 1) {
    status = Fail("cannot list the columns of table " + options.table);
  } else {
    const auto columns = FetchAll<ColumnDef>([&](ColumnDef* out) { return RMFetchColumn(handle, kBatch, out); });
    if (options.json) {
      nlohmann::json list = nlohmann::json::array();
      for (const ColumnDef& c : columns) list.push_back(ColumnJson(c));
      std::cout << nlohmann::json{{"table", options.table}, {"columns", list}}.dump(2) << "\n";
    } else {
      PrintColumns(columns);
    }
  }
  // The handle is freed whenever one was obtained, and the environment on every path, so each
  // failure branch only sets status.
  if (handle != nullptr) RMFreeHandle(handle);
  RMK_DeAllocEnv(env);
  return status;
}

}  // namespace qln::tools
