/*
 * Asks the environment's security hooks whether a table or a column may be used, passing the logon
 * codes and two parts of the hooks' state area. With no hooks, everything is allowed.
 */
#include "security/access_checks.h"

namespace qln::security {

namespace {

// The two parts of the state area the access hooks receive.
void* StateA(SecurityHooks* hooks) { return hooks->state + RM_SECURITY_STATE_SIZE / 2; }
// StateA starts halfway into the state area and StateB three quarters in, so StateA's part spans a
// quarter of it.
void* StateB(SecurityHooks* hooks) { return hooks->state + RM_SECURITY_STATE_SIZE * 3 / 4; }

}  // namespace

bool LibraryAllowsTable(Environment* env, const TableDef& table, const std::string& catalogPath) {
  SecurityHooks* hooks = env->securityHooks;
  if (hooks == nullptr) return true;
  char work[RM_SECURITY_WORK_SIZE] = {};
  // A zeroed work area is made fresh for each table check; any nonzero answer from the hook
  // allows.
  return hooks->accessFile(env->userCode, env->companyCode, env->password, env->logonString4, env->setting20, 0,
                           table.name, env->dataPath, env->configText, work, catalogPath.c_str(), StateA(hooks),
                           StateB(hooks)) != 0;
}

bool LibraryAllowsColumn(Environment* env, const TableDef& table, const std::string& tablePath,
                         const std::string& catalogPath, const ColumnDef& column, int32_t* visibility) {
  SecurityHooks* hooks = env->securityHooks;
  if (hooks == nullptr) return true;
  return hooks->accessColumn(env->userCode, env->companyCode, env->password, env->logonString4, env->setting20,
                             &table, tablePath.c_str(), catalogPath.c_str(), &column, visibility, StateA(hooks),
                             StateB(hooks)) != 0;
}

}  // namespace qln::security
