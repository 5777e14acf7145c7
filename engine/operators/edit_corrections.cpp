/*
 * Gathers how users changed edited images in their Lightroom catalogs and starts the upload of
 * what was found. upload_edit_corrections lets one call per credential and account do the work
 * while later equal calls wait for its outcome. That call lists the styles, runs the blocking
 * collection on a worker, and hands the collected folder to a detached upload task. Success
 * therefore means that the upload was started or that there was nothing to send, not that it
 * finished. The map of running collections is the state that concurrent calls share, and its mutex
 * guards it.
 */
#include "engine/operators/edit_corrections.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/log.hpp"
#include "edit/corrections/collection.hpp"
#include "edit/corrections/correction_data.hpp"
#include "edit/corrections/correction_jobs.hpp"
#include "edit/style/cloud_client.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/operators/edit/correction_upload.hpp"
#include "engine/operators/edit_operator.hpp"
#include "engine/sse/edit_events.hpp"

namespace tavo::engine::operators {

namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::edit";

using ::tavo::edit::corrections::CatalogCorrectionResult;

// The analytics properties of the catalogs whose scan succeeded.
nlohmann::json collection_summary(const std::vector<CatalogCorrectionResult>& results) {
    // Per-style tallies, kept beside the overall totals and summed over all scanned catalogs.
    struct Counts {
        std::uint64_t corrections = 0;
        std::uint64_t non_corrections = 0;
    };
    // Keyed by style, so a style used in several catalogs gets one entry. With 3 corrections and 1
    // non-correction in one catalog and 2 corrections in another, its entry reads 5 and 1, and the
    // total export count is 6 if no other style occurs.
    std::map<base::Uuid, Counts> styles;
    std::uint64_t corrections = 0;
    std::uint64_t non_corrections = 0;
    std::uint64_t catalogs = 0;
    std::uint64_t duration_ms = 0;
    for (const auto& result : results) {
        // A failed catalog adds nothing, not even its duration. A catalog that was read but held
        // no records still counts as scanned.
        if (!result.outcome.ok()) continue;
        ++catalogs;
        duration_ms += result.duration_ms;
        for (const auto& record : *result.outcome) {
            auto& counts = styles[record.style_id];
            if (record.is_correction) {
                ++counts.corrections;
                ++corrections;
            } else {
                ++counts.non_corrections;
                ++non_corrections;
            }
        }
    }
    nlohmann::json per_style = nlohmann::json::array();
    for (const auto& [style, counts] : styles) {
        per_style.push_back({{"style_id", style.to_hyphenated()},
                             {"correction_count", counts.corrections},
                             {"non_correction_count", counts.non_corrections}});
    }
    return {{"total_correction_count", corrections},
            {"total_non_correction_count", non_corrections},
            {"total_export_count", corrections + non_corrections},
            {"catalogs_scanned", catalogs},
            {"total_duration_ms", duration_ms},
            {"styles", std::move(per_style)}};
}

}  // namespace

// Tracks the collections in progress. An entry exists from the moment a call takes on the work
// until its Release removes it, and an empty list means that nobody has joined yet.
struct CorrectionCollections {
    // Guards running, and is held only for short map operations, never across a co_await or a
    // send.
    std::mutex mu;
    // By credential and account: the callers joined to the collection running for them.
    std::map<std::pair<std::string, base::Uuid>,
             std::vector<base::oneshot::Sender<base::Result<void>>>>
        running;
};

std::shared_ptr<CorrectionCollections> make_correction_collections() {
    return std::make_shared<CorrectionCollections>();
}

