#pragma once
// The two machine-learning passes of a photo's scan, as the stage driver calls them: the
// subject-and-scene pass (faces and bodies, foreground, saliency, hot points, scene
// identity, sharpness, semantic embedding and tags, stored in one transaction) and the
// face-assessment pass (every face that is not background, with the main subject and the
// learn-to-rank score). The driver owns the order, the status bits and the failure
// handling; the passes own their work and their storage.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "data/asset.hpp"
#include "data/face.hpp"
#include "image/rgb8_image.hpp"

namespace tavo::ml {
class InferenceEngine;
}

namespace tavo::engine::scan {
struct ScanContext;
}

namespace tavo::engine::scan::asset {

// A face the subject-and-scene pass found, with its main-subject data (keyed by the
// face's id); the face-assessment pass assesses the faces that are not background.
struct DetectedFace {
    data::Face face;
    data::MainSubjectAssessment main_subject;
};

// The photo's preview JPEG, shared read-only by the two passes.
using PreviewJpeg = std::shared_ptr<const std::vector<std::uint8_t>>;

// The preview as the subject-and-scene pass decoded it, turned upright, with the size of
// the preview and the scale of that decode: a later step of the photo's scan that would
// decode the preview at the same scale takes these pixels instead of decoding it again.
struct PassDecode {
    image::Rgb8Image upright;
    jaypeg::Dimensions stored;
    std::uint32_t scale = 1;

    // The pixels a decode for `target` turned upright gives, when it has this scale.
    [[nodiscard]] const image::Rgb8Image* at_target(std::uint32_t target) const;
};
using SharedPassDecode = std::shared_ptr<const PassDecode>;

// Both passes are asynchronous and decide themselves what runs on blocking threads. An
// error they return is classified by the driver (a permanent image fault or a passing
// one); what they throw is a panic of the photo's scan.
class MlPasses {
  public:
    virtual ~MlPasses() = default;

    // The model without which the subject-and-scene pass cannot run on `engine`, as a
    // "model unavailable" error, or nothing when the pass can run. The driver asks before
    // reading the photo's preview, so that a build without the model reads nothing.
    virtual std::optional<base::Error> missing_model(const ml::InferenceEngine& engine) const {
        (void)engine;
        return std::nullopt;
    }

    // The faces found, in the detector's order (none is a success). After its results are
    // stored the pass refreshes `asset` (hot point, sharpness), which the caller keeps
    // alive until the pass has finished. `decode`, when given, receives the pass's decode
    // of the preview when the face-assessment pass can use it (else null).
    virtual boost::asio::awaitable<base::Result<std::vector<DetectedFace>>> find_subjects_and_scene(
        std::shared_ptr<const ScanContext> context, std::shared_ptr<ml::InferenceEngine> engine,
        data::Asset& asset, PreviewJpeg preview, bool semantic_embedding,
        SharedPassDecode* decode = nullptr) = 0;

    virtual boost::asio::awaitable<base::Result<void>> assess_faces_and_main_subject(
        std::shared_ptr<const ScanContext> context, std::shared_ptr<ml::InferenceEngine> engine,
        data::Asset asset, PreviewJpeg preview, std::vector<DetectedFace> faces,
        SharedPassDecode decode = nullptr) = 0;
};

// The passes of this build over the engine's models; their blocking work runs on
// `blocking`.
std::shared_ptr<MlPasses> build_ml_passes(std::shared_ptr<base::BlockingPool> blocking);

}  // namespace tavo::engine::scan::asset
