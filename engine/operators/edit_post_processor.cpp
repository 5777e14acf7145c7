/*
 * Builds the edit post-processor around a session slot that may be null, so callers must check
 * `cluster_embedding()` before using it. The factory looks up the model's entry, resolves its
 * path, reads the file and wraps the new session in a slot.
 */
#include "engine/operators/edit_post_processor.hpp"

#include "base/log.hpp"
#include "ml/model_files.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/ort_env.hpp"

namespace tavo::engine::operators {
namespace {
constexpr const char* kPostProcessorTarget = "tavo_revera_engin::operators::edit";
constexpr const char* kEmbeddingModel = "edit_cluster_embedding";
}  // namespace

EditInferencePostProcessor::EditInferencePostProcessor(std::unique_ptr<ml::OnnxModelSlot> embedding)
    : embedding_(std::move(embedding)) {}

// Defined here because the header only forward-declares `OnnxModelSlot`, and `unique_ptr` needs
// the complete type to delete it.
EditInferencePostProcessor::~EditInferencePostProcessor() = default;

std::shared_ptr<EditInferencePostProcessor> EditInferencePostProcessor::without_model() {
    return std::make_shared<EditInferencePostProcessor>(nullptr);
}

base::Result<std::shared_ptr<EditInferencePostProcessor>> create_edit_inference_post_processor() {
    const auto* model = ml::ai_model(kEmbeddingModel);
    // An unregistered name is an error, unlike an absent file, which still yields a
    // post-processor.
    if (model == nullptr) return base::Error::format("Unknown model {}", kEmbeddingModel);
    auto dirs = ml::get_model_dirs();
    std::optional<std::filesystem::path> path;
    // A failed folder lookup leaves `path` empty, so it takes the same warning branch as a model
    // found in no folder, and its own error is dropped.
    if (dirs.ok()) path = ml::resolve_model_path(**dirs, *model);
    if (!path) {
        TAVO_WARN(kPostProcessorTarget,
                  "Model {} not found in any model folder; edit clustering is unavailable",
                  kEmbeddingModel);
        return EditInferencePostProcessor::without_model();
    }
    const auto bytes = ml::read_model_file(*path);
    TAVO_TRY(auto session, ml::new_session_from_bytes(kEmbeddingModel, bytes));
    return std::make_shared<EditInferencePostProcessor>(
        std::make_unique<ml::OnnxModelSlot>(std::move(session)));
}

}  // namespace tavo::engine::operators
