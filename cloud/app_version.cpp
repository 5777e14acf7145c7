/*
 * Keeps one process-wide version string, fixed by the first set_app_version() call; the mutex is
 * there for readers, which do not pass through the once flag.
 */
#include "cloud/app_version.hpp"

#include <mutex>

namespace tavo::cloud {
namespace {
std::once_flag g_once;
std::optional<std::string> g_version;
std::mutex g_mu;
}  // namespace

bool set_app_version(std::string version) {
    bool set = false;
    std::call_once(g_once, [&] {
        std::lock_guard lock(g_mu);
        g_version = std::move(version);
        set = true;
    });
    return set;
}

std::optional<std::string> app_version() {
    std::lock_guard lock(g_mu);
    return g_version;
}

}  // namespace tavo::cloud
