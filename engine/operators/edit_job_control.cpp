// The edit operator's job slots seen from outside the jobs: cancelling the edit-inference
// job, the apply-snapshots job and the reship job, and the small catalog and sidecar reads
// that run on the blocking pool.

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/operators/edit/apply_snapshots.hpp"
#include "engine/operators/edit_image_ids.hpp"
#include "engine/operators/edit_operator.hpp"
#include "rurerizivo/index_paths.hpp"

namespace tavo::engine::operators {
namespace {

constexpr const char* kApplySnapshotsCancelTarget =
    "tavo_revera_engin::operators::edit::apply_snapshots";

}  // namespace

boost::asio::awaitable<void> cancel_apply_snapshots_task(EditJobRunner runner) {
    TAVO_INFO(kApplySnapshotsCancelTarget, "Cancellation requested for apply snapshots operation");
    runner.cancelled->store(true);
    // Without a run the plug-in may be carrying out another job's command (a reship): a
    // cancel now would end that one instead.
    if (!runner.has_run()) co_return;
    // A run whose command the plug-in already answered is only publishing its outcome.
    if (runner.plugin_answered->load()) co_return;
    auto posted = co_await runner.lightroom_plugin.post_plugin_request(
        zivivuzev::ZivivuzevRequest{zivivuzev::request::Cancel{}});
    if (!posted.ok()) {
        TAVO_WARN(kApplySnapshotsCancelTarget,
                  "Failed to request cancellation from Lightroom plugin: {}",
                  posted.error().chain());
    }
}

boost::asio::awaitable<void> cancel_reship_task(EditJobRunner runner) {
    // Only the flag, which the job looks at before and after reading the sidecars; the
    // plug-in is not asked.
    runner.cancelled->store(true);
    co_return;
}

boost::asio::awaitable<bool> EditOperator::cancel_edit_inference() {
    const base::log::Span span(base::log::Level::Info, kEditTarget, "cancel_edit_inference");
    auto slot = current_inference_task_;
    auto guard = co_await slot->mu.lock();
    auto handle = std::exchange(slot->handle, std::nullopt);
    if (!handle) co_return false;
    // Sent while the slot is held, so a start that comes next finds the slot empty and its
    // own job untouched.
    handle->release();
    co_return true;
}

void EditOperator::cancel_apply_snapshots() {
    const auto ex = runtime_ ? runtime_ : inference_runtime_;
    // Detached: the reply does not wait for the plug-in.
    (void)base::spawn_task(ex, cancel_apply_snapshots_task(apply_snapshots_runner_),
                           "cancel_apply_snapshots");
}

void EditOperator::cancel_reship() {
    const auto ex = runtime_ ? runtime_ : inference_runtime_;
    (void)base::spawn_task(ex, cancel_reship_task(reship_runner_), "cancel_reship");
}

boost::asio::awaitable<base::Result<base::Uuid>> EditOperator::start_reship(
    ReshipParameters parameters) {
    // Awaited in a branch of its own: some optimising compilers break a co_await inside a
    // conditional operator.
    auto ex = runtime_;
    if (!ex) ex = co_await boost::asio::this_coro::executor;
    co_return co_await operators::start_reship(reship_runner_, blocking_, ex,
                                               std::move(parameters));
}

boost::asio::awaitable<base::Result<base::Uuid>> EditOperator::start_apply_snapshots(
    ApplySnapshotParameters parameters) {
    // Awaited in a branch of its own: some optimising compilers break a co_await inside a
    // conditional operator.
    auto ex = runtime_;
    if (!ex) ex = co_await boost::asio::this_coro::executor;
    co_return co_await operators::start_apply_snapshots(apply_snapshots_runner_, blocking_, ex,
                                                        std::move(parameters));
}

boost::asio::awaitable<std::map<std::string, base::Uuid>> EditOperator::image_ids_from_sidecars(
    std::vector<std::string> photos) const {
    const base::log::Span span(base::log::Level::Info, kEditTarget, "image_ids_from_sidecars");
    if (!blocking_) co_return std::map<std::string, base::Uuid>{};
    co_return co_await operators::image_ids_from_sidecars(*blocking_, std::move(photos));
}

boost::asio::awaitable<base::Result<std::vector<rurerizivo::lrcat_query::ManifestLrcat>>>
EditOperator::get_training_data_lrcats(base::Uuid style_id) const {
    const base::log::Span span(base::log::Level::Info, kEditTarget, "get_training_data_lrcats");
    if (!blocking_ || !edit_environment_) {
        co_return base::Error("the edit operator has no blocking pool to read catalogs on");
    }
    // The same manifest the catalog listings merge in.
    auto manifest =
        rurerizivo::style_assets_manifest_path(edit_environment_->edit_workspace_dir, style_id);
    // Named first: inside a co_await, some optimising compilers destroy a lambda's captures twice.
    auto job = [manifest = std::move(manifest)] {
        return rurerizivo::lrcat_query::list_manifest_lrcats(manifest);
    };
    co_return co_await base::run_blocking(*blocking_, std::move(job), "get_training_data_lrcats");
}

}  // namespace tavo::engine::operators
