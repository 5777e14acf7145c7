#include "engine/operators/edit/training_resume.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "edit/style/listing.hpp"
#include "edit/training/local_data.hpp"
#include "edit/training/manifest.hpp"
#include "engine/operators/edit/training_upload.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "engine/sse/edit_events.hpp"
#include "rurerizivo/lrcat_query/upload_failures.hpp"

namespace tavo::engine::operators::edit {
namespace {

namespace fs = std::filesystem;
namespace training = ::tavo::edit::training;
using base::Error;
using base::Result;

bool file_status_readable(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

// The latest of `items` by `time`, a tie going to the later one in the list.
template <typename T, typename Time>
std::optional<T> latest_by(const std::vector<T>& items, Time time) {
    const T* best = nullptr;
    for (const auto& item : items) {
        if (best == nullptr || !(time(item) < time(*best))) best = &item;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

// What the upload task needs once the resume's checks passed.
struct ResumedUpload {
    ResumeServices services;
    training::TrainingUploadTarget target;
};

// The upload proper: the selected assets prepared and sent to the sharelink; the style's
// local training data removed only once that succeeded.
boost::asio::awaitable<Result<void>> upload_resumed_training_data(
    std::shared_ptr<ResumedUpload> job, base::StopToken stop) {
    const auto& services = job->services;
    TAVO_INFO(kResumeTarget, "Resuming training from preprocessing/upload on {} files",
              job->target.files.size());
    TrainingUploadServices upload{services.cloud,       services.blocking, services.executor,
                                  services.environment, services.style_id, services.notifier,
                                  services.timing,      services.upload,   std::move(stop)};
    auto stage = prepare_upload_training_data(std::move(upload));
    auto uploaded = co_await stage(std::move(job->target));
    if (!uploaded.ok()) co_return uploaded;
    auto remove = [workspace = services.environment->edit_workspace_dir,
                   style_id = services.style_id] {
        return training::remove_style_training_data(workspace, style_id);
    };
    // Its failure is logged where it happens; the upload itself succeeded.
    (void)co_await base::run_blocking(*services.blocking, std::move(remove),
                                      "remove training data");
    co_return base::ok();
}

// The outer task: runs the upload as a task of its own (which also stops at its next wait
// once the stop fires), turns its outcome into at most one error, reports it and sends it on
// the completion channel. A stopped upload reports nothing.
boost::asio::awaitable<void> run_resumed_training_upload(
    std::shared_ptr<ResumedUpload> job, base::StopToken stop,
    std::shared_ptr<std::atomic<bool>> finished, base::oneshot::Sender<Result<void>> completion) {
    using namespace boost::asio::experimental::awaitable_operators;
    const base::Uuid style_id = job->services.style_id;
    const auto notifier = job->services.notifier;
    struct InnerOutcome {
        bool stopped = false;
        Result<void> result;
    };
    auto body = [job, stop]() -> boost::asio::awaitable<InnerOutcome> {
        auto raced = co_await (upload_resumed_training_data(job, stop) || base::async_wait(stop));
        if (raced.index() == 1) co_return InnerOutcome{true, base::ok()};
        co_return InnerOutcome{false, std::move(std::get<0>(raced))};
    };
    auto inner =
        base::spawn_task(job->services.executor, std::move(body), "upload_resumed_training_data");
    auto joined = co_await base::async_join(inner);
    if (joined.ok() && joined->stopped) {
        TAVO_INFO(kResumeTarget, "Resumed upload for style {} was stopped",
                  style_id.to_hyphenated());
        finished->store(true);
        co_return;
    }
    std::optional<Error> error;
    if (!joined.ok()) {
        error = Error::format("Caught panic when resuming training data upload task: {}",
                              joined.error().message());
    } else if (!joined->result.ok()) {
        error = std::move(joined->result).error().context("Failed to resume training data upload");
    }
    if (error) {
        TAVO_WARN(kResumeTarget, "Failed to upload assets for resumed Edit style {}: {}",
                  style_id.to_hyphenated(), error->message());
        (void)sentry_util::capture_error_event(*error);
    } else {
        TAVO_INFO(kResumeTarget, "Completed resumed upload for style {}", style_id.to_hyphenated());
    }
    if (notifier) sse::notify_edit_upload_completed(*notifier, style_id, error);
    // The style may be uploaded again from here on.
    finished->store(true);
    (void)completion.send(
        error ? Result<void>(Error::format("Failed to upload assets for resumed Edit style {}: {}",
                                           style_id.to_hyphenated(), error->chain()))
              : base::ok());
}

}  // namespace

std::optional<cloud::SharelinkInfo> latest_sharelink(
    const std::vector<cloud::SharelinkInfo>& sharelinks) {
    return latest_by(sharelinks, [](const cloud::SharelinkInfo& s) { return s.created_at; });
}

std::optional<cloud::AssetLocationInfo> latest_asset_location(
    const std::vector<cloud::AssetLocationInfo>& locations) {
    return latest_by(locations, [](const cloud::AssetLocationInfo& l) { return l.created_at; });
}

boost::asio::awaitable<Result<ResumedUploadHandle>> resume_training_upload(
    ResumeServices services, UploadOperation registration, std::optional<ChosenSharelink> chosen) {
    const auto& cloud = services.cloud;
    const base::Uuid style_id = services.style_id;
    const std::string style = style_id.to_hyphenated();
    if (!services.environment || !services.blocking || !services.executor) {
        co_return Error("The edit operator has no runtime to work on");
    }
    if (!chosen) {
        auto listed = co_await cloud->get_project_sharelinks(style_id);
        if (!listed.ok()) co_return std::move(listed).error();
        auto latest = latest_sharelink(*listed);
        if (!latest) co_return Error("Couldn't get latest sharelink");
        chosen = ChosenSharelink{latest->id, std::nullopt};
    }
    const base::Uuid sharelink_id = chosen->id;
    const std::string sharelink = sharelink_id.to_hyphenated();
    TAVO_INFO(kResumeTarget, "Resuming upload for style {} using sharelink {}", style, sharelink);
    if (!chosen->status) {
        auto status = co_await cloud->get_project_sharelink_status(style_id, sharelink_id);
        if (!status.ok()) co_return std::move(status).error();
        chosen->status = std::move(*status);
    }
    cloud::SharelinkStatus status = std::move(*chosen->status);
    if (status.server_status != cloud::SharelinkServerStatus::Preparing ||
        status.required_assets.empty()) {
        co_return Error::format("Style {} is not waiting for assets, cannot resume upload", style)
            .with_status(400);
    }
    TAVO_INFO(kResumeTarget, "Found {} missing assets for sharelink {}",
              status.required_assets.size(), sharelink);

    const fs::path manifest =
        training::training_assets_manifest_path(services.environment->edit_workspace_dir, style_id);
    auto read = [manifest] { return training::read_manifest_training_files(manifest); };
    auto dataset = co_await base::run_blocking(*services.blocking, std::move(read),
                                               "get_current_training_dataset");
    if (!dataset.ok()) {
        co_return std::move(dataset)
            .error()
            .context("Failed to build training assets manifest")
            .context("Failed to fetch training data to resume style preprocessing");
    }
    std::unordered_set<base::Uuid> required;
    for (const auto& asset : status.required_assets) required.insert(asset.asset_id);
    std::vector<training::TrainingFile> selected;
    for (auto& file : *dataset) {
        if (required.contains(file.asset_id())) selected.push_back(std::move(file));
    }
    for (const auto& file : selected) {
        if (!file_status_readable(file.source.file_path)) {
            co_return Error::format("Asset {} not found at path {}",
                                    file.asset_id().to_hyphenated(), file.source.file_path.native())
                .with_status(404);
        }
    }
    TAVO_INFO(kResumeTarget,
              "All required training data for resuming upload are available for sharelink {}",
              sharelink);

    auto save =
        co_await cloud->get_account_product_id(services.account_id, cloud::ProductKind::Save);
    if (!save.ok()) co_return std::move(save).error();
    auto project = co_await cloud->get_select_project(style_id);
    if (!project.ok()) co_return std::move(project).error();
    auto locations = co_await cloud->get_project_asset_locations(style_id);
    if (!locations.ok()) co_return std::move(locations).error();
    const auto location = latest_asset_location(*locations);
    if (!location) co_return Error("Couldn't get latest asset location");

    TAVO_INFO(kResumeTarget, "Spawning background tasks for resuming upload for sharelink {}",
              sharelink);
    if (services.notifier) sse::notify_edit_training_upload_resume(*services.notifier, style_id);

    auto job = std::make_shared<ResumedUpload>();
    job->target.files = std::move(selected);
    job->target.project.project = std::move(*project);
    job->target.project.save_product_id = *save;
    job->target.project.asset_location_id = location->id;
    job->target.project.sharelink_id = sharelink_id;
    job->target.status = std::move(status);
    const auto executor = services.executor;
    job->services = std::move(services);
    auto [tx, rx] = base::oneshot::channel<Result<void>>();
    auto task = std::make_shared<base::TaskHandle<void>>(
        base::spawn_task(executor,
                         run_resumed_training_upload(job, registration.stop.token(),
                                                     registration.finished, std::move(tx)),
                         "run_resumed_training_upload"));
    TAVO_INFO(kResumeTarget, "Resumed upload for style {}", style);
    co_return ResumedUploadHandle{std::move(task), std::move(rx)};
}

boost::asio::awaitable<Result<ResumedUploadHandle>> resume_style_preprocessing(
    ResumeServices services, UploadOperation registration) {
    const base::Uuid style_id = services.style_id;
    const std::string style = style_id.to_hyphenated();
    TAVO_INFO(kResumeTarget, "Resuming preprocessing for style {}", style);
    auto project = co_await services.cloud->get_select_project(style_id);
    if (!project.ok()) {
        co_return std::move(project).error().context(
            "Failed to get project while trying to resume style");
    }
    auto listed = co_await services.cloud->get_project_sharelinks(style_id);
    if (!listed.ok()) {
        co_return std::move(listed).error().context(
            "Failed to list sharelinks while trying to resume style");
    }
    if (!listed->empty()) {
        co_return Error::format("Style {} already has sharelinks, cannot resume preprocessing",
                                style)
            .with_status(409);
    }
    TAVO_INFO(kResumeTarget, "Creating new sharelink for style {}", style);
    const base::Uuid written_id = project->id.is_nil() ? style_id : project->id;
    auto created =
        co_await services.cloud->create_project_sharelink(written_id, project->version_id);
    if (!created.ok()) co_return std::move(created).error().context("Failed to create sharelink");
    // Named first: a braced temporary inside a co_await is destroyed twice by some optimising
    // compilers.
    ChosenSharelink chosen{*created, std::nullopt};
    co_return co_await resume_training_upload(std::move(services), std::move(registration),
                                              std::move(chosen));
}

boost::asio::awaitable<void> record_resume_failure(std::shared_ptr<base::BlockingPool> blocking,
                                                   fs::path manifest, Error error) {
    rurerizivo::lrcat_query::UploadFailure failure;
    failure.timestamp = base::now_utc();
    failure.error_description = "Failed to resume: " + error.message();
    // A failure that names no status is an internal one, as every route answers it.
    failure.error_code = error.status().value_or(500);
    auto write = [manifest = std::move(manifest), failure] {
        return rurerizivo::lrcat_query::record_upload_failure(manifest, failure);
    };
    auto written = co_await base::run_blocking(*blocking, std::move(write), "log_resume_failure");
    if (!written.ok()) {
        TAVO_WARN(kResumptionTaskTarget, "Failed to log resume failure to manifest: {}",
                  written.error().chain());
    }
}

std::size_t count_resume_failures(const fs::path& manifest) {
    auto failures = rurerizivo::lrcat_query::read_upload_failures(manifest);
    if (!failures.ok()) {
        TAVO_WARN(kResumptionTaskTarget, "Failed to read upload failures from manifest: {}",
                  failures.error().chain());
        return 0;
    }
    return failures->size();
}

}  // namespace tavo::engine::operators::edit

namespace tavo::engine::operators::edit {

std::optional<UploadOperation> reserve_style_upload(UploadOperations& uploads,
                                                    const base::Uuid& style_id) {
    std::lock_guard lock(uploads.mu);
    auto it = uploads.value.find(style_id);
    if (it != uploads.value.end() && !it->second.finished->load()) return std::nullopt;
    UploadOperation reserved;
    uploads.value.insert_or_assign(style_id, reserved);
    return reserved;
}

void release_style_upload(UploadOperations& uploads, const base::Uuid& style_id,
                          const UploadOperation& reserved) {
    std::lock_guard lock(uploads.mu);
    auto it = uploads.value.find(style_id);
    if (it != uploads.value.end() && it->second.finished == reserved.finished) {
        uploads.value.erase(it);
    }
}

void attach_style_upload(UploadOperations& uploads, const base::Uuid& style_id,
                         const UploadOperation& reserved,
                         std::shared_ptr<base::TaskHandle<void>> task) {
    std::lock_guard lock(uploads.mu);
    auto it = uploads.value.find(style_id);
    if (it != uploads.value.end() && it->second.finished == reserved.finished) {
        it->second.task = std::move(task);
    }
}

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using ::tavo::edit::style::StyleStatus;

ResumeServices resume_services(const ResumptionInputs& inputs, const base::Uuid& style_id) {
    return ResumeServices{inputs.cloud,       inputs.account_id,    style_id,
                          inputs.environment, inputs.notifier,      inputs.blocking,
                          inputs.executor,    inputs.upload_timing, inputs.upload};
}

// One style of the check, to its end.
boost::asio::awaitable<void> resume_one_style(const ResumptionInputs& inputs,
                                              const ::tavo::edit::style::StyleInfo& info) {
    const base::Uuid style_id = info.id;
    const std::string style = style_id.to_hyphenated();
    const fs::path manifest = ::tavo::edit::training::training_assets_manifest_path(
        inputs.environment->edit_workspace_dir, style_id);
    // The look for a running upload and the style's registration are one step, so no other
    // upload of the style can start in between.
    auto reserved = reserve_style_upload(*inputs.uploads, style_id);
    if (!reserved) co_return;
    const auto release = [&] { release_style_upload(*inputs.uploads, style_id, *reserved); };
    auto count = [manifest]() -> std::optional<std::size_t> {
        if (!file_status_readable(manifest)) return std::nullopt;
        return count_resume_failures(manifest);
    };
    auto failures =
        co_await base::run_blocking(*inputs.blocking, std::move(count), "count upload failures");
    if (!failures.ok() || !*failures || **failures >= kResumeFailureLimit) {
        release();
        co_return;
    }
    const bool preprocessing = info.status == StyleStatus::Preprocessing;
    if (!preprocessing && info.status != StyleStatus::Uploading) {
        release();
        co_return;
    }
    TAVO_INFO(kResumptionTaskTarget, "Attempting to resume style {}", style);
    auto services = resume_services(inputs, style_id);
    // Awaited in a branch of its own: some optimising compilers break a co_await inside a
    // conditional operator.
    std::optional<base::Result<ResumedUploadHandle>> awaited;
    if (preprocessing) {
        awaited.emplace(co_await resume_style_preprocessing(std::move(services), *reserved));
    } else {
        awaited.emplace(co_await resume_training_upload(std::move(services), *reserved));
    }
    auto resumed = std::move(*awaited);
    if (!resumed.ok()) {
        release();
        TAVO_WARN(kResumptionTaskTarget, "Failed to resume style {}: {}", style,
                  resumed.error().chain());
        co_await record_resume_failure(inputs.blocking, manifest, std::move(resumed).error());
        co_return;
    }
    attach_style_upload(*inputs.uploads, style_id, *reserved, resumed->task);
    auto outcome = co_await base::async_recv(resumed->completion);
    if (!outcome.ok()) {
        // Stopped (the user cancelled the upload): no report, and nothing to hold against the
        // style.
        TAVO_WARN(kResumptionTaskTarget, "Failed to complete resumed upload for style {}: {}",
                  style, "the upload ended without reporting its outcome");
        co_return;
    }
    auto result = std::move(outcome).value();
    if (result.ok()) {
        TAVO_INFO(kResumptionTaskTarget, "Successfully completed resumed upload for style {}",
                  style);
        co_return;
    }
    TAVO_WARN(kResumptionTaskTarget, "Failed to complete resumed upload for style {}: {}", style,
              result.error().chain());
    // Counted like a failed start, so a style whose upload keeps failing is given up on.
    co_await record_resume_failure(inputs.blocking, manifest, std::move(result).error());
}

}  // namespace

boost::asio::awaitable<void> run_style_resumption_check(const ResumptionInputs& inputs) {
    auto styles = co_await ::tavo::edit::style::list_account_styles(
        inputs.cloud, inputs.account_id, inputs.environment->edit_workspace_dir);
    if (!styles.ok()) {
        TAVO_WARN(kResumptionTaskTarget, "Failed to list styles for style resumption: {}",
                  styles.error().message());
        co_return;
    }
    for (const auto& info : *styles) co_await resume_one_style(inputs, info);
}

boost::asio::awaitable<void> resumption_task(ResumptionInputs inputs, base::StopToken cancel,
                                             std::shared_ptr<std::atomic<bool>> ended) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Clock = std::chrono::steady_clock;
    struct EndMark {
        std::shared_ptr<std::atomic<bool>> ended;
        ~EndMark() {
            if (ended) ended->store(true);
        }
    } mark{std::move(ended)};
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    auto due = Clock::now();
    for (;;) {
        timer.expires_at(due);
        auto woke = co_await (base::async_wait(cancel) || base::async_wait(inputs.shutdown) ||
                              timer.async_wait(boost::asio::use_awaitable));
        if (woke.index() != 2) {
            TAVO_INFO(kResumptionTaskTarget, "Style resumption task cancelled");
            co_return;
        }
        // A late tick is taken at once and the next one counted from it: no burst.
        due = std::max(due, Clock::now()) + inputs.interval;
        if (!inputs.flags.is_enabled(feature_flags::FeatureFlagKind::ResumeStyleUpload)) {
            TAVO_DEBUG(kResumptionTaskTarget, "Style resumption check skipped: the feature is off");
            continue;
        }
        TAVO_INFO(kResumptionTaskTarget, "Starting periodic style resumption check");
        co_await run_style_resumption_check(inputs);
    }
}

}  // namespace tavo::engine::operators::edit

namespace tavo::engine::operators::edit {

std::optional<std::chrono::milliseconds> read_test_edit_wait(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    const std::string_view text(value);
    std::uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace tavo::engine::operators::edit