// Blocking, and returns nothing: failures go to the log and, for a single catalog, to the notifier
// as well. One unreadable catalog does not stop the reports of the others, and the cleanup at the
// end runs even when the whole collection failed.
void run_edit_correction_collection(const std::vector<base::Uuid>& style_ids,
                                    const std::filesystem::path& edit_workspace_dir,
                                    analytics::AnalyticsSink* analytics,
                                    const sse::SseNotifier& notifier,
                                    const ::tavo::edit::corrections::CorrectionReader& reader) {
    // The lambda bounds the span, so it covers the collection alone and ends before any reporting
    // starts.
    auto collected = [&] {
        base::log::Span span("collect_edit_corrections");
        return ::tavo::edit::corrections::collect_edit_corrections(style_ids, edit_workspace_dir,
                                                                   reader);
    }();
    if (!collected.ok()) {
        const auto error =
            std::move(collected).error().context("Failed to collect edit corrections");
        TAVO_WARN(kTarget, "Failed to collect edit corrections from Lightroom catalogs: {}",
                  error.long_form());
    } else {
        TAVO_INFO(kTarget, "Finished collecting edit corrections");
        // Analytics are optional: a null sink skips the event, and a failed send is logged without
        // holding up the notifications below.
        if (analytics != nullptr) {
            auto sent = analytics->send_event("edit_correction_collection_completed",
                                              collection_summary(*collected));
            if (!sent.ok()) {
                TAVO_WARN(kTarget, "Failed to send correction collection analytics: {}",
                          sent.error().chain());
            }
        }
        for (const auto& result : *collected) {
            const auto path = result.catalog_path.string();
            if (!result.outcome.ok()) {
                const auto error = result.outcome.error().context(
                    "Failed to collect edit corrections from an lrcat");
                TAVO_WARN(kTarget, "Failed to collect corrections from {}: {}", path,
                          error.long_form());
                // The completion event goes out for a failed catalog too, carrying the error, so a
                // listener waiting for this path still hears its end.
                sse::notify_edit_correction_collection_completed(notifier, path, error);
                continue;
            }
            // Every record is announced, whether it is a correction or not, and before the
            // catalog's completion event. JSON nulls in the EXIF data and develop settings become
            // absent values.
            for (const auto& record : *result.outcome) {
                sse::notify_edit_image_exported_from_lightroom(
                    notifier,
                    {record.asset_id, record.style_id, record.is_correction,
                     record.exif_data.is_null() ? std::nullopt : std::optional(record.exif_data),
                     record.develop_settings.is_null() ? std::nullopt
                                                       : std::optional(record.develop_settings)});
            }
            sse::notify_edit_correction_collection_completed(
                notifier, path,
                sse::CorrectionCollectionSummary{result.correction_count,
                                                 std::chrono::milliseconds(result.duration_ms)});
        }
    }
    // Cleanup comes last, after the records have been reported.
    base::log::Span span("cleanup_outdated_correction_data");
    ::tavo::edit::corrections::cleanup_outdated_correction_data(edit_workspace_dir);
    TAVO_INFO(kTarget, "Finished correction data cleanup");
}

boost::asio::awaitable<base::Result<void>> EditOperator::upload_edit_corrections(
    std::string authorization, base::Uuid account_id, feature_flags::Features features) {
    // A local owner, copied into Release below, keeps the map and its mutex alive until the entry
    // has been removed.
    const auto collections = correction_collections_;
    // The key takes a copy of the authorization, because the original is moved into the work
    // further down. The features are not part of the key, so a joined call shares a run made with
    // the first caller's features.
    auto key = std::make_pair(authorization, account_id);
    std::optional<base::oneshot::Receiver<base::Result<void>>> joined;
    {
        // Looking up and registering happen under one lock, so two equal calls cannot both find
        // the map empty and both start. The block ends before the wait below, as a coroutine may
        // resume on another thread and a std::mutex must be unlocked by the thread that locked it.
        const std::lock_guard lock(collections->mu);
        const auto found = collections->running.find(key);
        if (found != collections->running.end()) {
            auto [tx, rx] = base::oneshot::channel<base::Result<void>>();
            found->second.push_back(std::move(tx));
            joined.emplace(std::move(rx));
        } else {
            // The empty list marks the collection as running. No co_await lies between here and
            // the creation of release, so the call cannot be dropped while suspended with its
            // entry left behind.
            collections->running.emplace(key,
                                         std::vector<base::oneshot::Sender<base::Result<void>>>());
        }
    }
    if (joined) {
        // Two results are nested here: the outer one fails when the sender went away without
        // sending, the inner one is the outcome of the call that did the work.
        auto outcome = co_await base::async_recv(*joined);
        if (!outcome.ok())
            co_return base::Error("the correction collection ended without an outcome");
        co_return std::move(outcome).value();
    }
    // The joined callers get the outcome, or learn that there is none when this call ends
    // without one (the engine stopping).
    struct Release {
        std::shared_ptr<CorrectionCollections> collections;
        std::pair<std::string, base::Uuid> key;
        std::optional<base::Result<void>> outcome;
        // Runs on a normal return, on an exception, and when the suspended coroutine is destroyed,
        // so later equal calls never join a run that has ended.
        ~Release() {
            std::vector<base::oneshot::Sender<base::Result<void>>> waiting;
            {
                const std::lock_guard lock(collections->mu);
                const auto found = collections->running.find(key);
                if (found == collections->running.end()) return;
                // The senders are taken out and the entry erased in one locked step. A call
                // arriving afterwards starts a new collection, and nobody can be added to a list
                // that is already being answered.
                waiting = std::move(found->second);
                collections->running.erase(found);
            }
            // Without an outcome the senders are destroyed unsent, which ends the wait of the
            // joined calls.
            if (!outcome) return;
            for (auto& to : waiting) {
                (void)to.send(outcome->ok() ? base::Result<void>()
                                            : base::Result<void>(outcome->error()));
            }
        }
    } release{collections, std::move(key), std::nullopt};
    auto outcome = co_await collect_and_upload_corrections(std::move(authorization), account_id,
                                                           std::move(features));
    // Stored as a copy because outcome itself is returned. It must be set before the return, since
    // the destructor passes on whatever it finds here.
    release.outcome = outcome.ok() ? base::Result<void>() : base::Result<void>(outcome.error());
    co_return outcome;
}

