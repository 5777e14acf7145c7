#pragma once
// Building the engine's application state and its route tree: folders, the process-wide
// set-up, the database, the repairs of what an earlier run left behind, the shared
// services and operators, and the route groups in the order requests try them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/stop.hpp"
#include "capabilities/capabilities.hpp"
#include "cloud/session.hpp"
#include "db/pool.hpp"
#include "engine/filters/edit_routes.hpp"
#include "engine/filters/route_groups.hpp"
#include "engine/http/filter.hpp"
#include "engine/lib/startup_settings.hpp"
#include "engine/operators/edit_operator.hpp"
#include "engine/operators/lightroom_plugin.hpp"
#include "engine/operators/operator_bundle.hpp"
#include "engine/package/session.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/sse/notifier.hpp"
#include "engine/util/rate_counter.hpp"
#include "feature-flags/features.hpp"
#include "ml/inference_engine.hpp"

namespace tavo::engine::lib {

// What the run function hands the build.
struct RouteBuildInputs {
    std::shared_ptr<capabilities::Capabilities> capabilities;
    std::shared_ptr<sse::SseNotifier> notifier;
    boost::asio::any_io_executor request_pool;  // the runtime the build runs on
    boost::asio::any_io_executor ml_pool;
    boost::asio::any_io_executor lane_pool;  // the styled-render service's runtime
    base::StopToken shutdown;
    // The miscellaneous routes, joined in their place when given.
    std::optional<http::BoxedFilter> misc_routes;
};

// The long-lived objects of one engine: the route tree and the background tasks hold
// their own references; this record keeps the rest for as long as the server runs.
struct AppState {
    std::optional<::tavo::db::ConnectionPool> db;
    bool fresh_database = false;
    // The backup of a library this start found needing no migration: no request reads it,
    // so it runs on the blocking pool once the server listens. Empty when the migration
    // took its backups itself.
    std::function<void()> start_backup;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    // The open project packages; none in a build that cannot open packages.
    std::shared_ptr<package::PackageSessions> packages;
    cloud::AuthStore auth;
    feature_flags::Features features;
    std::shared_ptr<const cloud::Session> session;
    std::shared_ptr<scan::EditModelLoaderSlot> loader_slot;
    std::shared_ptr<scan::scanner::Scanner> scanner;
    // The photo the user is looking at, which the scan's assessments move ahead.
    std::shared_ptr<features::ActiveAssetPriority> active_asset;
    std::optional<operators::OperatorBundle> bundle;
    std::optional<operators::LightroomPlugin> lightroom_plugin;
    std::shared_ptr<operators::EditOperator> edit;
    std::optional<base::watch::Receiver<float>> api_hit_rate;
    // Ends the API rate counter loop at shutdown, while requests may still hold the tree.
    std::function<void()> close_api_hits;
    // The inference engine once the start-up job has built it; the routes read it
    // without waiting.
    std::optional<ml::InferenceEngineSlot> inference_engine;
    // Where routes and start-up jobs run their blocking work. Jobs never hold it, so the
    // pool ends with this record and the tasks that use it, after the jobs running on it.
    std::shared_ptr<base::BlockingPool> blocking;
    // While held, the engine's stop ends every read of the photo editor's files.
    std::shared_ptr<void> catalog_reads_stop;
    // The styled-render service: its request queue, the render passes and the
    // intermediate files the auto pre-edit works with.
    std::shared_ptr<scan::project::pre_edit::StyledRenderService> pre_edit_renders;
    // The complete tree as the server runs it: tracing, Host check, CORS, rejection
    // recovery around the groups.
    http::BoxedFilter tree;
};

// Builds everything in start-up order. An error is a fatal stop: its top message is the
// stop's text. Repairs that fail are logged and reported, and the build goes on.
base::Result<AppState> build_routes(const StartupSettings& settings, RouteBuildInputs inputs);

// Ends `state` once the runtimes given to build_routes have stopped: its routes, operators
// and services go, then this waits, up to `limit`, for every blocking job they left to
// finish (styled renders, pre-renders, sweeps, workspace files, database writes and the
// closing of the database), so that nothing of the engine writes or removes files under
// its folders once this returns. False when jobs were still running at the limit.
bool shut_down(AppState&& state, std::chrono::steady_clock::duration limit);

}  // namespace tavo::engine::lib
