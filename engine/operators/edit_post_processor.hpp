#pragma once
// The edit-inference post-processor: the session of the edit-cluster embedding model that
// the edit-inference run uses to group photos that should be edited alike. It is loaded
// once when the edit operator is built.

#include <functional>
#include <memory>

#include "base/error.hpp"

namespace tavo::ml {
class OnnxModelSlot;
}  // namespace tavo::ml

namespace tavo::engine::operators {

class EditInferencePostProcessor {
  public:
    // Without the model's file (this build ships none) the embedding is unavailable; the
    // operator is still built.
    explicit EditInferencePostProcessor(std::unique_ptr<ml::OnnxModelSlot> embedding);
    ~EditInferencePostProcessor();
    // One whose embedding is unavailable.
    static std::shared_ptr<EditInferencePostProcessor> without_model();

    // The cluster-embedding session, or null while the model is unavailable.
    [[nodiscard]] ml::OnnxModelSlot* cluster_embedding() const { return embedding_.get(); }

  private:
    std::unique_ptr<ml::OnnxModelSlot> embedding_;
};

using PostProcessorFactory =
    std::function<base::Result<std::shared_ptr<EditInferencePostProcessor>>()>;

// Loads `edit_cluster_embedding` through the installed model folders. A model found in no
// folder leaves the embedding unavailable with one warning; a file that is there but cannot
// be loaded is an error.
base::Result<std::shared_ptr<EditInferencePostProcessor>> create_edit_inference_post_processor();

}  // namespace tavo::engine::operators
