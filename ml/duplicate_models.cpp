/*
 * Builds the models that duplicate detection needs, one after another under a lock, and publishes
 * each in its slot once it is complete. The three ONNX models become sessions made from file
 * bytes, while the segmenter is a pair of programs, each written to a private temporary file and
 * opened from there. A build that returns an error is logged and leaves its slot empty for a later
 * run, whereas a missing model file throws through all of these functions.
 */
#include "ml/duplicate_models.hpp"

#include "base/log.hpp"
#include "capabilities/ai_model.hpp"
#include "ml/ort_env.hpp"

namespace tavo::ml {
namespace {

constexpr const char* kTarget = "tavo_ai_ml::inference::engine";

// An unknown name is a programming error and not a run-time condition, so it aborts instead of
// returning an error.
const AiModel& registered_model(std::string_view name) {
    const AiModel* model = ai_model(name);
    // Only the names below are looked up.
    if (model == nullptr) std::abort();
    return *model;
}

base::Result<Ort::Session> build_session(const AiModel& model, const ModelDirs& dirs) {
    // Only the success of this call matters here: if the runtime is not available, the error
    // returns before the model file is read.
    TAVO_TRY(auto env, ort_env());
    (void)env;
    // Missing file: thrown, ending the run.
    const auto bytes = require_model_bytes(model, dirs);
    return new_session_from_bytes(model.name, bytes, SessionSettings{.request_coreml = true});
}

void load_onnx(OnceSlot<OnnxModelSlot>& slot, std::string_view name, const ModelDirs& dirs) {
    // A filled slot is left alone, which makes repeated runs cheap and keeps pointers already
    // handed to readers valid.
    if (slot.get() != nullptr) return;
    auto session = build_session(registered_model(name), dirs);
    if (!session.ok()) {
        TAVO_ERROR(kTarget, "failed to load {} model: {}", name, session.error().chain());
        return;
    }
    slot.set(std::make_unique<OnnxModelSlot>(std::move(*session)));
    TAVO_INFO(kTarget, "{} model loaded mid-session", name);
}

base::Result<std::unique_ptr<birefnet::BirefnetModels>> build_segmenter(
    const ModelDirs& dirs, const program::ProgramHostOptions& options) {
    // Comes before either program is opened; `materialise_pte` does not do it itself.
    program::init_program_runtime_once();
    TAVO_TRY(
        auto backbone,
        materialise_pte(registered_model(capabilities::ai_model::kForegroundSegmentationBackbone),
                        dirs, options));
    // A decoder that fails drops the backbone here, and its file with it.
    TAVO_TRY(
        auto decoder,
        materialise_pte(registered_model(capabilities::ai_model::kForegroundSegmentationDecoder),
                        dirs, options));
    return std::make_unique<birefnet::BirefnetModels>(std::move(backbone), std::move(decoder));
}

}  // namespace

base::Result<std::unique_ptr<program::InPlaceProgram>> materialise_pte(
    const AiModel& model, const ModelDirs& dirs, const program::ProgramHostOptions& options) {
    const auto bytes = require_model_bytes(model, dirs);
    auto file = program::ProgramTempFile::create();
    if (!file.ok()) {
        return std::move(file).error().context(
            fmt::format("Failed to create BiRefNet tempfile for {}", model.name));
    }
    if (auto written = file->write_all(bytes); !written.ok()) {
        // The file deletes itself as `file` goes.
        return std::move(written).error().context(
            fmt::format("Failed to materialise BiRefNet .pte for {}", model.name));
    }
    // The module is opened on the file's path, so the file moves into the same object as the
    // module and is not deleted when this function returns.
    auto module = options.open_module(file->path());
    return std::make_unique<program::InPlaceProgram>(std::move(module), std::move(*file));
}

void load_duplicate_detection_models(DuplicateDetectionModels& models) {
    // Held for the whole run, so a second caller waits and then finds the slots filled. If a
    // missing file throws, the guard still releases the lock.
    std::lock_guard lock(models.load_mu_);
    load_onnx(models.gaze_, capabilities::ai_model::kGaze, models.dirs_);
    load_onnx(models.body_detection_, capabilities::ai_model::kBodyDetection, models.dirs_);
    load_onnx(models.pose_estimation_, capabilities::ai_model::kPoseEstimation, models.dirs_);
    // The segmenter alone depends on the system version; below the floor its slot stays empty
    // without a log line, and the ONNX models above are built all the same.
    if (!models.options_.os_floor_met || models.foreground_segmenter_.get() != nullptr) return;
    auto segmenter = build_segmenter(models.dirs_, models.options_);
    if (!segmenter.ok()) {
        TAVO_ERROR(kTarget, "failed to load {} model: {}", kForegroundSegmenter,
                   segmenter.error().chain());
        return;
    }
    models.foreground_segmenter_.set(std::move(*segmenter));
    TAVO_INFO(kTarget, "{} model loaded mid-session", kForegroundSegmenter);
}

}  // namespace tavo::ml
