#include "engine/scan/project/assessment_scheduling.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/select.hpp"
#include "base/concurrency/watch.hpp"
#include "base/log.hpp"
#include "engine/scan/asset_deletion.hpp"
#include "engine/scan/model_unavailable.hpp"
#include "engine/scan/project/priority_cursor.hpp"
#include "engine/scan/project/project_status.hpp"
#include "engine/scan/project/stage_queues.hpp"
#include "engine/scan/readahead.hpp"
#include "engine/sse/asset_events.hpp"
#include "os/threads.hpp"
#include "query/asset_groups.hpp"
#include "query/asset_outputs.hpp"
#include "query/scan_status.hpp"

namespace tavo::engine::scan::project::assessments {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = kAssessmentsTarget;

enum Branch : std::size_t { kDispatch = 0, kRetry = 1, kCompletion = 2 };

// Every stage's counter starts its run with one report of the items already done, waiting
// for a connection, unless the throttle has just published exactly that count.
void initial_report(ProjectProgressCounter& counter, std::uint64_t done) {
    if (counter.total == 0 || counter.last_attempted == done) return;
    counter.publish(done, true);
}

// Resets the photo to metadata-read and loads it again with its files.
base::Result<data::AssetGroup> reload_for_retry(const ScanContext& context, const base::Uuid& id) {
    auto pool = context.pool;
    auto conn = pool.get();
    if (!conn.ok())
        return std::move(conn).error().context("Failed to get database connection for retry");
    if (auto reset = query::scan_status::mask_asset_scan_status(**conn, id); !reset.ok())
        return std::move(reset).error().context("Failed to reset asset status for retry");
    auto group = query::asset_groups::load_asset_group(**conn, id);
    if (!group.ok())
        return std::move(group).error().context("Failed to fetch asset group for retry");
    return group;
}

// Hints the files of the photos the cursor is likely to take next, in its scan order, so
// that a cold shoot is read at the disk's rate rather than one small read after another.
class ScanReadAhead {
  public:
    ScanReadAhead(const std::vector<data::AssetGroup>& assets, base::BlockingPool& blocking,
                  std::size_t depth)
        : blocking_(blocking), window_(0, depth) {
        for (const auto& group : assets) {
            auto& paths = files_[group.asset.id];
            for (const auto& file : group.files) paths.push_back(file.path);
            if (has_all_stage_bits(group.asset.status)) read_.insert(group.asset.id);
        }
    }

    // `id` was just sent to the runner; `order` is the cursor's scan order.
    void taken(const base::Uuid& id, const std::vector<data::Asset>& order) {
        auto at = index_.find(id);
        if (at == index_.end() || at->second >= order.size() || order[at->second].id != id) {
            rebuild(order);
            at = index_.find(id);
        }
        read_.insert(id);
        if (at == index_.end()) return;
        std::vector<std::string> paths;
        for (const std::size_t i : window_.advance(at->second)) {
            const auto files = files_.find(order[i].id);
            if (files == files_.end()) continue;
            paths.insert(paths.end(), files->second.begin(), files->second.end());
        }
        if (paths.empty()) return;
        // One job per batch: the hints never hold more than one of the pool's threads.
        blocking_.post([paths = std::move(paths)] { (void)hint_files(paths, kReadAheadBytes); });
    }

  private:
    // A new scan order (or the first): the window starts over on it, and what was already
    // taken stays out of it.
    void rebuild(const std::vector<data::Asset>& order) {
        index_.clear();
        window_ = ReadAheadWindow(order.size(), window_.depth());
        for (std::size_t i = 0; i < order.size(); ++i) {
            index_.emplace(order[i].id, i);
            if (read_.contains(order[i].id)) window_.skip(i);
        }
    }

    base::BlockingPool& blocking_;
    ReadAheadWindow window_;
    std::unordered_map<base::Uuid, std::vector<std::string>> files_;
    std::unordered_map<base::Uuid, std::size_t> index_;
    std::unordered_set<base::Uuid> read_;
};

base::Result<void> record_ml_versions(const ScanContext& context, const base::Uuid& project_id) {
    auto pool = context.pool;
    auto conn = pool.get();
    if (!conn.ok())
        return std::move(conn).error().context(
            "Failed to get database connection to update project ml versions");
    return query::asset_outputs::record_model_versions(**conn, project_id);
}

std::shared_ptr<const std::atomic<bool>> models_ready_flag(const ScanContext& context) {
    if (!context.model_warmup) return nullptr;
    return {context.model_warmup, &context.model_warmup->ready};
}

base::watch::Receiver<ScanOrder> order_receiver(const std::shared_ptr<ScanOrderHandle>& handles) {
    if (handles) return handles->order;
    // No scanner: the default order, which never changes.
    return base::watch::channel<ScanOrder>(ScanOrder{}).second;
}

}  // namespace

SceneFeedMessage SceneFeedMessage::completed(data::Asset asset) {
    SceneFeedMessage message;
    message.kind = Kind::Completed;
    message.asset_id = asset.id;
    message.asset = std::move(asset);
    return message;
}

