#include "engine/operators/edit_environment.hpp"

#include <mutex>

namespace tavo::engine::operators {
namespace {

std::mutex g_mu;
EngineSettings g_settings;  // guarded by g_mu

}  // namespace

bool install_engine_settings(EngineSettings settings) {
    std::lock_guard lock(g_mu);
    if (g_settings) return false;
    g_settings = std::move(settings);
    return true;
}

EngineSettings installed_engine_settings() {
    std::lock_guard lock(g_mu);
    return g_settings;
}

}  // namespace tavo::engine::operators
