/*
 * Scans a project's photos while an import is still delivering them, then runs the asset-scanning
 * stage over the whole project. Each round of the loop serves one ready source: a photo from the
 * feed, a free slot in the asset queue, or the answer of a finished trip. A photo moves from the
 * feed into `queues`, out as a job with its receiver in `in_flight`, then through `arrived` and
 * back into `queues` until it has every stage bit. Closing the feed stops new trips, and the loop
 * ends when the feed is drained and no answer is outstanding. The success rate counted on the way
 * decides whether the final stage runs.
 */
#include "engine/scan/project/ingest_scan.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/select.hpp"
#include "base/log.hpp"
#include "engine/scan/asset/state_machine.hpp"
#include "engine/scan/asset_deletion.hpp"
#include "engine/scan/completion.hpp"
#include "engine/scan/model_unavailable.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/scan/project/priority_cursor.hpp"
#include "engine/scan/project/scan_start.hpp"
#include "engine/scan/project/stage_queues.hpp"
#include "engine/scan/scan_model_warmup.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = kProjectTarget;

// The values are the positions of the flags passed to `select.pick`, so the enum and that list
// must keep the same order.
enum Branch : std::size_t { kReceive = 0, kDispatch = 1, kCompletion = 2 };

}  // namespace

// Both parameters are taken by value, so they live in the coroutine frame across every wait;
// references could outlive the caller's objects.
asio::awaitable<base::Result<void>> ingest(ProjectScanInputs inputs, ProjectScanServices services) {
    // This copy keeps the context alive for as long as the plain reference below is used.
    const std::shared_ptr<const ScanContext> context_ref = inputs.context;
    const ScanContext& context = *context_ref;
    const base::Uuid project_id = inputs.project_id;
    const std::string project_text = project_id.to_simple();
    {
        // Open while the scan starts, never across a wait.
        base::log::Span span(base::log::Level::Info, kTarget, "ingest");
    }

    // Held in this frame, so that every way out, cancellation included, ends it.
    pre_edit::ScanRegistration registration;
    if (inputs.styled_render) registration = inputs.styled_render->begin_project(project_id);

    auto fetched = fetch_project_for_scan(context, project_id);
    if (!fetched.ok()) co_return std::move(fetched).error();
    data::Project project = std::move(fetched).value();

    TAVO_INFO(kTarget, "Initializing ingest scan for project {}", project_text);
    // Success without taking anything from the feed or changing the project's status.
    if (project.project_type == data::ProjectType::Package) {
        TAVO_DEBUG(kTarget, "Skipping scan for project {}: packages are read-only", project_text);
        co_return base::Result<void>{};
    }
    require_people_filter(context, project);
    const auto executor = co_await asio::this_coro::executor;
    // Started beside this coroutine and not awaited, so the first trips may go out before it ends.
    spawn_scan_model_warmup(executor, context_ref);
    const auto started = Clock::now();

    // A receiver of its own: the request keeps the one it came with.
    base::mpsc::Receiver<IngestItem> feed =
        inputs.ingest_feed ? inputs.ingest_feed->assets : base::mpsc::Receiver<IngestItem>();
    StageQueues queues;
    // One receiver per job sent and not yet answered.
    std::vector<base::oneshot::Receiver<AssetScanCompletion>> in_flight;
    // Answers already taken from their channels, served one per round.
    std::deque<base::Received<AssetScanCompletion>> arrived;
    // `succeeded` grows only together with `finished`, so it never exceeds it. Photos deleted
    // during the scan or waiting for a model touch neither count.
    std::int32_t succeeded = 0;
    std::int32_t finished = 0;
    bool discovered = false;

    base::FairSelect select =
        services.select_seed ? base::FairSelect(*services.select_seed) : base::FairSelect();
    auto& jobs = context.asset_queue;

    // The lambda captures by reference and is itself a coroutine, so it has to stay a named local
    // that outlives each call. It also refreshes the local `project`, which the final stage
    // receives later. On an error `discovered` stays false and the callers end the scan.
    const auto mark_discovered = [&]() -> asio::awaitable<base::Result<void>> {
        auto writing =
            update_project_status(context, project_id, {}, data::ProjectStatus::DISCOVERED);
        auto status = co_await std::move(writing);
        if (!status.ok()) co_return std::move(status).error();
        project.status = status->to_i32();
        discovered = true;
        co_return base::Result<void>{};
    };

    for (;;) {
        // Closed and drained differ: a feed closed with three photos still buffered is closed, so
        // the project is marked discovered, yet those three are still received. The closed flag is
        // read before the size, because a size of 0 read first could be followed by a send and a
        // close.
        const bool closed = feed.is_closed();
        const bool drained = closed && feed.size() == 0;
        // `queues` is left out on purpose: photos still waiting there are picked up by the final
        // stage, which loads the whole project.
        if (drained && in_flight.empty() && arrived.empty()) {
            TAVO_INFO(kTarget, "Ingestion completed for project {}, initiating finalization scan{}",
                      project_text,
                      queues.empty() ? "" : " (deferring unscanned queued assets to it)");
            // Still unset when the feed is already closed and empty with no trip outstanding, for
            // example after an import without photos.
            if (!discovered) {
                auto marking = mark_discovered();
                if (auto marked = co_await std::move(marking); !marked.ok()) co_return marked;
            }
            break;
        }
        // Happens as soon as the feed closes, while buffered photos and trips under way may
        // remain. The flag keeps the status from being written again in later rounds.
        if (!discovered && closed) {
            TAVO_INFO(kTarget, "All assets received for project {}, marking as discovered",
                      project_text);
            auto marking = mark_discovered();
            if (auto marked = co_await std::move(marking); !marked.ok()) co_return marked;
        }

        // Enabled for the whole round: an import that ends during the wait answers it with
        // its closing, and the next round's checks see that.
        const bool receive_enabled = !drained;
        std::optional<std::size_t> branch;
        // Lives for one round, so a slot reserved while another branch wins isn't carried into the
        // next round.
        base::mpsc::Permit<AssetScanTask> permit;
        bool runner_closed = false;
        while (!branch) {
            // Keys first, then the checks: a change between the two still wakes the wait.
            std::vector<base::EventKey> keys;
            bool receive_ready = false;
            if (receive_enabled) {
                keys.emplace_back(feed.readable_event());
                receive_ready = feed.ready();
            }
            bool dispatch_ready = false;
            // Once the import has delivered everything, what is still queued waits for the
            // finalization scan.
            if (!feed.is_closed() && !queues.empty()) {
                // A closed job queue counts as ready, so that the dispatch branch gets picked and
                // can return the error. Without this the loop could wait for a slot that never
                // comes.
                if (jobs.is_closed()) {
                    runner_closed = dispatch_ready = true;
                } else {
                    keys.emplace_back(jobs.writable_event());
                    auto reservation = jobs.try_reserve();
                    if (reservation.status == base::SendStatus::Sent) {
                        permit = std::move(reservation.permit);
                        dispatch_ready = true;
                    } else if (reservation.status == base::SendStatus::Closed) {
                        runner_closed = dispatch_ready = true;
                    }
                }
            }
            // Moves every answer that is there into `arrived`. Only an empty channel advances the
            // iterator, since `erase` already returns the next one. A channel closed without an
            // answer is moved too and becomes an error when it is served.
            for (auto it = in_flight.begin(); it != in_flight.end();) {
                keys.emplace_back(it->event());
                auto got = it->try_recv();
                if (got.status() == base::RecvStatus::Empty) {
                    ++it;
                    continue;
                }
                arrived.push_back(std::move(got));
                it = in_flight.erase(it);
            }
            // Nothing can become ready: the checks at the top of the round decide.
            if (keys.empty() && arrived.empty() && !receive_ready) break;
            // Nothing is picked when no flag is set; the coroutine then sleeps until one of the
            // events fires and builds keys and flags anew.
            branch = select.pick({receive_ready, dispatch_ready, !arrived.empty()});
            if (!branch) co_await base::async_wait_any(std::move(keys));
        }
        if (!branch) continue;

        if (*branch == kReceive) {
            auto received = feed.try_recv();
            if (!received.ok()) continue;  // empty, or closed: the next round's checks see it
            IngestItem item = std::move(received).value();
            // An empty item is the import's sign that it failed. The scan ends at once, without
            // waiting for the trips under way.
            if (!item) {
                TAVO_WARN(kTarget, "Ingestion scan for project {} cancelled", project_text);
                co_return base::Error(
                    fmt::format("Project scan for {} interrupted due to error in linked ingestion",
                                project_text));
            }
            TAVO_DEBUG(kTarget, "Enqueueing asset {} to be scanned", item->asset.id.to_simple());
            // Done once, on arrival. A photo coming back from a trip is inserted without being
            // ranked again, so it doesn't fall behind later arrivals.
            queues.rank_last(item->asset.id);
            if (has_all_stage_bits(item->asset.status)) {
                // Nothing left to do for it here: it counts as done.
                TAVO_DEBUG(kTarget, "Ingested asset {} is already scanned",
                           asset_display(item->asset));
                ++succeeded;
                ++finished;
                continue;
            }
            // Only a photo with every stage bit is refused, and that was handled above.
            (void)queues.insert(std::move(*item));
            continue;
        }

        if (*branch == kDispatch) {
            if (runner_closed)
                co_return base::Error(fmt::format(
                    "Couldn't enqueue asset scan for project {}, asset sender channel closed",
                    project_text));
            auto group = find_incomplete_asset(queues, 0);
            // With no photo to send, the reserved slot is handed back before the next round.
            if (!group) {
                permit.release();
                continue;
            }
            // The target and the id are read here because the group is moved into the job just
            // below.
            const auto target = next_stage_target(group->asset.status);
            const base::Uuid id = group->asset.id;
            // A job covers one target only; a photo that needs more stages comes back through the
            // completion branch and is queued again.
            auto [job, completion] = asset::make_asset_scan_job(std::move(*group), target,
                                                                project.generate_previews, false);
            TAVO_DEBUG(kTarget, "Performing ingestion scan on asset {}", id.to_simple());
            if (permit.send(std::move(job)) != base::SendStatus::Sent)
                co_return base::Error(fmt::format(
                    "Couldn't enqueue asset scan for project {}, asset sender channel closed",
                    project_text));
            // Stored only after the send succeeded, so each receiver here belongs to a job that
            // the queue took.
            in_flight.push_back(std::move(completion));
            continue;
        }

        // A completion.
        auto received = std::move(arrived.front());
        arrived.pop_front();
        // The channel closed without a result, so the photo's state is unknown and the whole scan
        // stops.
        if (!received.ok()) co_return base::Error("Failed to receive asset scan result");
        AssetScanCompletion completion = std::move(received).value();
        const base::Uuid id = completion.group.asset.id;
        TAVO_DEBUG(kTarget, "Received completion for asset {}",
                   asset_display(completion.group.asset));
        // The order matters: a missing model and a deletion are ruled out first, and only what
        // remains counts as a failure. In all three cases the photo isn't queued again, so this
        // loop doesn't retry it.
        if (completion.error) {
            if (is_model_unavailable(*completion.error)) {
                // Neither failed nor done: the photo waits for a scan that has the model.
                TAVO_DEBUG(kTarget, "Ingested asset {} waits for a model: {}", id.to_simple(),
                           completion.error->chain());
            } else if (asset_was_deleted(context, id, *completion.error)) {
                TAVO_DEBUG(kTarget, "Skipping ingested asset {} \u2014 deleted during the scan",
                           id.to_simple());
            } else {
                TAVO_WARN(kTarget, "Failed to complete ingestion scan for asset: {}",
                          completion.error->chain());
                // Only the total grows, which lowers the success rate.
                ++finished;
            }
        } else if (has_all_stage_bits(completion.group.asset.status)) {
            TAVO_INFO(kTarget, "Completed ingestion scan for asset {}",
                      asset_display(completion.group.asset));
            ++succeeded;
            ++finished;
        } else {
            (void)queues.insert(std::move(completion.group));
        }
    }

    // Four of five gives 0.8 and passes, three of four gives 0.75 and fails. The casts matter, as
    // integer division would give 0 for anything short of full success. With nothing finished the
    // check is skipped and the final stage still runs.
    if (finished > 0 && static_cast<float>(succeeded) / static_cast<float>(finished) < 0.8F) {
        const auto message = fmt::format(
            "Ingest scan for project {} failed to meet minimum success threshold", project_text);
        TAVO_WARN(kTarget, "{}", message);
        co_return base::Error(message);
    }

    // Read only now, when no trip is outstanding. It covers photos left in `queues` and those that
    // waited for a model, not just the ones finished above.
    auto groups = load_scan_groups(context, project_id, "Failed to get the project's asset groups");
    if (!groups.ok())
        co_return std::move(groups).error().context("Failed ingestion finalization scan");
    // A copy with the reason set to ingest, whatever reason the request came with.
    ProjectScanInputs final_inputs = inputs;
    final_inputs.reason = ScanReason::ingest();
    auto scanned = co_await asset_scanning(std::move(groups).value(), project, final_inputs,
                                           services.scanning);
    if (!scanned.ok())
        co_return std::move(scanned).error().context("Failed ingestion finalization scan");

    TAVO_INFO(kTarget, "Completed ingestion scan for project in {}ms",
              elapsed_ms(started, Clock::now()));
    // Reached only after the final stage succeeded; a failed scan returns earlier and reports no
    // completion.
    co_await report_completed_scan(context_ref, services, project, ScanReason::ingest());
    co_return base::Result<void>{};
}

}  // namespace tavo::engine::scan::project
