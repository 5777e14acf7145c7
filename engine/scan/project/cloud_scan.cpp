/*
 * Takes one project through a cloud scan: finds or creates its cloud project, then uploads
 * previews and polls for results at the same time. run_cloud_scan works out which photos still
 * need uploading, waits for a sign-in and joins run_cloud_upload with poll_cloud_results, so that
 * the first to fail cancels the other. The uploader seals the cloud project with the planned count
 * once its photos are up; the poller saves and announces results until the service reports
 * completion, then reads them once more from the start. The branches share the record of uploads
 * under way and a slot for the first failure.
 */
#include "engine/scan/project/cloud_scan.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <source_location>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "cloud/cloud_api.hpp"
#include "cloud/session.hpp"
#include "engine/scan/project/cloud/results.hpp"
#include "engine/scan/project/cloud/upload_stream.hpp"
#include "engine/scan/project/project_status.hpp"
#include "engine/scan/sign_in_waits.hpp"
#include "engine/util/sort.hpp"
#include "engine/util/timer.hpp"
#include "features/active_asset_priority.hpp"
#include "query/projects.hpp"

namespace tavo::engine::scan::project {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using ::tavo::cloud::CloudApiError;
using ::tavo::cloud::CloudProjectStatus;
using SteadyClock = std::chrono::steady_clock;

// The level test spares only the write: a caller has already built the message and the fields by
// the time it runs.
void log_cloud(base::log::Level level, const char* target, std::string message,
               base::log::Fields fields) {
    if (!base::log::enabled(level, target)) return;
    base::log::write(level, target, std::move(message), std::move(fields),
                     std::source_location::current());
}

// The timer lives in the coroutine frame, so it stays valid for the whole wait. A cancellation
// arrives as an exception from the wait, which is how a branch pausing between tries ends at once
// when the other branch fails.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Keeps the fraction: 1500 ms become 1.5, where a cast to whole seconds would give 1.
double seconds_of(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The inner braces take the precision from `digits`, so 12.34 with one digit gives "12.3".
// Infinity and NaN are written as zero, which keeps the log fields numeric.
std::string fixed(double value, int digits) {
    if (!std::isfinite(value)) value = 0;
    return fmt::format("{:.{}f}", value, digits);
}

// Converts by numeric value alone, so both enums must give the same number to the same field.
// Reordering one of them would still compile and would sort the photos by another field.
util::SortField sort_field_of(SortField field) {
    return static_cast<util::SortField>(static_cast<std::uint8_t>(field));
}

// The seal's 409 reply as the error quotes it: the service's error document, else its text.
std::string reply_body(const CloudApiError& error) {
    // An error without a reply from the service has no body to quote, so its own display text
    // stands in. A body that is not text falls through to its debug form.
    const auto* response = error.error_response();
    if (!response) return error.display();
    if (const auto* text = response->body.body_text()) return *text;
    return response->body.debug();
}

// A failed branch of the upload task and the poller, carried through the awaitable
// operator so that the first failure cancels the other branch. The first failure is kept
// beside it: the operator may report the other branch's cancellation instead.
struct BranchFailed : std::exception {
    [[nodiscard]] const char* what() const noexcept override { return "cloud scan branch failed"; }
};

// Turns a failed Result into an exception, because the awaitable `&&` cancels its other side only
// when one side throws; a Result holding an error would count as a normal end. Exceptions thrown
// by the branch itself, cancellation among them, pass through without touching `first_failure`.
asio::awaitable<void> or_throw(asio::awaitable<base::Result<void>> branch,
                               std::shared_ptr<std::optional<base::Error>> first_failure) {
    auto result = co_await std::move(branch);
    if (result.ok()) co_return;
    // Stored before the throw, and only into an empty slot, so an error that the second branch
    // returns later cannot replace the one that ended the scan.
    if (!*first_failure) *first_failure = std::move(result).error();
    throw BranchFailed();
}

std::shared_ptr<const ::tavo::cloud::CloudApi> cloud_api_of(const ScanContext& context) {
    return context.cloud;
}

base::Error not_configured() { return base::Error(::tavo::cloud::kCloudNotConfigured); }

}  // namespace

// "none" means that no status has been read yet, which the poller's give-up messages can meet when
// no status check has succeeded.
std::string status_text(const std::optional<CloudProjectStatus>& status) {
    if (!status) return "none";
    return std::string(::tavo::cloud::wire_name(*status));
}

namespace {

// The service refused the call's token: it expired, or its user signed out meanwhile.
bool unauthorized(const CloudApiError& error) { return error.status() == std::uint16_t{401}; }

// Waits for a sign-in whose token is not `stale`, the project saying meanwhile that it
// waits; whether one came.
asio::awaitable<bool> renew_sign_in(std::shared_ptr<const ::tavo::cloud::CloudApi> api,
                                    std::shared_ptr<const ScanContext> context,
                                    base::Uuid project_id, std::string stale) {
    // Lives until the coroutine ends, so the project counts as waiting exactly as long as the wait
    // lasts, also when it is cancelled. The shared pointers are taken by value for the same
    // reason: the frame keeps both objects alive while it is suspended.
    SignInWaits::Waiting waiting(context->sign_in_waits.get(), project_id);
    log_cloud(base::log::Level::Info, kCloudScanTarget, "Cloud scan waiting for sign-in",
              {{"project_id", project_id.to_hyphenated()},
               {"reason", "the service refused the sign-in"}});
    co_return co_await api->wait_for_new_sign_in(std::move(stale));
}

}  // namespace

// Returns the cloud project id stored for this project, or creates a cloud project and stores its
// id. The id is read from the database rather than from `project`, so an interrupted scan resumes
// with the cloud project it already has instead of making a second one. `project` and the other
// references must stay valid until the coroutine ends.
asio::awaitable<base::Result<base::Uuid>> ensure_cloud_project(data::Project& project,
                                                               const ScanContext& context,
                                                               const ::tavo::cloud::CloudApi& api,
                                                               const cloud::CloudTimings& timings,
                                                               const cloud::SignInRenewal& renew) {
    std::optional<base::Uuid> stored;
    {
        // The inner block gives the connection back before the calls to the service, which may
        // wait long for a retry or a sign-in. A project without a row leaves `stored` empty and is
        // treated like one without a cloud project.
        auto pool = context.pool;
        auto conn = pool.get();
        if (!conn.ok()) co_return std::move(conn).error();
        auto row = query::projects::select_project_by_id(**conn, project.id);
        if (!row.ok()) co_return std::move(row).error();
        if (*row) stored = (*row)->cloud_project_id;
    }
    if (stored) {
        log_cloud(base::log::Level::Info, kCloudScanTarget, "Resuming existing cloud project",
                  {{"cloud_project_id", stored->to_hyphenated()}});
        co_return *stored;
    }
    std::optional<::tavo::cloud::CloudProjectInfo> info;
    cloud::MakingRetries retries(timings.retry_delay, timings);
    for (;;) {
        // Read before the call, so that a 401 can be matched with the token in use when the call
        // was made. If someone signs in while the call is under way, the new token differs from
        // this one and the renewal can accept it.
        const std::string authorization = api.authorization_header();
        auto created = co_await api.create_cloud_project(project.name);
        if (created.ok()) {
            info = std::move(created).value();
            break;
        }
        const auto& error = created.error();
        // A renewed sign-in repeats the call without asking `retries`, so an expired token uses up
        // no attempt. When there is no renewal, or it brings no new token, the 401 goes on to be
        // handled like other errors.
        if (unauthorized(error) && renew && co_await renew(authorization)) continue;
        const auto outcome = ::tavo::cloud::call_outcome(error);
        // Read before another() is asked, so the error and the log entry both quote the count as
        // it stood when this attempt failed.
        const int tried = retries.tries();
        if (!retries.another(outcome)) {
            co_return error.to_error().context(
                fmt::format("creating the cloud project ({} attempts)", tried));
        }
        const auto pause = retries.pause(error.retry_after(), timings);
        // Only the log entry differs between the two cases; the pause and the next attempt are the
        // same. Whether an unknown outcome may be tried again was already settled by another().
        if (outcome == ::tavo::cloud::CallOutcome::Unknown) {
            // The service has no call that lists its projects: one it made of the lost
            // request cannot be found again, only named here.
            log_cloud(base::log::Level::Warn, kCloudScanTarget,
                      "Creating the cloud project failed, and the service may have made it; "
                      "trying once more, so the service may be left with a cloud project this "
                      "engine does not know",
                      {{"project_id", project.id.to_hyphenated()},
                       {"attempt", std::to_string(tried)},
                       {"pause_ms", std::to_string(pause.count())},
                       {"error", error.to_error().chain()}});
        } else {
            log_cloud(base::log::Level::Warn, kCloudScanTarget,
                      "Creating the cloud project failed; retrying",
                      {{"project_id", project.id.to_hyphenated()},
                       {"attempt", std::to_string(tried)},
                       {"pause_ms", std::to_string(pause.count())},
                       {"error", error.to_error().chain()}});
        }
        co_await sleep_for(pause);
    }
    // The loop is left by `break` only after `info` was filled, so it holds a value here.
    const auto id = info->id;
    log_cloud(base::log::Level::Info, kCloudScanTarget, "Created cloud project",
              {{"cloud_project_id", id.to_hyphenated()}});
    // A fresh connection is taken only now, so none was held during the calls and pauses above.
    // Storing the id is what lets a later scan take the resume path; if it fails, the scan ends
    // with the database error before anything is uploaded.
    auto pool = context.pool;
    auto conn = pool.get();
    if (!conn.ok()) co_return std::move(conn).error();
    auto set = query::projects::set_cloud_project_id_query(**conn, project.id, id);
    if (!set.ok()) co_return std::move(set).error();
    co_return id;
}

// Uploads the previews of `to_upload`, sets the project's status, then seals the cloud project.
// The order matters: the seal states how many images the service should have, so it comes only
// after the stream has run dry without a failure. With nothing to upload, the stream yields no
// item and the seal still takes place, which lets a scan resumed after its last upload finish.
asio::awaitable<base::Result<void>> run_cloud_upload(CloudUploadInputs inputs) {
    const auto started = SteadyClock::now();
    // Counted now because the list is moved into the pipeline further down. It covers this run's
    // uploads only, unlike `planned_total`.
    const auto asset_count = inputs.to_upload.size();
    const auto& context = *inputs.context;

    std::optional<base::watch::Receiver<ScanOrder>> order;
    std::shared_ptr<features::ActiveAssetPriority> active;
    if (inputs.scan_order) {
        order = inputs.scan_order->order;
        active = inputs.scan_order->active_asset;
    }
    if (order) {
        // Reading the order also marks it as seen, so the queue re-sorts only for changes made
        // after this sort. Reading it without the mark would make the first pull sort the same
        // list again.
        const auto current = order->borrow_and_update();
        util::sort_assets_groups(
            inputs.to_upload, sort_field_of(current.field),
            current.descending ? util::SortOrder::Descending : util::SortOrder::Ascending);
    }
    // The start is an index into the list as just sorted, so this search must follow the sort. If
    // the viewed photo is not among those to upload, for example because it went up in an earlier
    // run, the queue starts at 0.
    std::size_t start = 0;
    if (active) {
        const auto viewed = co_await active->active_asset();
        if (viewed) {
            const auto it =
                std::find_if(inputs.to_upload.begin(), inputs.to_upload.end(),
                             [&](const data::AssetGroup& g) { return g.asset.id == *viewed; });
            if (it != inputs.to_upload.end())
                start = static_cast<std::size_t>(it - inputs.to_upload.begin());
        }
    }

    // Declared outside the block below because the stream keeps references to the first two
    // timers. The stream is gone by the time they are finished and read.
    util::Timer read_time;
    util::Timer process_time;
    util::Timer upload_time;
    std::uint64_t total_bytes = 0;
    std::vector<base::Error> failed;
    {
        cloud::PreviewUploadInputs pipeline;
        pipeline.assets = std::move(inputs.to_upload);
        pipeline.start = start;
        // Handed over together with its mark of what was seen. The queue follows this same
        // receiver from here on, and it must not be used again in this function.
        pipeline.order = std::move(order);
        pipeline.active_asset = active;
        pipeline.context = inputs.context;
        pipeline.api = inputs.api;
        pipeline.cloud_project_id = inputs.cloud_project_id;
        pipeline.timings = inputs.timings;
        pipeline.activity = std::make_shared<util::SharedTimer>();
        pipeline.renew_sign_in = inputs.renew;
        pipeline.under_way = inputs.under_way;
        auto running = upload_time.start();
        cloud::PreviewUploadStream stream(std::move(pipeline), read_time, process_time);
        // One photo that cannot be uploaded does not stop the others: each failure is
        // logged as it comes, and the project fails with them once the rest went up. A run
        // of failures as long as the uploads at once is the service's, not the photos'.
        std::size_t in_a_row = 0;
        // Items come in the order in which uploads finish, not in queue order, so the run of
        // failures counted here is one of consecutive finishes. Nine failures followed by one
        // success start the count again at 0.
        while (auto item = co_await stream.next()) {
            if (!item->ok()) {
                log_cloud(base::log::Level::Warn, kCloudUploadTarget,
                          "A photo could not be uploaded; going on with the others",
                          {{"project_id", inputs.project_id.to_hyphenated()},
                           {"error", item->error().chain()}});
                failed.push_back(std::move(*item).error());
                // Ten failures in a row end the loop. Leaving the block then destroys the stream,
                // which stops the uploads still under way and leaves the queued photos untried.
                // With 100 photos of which the first ten to finish fail, the error says 10 of 100.
                if (++in_a_row >= cloud::kUploadConcurrency) break;
                continue;
            }
            in_a_row = 0;
            total_bytes += **item;
        }
        running.release();
    }
    // Returning here skips both the status change and the seal, so the cloud project stays open
    // and a later scan can add the photos not yet marked as uploaded. Moving the first error out
    // does not change failed.size(), so the count in the text is right whatever the order of
    // evaluation.
    if (!failed.empty()) {
        // The first failure stands for them all: its text, which names its photo, follows
        // in the scan's failure, said once.
        co_return std::move(failed.front())
            .context(
                fmt::format("{} of {} photos could not be uploaded", failed.size(), asset_count));
    }

    auto writing =
        update_project_status(context, inputs.project_id, {}, data::ProjectStatus::METADATAREAD);
    auto written = co_await std::move(writing);
    if (!written.ok()) co_return std::move(written).error();

    const auto cloud_id = inputs.cloud_project_id.to_hyphenated();
    const auto seal_context =
        fmt::format("sealing cloud project {} at {} images", cloud_id, inputs.planned_total);
    // A new set of retries with its own pause, so attempts spent on creating the cloud project do
    // not reduce those for the seal.
    cloud::MakingRetries retries(inputs.timings.seal_pause, inputs.timings);
    for (;;) {
        const std::string authorization = inputs.api->authorization_header();
        // The seal gives the planned total, not this run's uploads, because photos from earlier
        // runs belong to the same cloud project. With 50 planned and 20 already up, this run
        // uploads 30 and seals at 50.
        auto sealed =
            co_await inputs.api->seal_cloud_project(inputs.cloud_project_id, inputs.planned_total);
        if (sealed.ok()) {
            log_cloud(
                base::log::Level::Info, kCloudUploadTarget, "Sealed cloud project",
                {{"cloud_project_id", cloud_id}, {"count", std::to_string(inputs.planned_total)}});
            break;
        }
        const auto& error = sealed.error();
        // As with creating the cloud project, a 401 answered by a new sign-in repeats the seal
        // without costing an attempt.
        if (unauthorized(error) && inputs.renew && co_await inputs.renew(authorization)) continue;
        const auto status = error.status();
        // A conflict ends the scan without a retry: the next attempt would send the same count.
        // The reply is quoted because it may hold the service's side of the disagreement.
        if (status && *status == 409) {
            co_return base::Error(fmt::format(
                "Cloud project {} rejected a seal of {} images: the service disagrees about how "
                "many images were registered ({})",
                cloud_id, inputs.planned_total, reply_body(error)));
        }
        const int tried = retries.tries();
        if (!retries.another(::tavo::cloud::call_outcome(error)))
            co_return error.to_error().context(seal_context);
        const auto pause = retries.pause(error.retry_after(), inputs.timings);
        log_cloud(base::log::Level::Warn, kCloudUploadTarget, "Seal failed; retrying",
                  {{"cloud_project_id", cloud_id},
                   {"attempt", std::to_string(tried)},
                   {"pause_ms", std::to_string(pause.count())},
                   {"error", error.to_error().chain()}});
        co_await sleep_for(pause);
    }

    const auto elapsed = std::max(SteadyClock::now() - started, SteadyClock::duration::zero());
    const auto [reads, read_total] = std::move(read_time).finish();
    const auto [processes, process_total] = std::move(process_time).finish();
    // This timer was started once around the whole stream, so its total is wall time with uploads
    // overlapping, and its run count says nothing about photos. The other two count one run per
    // photo and give the averages in the log.
    const auto [uploads, upload_total] = std::move(upload_time).finish();
    (void)uploads;
    // Bytes times 8 over 1048576 gives units of 1048576 bits, divided by the seconds: 10485760
    // bytes in 4 seconds are 80 such units, logged as 20.0.
    const double upload_secs = seconds_of(upload_total);
    // A run that uploaded nothing, or took no measurable time, reports no speed.
    const double speed =
        upload_secs > 0 ? static_cast<double>(total_bytes) * 8.0 / 1048576.0 / upload_secs : 0.0;
    // A run without photos has zero reads and encodes; the checks on those counts log 0.000
    // instead of dividing by zero.
    log_cloud(base::log::Level::Info, kCloudUploadTarget, "Cloud upload complete",
              {{"project_id", inputs.project_id.to_hyphenated()},
               {"cloud_project_id", cloud_id},
               {"asset_count", std::to_string(asset_count)},
               {"planned_total", std::to_string(inputs.planned_total)},
               {"total_bytes", std::to_string(total_bytes)},
               {"elapsed_secs", fixed(seconds_of(elapsed), 1)},
               {"upload_speed_mbps", fixed(speed, 1)},
               {"secs_per_image_read", fixed(reads ? seconds_of(read_total) / reads : 0.0, 3)},
               {"secs_per_image_process",
                fixed(processes ? seconds_of(process_total) / processes : 0.0, 3)}});
    co_return base::ok();
}

namespace {

// The steps of the poller that touch the database, on the scan's blocking pool. The
// tracker is shared with the blocking job, so a poller dropped meanwhile leaves it valid.
asio::awaitable<base::Result<bool>> save_page(std::shared_ptr<const ScanContext> context,
                                              std::shared_ptr<cloud::CloudResultsTracker> tracker,
                                              std::vector<::tavo::cloud::CloudImage> images) {
    // The page is moved into the job, and the tracker and context are held by shared pointer, so
    // the job depends on nothing in the poller's frame.
    auto job = [context, tracker, images = std::move(images)] {
        return cloud::save_cloud_results_page(images, *tracker, *context);
    };
    // The poller is suspended until the job is done, so it does not read the tracker while the job
    // changes it.
    co_return co_await base::run_blocking(context->blocking_pool(), std::move(job),
                                          "save_cloud_results_page");
}

// Runs one of two announcements on the blocking pool: the provisional one while results are still
// coming in, the final one after the drain found enough of them.
asio::awaitable<base::Result<void>> announce(std::shared_ptr<const ScanContext> context,
                                             std::shared_ptr<cloud::CloudResultsTracker> tracker,
                                             base::Uuid project_id, bool final) {
    auto job = [context, tracker, project_id, final] {
        return final ? cloud::announce_final_scenes(project_id, *tracker, *context)
                     : cloud::announce_provisional_scenes(*tracker, project_id, *context);
    };
    co_return co_await base::run_blocking(context->blocking_pool(), std::move(job),
                                          "announce_scenes");
}

}  // namespace

// Polls until the service reports completion, then drains the results and checks their number. It
// starts alongside the uploads, so empty pages are normal at first. It ends with an error on too
// many failed calls in a row, a failed save or announcement, a failed cloud project, or a
// standstill longer than the limit.
asio::awaitable<base::Result<void>> poll_cloud_results(CloudResultsInputs inputs) {
    const auto cloud_id = inputs.cloud_project_id.to_hyphenated();
    auto tracker = std::make_shared<cloud::CloudResultsTracker>();
    tracker->planned.insert(inputs.planned.begin(), inputs.planned.end());
    // One counter serves both the results call and the status check, and a success of either puts
    // it back to 0.
    std::uint32_t failures = 0;
    std::uint32_t tick = 0;
    std::optional<CloudProjectStatus> last_status;
    // Counted from the start of polling, so the limit also covers the time before the first
    // result. Later it moves on when the cursor changes, more images are saved, the status changes
    // or a new sign-in arrives.
    auto last_progress = SteadyClock::now();

    for (;;) {
        // 1. The results since a little before the newest seen.
        std::optional<base::Timestamp> since;
        // Asking from before the newest result catches images that turn up slightly out of order.
        // The same image can therefore come back in several polls, which is why progress is judged
        // by the tracker and not by the size of a page. Without a cursor the request has no lower
        // bound.
        if (tracker->cursor) since = *tracker->cursor - kResultsOverlap;
        const std::string authorization = inputs.api->authorization_header();
        auto page = co_await inputs.api->get_cloud_project_images(inputs.cloud_project_id, since,
                                                                  kResultsPageLimit);
        if (!page.ok() && unauthorized(page.error()) && inputs.renew) {
            // Not a failure of the service: the poll is asked again with the new token.
            if (co_await inputs.renew(authorization)) {
                // The time spent waiting for a person to sign in must not count as a standstill,
                // or a long wait would end the scan right after the sign-in.
                last_progress = SteadyClock::now();
                continue;
            }
        }
        if (!page.ok()) {
            ++failures;
            auto error = std::move(page).error().to_error();
            if (failures >= kMaxConsecutiveFailures) {
                co_return error.context(
                    fmt::format("polling results for cloud project {} failed {} times in a row",
                                cloud_id, failures));
            }
            log_cloud(base::log::Level::Warn, kCloudResultsTarget,
                      "Results poll failed; retrying on the next tick",
                      {{"cloud_project_id", cloud_id},
                       {"consecutive_failures", std::to_string(failures)},
                       {"error", error.chain()}});
        } else {
            failures = 0;
            // Both values are copied before the save because the job changes the tracker itself. A
            // page that only repeats known results leaves them equal and does not count as
            // progress.
            const auto cursor_before = tracker->cursor;
            const auto saved_before = tracker->saved.size();
            auto saved = co_await save_page(inputs.context, tracker, std::move(page).value());
            // A failed save ends the scan at once; only calls to the service are given further
            // ticks.
            if (!saved.ok()) co_return std::move(saved).error();
            if (tracker->cursor != cursor_before || tracker->saved.size() != saved_before)
                last_progress = SteadyClock::now();
            // Announces only when the save returned true and at least one image has been saved, so
            // a poll before the first result announces nothing.
            if (*saved && !tracker->saved.empty()) {
                auto announced =
                    co_await announce(inputs.context, tracker, inputs.project_id, false);
                if (!announced.ok()) co_return std::move(announced).error();
            }
        }

        // 2. The project's status on the first tick and every fifth.
        const bool first = tick == 0;
        // Counted before the test, so the check runs on passes 1, 5, 10, 15 and so on. The first
        // pass needs `first` because the counter is already 1 there.
        ++tick;
        if (first || tick % 5 == 0) {
            const std::string status_authorization = inputs.api->authorization_header();
            auto info = co_await inputs.api->get_cloud_project(inputs.cloud_project_id);
            if (!info.ok() && unauthorized(info.error()) && inputs.renew &&
                co_await inputs.renew(status_authorization)) {
                last_progress = SteadyClock::now();
                continue;
            }
            if (!info.ok()) {
                ++failures;
                auto error = std::move(info).error().to_error();
                if (failures >= kMaxConsecutiveFailures) {
                    co_return error.context(
                        fmt::format("checking status of cloud project {} failed {} times in a row",
                                    cloud_id, failures));
                }
                log_cloud(base::log::Level::Warn, kCloudResultsTarget,
                          "Cloud project status check failed; retrying on the next tick",
                          {{"cloud_project_id", cloud_id},
                           {"consecutive_failures", std::to_string(failures)},
                           {"error", error.chain()}});
            } else {
                failures = 0;
                const auto status = info->status;
                // `last_status` starts empty, so the first status read also counts as a change and
                // restarts the progress clock.
                if (status != last_status) {
                    last_status = status;
                    last_progress = SteadyClock::now();
                }
                // Leaves the polling loop for the drain. Results may have arrived since the page
                // read above, so completion alone does not mean that they have been saved.
                if (status == CloudProjectStatus::Completed) break;
                if (status == CloudProjectStatus::Failed) {
                    co_return base::Error(
                        fmt::format("Cloud project {} failed during processing", cloud_id));
                }
            }
        }

        // 3. Giving up on a project that stands still.
        const auto elapsed =
            std::max(SteadyClock::now() - last_progress, SteadyClock::duration::zero());
        // Checked on failed ticks too, since a failed call does not move `last_progress`. Steady
        // uploads alone do not move it either: only results, a status change or a renewed sign-in
        // do.
        if (elapsed >= inputs.timings.no_progress_limit) {
            const auto stalled =
                inputs.under_way ? inputs.under_way->names() : std::vector<std::string>();
            if (!stalled.empty()) {
                // Nothing came back because nothing got there: the uploads are what stood
                // still.
                co_return base::Error(fmt::format(
                    "Cloud project {} has produced no results and no status change for {} "
                    "seconds while the uploads of {} were still under way (last status {}, {} "
                    "images saved); giving up rather than waiting forever",
                    cloud_id, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(),
                    fmt::join(stalled, ", "), status_text(last_status), tracker->saved.size()));
            }
            co_return base::Error(fmt::format(
                "Cloud project {} has produced no results and no status change for {} seconds "
                "(last status {}, {} images saved); giving up rather than polling forever",
                cloud_id, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(),
                status_text(last_status), tracker->saved.size()));
        }
        co_await sleep_for(inputs.timings.poll_tick);
    }

    // The final drain: every result from the start, page by page.
    std::optional<base::Timestamp> drain_cursor;
    std::uint64_t drain_total = 0;
    // The cursor starts empty, so the drain does not depend on what polling has seen and picks up
    // results it passed over. Each further page is asked from the newest time of the one before,
    // and the page ceiling bounds the loop.
    for (int page_number = 1; page_number <= kDrainPages; ++page_number) {
        std::optional<std::vector<::tavo::cloud::CloudImage>> page;
        std::optional<base::Error> last_error;
        // Every page has its own attempts, so trouble with one page does not use up those of the
        // next. A pause follows each failure, the last one included.
        for (int attempt = 1; attempt <= kDrainAttempts; ++attempt) {
            auto got = co_await inputs.api->get_cloud_project_images(
                inputs.cloud_project_id, drain_cursor, kResultsPageLimit);
            if (got.ok()) {
                page = std::move(got).value();
                break;
            }
            last_error = std::move(got).error().to_error();
            log_cloud(base::log::Level::Warn, kCloudResultsTarget, "Final drain failed; retrying",
                      {{"cloud_project_id", cloud_id},
                       {"attempt", std::to_string(attempt)},
                       {"error", last_error->chain()}});
            co_await sleep_for(inputs.timings.drain_pause);
        }
        // No page after the loop means that every attempt failed, so `last_error` holds the latest
        // failure.
        if (!page) {
            co_return last_error->context(
                fmt::format("final results drain for cloud project {}", cloud_id));
        }
        if (page->empty()) break;
        drain_total += page->size();
        // Taken before the page is moved into the save. front() is valid because an empty page has
        // already ended the loop, and the maximum is searched for, so the order within a page does
        // not matter.
        base::Timestamp newest = page->front().updated_at;
        for (const auto& image : *page) newest = std::max(newest, image.updated_at);
        auto saved = co_await save_page(inputs.context, tracker, std::move(*page));
        if (!saved.ok()) co_return std::move(saved).error();
        // A page that brings nothing newer than the cursor would be returned again and again. If
        // page one ends at 12:00 and page two, asked from 12:00, holds only images of 12:00, the
        // drain stops. The test follows the save so that this last page is kept, and it is skipped
        // on the first page, which has no cursor.
        if (drain_cursor && newest <= *drain_cursor) break;
        drain_cursor = newest;
        // Reached on the last allowed page only if it still brought newer results. This is not an
        // error in itself: the count below decides whether enough was saved.
        if (page_number == kDrainPages) {
            log_cloud(base::log::Level::Warn, kCloudResultsTarget,
                      "Final drain hit its page ceiling; giving up rather than paging forever",
                      {{"cloud_project_id", cloud_id}, {"total", std::to_string(drain_total)}});
        }
    }
    log_cloud(base::log::Level::Debug, kCloudResultsTarget, "Drained final cloud results",
              {{"cloud_project_id", cloud_id}, {"total", std::to_string(drain_total)}});

    // The service's word is checked against what was actually saved, photos from earlier runs
    // included. With 50 planned and 49 saved the scan fails, and the final announcement is not
    // made.
    if (tracker->saved.size() < inputs.planned_total) {
        co_return base::Error(fmt::format(
            "Cloud project {} reports completed but only {} of {} images have results saved",
            cloud_id, tracker->saved.size(), inputs.planned_total));
    }
    auto announced = co_await announce(inputs.context, tracker, inputs.project_id, true);
    if (!announced.ok()) co_return std::move(announced).error();
    log_cloud(base::log::Level::Info, kCloudResultsTarget, "Cloud results complete",
              {{"cloud_project_id", cloud_id}, {"saved", std::to_string(tracker->saved.size())}});
    co_return base::ok();
}

// Runs the whole cloud scan for `work`, the photos it has to account for, whether or not they are
// already uploaded. `project` and `inputs` are held by reference across every wait, so the caller
// must keep them alive until the coroutine ends.
asio::awaitable<base::Result<void>> run_cloud_scan(std::vector<data::AssetGroup> work,
                                                   data::Project& project,
                                                   const ProjectScanInputs& inputs,
                                                   cloud::CloudTimings timings) {
    const auto& context = *inputs.context;
    // The total and the ids are taken before uploaded photos are dropped from `work`, because the
    // seal and the results cover them too. Taken afterwards, a resumed scan would seal with too
    // small a number.
    const auto planned_total = static_cast<std::uint64_t>(work.size());
    if (planned_total == 0) {
        log_cloud(base::log::Level::Info, kCloudScanTarget,
                  "Cloud scan has no images; completing without creating a cloud project",
                  {{"project_id", project.id.to_hyphenated()}});
        co_return base::ok();
    }
    std::vector<base::Uuid> planned;
    planned.reserve(work.size());
    for (const auto& g : work) planned.push_back(g.asset.id);
    std::erase_if(work, [](const data::AssetGroup& g) {
        return g.asset.status.contains(data::AssetStatus::CLOUD_UPLOADED);
    });
    log_cloud(base::log::Level::Debug, kCloudScanTarget, "Starting cloud scan for project",
              {{"project_id", project.id.to_hyphenated()},
               {"planned_total", std::to_string(planned_total)},
               {"to_upload", std::to_string(work.size())}});

    auto api = cloud_api_of(context);
    if (!api) co_return not_configured();
    // A scan resumed at start runs before anyone has signed in: it waits for the token
    // rather than calling the service without one.
    {
        // Filled only when there is no token, so a signed-in project does not show as waiting. It
        // is destroyed with the block, right after the wait.
        std::optional<SignInWaits::Waiting> waiting;
        if (api->authorization_header().empty()) {
            waiting.emplace(context.sign_in_waits.get(), project.id);
            log_cloud(base::log::Level::Info, kCloudScanTarget, "Cloud scan waiting for sign-in",
                      {{"project_id", project.id.to_hyphenated()}});
        }
        co_await api->wait_for_sign_in();
    }
    // A token that expires mid-scan makes the scan wait for the next sign-in, not fail.
    cloud::SignInRenewal renew = [api, context = inputs.context,
                                  project_id = project.id](std::string stale) {
        return renew_sign_in(api, context, project_id, std::move(stale));
    };
    auto ensured = co_await ensure_cloud_project(project, context, *api, timings, renew);
    if (!ensured.ok()) co_return std::move(ensured).error();
    const auto cloud_project_id = *ensured;

    auto under_way = std::make_shared<cloud::UploadsUnderWay>();
    // Both input sets receive the same `under_way`: the upload pipeline keeps it up to date and
    // the poller reads the names from it when it gives up. `work` and `planned` are moved, so
    // neither may be used below.
    CloudUploadInputs upload{std::move(work), cloud_project_id,  project.id, planned_total,
                             inputs.context,  inputs.scan_order, api,        timings,
                             renew,           under_way};
    CloudResultsInputs results{inputs.context, api,           cloud_project_id,
                               project.id,     planned_total, std::move(planned),
                               timings,        renew,         under_way};
    auto failure = std::make_shared<std::optional<base::Error>>();
    try {
        // Both branches have to succeed. They depend on each other: the uploader seals the cloud
        // project, and the poller goes on until the service reports it completed. If one fails,
        // the operator cancels the other and waits for it to end before control leaves this
        // statement.
        co_await (or_throw(run_cloud_upload(std::move(upload)), failure) &&
                  or_throw(poll_cloud_results(std::move(results)), failure));
    } catch (const asio::multiple_exceptions& both) {
        // A scan cancelled from outside (a newer scan took its place) ends both branches
        // at once: it ends as the runner asked, with the first branch's cancellation, not
        // as a failure of its own.
        if (!*failure) std::rethrow_exception(both.first_exception());
    } catch (...) {
        // A failed branch ends the scan with its error.
        if (!*failure) throw;
    }
    // Only an error returned by a branch reaches this point as a failure; cancellations and
    // unexpected exceptions without a stored error were rethrown above.
    if (*failure) co_return std::move(**failure);
    log_cloud(base::log::Level::Info, kCloudScanTarget, "Cloud scan complete",
              {{"cloud_project_id", cloud_project_id.to_hyphenated()}});
    co_return base::ok();
}

}  // namespace tavo::engine::scan::project
