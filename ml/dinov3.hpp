#pragma once
// The DINOv3 face-attribute classifiers: the eye model (9 classes) and the mouth model
// (17 classes), each served by its worker thread. `assess` prepares the face crop on the
// calling thread (a 256 x 256 stretch, normalised with the image statistics, as channel
// planes), queues it, and returns the model's raw logits unchanged: no softmax, and
// non-finite values are left for the caller to refuse.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/concurrency/oneshot.hpp"
#include "base/error.hpp"
#include "image/rgb8_image.hpp"
#include "ml/program_hosts.hpp"
#include "ml/program_worker.hpp"

namespace tavo::ml::dinov3 {

inline constexpr std::uint32_t kInputSide = 256;
inline constexpr std::size_t kEyeClasses = 9;
inline constexpr std::size_t kMouthClasses = 17;

struct Dinov3Request {
    std::vector<float> input;  // (1, 3, side, side), row-major
    base::oneshot::Sender<base::Result<std::vector<float>>> reply;
};

enum class Dinov3Kind { Eye, Mouth };

class Dinov3Model {
  public:
    Dinov3Model(std::unique_ptr<program::WorkerHandle<Dinov3Request>> worker, std::uint32_t side)
        : worker_(std::move(worker)), side_(side) {}

    // The model's logits for one face crop. Blocks until the worker answers.
    [[nodiscard]] base::Result<std::vector<float>> assess(const image::Rgb8Image& crop) const;

    [[nodiscard]] std::uint32_t side() const { return side_; }
    // Ends the worker; later calls fail with the worker-gone message.
    void shutdown() { worker_->shutdown(); }

  private:
    std::unique_ptr<program::WorkerHandle<Dinov3Request>> worker_;
    std::uint32_t side_;
};

// The crop as the model's input: (1, 3, side, side) float values.
base::Result<std::vector<float>> prepare_input(const image::Rgb8Image& crop, std::uint32_t side);

// Loads the model of `kind` from its file and starts its worker. Blocks.
base::Result<std::unique_ptr<Dinov3Model>> load(Dinov3Kind kind, const ModelDirs& dirs,
                                                const program::ProgramHostOptions& options);

}  // namespace tavo::ml::dinov3
