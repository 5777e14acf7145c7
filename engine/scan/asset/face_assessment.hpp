#pragma once
// The face-assessment pass of one photo. Every face that is not background is assessed in
// a task of its own (face crop, head and mouth crops, eyes, focus, mouth, head direction,
// looking down and, when asked, the face embedding); the results are collected in face
// order; the main-subject and learn-to-rank step runs; the context labeller gives each
// assessed face its labels; and the photo's faces with all their assessment rows are
// replaced in one immediate transaction. A failure stores nothing.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "data/asset.hpp"
#include "data/face.hpp"
#include "db/pool.hpp"
#include "engine/scan/asset/learn_to_rank.hpp"
#include "engine/scan/asset/ml_passes.hpp"
#include "feature-flags/feature_flags.hpp"
#include "image/rgb8_image.hpp"
#include "image/util.hpp"
#include "ml/context/context.hpp"
#include "ml/face_embedding_v2.hpp"
#include "query/faces.hpp"

namespace tavo::engine::scan::asset {

inline constexpr const char* kAssessmentsTarget = "tavo_revera_engin::scan::asset::assessments";

inline constexpr float kHeadCropFactor = 0.8f;
inline constexpr float kMouthCropFactor = 8.0f / 9.0f;
// From this many faces on, the preview is decoded once for all of them.
inline constexpr std::size_t kSharedDecodeFaces = 21;
// The side from which a face's crop is cut from the subject pass's scaled decode rather than
// from the full-size preview: every face model's input (256 pixels at most) is then still a
// reduction of the crop, and the focus model's size feature, which stops growing at 320
// pixels, is the same.
inline constexpr std::uint32_t kScaledCropSide = 320;

// The per-face models. Each call blocks; the models guard their own sessions.
class FaceModels {
  public:
    virtual ~FaceModels() = default;

    virtual base::Result<data::EyeAssessment> eyes(const data::Face& face,
                                                   const image::Rgb8Image& crop) const = 0;
    virtual base::Result<data::FocusAssessment> focus(const data::Face& face,
                                                      const image::Rgb8Image& crop) const = 0;
    virtual base::Result<data::MouthAssessment> mouth(const data::Face& face,
                                                      const image::Rgb8Image& crop) const = 0;
    virtual base::Result<data::HeadDirection> head_direction(
        const data::Face& face, const image::Rgb8Image& crop) const = 0;
    // `photo` is the full preview in its stored orientation.
    virtual base::Result<ml::face_embedding_v2::FaceEmbeddingV2> embedding(
        const data::Face& face, const image::Rgb8Image& photo, int orientation,
        const data::HeadDirection& head) const = 0;
    // Whether the embedding model is loaded at this moment.
    [[nodiscard]] virtual bool embedding_present() const = 0;

