/*
 * Keeps the one installed teardown routine in an atomic pointer, so it can be installed and run
 * from different threads without a lock.
 */
#include "core/catalog_teardown.h"

#include <atomic>

namespace qln {

namespace {
std::atomic<CatalogTeardown> installed{nullptr};
}  // namespace

void InstallCatalogTeardown(CatalogTeardown teardown) { installed.store(teardown); }

void TearDownCatalogHandles(Environment* env) {
  const CatalogTeardown teardown = installed.load();
  if (teardown != nullptr) teardown(env);
  env->catalogHandles = nullptr;
}

}  // namespace qln
