#pragma once
// Correction data below the edit workspace folder: the DNGs edit inference fed to a style's
// model ("corrections/inference-inputs/<style>/<image>.dng"), the training files made of the
// corrected ones ("corrections/training-data/<style>/<image>.dng"), the scan times of the
// catalogs ("corrections/corrections.data"), the listing of the training files for the
// upload and the removal of style folders left unchanged for half a year.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"

namespace tavo::edit::corrections {

inline constexpr std::string_view kCorrectionTarget = "tavo_ai_edit::correction";
// A style folder older than this is removed by the clean-up (182 days, that much included
// in what is kept).
inline constexpr std::chrono::seconds kCorrectionRetention{15'724'800};

std::filesystem::path correction_dir(const std::filesystem::path& edit_workspace_dir);
std::filesystem::path correction_state_path(const std::filesystem::path& edit_workspace_dir);
std::filesystem::path inference_inputs_dir(const std::filesystem::path& edit_workspace_dir);
std::filesystem::path training_data_dir(const std::filesystem::path& edit_workspace_dir);
std::filesystem::path correction_inference_input_path(
    const std::filesystem::path& edit_workspace_dir, const base::Uuid& style_id,
    const base::Uuid& image_id);
std::filesystem::path correction_training_data_path(const std::filesystem::path& edit_workspace_dir,
                                                    const base::Uuid& style_id,
                                                    const base::Uuid& image_id);

// When each catalog was last scanned for corrections: the catalog path (its bytes as the
// system gave them) to the scan's start, in seconds since 2001-01-01T00:00:00 UTC.
struct CorrectionLocalStorage {
    std::map<std::string, double> last_checked;

    // The object {"last_checked": {...}} or the array [{...}]; other members are ignored,
    // `last_checked` is required once, every time is a number, nothing may follow.
    static base::Result<CorrectionLocalStorage> parse(std::string_view text);
    // Two spaces per level, one catalog per line; a time that is not finite is written as
    // null. A path that is not UTF-8 fails the whole write.
    [[nodiscard]] base::Result<std::string> serialize() const;

    bool operator==(const CorrectionLocalStorage&) const = default;
};

// A missing, unreadable or unparsable state file is an empty state.
CorrectionLocalStorage load_correction_state(const std::filesystem::path& edit_workspace_dir);
// Creates the folder (a failure there is left to the write) and replaces the file's content.
base::Result<void> save_correction_state(const std::filesystem::path& edit_workspace_dir,
                                         const CorrectionLocalStorage& state);

struct CorrectionTrainingFile {
    std::filesystem::path path;
    base::Uuid image_id;
};
struct StyleCorrectionTrainingData {
    base::Uuid style_id;
    std::vector<CorrectionTrainingFile> files;
};

// One entry per style folder of `training_dir` (empty ones included), each with its DNG
// files named by an image id. Never fails: what cannot be read is logged and left out.
std::vector<StyleCorrectionTrainingData> read_correction_training_data(
    const std::filesystem::path& training_dir);

// Removes the style folders of `dir` whose own modification time is more than 182 days
// before `now`; a missing folder is nothing to do. Problems are logged, never raised.
void cleanup_correction_style_dirs(
    const std::filesystem::path& dir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The clean-up of the inference inputs, then of the training files.
void cleanup_outdated_correction_data(
    const std::filesystem::path& edit_workspace_dir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tavo::edit::corrections
