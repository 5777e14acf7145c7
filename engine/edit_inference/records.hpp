#pragma once
// The records of an edit-inference run: a style as the run uses it, one photo's inference
// output, and the result of one (photo, style) pair handed to the writing pass.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "engine/edit_inference/inference_xmp.hpp"
#include "xmp/summary.hpp"

namespace tavo::ml {
struct EditModel;
}

namespace tavo::engine::edit_inference {

// One style of a run, resolved by the edit operator.
struct ResolvedStyle {
    std::shared_ptr<const ml::EditModel> model;     // the loaded edit model
    std::shared_ptr<const std::string> common_xmp;  // the style's XMP template
    std::optional<std::string> snapshot_name;       // the develop snapshot to write
    base::Uuid style_id;
    bool camera_raw = false;  // write the photo's own camera-raw settings
    bool strip = false;       // the automatic pre-edit's XMP: no crop, orientation or lens profile
};

// What inference found out about one photo for one style.
struct ImageInferenceOutput {
    std::optional<std::int64_t> capture_time;       // ms since 1970, read as UTC
    std::optional<std::int64_t> file_modified;      // ms since 1970
    std::optional<std::filesystem::path> dng_path;  // the cached inference DNG, when cached
    std::optional<xmp::XmpSummary> summary;         // of the sidecar at inference time
    std::vector<float> cluster_embedding;
    base::Uuid image_id;
    std::array<std::uint64_t, 64> colour_histogram{};
    EditInferenceOutput edit;
    std::optional<AutoLevelPrediction> auto_level;
    std::uint32_t width = 0;  // of the image the auto-level prediction refers to
    std::uint32_t height = 0;
    float exposure_value = 0;
    float ev100 = 0;
};

struct InferenceResult {
    std::filesystem::path file;
    ResolvedStyle style;
    ImageInferenceOutput output;
};

}  // namespace tavo::engine::edit_inference
