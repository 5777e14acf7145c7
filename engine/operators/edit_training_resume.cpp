// The edit operator's resumption of interrupted training work: one style on request, and the
// periodic task that looks for such styles of the signed-in account.

#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "edit/training/manifest.hpp"
#include "engine/operators/edit/training_resume.hpp"
#include "engine/operators/edit_operator.hpp"

namespace tavo::engine::operators {
namespace {

using base::Error;
using base::Result;
using ::tavo::edit::style::StyleStatus;

}  // namespace

// Success means that the resumed work has been started and its task registered, not that it has
// finished. The style's status picks the path: preprocessing is taken up again from the local
// manifest, uploading from the newest share link.
boost::asio::awaitable<Result<void>> EditOperator::resume_style(std::string authorization,
                                                                base::Uuid style_id,
                                                                base::Uuid account_id) {
    const std::string style = style_id.to_hyphenated();
    // Checked before the reservation, so this return has nothing to take back.
    if (!runtime_ || !blocking_ || !edit_environment_) {
        co_return Error("The edit operator has no runtime to work on");
    }
    // The refusal and the registration are one step: two resumes of one style never both
    // start. The placeholder is taken back on every failure below.
    auto reserved = reserve_style_upload(*upload_operations_, style_id);
    // Nothing is released here: the entry belongs to the operation already in progress, and this
    // call got no reservation of its own.
    if (!reserved) {
        co_return Error::format("Upload for style {} already in progress", style).with_status(409);
    }
    // Every step that can fail after the reservation sits in this one coroutine, so its many early
    // returns meet at a single release below. It captures by reference, which holds because it is
    // awaited in this same frame while the locals are alive.
    auto start = [&]() -> boost::asio::awaitable<Result<edit::ResumedUploadHandle>> {
        auto client = style_cloud(authorization);
        if (!client.ok()) co_return std::move(client).error();
        const auto cloud = std::move(*client);
        auto info = co_await get_style(authorization, style_id);
        if (!info.ok()) {
            co_return std::move(info).error().context("Couldn't fetch style info").with_status(502);
        }
        // Built once for both paths. `cloud` is copied in rather than moved, because the uploading
        // path still calls it for the share links.
        edit::ResumeServices services{cloud,     account_id, style_id, edit_environment_,
                                      notifier_, blocking_,  runtime_, sharelink_timing_,
                                      {}};
        if (info->status == StyleStatus::Preprocessing) {
            const auto manifest = ::tavo::edit::training::training_assets_manifest_path(
                edit_environment_->edit_workspace_dir, style_id);
            std::error_code ec;
            (void)std::filesystem::status(manifest, ec);
            // Only the error code counts. A missing manifest sets it, and so does a path that
            // cannot be examined; either gives 422. The overload with an error code reports this
            // without throwing, and the manifest's contents are not read here.
            if (ec) {
                co_return Error("Style cannot be resumed without training data manifest")
                    .with_status(422);
            }
            co_return co_await resume_style_preprocessing(std::move(services), *reserved);
        }
        // Preprocessing has returned above, so any status other than uploading ends here with 400.
        if (info->status != StyleStatus::Uploading) {
            co_return Error("Style is not in a resumable state").with_status(400);
        }
        auto listed = co_await cloud->get_project_sharelinks(style_id);
        if (!listed.ok()) co_return std::move(listed).error();
        const auto latest = edit::latest_sharelink(*listed);
        if (!latest) co_return Error("No sharelinks found for this style").with_status(400);
        auto status = co_await cloud->get_project_sharelink_status(style_id, latest->id);
        if (!status.ok()) co_return std::move(status).error();
        // Both conditions are needed: a link that is preparing but lists 0 required assets is
        // refused with 400, while one that is preparing and lists 3 goes on to the upload.
        if (status->server_status != cloud::SharelinkServerStatus::Preparing ||
            status->required_assets.empty()) {
            co_return Error("Style does not require any assets to be uploaded").with_status(400);
        }
        // Named first: a braced temporary inside a co_await is destroyed twice by some optimising
        // compilers.
        edit::ChosenSharelink chosen{latest->id, std::move(*status)};
        co_return co_await resume_training_upload(std::move(services), *reserved,
                                                  std::move(chosen));
    };
    auto started = co_await start();
    // Without this release the placeholder would stay behind, and later attempts to resume the
    // style would be refused with 409.
    if (!started.ok()) {
        release_style_upload(*upload_operations_, style_id, *reserved);
        co_return std::move(started).error();
    }
    attach_style_upload(*upload_operations_, style_id, *reserved, std::move(started->task));
    co_return base::ok();
}

// Keeps at most one current resumption task in the slot. Repeating the call with the same
// authorization and account while the task runs changes nothing; a different value in either
// replaces the task.
boost::asio::awaitable<Result<void>> EditOperator::resume_interrupted_styles(
    std::string authorization, base::Uuid account_id, feature_flags::FeatureFlags flags) {
    if (!runtime_ || !blocking_ || !edit_environment_) {
        co_return Error("The edit operator has no runtime to work on");
    }
    // Made before the slot is locked: a cloud client that cannot be made changes nothing.
    auto client = style_cloud(authorization);
    if (!client.ok()) co_return std::move(client).error();
    auto& slot = *resumption_task_;
    // Held until the coroutine returns, so comparing the record, stopping the old task and storing
    // the new one are one step. Two calls at once cannot both find the slot empty and start a task
    // each.
    auto guard = co_await slot.mu.lock();
    if (slot.record) {
        // The credentials alone are not enough: if the task has set `ended`, a call with the same
        // authorization and account still starts a new one.
        const bool same = !slot.record->ended->load() &&
                          slot.record->authorization == authorization &&
                          slot.record->account_id == account_id;
        if (same) {
            TAVO_DEBUG(edit::kEditTarget,
                       "Style resumption task already running with current credentials");
            co_return base::ok();
        }
        TAVO_INFO(edit::kEditTarget, "Updating style resumption task with new credentials");
        // The old task ends at its next wait; nobody waits for it.
        slot.record->cancel.request_stop();
        slot.record.reset();
    } else {
        TAVO_INFO(edit::kEditTarget, "Starting new style resumption background task");
    }
    edit::ResumptionInputs inputs;
    inputs.flags = std::move(flags);
    // The client is moved only now, after the return for an unchanged task, and is not used again
    // here.
    inputs.cloud = std::move(*client);
    inputs.account_id = account_id;
    inputs.environment = edit_environment_;
    inputs.uploads = upload_operations_;
    inputs.notifier = notifier_;
    inputs.blocking = blocking_;
    inputs.executor = runtime_;
    inputs.upload_timing = sharelink_timing_;
    inputs.interval = slot.interval;
    inputs.shutdown = slot.shutdown;
    edit::ResumptionRecord record;
    record.authorization = std::move(authorization);
    record.account_id = account_id;
    // Created before the spawn because the task receives the same pointer; a later call reads the
    // flag through the slot's record.
    record.ended = std::make_shared<std::atomic<bool>>(false);
    record.task = std::make_shared<base::TaskHandle<void>>(base::spawn_task(
        runtime_, resumption_task(std::move(inputs), record.cancel.token(), record.ended),
        "resumption_task"));
    // The token was taken from this record's `cancel` before the move, so a stop requested later
    // through the slot reaches this task.
    slot.record = std::move(record);
    co_return base::ok();
}

// The interval is read when a task is started; one already running keeps the value it was given.
void EditOperator::set_resumption_interval(std::chrono::milliseconds interval) {
    resumption_task_->interval = interval;
}

void edit::apply_test_edit_waits(EditOperator& edit, const char* value) {
    const auto wait = edit::read_test_edit_wait(value);
    // Without a usable value nothing is changed, and the normal waits stay in force.
    if (!wait) return;
    TAVO_WARN(edit::kEditTarget,
              "Every training upload and clustering wait is {} ms (test setting)", wait->count());
    edit.set_resumption_interval(*wait);
    ::tavo::edit::training::SharelinkUploadTiming timing;
    // The requested duration is ignored: with a setting of 20 ms, a request to sleep 5 seconds
    // waits 20 ms. `wait` is captured by value because the function outlives this call.
    timing.sleep = [wait = *wait](std::chrono::seconds) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
    edit.set_sharelink_upload_timing(std::move(timing));
    // The cast drops the fraction of a second: 1500 ms becomes 1 s, and 200 ms becomes 0 s.
    edit.set_clustering_poll_pause(std::chrono::duration_cast<std::chrono::seconds>(*wait));
}

}  // namespace tavo::engine::operators
