// The external access decisions the catalog asks for every table and column it lists: those of hooks
// installed for the environment (a host or a test), or else those of the external security library the
// environment's logon loaded; without either, every table and column is allowed and a column keeps its
// visibility.
#pragma once

#include <functional>
#include <string>

#include "core/records.h"
#include "qlnio.h"

namespace qln::catalog {

// Column visibility as the hooks see it.
enum class Visibility { kVisible = 0, kHidden = 1, kNotShown = 2 };

class AccessHooks {
 public:
  virtual ~AccessHooks() = default;
  // Whether the table may be listed. `catalogPath` is the caller's catalog path.
  virtual bool AllowTable(Environment* env, const TableDef& table, const std::string& catalogPath) = 0;
  // Whether the column may be listed; *visibility may be changed. `tablePath` is the table's path as
  // stored in its description (not joined to the catalog directory).
  virtual bool AllowColumn(Environment* env, const TableDef& table, const std::string& tablePath,
                           const std::string& catalogPath, const ColumnDef& column, Visibility* visibility) = 0;
};

// The installed hooks of an environment, or null (the security library decides, if one is loaded).
AccessHooks* InstalledAccessHooks(Environment* env);
// Installs hooks for one environment (null removes them); the caller keeps ownership and removes them
// before the environment is freed.
void InstallAccessHooks(Environment* env, AccessHooks* hooks);

// Whether table and column decisions come from outside (installed hooks or a loaded security
// library) rather than from the application's own security levels.
bool ExternalHooksPresent(Environment* env);

// A check of every file the catalog is about to read for a table's columns (data file, column .INI),
// given its joined name: false refuses it (error 1). A server installs one that keeps reads inside its
// root; without one every contained name is read.
using PathGuard = std::function<bool(const std::string& path)>;
void InstallPathGuard(Environment* env, PathGuard guard);  // an empty guard removes it
bool PathAllowed(Environment* env, const std::string& path);

// The hooks' decisions with the "no hooks: allowed" rule applied.
bool TableAllowed(Environment* env, const TableDef& table, const std::string& catalogPath);
// Applies a column's decision: false when refused; otherwise the visibility returned replaces the
// hidden and not-shown flags.
bool ColumnAllowed(Environment* env, const TableDef& table, const std::string& catalogPath, ColumnDef* column);

}  // namespace qln::catalog
