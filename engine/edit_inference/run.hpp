#pragma once
// The edit-inference run: every (photo, style) pair inferred with a bounded number in
// flight, one "edit_inference_increment" per finished pair, then the consistency and
// writing pass, one "edit_inference_progress" with every outcome, and the run's statistics
// and analytics. The edit operator's inference job and the automatic pre-edit's final pass
// run this same body with other inputs.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "engine/edit_inference/items.hpp"
#include "engine/edit_inference/support.hpp"
#include "engine/edit_inference/writing.hpp"
#include "engine/sse/notifier.hpp"
#include "ml/performance_stats.hpp"

namespace tavo::ml {
struct SemVer;
}

namespace tavo::engine::edit_inference {

inline constexpr std::size_t kDefaultInferenceParallelism = 15;

struct InferenceAnalyticsStyle {
    std::optional<std::string> model_version;
    base::Uuid style_id;
};

// What one run reports to analytics; serialised with its members in declaration order.
struct InferenceAnalytics {
    SystemInfo system_info;
    ml::PerformanceStats performance_stats;
    std::uint64_t total_images = 0;
    std::uint64_t successful_images = 0;
    std::uint64_t failed_images = 0;
    base::Timestamp inference_started_at;
    std::uint64_t total_duration_ms = 0;
    std::optional<std::string> model_version;  // of the first style
    base::Uuid style_id;                       // the first style
    std::vector<InferenceAnalyticsStyle> styles;
};
nlohmann::ordered_json to_json(const InferenceAnalytics& analytics);

struct EditInferenceResultStats {
    std::uint64_t total_images_rotated = 0;
    InferenceAnalytics analytics;
    std::map<std::filesystem::path, ml::EditInferenceOutput> final_parameters;
};

// "1.2.3", "1.2.3-beta", "1.2.3-beta+7", "1.2.3+7".
std::string model_version_text(const ml::SemVer& version);

// One photo's key in the photo map: texts of one path that differ only in doubled or
// trailing separators, or "." components, are one key.
std::filesystem::path photo_key(const std::filesystem::path& path);

struct RunInputs {
    // Fires when the owner cancels or gives up; a default token never fires.
    base::StopToken cancelled;
    std::optional<std::size_t> parallelism;  // 15 when absent
    std::vector<ResolvedStyle> styles;
    std::optional<std::uint32_t> image_size;
    // Photo -> where its XMP goes instead of its sidecar (none: its sidecar).
    std::map<std::filesystem::path, std::optional<std::filesystem::path>> photos;
    std::shared_ptr<const InferenceServices> services;
    std::shared_ptr<const sse::SseNotifier> notifier;
    // Results known before the run, reused instead of inferred: (style, photo) -> result.
    std::map<std::pair<base::Uuid, std::filesystem::path>, ImageInferenceOutput> precomputed;
    ImageSourceResolver resolver;
    OnWritten on_written;
    bool should_perform_auto_rotation = true;
    // The CPU brand and Core ML decision the analytics describe.
    std::string cpu_brand;
    bool coreml_enabled = false;
    ConsistencyFunction consistency = ml::compute_edit_consistency;
};

// Errors: "Edit inference task was cancelled" (nothing written, no progress event), the
// writing pass's error, "Expected at least one style". A pair that fails is never an error
// of the run: it becomes a failure record.
boost::asio::awaitable<base::Result<EditInferenceResultStats>> run(RunInputs inputs);

// The automatic pre-edit's final pass over one style: the same run, never cancelled, 10
// items at a time, inference images of 400 pixels, camera-raw output with the pre-edit's
// stripping and no snapshot, the tentative results reused, and every image read from the
// pre-edit's intermediate DNG through `resolver`.
inline constexpr std::size_t kFinalPassParallelism = 10;
inline constexpr std::uint32_t kFinalPassImageSize = 400;

struct FinalPassInputs {
    std::shared_ptr<const ml::EditModel> model;
    base::Uuid style_id;
    std::map<std::filesystem::path, std::optional<std::filesystem::path>> photos;
    std::shared_ptr<const InferenceServices> services;
    std::shared_ptr<const sse::SseNotifier> notifier;
    std::map<std::pair<base::Uuid, std::filesystem::path>, ImageInferenceOutput> tentative;
    ImageSourceResolver resolver;
    std::string cpu_brand;
};
boost::asio::awaitable<base::Result<EditInferenceResultStats>> run_pre_edit_final_pass(
    FinalPassInputs inputs);

}  // namespace tavo::engine::edit_inference
