#pragma once
// Picking up a style's training work that stopped before it ended: the resumed upload of
// what the style's latest sharelink still requires (first creating the sharelink for a style
// whose preparation never got that far), the failure rows kept in the style's manifest, and
// the periodic task that looks for such styles of the signed-in account and resumes them one
// at a time.
//
// A resumed upload runs as two tasks: the outer one waits for the inner one, so that a throw
// inside the upload ends in the outer task's error handling, reports "edit_upload_completed"
// and sends the outcome on the completion channel. Asking the upload's stop (the cancel of
// an upload) ends both at their next wait; the completion channel then closes unanswered and
// no event is sent.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/task.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "cloud/cloud_api.hpp"
#include "cloud/sharelink.hpp"
#include "edit/training/sharelink_upload.hpp"
#include "engine/operators/edit/job_context.hpp"
#include "engine/scan/edit_environment.hpp"
#include "engine/sse/notifier.hpp"
#include "feature-flags/feature_flags.hpp"
#include "features/async_mutex.hpp"

namespace tavo::engine::operators {
// The operator whose waits the end-to-end tests shorten (apply_test_edit_waits).
class EditOperator;
}  // namespace tavo::engine::operators

namespace tavo::engine::operators::edit {

inline constexpr const char* kResumeTarget = "tavo_revera_engin::operators::edit::resume";
inline constexpr const char* kResumptionTaskTarget =
    "tavo_revera_engin::operators::edit::resume::resumption_task";
// A style with this many recorded failed attempts is no longer resumed.
inline constexpr std::size_t kResumeFailureLimit = 3;
inline constexpr std::chrono::milliseconds kResumptionInterval = std::chrono::minutes(30);

// What a resume works with; each resume owns its cloud client.
struct ResumeServices {
    std::shared_ptr<const cloud::CloudApi> cloud;
    base::Uuid account_id;
    base::Uuid style_id;
    scan::EngineSettings environment;
    std::shared_ptr<sse::SseNotifier> notifier;
    std::shared_ptr<base::BlockingPool> blocking;
    boost::asio::any_io_executor executor;  // where the upload tasks run
    ::tavo::edit::training::SharelinkUploadTiming timing;
    // The single asset upload; empty means the cloud's own streamed PUT.
    ::tavo::edit::training::SingleAssetUpload upload;
};

// The sharelink a resume uploads to, when the caller already chose it and read its status.
struct ChosenSharelink {
    base::Uuid id;
    std::optional<cloud::SharelinkStatus> status;
};

// A started resumed upload: its outer task (dropping the handle leaves it running) and the
// channel on which it reports its outcome once.
struct ResumedUploadHandle {
    std::shared_ptr<base::TaskHandle<void>> task;
    base::oneshot::Receiver<base::Result<void>> completion;
};

// The style's registration in the upload table, in one step with the look for a running
// upload of it: none while one runs, else the placeholder that now holds the style.
std::optional<UploadOperation> reserve_style_upload(UploadOperations& uploads,
                                                    const base::Uuid& style_id);
// Takes the placeholder back when nothing was started.
void release_style_upload(UploadOperations& uploads, const base::Uuid& style_id,
                          const UploadOperation& reserved);
// Gives the placeholder the started task.
void attach_style_upload(UploadOperations& uploads, const base::Uuid& style_id,
                         const UploadOperation& reserved,
                         std::shared_ptr<base::TaskHandle<void>> task);

// The newest by creation time; of equal times the later in the list. None for an empty list.
std::optional<cloud::SharelinkInfo> latest_sharelink(
    const std::vector<cloud::SharelinkInfo>& sharelinks);
std::optional<cloud::AssetLocationInfo> latest_asset_location(
    const std::vector<cloud::AssetLocationInfo>& locations);

// Resumes the upload to the style's latest sharelink (or `chosen`): the sharelink must wait
// for assets and require some (400 "Style {} is not waiting for assets, cannot resume
// upload"), every required asset the manifest holds must be on disk (404 "Asset {} not
// found at path {}"), and the project needs an asset location. Sends
// "edit_training_upload_resume" and starts the upload, which ends by setting `finished` and
// stops at its next wait once `stop` fires. Nothing is started or sent on failure.
boost::asio::awaitable<base::Result<ResumedUploadHandle>> resume_training_upload(
    ResumeServices services, UploadOperation registration,
    std::optional<ChosenSharelink> chosen = std::nullopt);

// For a style whose preparation stopped before it had a sharelink: creates one (409 "Style
// {} already has sharelinks, cannot resume preprocessing" when the project has any), then
// resumes the upload to it.
boost::asio::awaitable<base::Result<ResumedUploadHandle>> resume_style_preprocessing(
    ResumeServices services, UploadOperation registration);

// Adds the row "Failed to resume: {message}" with the error's HTTP status (500 when it
// carries none) to the manifest's upload failures, on the blocking pool. A failed write is
// only logged.
boost::asio::awaitable<void> record_resume_failure(std::shared_ptr<base::BlockingPool> blocking,
                                                   std::filesystem::path manifest,
                                                   base::Error error);

// How many failed attempts the manifest records; 0, after a warning, when they cannot be
// read. Blocking.
std::size_t count_resume_failures(const std::filesystem::path& manifest);

// What the periodic task works with.
struct ResumptionInputs {
    feature_flags::FeatureFlags flags;
    std::shared_ptr<const cloud::CloudApi> cloud;
    base::Uuid account_id;
    scan::EngineSettings environment;
    std::shared_ptr<UploadOperations> uploads;
    std::shared_ptr<sse::SseNotifier> notifier;
    std::shared_ptr<base::BlockingPool> blocking;
    boost::asio::any_io_executor executor;
    ::tavo::edit::training::SharelinkUploadTiming upload_timing;
    ::tavo::edit::training::SingleAssetUpload upload;
    std::chrono::milliseconds interval = kResumptionInterval;
    // The program's stop, which ends the task as its cancel does.
    base::StopToken shutdown;
};

// One pass over the account's styles, one style at a time, waiting for each resumed upload
// to end: a style with an upload running, without a manifest or with 3 or more failure rows is
// skipped; "Preprocessing" styles have their preparation resumed, "Uploading" ones their
// upload; every other status is left alone. A failed resume, and a resumed upload that
// reports a failure, add a failure row.
boost::asio::awaitable<void> run_style_resumption_check(const ResumptionInputs& inputs);

// The periodic task: a check at once, then every interval (a check that overran is followed
// at once by the next, with no burst of missed ones), each only while "resumeStyleUpload" is
// on. `cancel` and the inputs' `shutdown` are looked at only between checks; `ended` is set
// when the task ends.
boost::asio::awaitable<void> resumption_task(ResumptionInputs inputs, base::StopToken cancel,
                                             std::shared_ptr<std::atomic<bool>> ended);

// The waits of the training uploads and of the resumption task for the end-to-end tests:
// `value` (milliseconds, a decimal number) replaces every one of them; absent or not a number,
// the waits stay as they are.
std::optional<std::chrono::milliseconds> read_test_edit_wait(const char* value);
void apply_test_edit_waits(EditOperator& edit, const char* value);

// The operator's one slot for the periodic task: the credential text and account it runs
// with, and its cancel. Dropping the slot cancels the task.
struct ResumptionRecord {
    std::string authorization;  // as received
    base::Uuid account_id;
    std::shared_ptr<base::TaskHandle<void>> task;
    std::shared_ptr<std::atomic<bool>> ended;
    base::StopSource cancel;
};
struct ResumptionSlot {
    features::AsyncMutex mu;
    std::optional<ResumptionRecord> record;
    std::chrono::milliseconds interval = kResumptionInterval;
    base::StopToken shutdown;  // the program's, handed to every task the slot starts

    ResumptionSlot() = default;
    ResumptionSlot(const ResumptionSlot&) = delete;
    ResumptionSlot& operator=(const ResumptionSlot&) = delete;
    ~ResumptionSlot() {
        if (record) record->cancel.request_stop();
    }
};

}  // namespace tavo::engine::operators::edit
