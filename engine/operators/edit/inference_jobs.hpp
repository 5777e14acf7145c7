#pragma once
// The edit-inference job: the request's styles resolved and their models loaded (two at a
// time), the Core ML decision, the inference run itself and its analytics; and the task
// around it, which runs the job as a task of its own so that neither a failure nor an
// exception of the job can keep the front-end from hearing "edit_inference_completed" once.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency/stop.hpp"
#include "base/error.hpp"
#include "base/request_path.hpp"
#include "base/uuid.hpp"
#include "cloud/session.hpp"
#include "cloud/sharelink.hpp"
#include "edit/style/index.hpp"
#include "engine/edit_inference/run.hpp"
#include "engine/operators/edit/ml_upload_sink.hpp"
#include "engine/operators/edit/model_sources.hpp"
#include "feature-flags/feature_flags.hpp"

namespace tavo::engine::analytics {
class AnalyticsSink;
}

namespace tavo::engine::operators::edit {

struct LrcSnapshotInfo {
    std::string name;
    friend bool operator==(const LrcSnapshotInfo&, const LrcSnapshotInfo&) = default;
};

struct EditInferenceStyle {
    base::Uuid style_id;
    std::optional<base::Uuid> sharelink_id;
    std::optional<LrcSnapshotInfo> snapshot_info;
    std::optional<bool> camera_raw;
    friend bool operator==(const EditInferenceStyle&, const EditInferenceStyle&) = default;
};

// One style given directly, or a list.
using StyleSpec = std::variant<EditInferenceStyle, std::vector<EditInferenceStyle>>;

struct EditInferenceParameters {
    StyleSpec styles;
    std::vector<base::RequestPath> files;
    std::optional<bool> force_model_download;  // unset counts as no
    bool online = false;
    bool should_perform_auto_rotation = true;
};

// The request as the trace log shows it: the style keys (or "styles"), then "files",
// "force_model_download" (null when unset), "online", "should_perform_auto_rotation".
nlohmann::ordered_json inference_inputs_json(const EditInferenceParameters& parameters);

// The styles as a list: one style (alone, or the only one of a list) writes camera-raw
// settings unless it names a snapshot or says otherwise; in a longer list an unset
// camera_raw is no. A snapshot name's k-th repeat becomes "{name} ({k})".
std::vector<EditInferenceStyle> resolve_inference_styles(const StyleSpec& styles);

// A style's model source for an inference. Offline with a sharelink named: that model
// from the cache, or "Failed to resolve user model offline: The model file was not cached"
// (an artist style: "Failed to resolve artist model offline: ..."). A catalogue style: its
// listed version. A user style otherwise: the sharelink the cloud lists (a trained one,
// newest first, preferring one already cached), or "Unable to find a sharelink to edit with".
boost::asio::awaitable<base::Result<EditModelSource>> resolve_inference_model_source(
    const EditInferenceStyle& style, bool online,
    const tavo::edit::style::DownloadableStyleIndex& index,
    const std::filesystem::path& models_root,
    const std::function<base::Result<std::shared_ptr<const cloud::CloudApi>>()>& open_cloud);

struct PreparedStyle {
    base::Uuid style_id;
    std::optional<LrcSnapshotInfo> snapshot_info;
    bool camera_raw = false;
    std::shared_ptr<const EditModel> model;
};

// What the job ends with, whatever happened.
struct EditInferenceResult {
    base::Uuid style_id;
    std::vector<base::Uuid> style_ids;
    std::optional<edit_inference::EditInferenceResultStats> stats;
    std::optional<base::Error> error;
};
// A multi-line rendering for the log.
std::string debug_text(const EditInferenceResult& result);

using InferenceRunner =
    std::function<boost::asio::awaitable<base::Result<edit_inference::EditInferenceResultStats>>(
        edit_inference::RunInputs)>;

// Everything one inference job works with, moved into it.
struct InferenceJob {
    EditInferenceParameters request;
    base::StopToken cancelled;
    std::shared_ptr<EditInferenceUploadSink> upload_sink;

    std::filesystem::path models_root;
    tavo::edit::style::DownloadableStyleIndex style_index;
    // A new cloud session for each use (resolution, each style's load).
    std::function<base::Result<std::shared_ptr<const cloud::CloudApi>>()> open_cloud;
    EditModelHandles model_handles;  // its cloud is set per style
    feature_flags::FlagSet flags;
    std::string cpu_brand;
    std::shared_ptr<sse::SseNotifier> notifier;
    std::shared_ptr<analytics::AnalyticsSink> analytics;
    std::shared_ptr<const edit_inference::InferenceServices> inference_services;
    boost::asio::any_io_executor executor;
    InferenceRunner run = edit_inference::run;
};

// What a request brings beyond its body: the caller's credential for the style calls, the
// feature flags as they are now, and the engine's cloud session for the ML upload.
struct InferenceRequestContext {
    std::string authorization;
    feature_flags::FlagSet flags;
    std::shared_ptr<const cloud::Session> session;
};

// The job: fails only before the run (a style that cannot be resolved or loaded); the run's
// own failure is carried in the result. Analytics go out only after a successful run.
boost::asio::awaitable<base::Result<EditInferenceResult>> run_edit_inference(InferenceJob job);

// The task `infer_edit` starts, detached: runs the job as a task of its own, logs how it
// ended ("Edit inference result: {}", "Running inference erred: {}", "Caught panic while
// running edit inference") and sends exactly one "edit_inference_completed".
boost::asio::awaitable<void> run_edit_inference_task(InferenceJob job);

}  // namespace tavo::engine::operators::edit
