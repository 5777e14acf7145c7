#pragma once
// Events of the AI-editing work: edit inference, training uploads, edit-model downloads,
// edit corrections collected from catalogs, and the snapshot and reship jobs. Most describe a
// style (type "style", the style id hyphenated); every identifier in them is hyphenated.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/jsonapi_resource.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::sse {

// The develop values edit inference predicts for one photo.
struct EditInferenceOutput {
    std::int64_t color_temp = 0;
    std::int64_t tint = 0;
    float exposure = 0;
    std::int64_t contrast = 0;
    std::int64_t highlights = 0;
    std::int64_t shadows = 0;
    std::int64_t whites = 0;
    std::int64_t blacks = 0;
};

// The outcome of edit inference for one photo; a failure has its error set.
struct InferenceOutcome {
    base::Uuid style_id;
    std::optional<base::Uuid> image_inference_id;
    std::optional<std::string> file;  // the photo's path, as the file system gives it
    std::optional<std::string> error;
    std::uint64_t total_asset_count = 0;
    std::uint64_t successful_asset_count = 0;
    std::uint64_t failed_asset_count = 0;
    EditInferenceOutput develop;
    bool auto_level_apply = false;
    float auto_level_value = 0;
    std::optional<std::uint32_t> cluster_index;
};

// Type "style", id the style; the outcome's fields as attributes (optional ones only when
// set) plus `inference_succeeded`. A path that is not UTF-8 leaves `inference_succeeded`
// as the only attribute.
data::Resource serialize_inference_outcome(const InferenceOutcome& outcome);

// "edit_inference_increment": one photo's outcome.
void notify_edit_inference_increment(const SseNotifier& notifier, const InferenceOutcome& outcome);
// "edit_inference_progress": one outcome resource per outcome, in order.
void notify_edit_inference_progress(const SseNotifier& notifier,
                                    const std::vector<InferenceOutcome>& outcomes);

// The end of an inference job.
struct EditInferenceCompletion {
    base::Uuid style_id;
    // Set when the job returned its statistics.
    std::optional<std::uint64_t> total_images_rotated;
    std::optional<base::Error> error;
};
// "edit_inference_completed".
void notify_edit_inference_completed(const SseNotifier& notifier,
                                     const EditInferenceCompletion& completion);

// "edit_upload_completed": the end of a style's training upload.
void notify_edit_upload_completed(const SseNotifier& notifier, const base::Uuid& style_id,
                                  const std::optional<base::Error>& error = std::nullopt);
// "edit_training_upload_resume": an interrupted training upload resumes.
void notify_edit_training_upload_resume(const SseNotifier& notifier, const base::Uuid& style_id);
// "edit_training_upload_progress".
void notify_edit_training_upload_progress(const SseNotifier& notifier, const base::Uuid& style_id,
                                          std::uint64_t uploaded, std::uint64_t total,
                                          std::uint64_t remaining_seconds);
// "edit_training_preprocessing_progress".
void notify_edit_training_preprocessing_progress(const SseNotifier& notifier,
                                                 const base::Uuid& style_id,
                                                 std::uint64_t processed, std::uint64_t total,
                                                 std::uint64_t remaining_seconds);

// Training progress is reported for photo 1, for the last photo, and for every multiple of
// the step: total / 100 when that is at least 2, otherwise 1 (every photo of jobs below 200).
// `n` counts finished photos from 1.
bool training_progress_due(std::uint64_t n, std::uint64_t total);
// elapsed / n * (total - n) in 32-bit floating point, truncated; 0 before the first photo
// and once every photo is done.
std::uint64_t training_remaining_seconds(std::uint64_t elapsed_seconds, std::uint64_t n,
                                         std::uint64_t total);

enum class TrainingType { Correction, Full };

// One uploaded training photo.
struct TrainingUploadRecord {
    base::Uuid asset_id;
    base::Uuid sharelink_id;
    base::Uuid style_id;
    TrainingType training_type = TrainingType::Full;
    std::string upload_url;
    std::string filepath;
    std::optional<nlohmann::json> exif_data;
    std::optional<nlohmann::json> develop_settings;
};
// "edit_image_processed": the record as the attributes of an `edit_upload_asset` resource
// named by the photo's asset id. Nothing is sent when the file path is not UTF-8.
void notify_edit_image_processed(const SseNotifier& notifier, const TrainingUploadRecord& record);

// "edit_model_download_progress".
void notify_edit_model_download_progress(const SseNotifier& notifier, const base::Uuid& style_id,
                                         std::uint64_t downloaded_bytes, std::uint64_t total_bytes);
// "edit_model_download_completed".
void notify_edit_model_download_completed(const SseNotifier& notifier, const base::Uuid& style_id,
                                          const std::optional<base::Error>& error = std::nullopt);

// "edit_correction_upload_completed".
void notify_edit_correction_upload_completed(const SseNotifier& notifier,
                                             const base::Uuid& style_id, std::uint64_t image_count,
                                             const base::Uuid& sharelink_id,
                                             const base::Uuid& asset_location_id);

// One photo exported from a catalog for the edit corrections.
struct ExportedPhotoRecord {
    base::Uuid asset_id;
    base::Uuid style_id;
    bool is_correction = false;
    std::optional<nlohmann::json> exif_data;
    std::optional<nlohmann::json> develop_settings;
};
// "edit_image_exported_from_lightroom": the record as the attributes of an
// `lrcat_correction` resource named by the photo's asset id.
void notify_edit_image_exported_from_lightroom(const SseNotifier& notifier,
                                               const ExportedPhotoRecord& record);

// What the correction collection from one catalog gathered.
struct CorrectionCollectionSummary {
    std::uint64_t correction_count = 0;
    std::chrono::nanoseconds duration{0};
};
// "edit_correction_collection_completed": named by the catalog's path (invalid UTF-8
// replaced); counts on success, the error list on failure.
void notify_edit_correction_collection_completed(
    const SseNotifier& notifier, std::string_view catalog_path,
    const base::Result<CorrectionCollectionSummary>& outcome);

enum class SnapshotsState {
    Starting,
    WaitingForImport,
    WaitingForLightroom,
    ApplyingSnapshots,
    Completed,
    Cancelled
};
enum class ReshipState { Starting, Processing, Completed, Cancelled };
// "starting", "waiting_for_import", ..., "cancelled".
std::string_view snapshots_state_name(SnapshotsState state);
std::string_view reship_state_name(ReshipState state);

// The progress of a snapshot or reship job.
template <typename State>
struct EditJobProgress {
    std::string id;  // the job
    State state;
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
    std::optional<std::string> error;           // written as null when absent
    std::map<std::string, std::string> errors;  // per failed item, its error
};
using ApplySnapshotsProgress = EditJobProgress<SnapshotsState>;
using ReshipProgress = EditJobProgress<ReshipState>;

// "apply_snapshots_progress" and "reship_progress": the job's id as the resource id, its
// other members as attributes.
void notify_apply_snapshots_progress(const SseNotifier& notifier,
                                     const ApplySnapshotsProgress& progress);
void notify_reship_progress(const SseNotifier& notifier, const ReshipProgress& progress);

}  // namespace tavo::engine::sse
