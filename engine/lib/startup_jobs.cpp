#include "engine/lib/startup_jobs.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "edit/pipeline/workspace.hpp"
#include "edit/style/model_download.hpp"
#include "engine/edit_inference/write_journal.hpp"
#include "engine/sentry_util/sentry_util.hpp"

namespace tavo::engine::lib {
namespace {

namespace asio = boost::asio;
constexpr const char* kLibTarget = "tavo_revera_engin::lib";
constexpr const char* kTarget = "tavo_revera_engin";

void exit_now(int status) {
    base::log::flush();
    std::fflush(nullptr);
    // Other threads keep running while the process ends: static destructors must not
    // run under them.
    std::quick_exit(status);
}

}  // namespace

ml::ModelDirs model_dirs_from(const ModelSearchRoots& roots) {
    return ml::ModelDirs{roots.override_dir, roots.user_data_dir, roots.binary_dir,
                         roots.workspace_dir};
}

void build_inference_engine_job(std::shared_ptr<const capabilities::Capabilities> capabilities,
                                ml::InferenceEngineSlotSender slot, ml::EngineRuntime runtime,
                                InferenceEngineJobOptions options) {
    const auto started = std::chrono::steady_clock::now();
    auto built = [&]() -> base::Result<std::shared_ptr<ml::InferenceEngine>> {
        ml::ModelDirs dirs;
        if (options.model_dirs) {
            dirs = *options.model_dirs;
        } else {
            TAVO_TRY(auto installed, ml::get_model_dirs());
            dirs = *installed;
        }
        return ml::InferenceEngine::create(*capabilities, std::move(dirs));
    }();
    if (!built.ok()) {
        const auto& error = built.error();
        TAVO_ERROR(kLibTarget, "Fatal: failed to create inference engine: {}", error.chain());
        (void)sentry_util::capture_error_event(error);
        (options.exit_process ? options.exit_process : exit_now)(1);
        return;
    }
    auto engine = std::move(built).value();
    if (options.scan_model_listener) engine->set_scan_model_listener(options.scan_model_listener);

    // Subscribe first, then look again: a transition between construction and the
    // subscription is not lost.
    auto changes = capabilities->subscribe();
    if (capabilities->has(capabilities::capability::kPeopleFilter)) {
        ml::spawn_face_embedding_loader(engine, runtime);
    }
    ml::start_capability_listener(engine, capabilities, std::move(changes), runtime);

    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - started;
    TAVO_INFO(kLibTarget, "inference engine ready in {:.3f}ms", elapsed.count());
    slot.send(std::move(engine));
}

void spawn_inference_engine_job(std::shared_ptr<const capabilities::Capabilities> capabilities,
                                ml::InferenceEngineSlotSender slot, ml::EngineRuntime runtime,
                                InferenceEngineJobOptions options) {
    auto blocking = runtime.blocking.lock();
    if (!blocking) return;  // the pool's owner has already ended it
    // The job must not hold the pool it runs on: its owner ends the pool, which waits for
    // the job. Holding it, the job would outlive the executor it hands tasks to, and could
    // end the pool from one of the pool's own threads.
    blocking->post([capabilities = std::move(capabilities), slot = std::move(slot),
                    runtime = std::move(runtime), options = std::move(options)]() mutable {
        build_inference_engine_job(std::move(capabilities), std::move(slot), std::move(runtime),
                                   std::move(options));
    });
}

asio::awaitable<void> pre_download_dng_converter(
    std::shared_ptr<const EditEnvironment> environment) {
    // A platform without the converter is no failure of this start: said once, plainly.
    if (auto absent = environment->dng_converter.known_absence()) {
        TAVO_INFO(kTarget, "DNG Converter is not available, nothing to pre-download: {}", *absent);
        co_return;
    }
    TAVO_INFO(kTarget, "pre-downloading DNG Converter...");
    auto path = co_await environment->dng_converter.dng_converter_path();
    if (!path.ok()) {
        TAVO_ERROR(kTarget, "DNG Converter failed to download on launch: {}", path.error().chain());
        co_return;
    }
    TAVO_INFO(kTarget, "...pre-downloading of DNG Converter complete");
}

void spawn_pre_download_dng_converter(const asio::any_io_executor& executor,
                                      std::shared_ptr<const EditEnvironment> environment) {
    auto handle = base::spawn_task(executor, pre_download_dng_converter(std::move(environment)),
                                   "pre_download_dng_converter");
    (void)handle;  // nothing waits for it
}

scan::project::pre_edit::SweepContext make_sweep_context(
    db::ConnectionPool db, const EditEnvironment& environment,
    std::shared_ptr<scan::project::pre_edit::StyledRenderService> styled,
    std::shared_ptr<base::BlockingPool> blocking) {
    return scan::project::pre_edit::SweepContext{std::move(db), environment.edit_workspace_dir,
                                                 std::move(styled), std::move(blocking)};
}

namespace {

// What a killed engine left: the render workspaces in the temporary folder (with the photos
// staged there), the model downloads cut off in the model cache and the sidecar write
// temporaries beside the photos of a cut writing pass. Then the pre-edit sweep.
asio::awaitable<void> startup_sweep(scan::project::pre_edit::SweepContext context,
                                    std::filesystem::path derived_data_dir) {
    auto leftovers = [models = context.edit_workspace_dir / "models",
                      journals = edit_inference::write_journal_dir(derived_data_dir)] {
        const std::size_t workspaces = edit::EditWorkspace::remove_stale();
        const std::size_t downloads = edit::style::remove_stale_model_downloads_below(models);
        const std::size_t temporaries = edit_inference::sweep_write_journals(journals);
        if (workspaces + downloads + temporaries > 0) {
            TAVO_INFO(kTarget,
                      "Removed {} stale edit workspaces, {} cut model downloads and {} sidecar "
                      "write temporaries",
                      workspaces, downloads, temporaries);
        }
        return base::ok();
    };
    auto swept =
        co_await base::run_blocking(*context.blocking, std::move(leftovers), "edit_leftover_sweep");
    if (!swept.ok()) {
        TAVO_WARN(kTarget, "The sweep of stale edit workspaces failed: {}", swept.error().chain());
    }
    co_await scan::project::pre_edit::auto_pre_edit_sweep(std::move(context), std::nullopt);
}

}  // namespace

void spawn_startup_sweep(const asio::any_io_executor& executor,
                         scan::project::pre_edit::SweepContext context,
                         std::filesystem::path derived_data_dir) {
    auto handle =
        base::spawn_task(executor, startup_sweep(std::move(context), std::move(derived_data_dir)),
                         "auto_pre_edit_sweep");
    (void)handle;  // nothing waits for it
}

util::SweepFn debounced_sweep(scan::project::pre_edit::SweepContext context) {
    return [context = std::move(context)](base::Uuid excluded) {
        return scan::project::pre_edit::auto_pre_edit_sweep(context, excluded);
    };
}

}  // namespace tavo::engine::lib
