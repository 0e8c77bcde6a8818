/*
 * Holds the server-hook table in one atomic pointer; the release store and acquire load let a
 * reader see the table's contents as they were when installed.
 */
#include "core/server_hooks.h"

#include <atomic>

namespace qln {

namespace {
std::atomic<const ServerHooks*> installed{nullptr};
}  // namespace

void InstallServerHooks(const ServerHooks* hooks) { installed.store(hooks, std::memory_order_release); }

const ServerHooks* InstalledServerHooks() { return installed.load(std::memory_order_acquire); }

}  // namespace qln
