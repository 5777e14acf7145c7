#pragma once
// The models duplicate detection needs: gaze, body detection, pose estimation (ONNX
// sessions) and the foreground segmenter (the BiRefNet backbone and decoder programs).
// They are downloaded models that may arrive while the engine runs, so none is built at
// start-up: duplicate detection calls load_duplicate_detection_models on a blocking
// thread before it needs them, and each run builds whichever is still missing.
//
// Each slot is filled once, by the first successful build; a failed build leaves it
// empty and the next run tries again. Readers take no lock: they see a slot either empty
// or holding a complete model.

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.hpp"
#include "ml/birefnet.hpp"
#include "ml/model_files.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/program_hosts.hpp"

namespace tavo::ml {

inline constexpr std::string_view kForegroundSegmenter = "foreground_segmenter";

// A cell that goes from empty to holding a value once, and stays so.
template <typename T>
class OnceSlot {
  public:
    [[nodiscard]] T* get() const { return ptr_.load(std::memory_order_acquire); }
    // Stores `value` unless the cell is filled; false (and `value` dropped) when it was.
    bool set(std::unique_ptr<T> value) {
        std::lock_guard lock(mu_);
        if (owner_) return false;
        owner_ = std::move(value);
        ptr_.store(owner_.get(), std::memory_order_release);
        return true;
    }

  private:
    std::mutex mu_;
    std::unique_ptr<T> owner_;
    std::atomic<T*> ptr_{nullptr};
};

class DuplicateDetectionModels {
  public:
    explicit DuplicateDetectionModels(ModelDirs dirs, program::ProgramHostOptions options = {})
        : dirs_(std::move(dirs)), options_(std::move(options)) {}
    DuplicateDetectionModels(const DuplicateDetectionModels&) = delete;
    DuplicateDetectionModels& operator=(const DuplicateDetectionModels&) = delete;

    [[nodiscard]] OnnxModelSlot* gaze() const { return gaze_.get(); }
    [[nodiscard]] OnnxModelSlot* body_detection() const { return body_detection_.get(); }
    [[nodiscard]] OnnxModelSlot* pose_estimation() const { return pose_estimation_.get(); }
    [[nodiscard]] const birefnet::BirefnetModels* foreground_segmenter() const {
        return foreground_segmenter_.get();
    }

  private:
    friend void load_duplicate_detection_models(DuplicateDetectionModels& models);

    const ModelDirs dirs_;
    const program::ProgramHostOptions options_;
    OnceSlot<OnnxModelSlot> gaze_;
    OnceSlot<OnnxModelSlot> body_detection_;
    OnceSlot<OnnxModelSlot> pose_estimation_;
    OnceSlot<birefnet::BirefnetModels> foreground_segmenter_;
    std::mutex load_mu_;  // one run at a time
};

// Builds every missing model, in the order gaze, body detection, pose estimation,
// foreground segmenter; runs are serialised. A model that fails to build is logged
// ("failed to load {} model: {}") and the others go on; a model file that no root holds
// ends the run by throwing ModelMissing (the task boundary reports it), keeping what was
// built before it. Blocks for as long as the builds take.
void load_duplicate_detection_models(DuplicateDetectionModels& models);

// One foreground-segmenter program: its bytes in a private file and a module opened on
// it, not loaded yet (the first segmentation loads it). Throws ModelMissing when no root
// holds the file.
base::Result<std::unique_ptr<program::InPlaceProgram>> materialise_pte(
    const AiModel& model, const ModelDirs& dirs, const program::ProgramHostOptions& options);

}  // namespace tavo::ml
