/*
 * Assembles the engine's application state in-process on three small thread pools, copies the
 * route descriptions out of its tree, then takes it down in order: the state, the stop signal, the
 * pools.
 */
#include "engine/tests/route_table.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "base/concurrency/thread_pool.hpp"
#include "engine/lib/app_state.hpp"

namespace tavo::engine::testing {

using namespace std::chrono_literals;

std::vector<http::RouteDescription> engine_routes(const std::filesystem::path& dir) {
    base::StopSource stop;
    const auto capabilities =
        std::make_shared<capabilities::Capabilities>(capabilities::PlatformInfo{});
    const auto notifier = sse::SseNotifier::create(stop.token());
    base::ThreadPool request("door-request", 2);
    base::ThreadPool ml("door-ml", 1);
    base::ThreadPool lanes("door-lanes", 1);
    // Stays empty when the build fails, so the caller gets no routes along with a recorded test
    // failure.
    std::vector<http::RouteDescription> out;
    {
        // This scope destroys the state and settings before the pools whose executors the build
        // was given are joined.
        lib::StartupSettings settings;
        settings.database = dir / "db" / "data.db";
        settings.cover_cache_path = dir / "covers";
        settings.ai_thumbs_path = dir / "ai-upload";
        settings.log_path = dir / "logs";
        auto edit = std::make_shared<lib::EditEnvironment>();
        edit->edit_workspace_dir = dir / "edit";
        edit->derived_data_dir = dir / "edit" / "derived-data";
        settings.edit_environment = edit;
        auto state = lib::build_routes(
            settings,
            lib::RouteBuildInputs{capabilities, notifier, request.executor(), ml.executor(),
                                  lanes.executor(), stop.token(), std::nullopt});
        EXPECT_TRUE(state.ok()) << state.error().chain();
        if (state.ok()) {
            // Must come before the shutdown, which is handed the state by move.
            out = http::describe_routes(state->tree);
            (void)lib::shut_down(std::move(*state), 10s);
        }
    }
    stop.request_stop();
    // Reverse of construction: lanes, then ml, then request, each joined before the next is
    // released.
    for (auto* pool : {&lanes, &ml, &request}) {
        pool->release();
        pool->join();
    }
    return out;
}

}  // namespace tavo::engine::testing