SceneFeedMessage SceneFeedMessage::skipped(const base::Uuid& asset_id) {
    SceneFeedMessage message;
    message.kind = Kind::Skipped;
    message.asset_id = asset_id;
    return message;
}

asio::awaitable<base::Result<ProjectProgressCounter>> scan(AssessmentInputs in) {
    const std::shared_ptr<const ScanContext> context_ref = in.context;
    const ScanContext& context = *context_ref;
    const base::Uuid project_id = in.project.id;
    const std::uint64_t total = in.assets.size();
    ProjectProgressCounter metadata_progress =
        scan_stage_counter(context, project_id, ProgressStage::MetadataRead, total);
    ProjectProgressCounter assessment_progress =
        scan_stage_counter(context, project_id, ProgressStage::Assessments, total);
    if (in.assets.empty()) co_return assessment_progress;

    TAVO_INFO(kTarget, "Starting ML scans for project {}", project_id.to_simple());
    const auto started = Clock::now();

    std::unordered_set<base::Uuid> scan_ids;
    std::unordered_set<base::Uuid> metadata_read;
    std::unordered_set<base::Uuid> complete;
    for (const auto& group : in.assets) {
        scan_ids.insert(group.asset.id);
        if (group.asset.status.contains(data::AssetStatus::METADATAREAD))
            metadata_read.insert(group.asset.id);
        if (has_all_stage_bits(group.asset.status)) complete.insert(group.asset.id);
    }
    assessment_progress.update(complete.size());
    initial_report(assessment_progress, complete.size());

    const std::unordered_set<base::Uuid> sample_set(in.sample.begin(), in.sample.end());
    StageQueues queues = StageQueues::build(in.assets);
    ScanCursor cursor(in.assets, queues, order_receiver(in.handles),
                      in.handles ? in.handles->active_asset : nullptr, in.sample,
                      models_ready_flag(context), in.project.generate_previews);
    ScanReadAhead read_ahead(in.assets, context.blocking_pool(),
                             kReadAheadPerWorker * std::max(1U, os::processing_thread_limit()));

    base::FairSelect select =
        in.select_seed ? base::FairSelect(*in.select_seed) : base::FairSelect();
    auto& jobs = context.asset_queue;
    std::vector<base::oneshot::Receiver<AssetScanCompletion>> in_flight;
    // Answers already taken from their channels, served one per round.
    std::deque<base::Received<AssetScanCompletion>> arrived;
    bool retries_open = true;
    // Photos an earlier, interrupted run of this scan finished count as succeeded: the
    // success rule judges the project's photos, not only the remainder a resume works on.
    auto succeeded = static_cast<std::int32_t>(complete.size());
    std::int32_t failed = 0;
    std::int32_t awaiting_model = 0;

    // A photo that will not complete in this scan still counts as done for progress.
    const auto give_up = [&](const base::Uuid& id) {
        // Another project's photo named by a retry is refused but never counted.
        if (scan_ids.contains(id)) {
            complete.insert(id);
            assessment_progress.update(complete.size());
        }
        (void)in.scene_feed.try_send(SceneFeedMessage::skipped(id));
    };

    for (;;) {
        if (queues.empty() && in_flight.empty() && arrived.empty()) {
            if (!retries_open) break;
            // Nothing is left but what the scenes task may still ask for. A request already
            // queued is handled; otherwise the channel is closed here, so that a later one
            // is refused (the scenes task then gives the photo up itself) rather than
            // accepted by a task that no longer reads it. Closed, it still hands over what
            // arrived before the close, and the retry branch below drains it.
            if (!in.retries.ready()) in.retries.close();
        }

        std::optional<std::size_t> branch;
        base::mpsc::Permit<AssetScanTask> permit;
        bool runner_closed = false;
        while (!branch) {
            // Keys first, then the checks: a change between the two still wakes the wait.
            std::vector<base::EventKey> keys;
            bool dispatch_ready = false;
            if (!queues.empty()) {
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
            bool retry_ready = false;
            if (retries_open) {
                keys.emplace_back(in.retries.readable_event());
                retry_ready = in.retries.ready();
            }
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
            branch = select.pick({dispatch_ready, retry_ready, !arrived.empty()});
            if (!branch) co_await base::async_wait_any(std::move(keys));
        }

        if (*branch == kDispatch) {
            const auto closed_error = [&] {
                return base::Error(fmt::format(
                    "Couldn't enqueue asset scan for project {}, asset sender channel closed",
                    project_id.to_simple()));
            };
            if (runner_closed) co_return closed_error();
            auto trip = co_await cursor.find_next_asset();
            if (!trip) {
                permit.release();
                continue;
            }
            const base::Uuid id = trip->job.asset_id;
            TAVO_DEBUG(kTarget, "Enqueuing asset scan for {}", id.to_simple());
            if (permit.send(std::move(trip->job)) != base::SendStatus::Sent)
                co_return closed_error();
            in_flight.push_back(std::move(trip->completion));
            TAVO_DEBUG(kTarget, "Sent asset {} to runner", id.to_simple());
            read_ahead.taken(id, cursor.sorted());
            continue;
        }

        if (*branch == kRetry) {
            auto received = in.retries.try_recv();
            if (received.status() == base::RecvStatus::Closed) {
                retries_open = false;
                continue;
            }
            if (!received.ok()) continue;
            const base::Uuid id = *received;
            TAVO_INFO(kTarget, "Received retry request for asset {} - will re-assess",
                      id.to_simple());
            // Only this scan's photos can be placed by the cursor; another one would sit
            // in the queues for ever.
            auto fresh = scan_ids.contains(id) ? reload_for_retry(context, id)
                                               : base::Result<data::AssetGroup>(base::Error(
                                                     "the asset is not part of this project scan"));
            if (!fresh.ok()) {
                TAVO_WARN(kTarget, "Failed to process retry request for asset {}: {}",
                          id.to_simple(), fresh.error().chain());
                give_up(id);
                continue;
            }
            if (auto queued = queues.insert(std::move(*fresh)); queued.ok()) {
                TAVO_INFO(kTarget, "Asset {} re-enqueued for reassessment", id.to_simple());
            } else {
                TAVO_WARN(kTarget, "Failed to re-enqueue asset {} for retry: {}", id.to_simple(),
                          queued.error().chain());
                give_up(id);
            }
            continue;
        }

        // A completion.
        auto received = std::move(arrived.front());
        arrived.pop_front();
        if (!received.ok()) co_return base::Error("Failed to receive asset scan result");
        AssetScanCompletion completion = std::move(received).value();
        const base::Uuid id = completion.group.asset.id;
        TAVO_DEBUG(kTarget, "Received completion for asset {}",
                   asset_display(completion.group.asset));

        // A failed trip has read the metadata as far as it ever will, too.
        if (metadata_read.insert(id).second) {
            metadata_progress.update(metadata_read.size());
            if (metadata_read.size() == total) {
                TAVO_DEBUG(kTarget, "Metadata scanning completed for project {}",
                           project_id.to_simple());
                auto writing =
                    update_project_status(context, project_id, finish_stage(metadata_progress),
                                          data::ProjectStatus::METADATAREAD);
                auto status = co_await std::move(writing);
                if (!status.ok()) co_return std::move(status).error();
                if (context.events)
                    sse::notify_project_metadata_read(*context.events, project_id,
                                                      Clock::now() - started);
            }
        }

        if (completion.error) {
            if (is_model_unavailable(*completion.error)) {
                // Left as it was for a scan that has the model: neither failed nor done.
                ++awaiting_model;
                TAVO_DEBUG(kTarget, "Asset {} waits for a model: {}", id.to_simple(),
                           completion.error->chain());
            } else if (asset_was_deleted(context, id, *completion.error)) {
                TAVO_DEBUG(kTarget, "Skipping asset {} \u2014 deleted during the scan",
                           id.to_simple());
            } else {
                ++failed;
                TAVO_WARN(kTarget, "Failed to scan asset: {} ({})", completion.error->chain(),
                          asset_display(completion.group.asset));
                // Said at the first photo that found the disk full, not only at the scan's end.
                if (context.library_disk) context.library_disk->note_failure(*completion.error);
            }
            give_up(id);
        } else if (!is_exactly_complete(completion.group.asset.status)) {
            if (auto queued = queues.insert(std::move(completion.group)); !queued.ok()) {
                TAVO_WARN(kTarget, "failed to re-enqueue asset from the project scanner: {}",
                          queued.error().chain());
                give_up(id);
            }
        } else {
            ++succeeded;
            complete.insert(id);
            assessment_progress.update(complete.size());
            TAVO_INFO(kTarget,
                      "Assessment scanning completed for asset {} - sending to scene accumulator",
                      asset_display(completion.group.asset));
            if (sample_set.contains(id)) (void)in.sample_feed.try_send(id);
            (void)in.scene_feed.try_send(
                SceneFeedMessage::completed(std::move(completion.group.asset)));
        }
    }

    if (awaiting_model > 0) {
        TAVO_WARN(kTarget,
                  "{} photos of project {} were not assessed: a model they need is not "
                  "available; they are assessed once it is",
                  awaiting_model, project_id.to_simple());
    }
    // A photo that waits for a model was read as well as this build can: it is no failure of
    // the scan, so it counts with the photos that went through, and one bad file among a
    // shoot scanned without models does not fail the project.
    const std::int32_t finished = succeeded + failed + awaiting_model;
    if (finished > 0 &&
        static_cast<float>(succeeded + awaiting_model) / static_cast<float>(finished) < 0.8F) {
        const auto message =
            fmt::format("Assessments scan for project {} failed to meet minimum success threshold",
                        project_id.to_simple());
        TAVO_WARN(kTarget, "{}", message);
        co_return base::Error(message);
    }
    TAVO_INFO(kTarget, "Completed ML scanning at {}ms for project {}",
              elapsed_ms(started, Clock::now()), project_id.to_simple());
    if (auto recorded = record_ml_versions(context, project_id); !recorded.ok())
        co_return std::move(recorded).error();
    co_return assessment_progress;
}

}  // namespace tavo::engine::scan::project::assessments
