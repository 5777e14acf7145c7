#pragma once
// The jobs the engine starts at launch and never waits for: building the inference
// engine, pre-downloading the DNG Converter, and the auto pre-edit sweep.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/concurrency/blocking_pool.hpp"
#include "capabilities/capabilities.hpp"
#include "db/pool.hpp"
#include "engine/lib/startup_settings.hpp"
#include "engine/scan/project/pre_edit/sweep.hpp"
#include "engine/util/debounce.hpp"
#include "ml/inference_engine.hpp"

namespace tavo::engine::lib {

// The model search roots of the start-up settings, in the inference runtime's form.
ml::ModelDirs model_dirs_from(const ModelSearchRoots& roots);

struct InferenceEngineJobOptions {
    // The model roots; the process-wide ones (set_model_dirs) when not given.
    std::optional<ml::ModelDirs> model_dirs;
    // Ends the process when the engine cannot be built; tests replace it.
    std::function<void(int)> exit_process;
    // Told of every change of a scan model's load state, from the engine's start on.
    ml::InferenceEngine::ScanModelListener scan_model_listener;
};

// Builds the inference engine and publishes it in the slot; blocks for as long as the
// models take to build, so it runs on a blocking thread. The engine's background tasks
// run on `runtime`. A failure to build it is fatal: logged, reported, and the process
// ends with status 1.
void build_inference_engine_job(std::shared_ptr<const capabilities::Capabilities> capabilities,
                                ml::InferenceEngineSlotSender slot, ml::EngineRuntime runtime,
                                InferenceEngineJobOptions options = {});
// Posts build_inference_engine_job on the runtime's blocking pool; nothing waits for it.
// The job holds neither the pool nor the executor alive: ending the pool waits for it.
void spawn_inference_engine_job(std::shared_ptr<const capabilities::Capabilities> capabilities,
                                ml::InferenceEngineSlotSender slot, ml::EngineRuntime runtime,
                                InferenceEngineJobOptions options = {});

// Makes sure the DNG Converter is installed, so that the first edit does not wait for
// the download; logs the outcome and keeps nothing.
boost::asio::awaitable<void> pre_download_dng_converter(
    std::shared_ptr<const EditEnvironment> environment);
// Spawns pre_download_dng_converter on `executor`; nothing waits for it.
void spawn_pre_download_dng_converter(const boost::asio::any_io_executor& executor,
                                      std::shared_ptr<const EditEnvironment> environment);

// What the auto pre-edit sweep works with.
scan::project::pre_edit::SweepContext make_sweep_context(
    ::tavo::db::ConnectionPool db, const EditEnvironment& environment,
    std::shared_ptr<scan::project::pre_edit::StyledRenderService> styled,
    std::shared_ptr<base::BlockingPool> blocking);
// The start-up sweep (no project excluded), spawned on `executor`; nothing waits for it.
// It first removes what a killed engine left, the sidecar write temporaries named by the
// write journals of `derived_data_dir` among them.
void spawn_startup_sweep(const boost::asio::any_io_executor& executor,
                         scan::project::pre_edit::SweepContext context,
                         std::filesystem::path derived_data_dir);
// The sweep as the debouncer runs it: leaving the requested project untouched.
util::SweepFn debounced_sweep(scan::project::pre_edit::SweepContext context);

}  // namespace tavo::engine::lib
