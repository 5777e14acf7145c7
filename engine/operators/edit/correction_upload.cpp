#include "engine/operators/edit/correction_upload.hpp"

#include <system_error>
#include <utility>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "edit/corrections/correction_data.hpp"
#include "edit/training/project_setup.hpp"
#include "engine/sse/edit_events.hpp"

namespace tavo::engine::operators::edit {
namespace {

namespace fs = std::filesystem;
namespace training = ::tavo::edit::training;
namespace corrections = ::tavo::edit::corrections;
using base::Error;
using base::Result;

constexpr const char* kTarget = "tavo_revera_engin::operators::edit";

StyleUploadFiles files_on_disk(const corrections::StyleCorrectionTrainingData& style) {
    StyleUploadFiles kept;
    for (const auto& file : style.files) {
        if (kept.assets.size() >= kMostCorrectionsPerUpload) break;
        std::error_code ec;
        if (!fs::exists(file.path, ec) || ec) continue;
        training::TrainingFile asset;
        asset.source.file_path = file.path;
        asset.source.image_uuid = file.image_id;
        kept.assets.push_back(std::move(asset));
        const std::string& text = file.path.native();
        kept.local.push_back(training::LocalAssetPath{
            base::is_valid_utf8(text) ? text : std::string(), file.image_id});
    }
    return kept;
}

// The enumeration's own result, so that a worker that never returned is told apart.
struct Enumerated {
    std::vector<corrections::StyleCorrectionTrainingData> styles;
};

boost::asio::awaitable<void> upload_style(const CorrectionUploadInput& input,
                                          const corrections::StyleCorrectionTrainingData& style,
                                          std::uint32_t minimum) {
    const std::string style_text = style.style_id.to_hyphenated();
    StyleUploadFiles kept = files_on_disk(style);
    if (kept.assets.size() < minimum) {
        TAVO_INFO(kTarget,
                  "Skipping correction upload for style {}: requires at least {} corrections, "
                  "found only {}",
                  style_text, minimum, kept.assets.size());
        co_return;
    }
    auto project =
        co_await training::prepare_correction_project(input.cloud, input.account_id, style.style_id,
                                                      cloud::TrainingType::Correction, kept.assets);
    if (!project.ok()) {
        const auto error = std::move(project).error().context(
            "Failed to attach assets to project for correction upload");
        TAVO_WARN(kTarget, "Failed to attach assets to project for correction upload: {}",
                  error.chain());
        co_return;
    }
    const base::Uuid sharelink_id = project->sharelink_id;
    const base::Uuid location_id = project->asset_location_id;

    training::SharelinkUpload job;
    job.cloud = input.cloud;
    job.target = std::move(*project);
    job.style_id = style.style_id;
    job.assets = std::move(kept.local);
    job.corrections = true;
    job.upload = input.upload
                     ? input.upload
                     : training::cloud_asset_upload(input.cloud, input.blocking, input.executor);
    job.timing = input.timing;
    auto uploaded = co_await training::upload_assets_to_sharelink(std::move(job));
    if (!uploaded.ok()) {
        const auto error = std::move(uploaded).error().context("Failed to upload edit corrections");
        TAVO_WARN(kTarget, "Failed to upload edit corrections for style {}: {}", style_text,
                  error.chain());
        co_return;
    }
    TAVO_INFO(kTarget,
              "Finished uploading {} edit corrections for style {} sharelink {} asset_location {}",
              style.files.size(), style_text, sharelink_id.to_hyphenated(),
              location_id.to_hyphenated());
    if (input.notifier) {
        sse::notify_edit_correction_upload_completed(*input.notifier, style.style_id,
                                                     style.files.size(), sharelink_id, location_id);
    }
    for (const auto& asset : kept.assets) {
        std::error_code ec;
        fs::remove(asset.source.file_path, ec);
    }
}

}  // namespace

std::uint32_t minimum_corrections(const feature_flags::FeatureMap& features) {
    const auto found =
        features.find(feature_flags::Feature(feature_flags::KnownFeature::AiPresetCorrections));
    if (found == features.end() || !found->second) return kDefaultMinimumCorrections;
    return *found->second;
}

boost::asio::awaitable<void> upload_edit_corrections(CorrectionUploadInput input) {
    TAVO_INFO(kTarget, "Uploading edit corrections");
    if (!input.blocking) {
        TAVO_WARN(kTarget,
                  "Failed to join background task for collecting corrections to upload: {}",
                  Error("no blocking pool to enumerate on")
                      .context("Failed to enumerate correction training data")
                      .chain());
        co_return;
    }
    auto enumerate = [folder = input.correction_folder] {
        return Enumerated{corrections::read_correction_training_data(folder)};
    };
    auto joined = co_await base::run_blocking(*input.blocking, std::move(enumerate),
                                              "enumerate_correction_training_data");
    if (!joined.ok()) {
        TAVO_WARN(kTarget,
                  "Failed to join background task for collecting corrections to upload: {}",
                  std::move(joined)
                      .error()
                      .context("Failed to enumerate correction training data")
                      .chain());
        co_return;
    }
    const std::uint32_t minimum = minimum_corrections(input.features.snapshot());
    for (const auto& style : joined->styles) co_await upload_style(input, style, minimum);
    TAVO_INFO(kTarget, "Finished uploading all edit corrections");
}

}  // namespace tavo::engine::operators::edit
