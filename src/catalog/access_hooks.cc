/*
 * Keeps per-environment access hooks and path guards in two maps behind one process-wide mutex,
 * and turns their answers into table and column verdicts, falling back to the security library
 * when an environment has no hooks. Entries are keyed by the environment pointer, so they must be
 * removed before that environment is freed and its address reused. The path guard map is separate
 * from the hooks: a guard can be installed with or without hooks.
 */
#include "catalog/access_hooks.h"

#include <map>
#include <mutex>
#include <string>

#include "security/access_checks.h"

namespace qln::catalog {

namespace {

struct Installed {
  std::mutex lock;
  std::map<const Environment*, AccessHooks*> hooks;
  std::map<const Environment*, PathGuard> guards;
};

Installed& TheInstalled() {
  // Allocated once and never destroyed, so lookups during static destruction still find a live
  // object.
  static Installed* installed = new Installed();
  return *installed;
}

}  // namespace

AccessHooks* InstalledAccessHooks(Environment* env) {
  Installed& installed = TheInstalled();
  std::lock_guard<std::mutex> guard(installed.lock);
  const auto found = installed.hooks.find(env);
  return found == installed.hooks.end() ? nullptr : found->second;
}

void InstallAccessHooks(Environment* env, AccessHooks* hooks) {
  Installed& installed = TheInstalled();
  std::lock_guard<std::mutex> guard(installed.lock);
  if (hooks == nullptr) {
    installed.hooks.erase(env);
  } else {
    installed.hooks[env] = hooks;
  }
}

bool ExternalHooksPresent(Environment* env) {
  return InstalledAccessHooks(env) != nullptr || env->securityHooks != nullptr;
}

void InstallPathGuard(Environment* env, PathGuard guard) {
  Installed& installed = TheInstalled();
  std::lock_guard<std::mutex> lock(installed.lock);
  if (guard) {
    installed.guards[env] = std::move(guard);
  } else {
    installed.guards.erase(env);
  }
}

// With no guard installed, every path is allowed.
bool PathAllowed(Environment* env, const std::string& path) {
  PathGuard guard;
  {
    Installed& installed = TheInstalled();
    std::lock_guard<std::mutex> lock(installed.lock);
    const auto found = installed.guards.find(env);
    // The guard is copied out under the lock and called after the lock is released, so a guard
    // that installs or removes guards cannot deadlock on it.
    if (found != installed.guards.end()) guard = found->second;
  }
  return !guard || guard(path);
}

bool TableAllowed(Environment* env, const TableDef& table, const std::string& catalogPath) {
  if (AccessHooks* hooks = InstalledAccessHooks(env)) return hooks->AllowTable(env, table, catalogPath);
  return security::LibraryAllowsTable(env, table, catalogPath);
}

bool ColumnAllowed(Environment* env, const TableDef& table, const std::string& catalogPath, ColumnDef* column) {
  // When both flag bits are set, hidden wins.
  Visibility visibility = (column->flags & RM_COLUMN_HIDDEN) != 0      ? Visibility::kHidden
                          : (column->flags & RM_COLUMN_NOT_SHOWN) != 0 ? Visibility::kNotShown
                                                                       : Visibility::kVisible;
  if (AccessHooks* hooks = InstalledAccessHooks(env)) {
    if (!hooks->AllowColumn(env, table, table.path, catalogPath, *column, &visibility)) return false;
  } else {
    // The library works in plain integers 0, 1 and 2; any other answer it writes back reads as
    // visible.
    auto asked = static_cast<int32_t>(visibility);
    if (!security::LibraryAllowsColumn(env, table, table.path, catalogPath, *column, &asked)) return false;
    visibility = asked == 1 ? Visibility::kHidden : asked == 2 ? Visibility::kNotShown : Visibility::kVisible;
  }
  // Both bits are cleared first, so the column ends with exactly one visibility flag or none.
  column->flags &= ~(RM_COLUMN_HIDDEN | RM_COLUMN_NOT_SHOWN);
  if (visibility == Visibility::kHidden) column->flags |= RM_COLUMN_HIDDEN;
  if (visibility == Visibility::kNotShown) column->flags |= RM_COLUMN_NOT_SHOWN;
  return true;
}

}  // namespace qln::catalog