// Does the work for the one call that registered. Each early success means there was nothing to
// do, while failures inside single catalogs are only reported by the collection and do not surface
// here.
boost::asio::awaitable<base::Result<void>> EditOperator::collect_and_upload_corrections(
    std::string authorization, base::Uuid account_id, feature_flags::Features features) {
    auto listed = co_await list_styles(authorization, account_id, false, false);
    if (!listed.ok()) {
        co_return std::move(listed).error().context(
            "Failed to list styles for edit correction upload");
    }
    // Catalogue styles and bought presets carry an author: only the user's own are refined.
    std::vector<base::Uuid> style_ids;
    for (const auto& style : *listed) {
        if (style.allow_corrections && !style.author) style_ids.push_back(style.id);
    }
    // Checked before the runtime, so a user without suitable styles gets success even when the
    // operator has nothing to run on.
    if (style_ids.empty()) {
        TAVO_INFO(kTarget, "Skipping edit correction upload - no styles to correct");
        co_return base::ok();
    }
    if (!blocking_ || !edit_environment_ || !runtime_) {
        co_return base::Error("The edit operator has no runtime to work on");
    }
    // Copied because the collection uses it on another thread.
    const auto workspace = edit_environment_->edit_workspace_dir;
    // The catalogs are read in catalog reader children on the catalog lane; the collection
    // waits for each on its blocking worker, at most the children's deadlines.
    auto reader = [runtime = runtime_](const std::filesystem::path& catalog, double cutoff,
                                       const std::vector<base::Uuid>& styles)
        -> base::Result<::tavo::edit::corrections::CatalogCorrectionsRead> {
        // The read runs as a task on the runtime while the calling thread blocks in wait. The
        // reader may therefore only be called from a blocking worker; on a runtime thread it would
        // hold up the very threads that tasks need.
        auto read = base::spawn_task(
            runtime,
            ::tavo::edit::corrections::read_catalog_corrections_apart(catalog, cutoff, styles),
            "read_catalog_corrections");
        // An error of done means that the task itself failed, and is passed on like a failed read.
        auto done = read.wait();
        if (!done.ok()) return std::move(done).error();
        return std::move(done).value();
    };
    // Captures its own copies and shared owners instead of this, so the job does not reach back
    // into the operator from the worker thread.
    auto collect = [style_ids = std::move(style_ids), workspace, analytics = analytics_,
                    notifier = notifier_, reader = std::move(reader)] {
        run_edit_correction_collection(style_ids, workspace, analytics.get(), *notifier, reader);
        return true;
    };
    auto collected =
        co_await base::run_blocking(*blocking_, std::move(collect), "collect edit corrections");
    // Speaks only of the blocking job itself. The job returns true even when the collection inside
    // it failed, as that was already logged.
    if (!collected.ok()) {
        co_return std::move(collected)
            .error()
            .context("Join edit correction collection blocking async task")
            .context("Failed to collect corrections");
    }
    // With an error code the check does not throw, and an unreadable folder is treated as an
    // absent one. The folder decides and not this run's result, so data left by an earlier run is
    // uploaded even if this collection found nothing.
    std::error_code ec;
    const bool present =
        std::filesystem::exists(::tavo::edit::corrections::training_data_dir(workspace), ec);
    if (!present || ec) {
        TAVO_INFO(kTarget, "Skipping edit correction upload - no corrections were collected");
        co_return base::ok();
    }
    co_return start_correction_upload(std::move(authorization), account_id, std::move(features));
}

// Prepares all that the upload needs and starts it without waiting. Configuration and client
// errors are returned to the caller; what happens later in the task is not.
base::Result<void> EditOperator::start_correction_upload(std::string authorization,
                                                         base::Uuid account_id,
                                                         feature_flags::Features features) {
    const auto& env = *edit_environment_;
    // With no edit services nothing leaves the machine; the caller learns which setting.
    if (env.edit_services_base_url.empty()) {
        return base::Error("No edit services are configured (set --edit-services-base-url)")
            .with_status(503);
    }
    if (!runtime_ || !blocking_) return base::Error("The edit operator has no runtime to work on");
    auto client = ::tavo::edit::style::build_cloud_http_client(
        {env.edit_services_base_url, env.http_proxy},
        ::tavo::edit::style::bearer_token(authorization));
    if (!client.ok()) return std::move(client).error();
    // The input is moved into the task and carries its own client, features and folder path,
    // because the task goes on after this call has returned.
    edit::CorrectionUploadInput input;
    input.correction_folder = ::tavo::edit::corrections::training_data_dir(env.edit_workspace_dir);
    input.cloud = std::move(*client);
    input.features = std::move(features);
    input.notifier = notifier_;
    input.account_id = account_id;
    input.blocking = blocking_;
    input.executor = runtime_;
    input.timing = sharelink_timing_;
    (void)base::spawn_task(runtime_, operators::edit::upload_edit_corrections(std::move(input)),
                           "upload_edit_corrections");
    // Reports that the upload was started; the task handle is dropped, so its result does not come
    // back here.
    return base::Result<void>();
}

}  // namespace tavo::engine::operators
