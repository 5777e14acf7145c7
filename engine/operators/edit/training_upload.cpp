/*
 * Carries a style's training files from conversion to upload. The stage built by
 * prepare_upload_training_data creates the style's folder, awaits upload_prepared and then removes
 * the folder. In between, a bounded set of preparation tasks report through one channel to a
 * single receiving loop; failed outcomes are dropped if enough files succeeded, and the rest
 * become one sharelink job. The stop token is tested between these steps, so a cancel ends the
 * stage as an error. run_training_upload_task stands apart: it runs whichever job it is given and
 * turns its end into one log record and at most one completion event.
 */
#include "engine/operators/edit/training_upload.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "edit/dng_convert.hpp"
#include "edit/training/local_data.hpp"
#include "edit/training/manifest.hpp"
#include "edit/training/upload.hpp"
#include "engine/sse/edit_events.hpp"
#include "os/remove_tree.hpp"
#include "xmp/training_upload.hpp"

namespace tavo::engine::operators::edit {
namespace {

namespace fs = std::filesystem;
namespace training = ::tavo::edit::training;
using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "tavo_revera_engin::operators::edit";

// Fractions are cut, so 2.9 s counts as 2. A start later than now gives 0, because a negative
// count cast to unsigned would become a huge number.
std::uint64_t whole_seconds_since(Clock::time_point start) {
    const auto elapsed = Clock::now() - start;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// Outcomes arrive in completion order, so the index is the way back to the file an outcome belongs
// to.
struct PreparationOutcome {
    std::size_t index = 0;  // into the training files
    // Starts as an error, so an outcome that was never filled in counts as a failure.
    Result<training::PreparedTrainingPhoto> prepared = Error("not prepared");
};

// What every preparation of one job shares.
struct PreparationProgress {
    base::Uuid style_id;
    std::shared_ptr<sse::SseNotifier> notifier;
    std::uint64_t total = 0;
    Clock::time_point start = Clock::now();
    // Counts failed preparations as well as successful ones, since the receiving loop calls
    // finished() for either.
    std::atomic<std::uint64_t> processed{0};

    // Counts one finished preparation and reports it when it is the first, the last or a
    // step of about a percent.
    void finished() {
        // fetch_add gives the value before the addition; adding 1 makes n the number of this
        // preparation counted from 1, so the fourth to finish sees 4.
        const std::uint64_t n = processed.fetch_add(1) + 1;
        if (!sse::training_progress_due(n, total)) return;
        const std::uint64_t elapsed = whole_seconds_since(start);
        const std::uint64_t remaining = sse::training_remaining_seconds(elapsed, n, total);
        TAVO_INFO(kTarget, "Training data preprocessing progress {}/{}, {}s elapsed, {}s remaining",
                  n, total, elapsed, remaining);
        if (notifier) {
            sse::notify_edit_training_preprocessing_progress(*notifier, style_id, n, total,
                                                             remaining);
        }
    }
};

// Prepares every file, at most `in_flight` at once; the outcomes in completion order.
boost::asio::awaitable<std::vector<PreparationOutcome>> run_preparation_stream(
    const TrainingUploadServices& services,
    std::shared_ptr<const std::vector<training::TrainingFile>> files, std::uint64_t in_flight) {
    auto progress = std::make_shared<PreparationProgress>();
    progress->style_id = services.style_id;
    progress->notifier = services.notifier;
    progress->total = files->size();

    const auto ex = co_await boost::asio::this_coro::executor;
    // Unbounded, so try_send in a preparation is never refused for lack of room. The queue stays
    // short all the same, as no more than in_flight preparations run at once.
    auto [tx, rx] = base::mpsc::unbounded<PreparationOutcome>();
    std::vector<PreparationOutcome> outcomes;
    outcomes.reserve(files->size());
    std::size_t next = 0;
    std::size_t running = 0;
    // Callers must have checked that next is below the number of files, as nothing here tests it
    // again.
    auto start_next = [&] {
        // The task captures its own copies instead of referring to services or next: next moves on
        // as soon as the task is spawned, and the shared file list stays alive for as long as a
        // preparation holds it.
        auto body = [files, index = next, environment = services.environment,
                     blocking = services.blocking, training_id = services.style_id,
                     tx]() mutable -> boost::asio::awaitable<void> {
            auto prepared = co_await prepare_training_file(*environment, blocking, training_id,
                                                           (*files)[index]);
            // A failed preparation is sent like a successful one, because the receiving loop
            // lowers running once per message and starts the next file from there.
            tx.try_send(PreparationOutcome{index, std::move(prepared)});
        };
        (void)base::spawn_task(ex, std::move(body), "prepare_training_data");
        ++next;
        ++running;
    };
    while (next < files->size() && running < in_flight) start_next();
    // Keeps the window full: each received outcome frees one place. With 10 files and in_flight 4,
    // files 0 to 3 start at once and file 4 starts when the first outcome arrives. in_flight must
    // be at least 1, or nothing starts and every file ends as lost.
    while (running != 0) {
        auto got = co_await base::async_recv(rx);
        if (!got.ok()) {
            // A preparation ended without its outcome (its executor went away).
            break;
        }
        --running;
        auto outcome = std::move(got).value();
        if (!outcome.prepared.ok()) {
            const auto& file = (*files)[outcome.index];
            outcome.prepared =
                std::move(outcome.prepared).error().context("Failed to prepare training data");
            TAVO_WARN(kTarget, "Failed to prepare training data for {} in {}: {}",
                      rurerizivo::lrcat_query::debug_text(file.source), file.lrcat_path.native(),
                      outcome.prepared.error().chain());
        }
        progress->finished();
        outcomes.push_back(std::move(outcome));
        // After a stop no further file starts, but the loop goes on until the preparations already
        // running have reported.
        if (next < files->size() && !services.stop.stop_requested()) start_next();
    }
    // Every file not heard of counts as failed.
    while (outcomes.size() < files->size()) {
        // The index is a filler, the position in outcomes and not that of the missing file. That
        // is enough because upload_prepared looks up a file by index only for successful outcomes.
        // The filling keeps one outcome per file, which the subtraction of failures from the total
        // relies on.
        outcomes.push_back(PreparationOutcome{outcomes.size(), Error("Preparation was lost")});
    }
    co_return outcomes;
}

// Counts the successful uploads of the first pass, reports about every percent, and tells of
// each uploaded asset.
struct UploadProgress {
    base::Uuid style_id;
    base::Uuid sharelink_id;
    std::shared_ptr<sse::SseNotifier> notifier;
    // The key must be the same text as the path given to the upload job, because finished() looks
    // it up by the path the upload reports back.
    std::unordered_map<std::string, base::Uuid> asset_ids;  // by prepared file
    Clock::time_point start = Clock::now();
    std::uint64_t uploaded = 0;  // only the uploading task touches it

    // Failed uploads leave the count alone, so n of pass_size speaks of files that arrived, not of
    // attempts.
    void finished(std::size_t pass_size, const Result<training::AssetUploadRequest>& outcome) {
        if (!outcome.ok()) return;
        const std::uint64_t n = ++uploaded;
        if (sse::training_progress_due(n, pass_size)) {
            const std::uint64_t elapsed = whole_seconds_since(start);
            const std::uint64_t remaining = sse::training_remaining_seconds(elapsed, n, pass_size);
            TAVO_INFO(kTarget, "Training data upload progress {}/{}, {}s elapsed {}s remaining", n,
                      pass_size, elapsed, remaining);
            if (notifier) {
                sse::notify_edit_training_upload_progress(*notifier, style_id, n, pass_size,
                                                          remaining);
            }
        }
        // Counting and logging work without a notifier; the record below, which reads the settings
        // from the file, is built only when someone is there to receive it.
        if (!notifier) return;
        // Uses find and not the index operator, which would insert an empty id for an unknown
        // path. Such a path is counted above but gets no event of its own.
        const auto found = asset_ids.find(outcome->path.native());
        if (found == asset_ids.end()) return;
        sse::TrainingUploadRecord record;
        record.asset_id = found->second;
        record.sharelink_id = sharelink_id;
        record.style_id = style_id;
        record.training_type = sse::TrainingType::Full;
        record.upload_url = std::string(outcome->upload_url.buffer());
        record.filepath = outcome->path.native();
        // The settings the file carries, as the upload read them; no EXIF reader is set up.
        record.develop_settings = xmp::read_file_develop_settings(outcome->path);
        sse::notify_edit_image_processed(*notifier, record);
    }
};

// Returns the native text unchanged when it is valid UTF-8 and an empty text otherwise, so the
// result is valid UTF-8 in either case.
std::string utf8_path_text(const fs::path& path) {
    const std::string& text = path.native();
    return base::is_valid_utf8(text) ? text : std::string();
}

// Holds services by reference across its waits, so the caller must keep them alive until this has
// finished; the stage does so by awaiting it directly.
boost::asio::awaitable<Result<void>> upload_prepared(const TrainingUploadServices& services,
                                                     training::TrainingUploadTarget target) {
    const std::string style = services.style_id.to_hyphenated();
    // Only the file list is moved out of target here; target.project stays whole and is used
    // further down. The list is const because the running preparations read it together.
    auto files =
        std::make_shared<const std::vector<training::TrainingFile>>(std::move(target.files));
    const std::uint64_t total = files->size();
    TAVO_INFO(kTarget, "Found {} files to be uploaded to style {}", total, style);

    const std::uint64_t configured = services.environment->dng_converter.batch_size;
    // A configured 0 means no limit of its own, which leaves the core count as the real bound.
    const std::uint64_t batch = configured == 0 ? kUnboundedPreparationBatch : configured;
    TAVO_INFO(kTarget, "Preparing upload training data in batches of {}", batch);
    // Each preparation is a converter process: never more of them than there are cores.
    const std::uint64_t cores = std::max(1U, std::thread::hardware_concurrency());
    // On 8 cores a batch size of 3 runs 3 at once, while 16 or an unset size runs 8.
    auto outcomes = co_await run_preparation_stream(services, files, std::min(batch, cores));
    // Tested before the failures are counted: a stop leaves files unstarted, these count as
    // failed, and the cancel would otherwise be reported as too few prepared files.
    if (services.stop.stop_requested()) co_return Error(training::kUploadCancelled);

    const auto failures = static_cast<std::uint64_t>(std::count_if(
        outcomes.begin(), outcomes.end(), [](const auto& o) { return !o.prepared.ok(); }));
    // Cannot wrap below zero, since outcomes holds exactly one entry per file.
    const std::uint64_t succeeded = total - failures;
    if (!enough_training_files_prepared(succeeded, total)) {
        TAVO_WARN(kTarget,
                  "Training data preparation failed with {} failures ({} in total, {} succeeded), "
                  "style_id: {}",
                  failures, total, succeeded, style);
        // First means first to finish, not first in the file list, because outcomes are in
        // completion order; files not heard of stand at the end.
        const auto first = std::find_if(outcomes.begin(), outcomes.end(),
                                        [](const auto& o) { return !o.prepared.ok(); });
        TAVO_WARN(kTarget, "First preparation failure: {}",
                  first == outcomes.end() ? std::string("Couldn't find an error")
                                          : first->prepared.error().chain());
        co_return Error("Failed to prepare assets for training data upload");
    }
    TAVO_INFO(kTarget,
              "Training data preparation succeeded with {} assets prepared ({} in total, {} "
              "failed, style_id: {})",
              succeeded, total, failures, style);

    std::vector<training::LocalAssetPath> prepared;
    prepared.reserve(succeeded);
    // Enough files succeeded at this point, so the remaining failures are logged and left out of
    // the upload.
    for (const auto& outcome : outcomes) {
        if (!outcome.prepared.ok()) {
            TAVO_WARN(kTarget, "Ignoring training data preparation failure: {}",
                      outcome.prepared.error().chain());
            continue;
        }
        prepared.push_back(training::LocalAssetPath{utf8_path_text(outcome.prepared->training_file),
                                                    (*files)[outcome.index].asset_id()});
    }

    auto progress = std::make_shared<UploadProgress>();
    progress->style_id = services.style_id;
    // The order matters from here on: the sharelink id and the asset ids are read before
    // target.project and prepared are moved into the job below.
    progress->sharelink_id = target.project.sharelink_id;
    progress->notifier = services.notifier;
    for (const auto& asset : prepared) progress->asset_ids.emplace(asset.path, asset.image_id);
    training::SharelinkUpload job;
    job.cloud = services.cloud;
    job.target = std::move(target.project);
    job.style_id = services.style_id;
    job.assets = std::move(prepared);
    job.corrections = false;
    job.upload = services.upload ? services.upload
                                 : training::cloud_asset_upload(services.cloud, services.blocking,
                                                                services.executor, services.stop);
    job.stop = services.stop;
    // The callback shares ownership of progress, so the counters live as long as the job may still
    // report.
    job.report = [progress](std::size_t pass_size,
                            const Result<training::AssetUploadRequest>& outcome) {
        progress->finished(pass_size, outcome);
    };
    job.timing = services.timing;
    auto uploaded = co_await training::upload_assets_to_sharelink(std::move(job));
    if (!uploaded.ok()) {
        co_return std::move(uploaded).error().context(
            "Failed to upload training data to the cloud");
    }
    co_return Result<void>();
}

}  // namespace

// env, training_id and file are references held across the wait, so the caller must keep all of
// them valid until the returned awaitable has finished.
boost::asio::awaitable<Result<training::PreparedTrainingPhoto>> prepare_training_file(
    const scan::EditEnvironment& env, std::shared_ptr<base::BlockingPool> blocking,
    const base::Uuid& training_id, const training::TrainingFile& file) {
    co_return co_await training::prepare_training_data(env.conversion(std::move(blocking)),
                                                       env.edit_workspace_dir, training_id,
                                                       file.source, file.lrcat_path);
}

bool enough_training_files_prepared(std::uint64_t succeeded, std::uint64_t total) {
    // The plain count wins over the share: 2000 of 10000 is enough although it is only 20 %, while
    // 1999 of 10000 falls through to the share and is refused.
    if (succeeded > kEnoughPreparedFiles) return true;
    // The lower bound of 1 avoids a division by zero: 0 of 0 gives a share of 0 and so counts as
    // not enough.
    const float share = static_cast<float>(succeeded) / std::max(static_cast<float>(total), 1.0F);
    return share >= kEnoughPreparedShare;
}

training::TrainingUploadStage prepare_upload_training_data(TrainingUploadServices services) {
    // The captured services live in this closure, not in the coroutine it starts, so the returned
    // stage must stay alive until the awaitable from its call has finished.
    return [services = std::move(services)](
               training::TrainingUploadTarget target) -> boost::asio::awaitable<Result<void>> {
        const base::log::Span span(base::log::Level::Info, kTarget, "prepare_upload_training_data");
        const std::string style = services.style_id.to_hyphenated();
        // No files to send is a success, not an error, and returns before the folder is created.
        if (target.files.empty()) {
            TAVO_INFO(kTarget,
                      "Training data hasn't changed for style {}, skipping upload & training steps",
                      style);
            co_return Result<void>();
        }
        // The folder the cancel of an upload and its clean-up remove.
        const fs::path folder = training::style_training_data_dir(
            services.environment->edit_workspace_dir, services.style_id);
        // With the error code overload a failure comes back as a value and not as an exception; a
        // folder that already exists is no error.
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            co_return Error::format("Failed to create training data folder {}: {}", folder.native(),
                                    ec.message());
        }
        auto uploaded = co_await upload_prepared(services, std::move(target));
        // The result is held back until the folder is gone. A failed removal is only logged and
        // does not turn a finished upload into a failure.
        if (auto removed = os::remove_tree(folder); !removed.ok()) {
            TAVO_WARN(kTarget, "Failed to remove converted training data {}: {}", folder.native(),
                      removed.error().chain());
        }
        co_return uploaded;
    };
}

boost::asio::awaitable<void> run_training_upload_task(base::Uuid style_id,
                                                      std::shared_ptr<sse::SseNotifier> notifier,
                                                      TrainingUploadJob job, base::StopToken stop) {
    // The job's own result travels inside the task's, so that a job that threw or was lost
    // is told apart from one that failed.
    struct JobOutcome {
        Result<void> result;
    };
    const auto ex = co_await boost::asio::this_coro::executor;
    auto body = [job = std::move(job)]() -> boost::asio::awaitable<JobOutcome> {
        auto result = co_await job();
        co_return JobOutcome{std::move(result)};
    };
    auto handle = base::spawn_task(ex, std::move(body), "training data upload");
    auto joined = co_await base::async_join(handle);
    std::optional<Error> error;
    if (!joined.ok()) {
        error =
            Error::format("Caught panic in training data upload task: {}", joined.error().chain());
    } else if (!joined->result.ok()) {
        error = std::move(joined->result).error().context("Failed to upload training data");
    }
    // Once stop has fired, any error counts as the cancel, whatever its text, and no completion
    // event is sent. A job that succeeded in spite of the stop carries no error and is still
    // reported as finished below.
    if (error && stop.stop_requested()) {
        TAVO_INFO(kTarget, "Training data upload for Edit style {} was cancelled",
                  style_id.to_hyphenated());
        co_return;
    }
    if (error) {
        TAVO_WARN(kTarget, "Failed to upload assets for Edit style {}: {}",
                  style_id.to_hyphenated(), error->chain());
    } else {
        TAVO_INFO(kTarget, "Finished uploading assets for Edit style {}", style_id.to_hyphenated());
    }
    // An empty error tells the receiver that the upload succeeded.
    if (notifier) sse::notify_edit_upload_completed(*notifier, style_id, error);
}

}  // namespace tavo::engine::operators::edit
