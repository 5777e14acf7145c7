/*
 * Keeps one process-wide value behind a mutex: the first install wins, and readers get a copy, so
 * no reference to the shared value leaves the lock.
 */
#include "engine/cache/edit_settings.hpp"

#include <mutex>

namespace tavo::engine::cache {
namespace {

std::mutex g_mu;
std::optional<EditSettings> g_settings;  // guarded by g_mu

}  // namespace

bool install_edit_settings(EditSettings settings) {
    std::lock_guard lock(g_mu);
    if (g_settings) return false;
    g_settings = std::move(settings);
    return true;
}

std::optional<EditSettings> installed_edit_settings() {
    std::lock_guard lock(g_mu);
    return g_settings;
}

}  // namespace tavo::engine::cache
