#include "engine/operators/edit/training_upload.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "edit/dng_convert.hpp"
#include "edit/training/local_data.hpp"
#include "edit/training/manifest.hpp"
#include "edit/training/upload.hpp"
#include "os/remove_tree.hpp"

namespace tavo::engine::operators {
namespace {

namespace fs = std::filesystem;
namespace training = ::tavo::edit::training;
using base::Error;
using base::Result;

// The DNG of one training file, named by its asset id in `folder`.
boost::asio::awaitable<Result<fs::path>> convert_training_file(const scan::EditEnvironment& env,
                                                               const training::TrainingFile& file,
                                                               const fs::path& folder) {
    if (!env.converter) co_return Error("No DNG converter is configured");
    ::tavo::edit::DngConversionRequest request;
    request.input = file.source.file_path;
    request.output_dir = folder;
    request.output_name = file.asset_id().to_hyphenated() + ".dng";
    auto converted = co_await ::tavo::edit::convert_with_compression(*env.converter, request);
    if (!converted.ok()) co_return std::move(converted).error();
    co_return request.output_path();
}

}  // namespace

training::TrainingUploadStage prepare_upload_training_data(TrainingUploadServices services) {
    return [services = std::move(services)](
               training::TrainingUploadTarget target) -> boost::asio::awaitable<Result<void>> {
        const std::string style = services.style_id.to_hyphenated();
        // The folder the cancel of an upload and its clean-up remove.
        const fs::path folder = training::style_training_data_dir(
            services.environment->edit_workspace_dir, services.style_id);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            co_return Error::format("Failed to create training data folder {}: {}", folder.native(),
                                    ec.message());
        }

        auto local = std::make_shared<training::LocalAssets>();
        for (const auto& file : target.files) {
            auto dng = co_await convert_training_file(*services.environment, file, folder);
            if (!dng.ok()) {
                TAVO_WARN(
                    training::kOperatorTarget, "Failed to prepare training data for {} in {}: {}",
                    file.source.file_path.native(), file.lrcat_path.native(), dng.error().chain());
                continue;
            }
            (*local)[file.asset_id()] = training::LocalAssetInfo{std::move(*dng)};
        }
        TAVO_INFO(training::kOperatorTarget, "Uploading {} training assets for style {}",
                  target.status.required_assets.size(), style);
        const auto results = co_await training::upload_training_assets(
            target.status.required_assets, local,
            training::cloud_asset_upload(services.cloud, services.blocking, services.executor));
        std::size_t failed = 0;
        for (const auto& result : results) {
            if (result.ok()) continue;
            ++failed;
            TAVO_WARN(training::kOperatorTarget, "Training asset upload for style {} failed: {}",
                      style, result.error().chain());
        }
        if (auto removed = os::remove_tree(folder); !removed.ok()) {
            TAVO_WARN(training::kOperatorTarget, "Failed to remove converted training data {}: {}",
                      folder.native(), removed.error().chain());
        }
        if (failed != 0 || local->size() != target.files.size()) {
            co_return Error("Training data upload failed, not all upload requests were successful");
        }
        co_return Result<void>();
    };
}

}  // namespace tavo::engine::operators
