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
boost::asio::awaitable<bool> EditOperator::cancel_edit_inference() {
    const base::log::Span span(base::log::Level::Info, edit::kEditTarget, "cancel_edit_inference");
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
    edit::ReshipParameters parameters) {
    // Awaited in a branch of its own: some optimising compilers break a co_await inside a
    // conditional operator.
    auto ex = runtime_;
    if (!ex) ex = co_await boost::asio::this_coro::executor;
    co_return co_await operators::edit::start_reship(reship_runner_, blocking_, ex,
                                                     std::move(parameters));
}

boost::asio::awaitable<base::Result<base::Uuid>> EditOperator::start_apply_snapshots(
    edit::ApplySnapshotParameters parameters) {
    // Awaited in a branch of its own: some optimising compilers break a co_await inside a
    // conditional operator.
    auto ex = runtime_;
    if (!ex) ex = co_await boost::asio::this_coro::executor;
    co_return co_await operators::edit::start_apply_snapshots(apply_snapshots_runner_, blocking_,
                                                              ex, std::move(parameters));
}

boost::asio::awaitable<std::map<std::string, base::Uuid>> EditOperator::image_ids_from_sidecars(
    std::vector<base::RequestPath> photos) const {
    const base::log::Span span(base::log::Level::Info, edit::kEditTarget,
                               "image_ids_from_sidecars");
    if (!blocking_) co_return std::map<std::string, base::Uuid>{};
    co_return co_await operators::image_ids_from_sidecars(*blocking_, std::move(photos));
}

boost::asio::awaitable<base::Result<std::vector<rurerizivo::lrcat_query::ManifestLrcat>>>
EditOperator::get_training_data_lrcats(base::Uuid style_id) const {
    const base::log::Span span(base::log::Level::Info, edit::kEditTarget,
                               "get_training_data_lrcats");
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
