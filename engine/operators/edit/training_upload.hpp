#pragma once
// The upload stage of a style's training data and the task that runs a whole training
// upload. Each training file the cloud service still requires is prepared (converted to a DNG
// in the style's folder), many at once, with a progress event for about every percent; when
// enough of them were prepared, the prepared files go to the style's sharelink, which is
// watched until it has taken them all in. The converted files are removed afterwards,
// whatever the outcome; a later submission converts again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/stop.hpp"
#include "base/uuid.hpp"
#include "cloud/cloud_api.hpp"
#include "edit/training/preparation.hpp"
#include "edit/training/prepared_photo.hpp"
#include "edit/training/sharelink_upload.hpp"
#include "engine/scan/edit_environment.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::operators::edit {

// The preparation batch when no converter batch size is set: no bound of its own.
inline constexpr std::uint64_t kUnboundedPreparationBatch = (std::uint64_t{1} << 61) - 1;
// Enough prepared files to upload: more than this many successes, or this share of all files.
inline constexpr std::uint64_t kEnoughPreparedFiles = 1999;
inline constexpr float kEnoughPreparedShare = 0.8F;

struct TrainingUploadServices {
    std::shared_ptr<const cloud::CloudApi> cloud;
    std::shared_ptr<base::BlockingPool> blocking;
    boost::asio::any_io_executor executor;  // where the upload requests run
    scan::EngineSettings environment;
    base::Uuid style_id;
    std::shared_ptr<sse::SseNotifier> notifier;
    // The waits of the sharelink upload; tests count them instead of sleeping.
    ::tavo::edit::training::SharelinkUploadTiming timing;
    // The single asset upload; empty means the cloud's own streamed PUT.
    ::tavo::edit::training::SingleAssetUpload upload;
    // The upload's cancel: no further preparation or upload starts, a PUT still sending is
    // ended, and the stage fails with kUploadCancelled.
    base::StopToken stop;
};

// One training file made ready for upload in the folder of `training_id` under the edit
// workspace (see prepare_training_data).
boost::asio::awaitable<base::Result<::tavo::edit::training::PreparedTrainingPhoto>>
prepare_training_file(const scan::EditEnvironment& env,
                      std::shared_ptr<base::BlockingPool> blocking, const base::Uuid& training_id,
                      const ::tavo::edit::training::TrainingFile& file);

// Whether `succeeded` of `total` prepared files are enough to upload: more than 1999, or at
// least 80 % counted in single precision (4 of 5 pass, 3 of 4 do not).
bool enough_training_files_prepared(std::uint64_t succeeded, std::uint64_t total);

// Errors: "Failed to prepare assets for training data upload" when too few files were
// prepared (nothing is uploaded then), and the sharelink upload's under "Failed to upload
// training data to the cloud".
::tavo::edit::training::TrainingUploadStage prepare_upload_training_data(
    TrainingUploadServices services);

using TrainingUploadJob = std::function<boost::asio::awaitable<base::Result<void>>()>;

// Runs `job` as a task of its own and waits for it; its outcome is logged and reported once
// as "edit_upload_completed". A job that throws or is lost ends as "Caught panic in training
// data upload task: {}"; a job's own error is reported under "Failed to upload training data".
// A job ended by its cancel (`stop` fired) is only logged: whoever cancelled it knows.
boost::asio::awaitable<void> run_training_upload_task(base::Uuid style_id,
                                                      std::shared_ptr<sse::SseNotifier> notifier,
                                                      TrainingUploadJob job,
                                                      base::StopToken stop = {});

}  // namespace tavo::engine::operators::edit
