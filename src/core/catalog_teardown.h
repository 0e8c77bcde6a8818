// What the registry asks of the catalog subsystem when an environment is torn down (freeing the
// environment's catalog handles), without naming it: the subsystem installs its routine when it makes
// its first handle. Until then an environment has no handles to free.
#pragma once

#include "core/records.h"

namespace qln {

using CatalogTeardown = void (*)(Environment* env);

void InstallCatalogTeardown(CatalogTeardown teardown);
// Runs the installed routine (none: clears the list head, which then names nothing of ours).
void TearDownCatalogHandles(Environment* env);

}  // namespace qln
