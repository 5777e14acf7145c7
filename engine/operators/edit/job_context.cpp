#include "engine/operators/edit/job_context.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace tavo::engine::operators::edit {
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

boost::asio::awaitable<base::Result<base::Uuid>> claim_edit_job(
    const EditJobRunner& runner, std::chrono::steady_clock::duration start_wait,
    const char* timed_out, const char* already_running) {
    using namespace boost::asio::experimental::awaitable_operators;
    {
        boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor);
        limit.expires_after(start_wait);
        auto waited =
            co_await (runner.job_lock->acquire() || limit.async_wait(boost::asio::use_awaitable));
        if (waited.index() == 1) co_return base::Error(timed_out);
        // Only a proof that no job holds it: given back at once.
    }
    // The refusal test and the registration are one step: two starts never both pass.
    std::lock_guard lock(runner.current_task->mu);
    auto permit = runner.job_lock->try_acquire();
    if (!permit || runner.current_task->value) co_return base::Error(already_running);
    const base::Uuid id = base::Uuid::new_v4();
    runner.current_task->value = id;
    co_return id;
}

}  // namespace tavo::engine::operators::edit