    // The DINOv3 models: whether each is available (loading it on first use), and its run.
    [[nodiscard]] virtual bool dinov3_eye_available() const = 0;
    virtual base::Result<data::EyeAssessment> dinov3_eyes(const data::Face& face,
                                                          const image::Rgb8Image& crop) const = 0;
    [[nodiscard]] virtual bool dinov3_mouth_available() const = 0;
    virtual base::Result<data::MouthAssessment> dinov3_mouth(
        const data::Face& face, const image::Rgb8Image& crop) const = 0;
};

// The models of the inference engine.
std::shared_ptr<const FaceModels> engine_face_models(std::shared_ptr<ml::InferenceEngine> engine);

// What the DINOv3 models need of the machine besides their flags.
struct FacePlatform {
    // The system is new enough (on Linux the build stands in for the platform frameworks).
    bool os_floor_met = true;
    // A virtual Mac, on which the DINOv3 eye and mouth models are not used; no machine
    // counts as one on Linux.
    bool virtual_machine = false;
};

// This system's facts, read once per process.
FacePlatform face_platform();

// Where a face is cut from: the full preview decoded once for all faces (stored
// orientation), the preview JPEG, decoded by each face for its own crop, or the one
// rectangle of the preview that holds every face's crop, decoded once for them all.
using FaceSource = std::variant<std::shared_ptr<const image::Rgb8Image>,
                                std::shared_ptr<const std::vector<std::uint8_t>>,
                                std::shared_ptr<const image::ImageRegion>>;

// One face's job.
struct FaceAssessmentJob {
    FaceSource source;
    DetectedFace face;
    int orientation = 1;  // at least 1
    bool embed = false;
    std::shared_ptr<const FaceModels> models;
    std::shared_ptr<const feature_flags::FlagSet> flags;
    FacePlatform platform;
};

// pitch <= -9, pitch >= -50 and |yaw| < 38.
bool looking_down(float pitch, float yaw);

// The assessments of one face, every row with a new id and the face's id; the face's
// main-subject data copied in. Blocks.
base::Result<query::faces::FaceAssessmentSet> assess_face(const FaceAssessmentJob& job);

// The face-assessment settings of one photo.
struct FaceAssessmentEnvironment {
    std::shared_ptr<base::BlockingPool> blocking;
    std::shared_ptr<const FaceModels> models;
    std::shared_ptr<const feature_flags::FlagSet> flags;
    FacePlatform platform;
};

// Whether the faces of a photo share one full decode of its preview: from 21 faces on, or
// for any face when embeddings are made.
bool decodes_preview_once(std::size_t faces, bool embed);

// The faces' crops from one decode of the rectangle that holds them all, when that is
// cheaper than a decode per face; none otherwise, or when the rectangle cannot be decoded
// (each face's own decode then gives its answer). Blocks.
std::shared_ptr<const image::ImageRegion> decode_shared_face_rect(
    std::span<const std::uint8_t> jpeg, int orientation, std::span<const DetectedFace> faces);

// Whether every one of `faces` has a crop of at least kScaledCropSide on `scaled`, the
// preview decoded at a reduced DCT scale in its stored orientation, so that their crops
// are cut from it and the preview is not decoded again at full size.
bool crops_from_scaled_decode(const image::Rgb8Image& scaled, int orientation,
                              std::span<const DetectedFace> faces);

// Cuts from `scaled` (as crops_from_scaled_decode takes it) the crop of each of `faces` that
// is not background into its `crop`, the very pixels its assessments would cut there, when
// every one of them is at least kScaledCropSide; else cuts none. Whether it cut them.
bool cut_scaled_face_crops(const image::Rgb8Image& scaled, int orientation,
                           std::vector<DetectedFace>& faces);

// Cuts into each of `faces` that is not background the crop its assessments would cut from
// the JPEG without a reduced decode to cut it from and without an embedding: from the
// faces' shared rectangle, or each face's own, decoded at the scale the face models need.
// Cuts none, and says so, when a crop fails or the faces are many enough for the face
// pass to decode the whole photo. Blocks.
bool cut_face_crops_from_jpeg(std::span<const std::uint8_t> jpeg, int orientation,
                              std::vector<DetectedFace>& faces);

// Assesses `faces` (none of them background), one task each, all started at once; the
// results come back in face order, and the first failure in that order ends the call.
// `full_size`, when given, is the preview already decoded at full size in its stored
// orientation, taken instead of decoding it again when the faces need the whole photo.
// `scaled`, when given, is the preview decoded at a reduced scale in its stored
// orientation; the faces are cut from it when all their crops are large enough there
// (crops_from_scaled_decode) and no face embedding needs the whole photo. When every face
// carries its crop and no embedding is made, the crops are taken and nothing is decoded:
// `preview` may then be null (else a null preview is an error).
boost::asio::awaitable<base::Result<std::vector<query::faces::FaceAssessmentSet>>> assess_faces(
    FaceAssessmentEnvironment env, data::Asset asset, std::vector<DetectedFace> faces,
    PreviewJpeg preview, std::shared_ptr<const image::Rgb8Image> full_size = nullptr,
    std::shared_ptr<const image::Rgb8Image> scaled = nullptr);

// The labeller's input of an assessed face (see build_context_face).
ml::context::ContextFace build_face_context_input(const data::Face& face,
                                                  const query::faces::FaceAssessmentSet& set);

// The context labeller over the assessed faces of one photo (image name "context"); each
// face's five labels copied into its row, in order.
void label_faces(std::vector<data::Face>& faces,
                 const std::vector<query::faces::FaceAssessmentSet>& assessments);

// Everything the pass reads besides the photo.
struct FaceStageEnvironment {
    FaceAssessmentEnvironment assessment;
    LearnToRankEnvironment learn_to_rank;
};

// The pass: split, assess, learn-to-rank, labels, then the faces (assessed ones first,
// labelled, then the background ones) and every assessment row in one immediate
// transaction.
// `decode` is the subject-and-scene pass's decode of the preview, when it was kept.
// `preview` is null when the subject pass handed none back: the faces carry their crops,
// and the learn-to-rank step reads the decode.
boost::asio::awaitable<base::Result<void>> faces_task(FaceStageEnvironment env, data::Asset asset,
                                                      std::vector<DetectedFace> faces,
                                                      PreviewJpeg preview,
                                                      SharedPassDecode decode = nullptr);

}  // namespace tavo::engine::scan::asset
