#pragma once
// The upload stage of a style's training data: each training file the cloud service still
// requires is converted to a DNG in the style's folder, and the required assets are then
// uploaded from those files, 20 at a time with retries. The converted files are removed
// afterwards, whatever the outcome; a later submission converts again.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/uuid.hpp"
#include "cloud/cloud_api.hpp"
#include "edit/training/preparation.hpp"
#include "engine/scan/edit_environment.hpp"

namespace tavo::engine::operators {

struct TrainingUploadServices {
    std::shared_ptr<const cloud::CloudApi> cloud;
    std::shared_ptr<base::BlockingPool> blocking;
    boost::asio::any_io_executor executor;  // where the upload requests run
    scan::EngineSettings environment;
    base::Uuid style_id;
};

// Fails with "Training data upload failed, not all upload requests were successful" when any
// required asset could not be converted or uploaded.
::tavo::edit::training::TrainingUploadStage prepare_upload_training_data(
    TrainingUploadServices services);

}  // namespace tavo::engine::operators
