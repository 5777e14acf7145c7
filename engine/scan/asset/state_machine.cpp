/*
 * Carries one photo from a job to its single answer: the steps run in a spawned task, and the
 * caller's coroutine waits for that task's report. `run` hands a copy of the group to
 * `stage_task`, which drives `run_stage_loop`; the loop calls `advance_asset_state` until the
 * status holds the target, an error comes back or a step changes nothing. The status bits in
 * `group.asset` are the only state that picks the next step, so a stage moves the photo on by
 * changing them. The outcome returns through a oneshot channel, and `run` turns it into the
 * completion.
 */
#include "engine/scan/asset/state_machine.hpp"

#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/scan/asset_deletion.hpp"
#include "engine/scan/scan_task.hpp"
#include "engine/sse/asset_events.hpp"
#include "query/assets.hpp"

namespace tavo::engine::scan::asset {
namespace {

namespace asio = boost::asio;
using data::AssetStatus;

// How the stage loop's task ended: with the loop's result, or by a panic or cancellation.
using LoopOutcome = std::variant<base::Result<data::AssetGroup>, TaskFailure>;

// The existence check before a step: deleted only when the lookup says the row is gone;
// any other database answer lets the step go on.
base::Result<bool> asset_row_gone(::tavo::db::ConnectionPool pool, const base::Uuid& id) {
    // Getting no connection is an error that ends the step, unlike a failed lookup below, which
    // counts as "not gone".
    auto conn = pool.get();
    if (!conn.ok()) {
        return std::move(conn).error().context(
            "Failed to connect to database while checking asset availability before assessment");
    }
    auto row = query::assets::asset_by_id(**conn, id);
    return row.ok() && !row->has_value();
}

// Everything is taken by value because the task is detached: its frame must own what the steps
// use, whatever becomes of the coroutine that spawned it.
asio::awaitable<void> stage_task(std::shared_ptr<const ScanContext> context,
                                 AssetScanServices services, data::AssetGroup group,
                                 AssetStatus target, bool sample_member,
                                 base::oneshot::Sender<LoopOutcome> report) {
    // Drawn before the loop starts, so that a failure caught below has a task number to carry.
    const std::uint64_t id = next_scan_task_id();
    std::optional<LoopOutcome> outcome;
    try {
        auto looping = run_stage_loop(std::move(context), std::move(services), std::move(group),
                                      target, sample_member);
        outcome.emplace(co_await std::move(looping));
    } catch (...) {
        outcome.emplace(current_exception_as_failure(id));
    }
    // Reached from both the normal and the caught path, so a task that runs to its end reports
    // once.
    report.send(std::move(*outcome));
}

}  // namespace

std::pair<AssetScanTask, base::oneshot::Receiver<AssetScanCompletion>> make_asset_scan_job(
    data::AssetGroup group, data::AssetStatus target, bool generate_previews, bool sample_member) {
    auto [tx, rx] = base::oneshot::channel<AssetScanCompletion>();
    AssetScanTask job;
    // The label and both ids are read before the group is moved into the job; after that move
    // `group` must not be read.
    job.label = group.asset.path;
    job.asset_id = group.asset.id;
    job.project_id = group.asset.project_id;
    job.group = std::move(group);
    job.target = target;
    job.generate_previews = generate_previews;
    job.sample_member = sample_member;
    job.completion = std::move(tx);
    return {std::move(job), std::move(rx)};
}

asio::awaitable<base::Result<void>> advance_asset_state(std::shared_ptr<const ScanContext> context,
                                                        const AssetScanServices& services,
                                                        data::AssetGroup& group,
                                                        bool sample_member) {
    // The pool handle and the id are captured by value, so the blocking thread never touches
    // `group`, which belongs to the coroutine.
    auto check_job = [pool = context->pool, id = group.asset.id] {
        return asset_row_gone(pool, id);
    };
    auto checking = base::run_blocking(*services.blocking, std::move(check_job), "asset_exists");
    auto gone = co_await std::move(checking);
    if (!gone.ok()) co_return std::move(gone).error();
    if (*gone) co_return asset_gone_error();

    const AssetStatus status = group.asset.status;
    // One stage per call: a photo with no bits reads its metadata here and returns, and the next
    // call, finding METADATAREAD, goes on to the passes. The existence check is made anew each
    // time.
    if (!status.contains(AssetStatus::METADATAREAD)) {
        auto reading = try_scan_metadata(*context, services, group);
        auto read = co_await std::move(reading);
        co_return read;
    }
    if (status.contains(AssetStatus::FACES_FOUND_AND_SCENE_ASSESSED) &&
        status.contains(AssetStatus::FACES_ASSESSED)) {
        // Sends the event without changing the status, so a target needing some further bit ends
        // in the loop's "cannot reach" error.
        if (context->events) sse::notify_asset_status_changed(*context->events, group.asset);
        co_return base::ok();
    }
    // Both passes run together, also when the first one already ran: the second reads
    // the faces the first finds in this same step.
    auto passes = run_ml_stage(context, services, group, sample_member);
    auto ran = co_await std::move(passes);
    co_return ran;
}

asio::awaitable<base::Result<data::AssetGroup>> run_stage_loop(
    std::shared_ptr<const ScanContext> context, AssetScanServices services, data::AssetGroup group,
    data::AssetStatus target, bool sample_member) {
    for (;;) {
        // Tested before the first step too: a photo that already holds the target comes back at
        // once, with no existence check and no event.
        if (group.asset.status.contains(target)) co_return std::move(group);
        const AssetStatus before = group.asset.status;
        auto stepping = advance_asset_state(context, services, group, sample_member);
        auto step = co_await std::move(stepping);
        if (!step.ok()) co_return std::move(step).error();
        // Any change of status counts as progress and earns another turn; only a successful step
        // that left the status exactly as it was ends the loop here.
        if (group.asset.status == before && !group.asset.status.contains(target)) {
            co_return base::Error::format(
                "Asset {} cannot reach the scan status {}: its step added nothing to {}",
                meta::asset_display(group.asset), target.debug(), before.debug());
        }
    }
}

asio::awaitable<void> run(AssetScanTask job, std::shared_ptr<const ScanContext> context,
                          AssetScanServices services) {
    // Only a warning: the scan goes on, and the flag is not passed to the steps.
    if (job.generate_previews && !context->preview_cache) {
        TAVO_WARN(kAssetTarget,
                  "generating previews was requested but there is no preview cache - previews "
                  "will NOT be generated");
    }

    // The steps work on a copy: a failed trip answers with the photo as the job carried it.
    data::AssetGroup copy = job.group;
    auto [report, outcome_rx] = base::oneshot::channel<LoopOutcome>();
    const auto executor = co_await asio::this_coro::executor;
    // The task shares this coroutine's executor. Being detached, it hands nothing back on
    // completion, so the channel is the one way its outcome arrives.
    asio::co_spawn(executor,
                   stage_task(context, std::move(services), std::move(copy), job.target,
                              job.sample_member, std::move(report)),
                   asio::detached);
    auto waiting = base::async_recv(outcome_rx);
    auto received = co_await std::move(waiting);

    // Starts as the failure answer's group with no error; below, success replaces the group and
    // every other outcome sets the error.
    AssetScanCompletion answer{job.group, std::nullopt};
    const std::string shown = meta::asset_display(job.group.asset);
    // A task dropped before it reported was cancelled with its executor.
    LoopOutcome outcome =
        received.ok() ? std::move(received).value()
                      : LoopOutcome(TaskFailure{0, TaskFailure::Kind::Cancelled, std::nullopt});
    // This alternative means the loop ended by itself, which includes a step's ordinary error;
    // panics and cancellations arrive as the other one.
    if (auto* result = std::get_if<base::Result<data::AssetGroup>>(&outcome)) {
        if (result->ok()) {
            answer.group = std::move(*result).value();
        } else {
            answer.error = std::move(*result).error();
        }
    } else {
        const TaskFailure& failure = std::get<TaskFailure>(outcome);
        if (failure.is_panic()) {
            answer.error = base::Error(failure.display())
                               .context(fmt::format(
                                   "Caught panic while advancing asset state for asset {}", shown));
        } else {
            // Only a runtime shutting down cancels the steps: the photo was not scanned, and
            // the answer says so rather than passing for a success.
            answer.error = base::Error(failure.display())
                               .context(fmt::format(
                                   "Advancing asset state was cancelled for asset {}", shown));
        }
    }
    // All branches above fall through to this one send, so none of them may return early or the
    // receiver would go without its answer.
    job.completion.send(std::move(answer));
}

asio::awaitable<void> run_asset_job(AssetScanTask job, std::shared_ptr<const ScanContext> context) {
    auto running = run(std::move(job), std::move(context), AssetScanServices::standard());
    co_await std::move(running);
}

}  // namespace tavo::engine::scan::asset
