#pragma once
// The upload of collected edit corrections: style after style, the correction files still on
// disk (10000 at most) are registered with a new asset location and sharelink of the style
// and uploaded to it. A style with fewer files than the `ai_preset_corrections` feature asks
// for (1000 without it) waits for a later run. Each uploaded style is announced as
// "edit_correction_upload_completed" and its uploaded files are deleted; a style that fails
// keeps its files for the next run. Nothing is returned: the log and the event say it all.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/uuid.hpp"
#include "cloud/cloud_api.hpp"
#include "edit/training/sharelink_upload.hpp"
#include "engine/sse/notifier.hpp"
#include "feature-flags/features.hpp"

namespace tavo::engine::operators::edit {

inline constexpr std::uint32_t kDefaultMinimumCorrections = 1000;
inline constexpr std::size_t kMostCorrectionsPerUpload = 10000;

struct CorrectionUploadInput {
    std::filesystem::path correction_folder;  // corrections/training-data
    std::shared_ptr<const cloud::CloudApi> cloud;
    feature_flags::Features features;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::Uuid account_id;
    std::shared_ptr<base::BlockingPool> blocking;
    boost::asio::any_io_executor executor;  // where the upload requests run
    ::tavo::edit::training::SharelinkUploadTiming timing;
    // The single asset upload; empty means the cloud's own streamed PUT.
    ::tavo::edit::training::SingleAssetUpload upload;
};

// The least number of corrections a style needs: the `ai_preset_corrections` feature's
// number, else 1000.
std::uint32_t minimum_corrections(const feature_flags::FeatureMap& features);

// The files of one style that take part in an upload: those still on disk, in listed order,
// the first 10000 at most.
struct StyleUploadFiles {
    std::vector<::tavo::edit::training::TrainingFile> assets;
    std::vector<::tavo::edit::training::LocalAssetPath> local;
};

boost::asio::awaitable<void> upload_edit_corrections(CorrectionUploadInput input);

}  // namespace tavo::engine::operators::edit
