/*
 * Turns the detected faces of one photo into stored, labelled rows with their model assessments.
 * faces_task splits off the background faces, has assess_faces pick one pixel source for the rest
 * and run assess_face once per face on the blocking pool, then hands the collected results to
 * finish_faces, which ranks, labels and writes. The cut_* functions do the cropping ahead of time,
 * so that the preview and its decode can be let go earlier. Results and faces are matched by index
 * throughout, so every step has to keep the order of the assessed faces.
 */
#include "engine/scan/asset/face_assessment.hpp"

#include <cmath>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/scan/asset/context_face.hpp"
#include "engine/scan/asset/subject_scene_pass.hpp"
#include "image/util.hpp"
#include "ml/face_assessments.hpp"
#include "ml/inference_engine.hpp"
#include "ml/program_hosts.hpp"
#include "ml/scan_models.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::scan::asset {
namespace {

using base::log::Level;
using query::faces::FaceAssessmentSet;
using DecodedPreview = std::shared_ptr<const image::Rgb8Image>;
using SharedRect = std::shared_ptr<const image::ImageRegion>;

// Adapts the inference engine to the FaceModels interface, one forwarding call per model. Jobs
// hold the adapter through a shared pointer and the adapter shares the engine, so a task that
// nobody awaits any more still has its models.
class EngineFaceModels final : public FaceModels {
  public:
    explicit EngineFaceModels(std::shared_ptr<ml::InferenceEngine> engine)
        : engine_(std::move(engine)) {}

    base::Result<data::EyeAssessment> eyes(const data::Face& face,
                                           const image::Rgb8Image& crop) const override {
        return ml::eye::assess_eyes(*engine_, face, crop);
    }
    base::Result<data::FocusAssessment> focus(const data::Face& face,
                                              const image::Rgb8Image& crop) const override {
        return ml::focus::run(*engine_, face, crop);
    }
    base::Result<data::MouthAssessment> mouth(const data::Face& face,
                                              const image::Rgb8Image& crop) const override {
        return ml::mouth::assess_mouth(*engine_, face, crop);
    }
    base::Result<data::HeadDirection> head_direction(const data::Face& face,
                                                     const image::Rgb8Image& crop) const override {
        return ml::head_direction::assess_head_direction(*engine_, face, crop);
    }
    base::Result<ml::face_embedding_v2::FaceEmbeddingV2> embedding(
        const data::Face& face, const image::Rgb8Image& photo, int orientation,
        const data::HeadDirection& head) const override {
        return ml::face_embedding_v2::assess_face_embedding_v2(*engine_, face, photo, orientation,
                                                               head);
    }
    // Read once per photo by assess_faces, which stores the answer in every job: all faces of a
    // photo then agree on whether an embedding is made, even if the model comes or goes meanwhile.
    bool embedding_present() const override { return engine_->face_embedding_v2() != nullptr; }
    bool dinov3_eye_available() const override { return engine_->dinov3_eye() != nullptr; }
    base::Result<data::EyeAssessment> dinov3_eyes(const data::Face& face,
                                                  const image::Rgb8Image& crop) const override {
        return ml::assess_eyes_dinov3(*engine_, face, crop);
    }
    bool dinov3_mouth_available() const override { return engine_->dinov3_mouth() != nullptr; }
    base::Result<data::MouthAssessment> dinov3_mouth(const data::Face& face,
                                                     const image::Rgb8Image& crop) const override {
        return ml::assess_mouth_dinov3(*engine_, face, crop);
    }

  private:
    // Must not be null: the calls above dereference it without a check.
    std::shared_ptr<ml::InferenceEngine> engine_;
};

std::string display(const data::Asset& asset) { return meta::asset_display(asset); }

// The DINOv3 model of a kind is used when its flag is on, the machine can run it and the
// model is available; the availability check loads the model on first use, so it comes
// last.
bool use_dinov3(const FaceAssessmentJob& job, feature_flags::FeatureFlagKind flag,
                bool (FaceModels::*available)() const) {
    // A null flag set reads as every flag off. `available` is a pointer to a virtual method, so
    // the call lands in the implementation that job.models holds, not in the interface.
    return job.flags && job.flags->has_kind(flag) && job.platform.os_floor_met &&
           !job.platform.virtual_machine && ((*job.models).*available)();
}

// Both eye models take the same whole face crop. A DINOv3 failure is logged and then replaced by
// the other model's answer, so the caller sees an error only when that second run fails as well.
base::Result<data::EyeAssessment> assess_eyes(const FaceAssessmentJob& job,
                                              const image::Rgb8Image& crop) {
    const data::Face& face = job.face.face;
    if (use_dinov3(job, feature_flags::FeatureFlagKind::EyeModelV2,
                   &FaceModels::dinov3_eye_available)) {
        auto eyes = job.models->dinov3_eyes(face, crop);
        if (eyes.ok()) return eyes;
        TAVO_WARN(kAssessmentsTarget, "dinov3 eye failed, falling back to onnx: {}",
                  eyes.error().chain());
    }
    return job.models->eyes(face, crop);
}

// Takes two crops because the models differ in what they look at: DINOv3 gets the whole face crop,
// the other model the narrower mouth crop. Swapping them would compile, since both are plain
// images. The fallback works as in assess_eyes.
base::Result<data::MouthAssessment> assess_mouth(const FaceAssessmentJob& job,
                                                 const image::Rgb8Image& face_crop,
                                                 const image::Rgb8Image& mouth_crop) {
    const data::Face& face = job.face.face;
    if (use_dinov3(job, feature_flags::FeatureFlagKind::MouthModelV2,
                   &FaceModels::dinov3_mouth_available)) {
        auto mouth = job.models->dinov3_mouth(face, face_crop);
        if (mouth.ok()) return mouth;
        TAVO_WARN(kAssessmentsTarget, "dinov3 mouth failed, falling back to onnx: {}",
                  mouth.error().chain());
    }
    return job.models->mouth(face, mouth_crop);
}

// Tries the sources from cheapest to dearest: a crop already cut, a decoded preview, the shared
// rectangle, and last a decode of the JPEG for this face alone. A ready crop wins whatever
// `source` holds, which is why a job with a crop may carry a null preview. The final std::get
// cannot throw on a valid variant, as the two other alternatives were tested before it.
base::Result<image::Rgb8Image> face_crop(const FaceAssessmentJob& job) {
    const data::Face& f = job.face.face;
    if (job.face.crop != nullptr) return *job.face.crop;
    // The order is xmin, xmax, ymin, ymax, not corner by corner. The same four values serve
    // full-size, scaled and rectangle decodes, so they are not rescaled here.
    const image::FaceBox box{f.xmin, f.xmax, f.ymin, f.ymax};
    if (const auto* decoded = std::get_if<DecodedPreview>(&job.source)) {
        return image::crop_face(**decoded, job.orientation, box);
    }
    if (const auto* region = std::get_if<SharedRect>(&job.source)) {
        return image::crop_face(**region, job.orientation, box);
    }
    // Decoded at the scale the face models need, not the camera's: their inputs are at most
    // kScaledCropSide, so the crop's detail beyond it is never read.
    return image::crop_face_from_jpeg(*std::get<PreviewJpeg>(job.source), job.orientation, box,
                                      kScaledCropSide);
}

query::face_embeddings::FaceEmbeddingData stored_embedding(
    ml::face_embedding_v2::FaceEmbeddingV2 embedding) {
    query::face_embeddings::FaceEmbeddingData out;
    out.embedding = std::move(embedding.embedding);
    // The class crosses over by its numeric value, so the numbering on the model's side and on the
    // query's side has to stay in step; a change to one alone would store wrong classes without an
    // error.
    out.alignment_class =
        static_cast<query::face_embeddings::AlignmentClass>(embedding.alignment_class);
    return out;
}

// What one face's task hands back: its result, kept apart from the task's own failure (a
// panic), which arrives as the error of the task handle.
struct FaceOutcome {
    // Holds the error of an assessment that ran to its end and failed. assess_faces checks the
    // handle first and this second, and words the two cases differently.
    base::Result<FaceAssessmentSet> result;
};

}  // namespace

std::shared_ptr<const FaceModels> engine_face_models(std::shared_ptr<ml::InferenceEngine> engine) {
    return std::make_shared<EngineFaceModels>(std::move(engine));
}

FacePlatform face_platform() {
    // The hardware model that tells a virtual Mac has no counterpart here.
    static const FacePlatform platform{ml::program::os_floor_met_by_system(), false};
    return platform;
}

// Both pitch limits belong to the range, the yaw limit does not: pitch -9 with yaw 37.9 is looking
// down, pitch -8.9 is not, and neither is pitch -20 with yaw 38 or -38. A NaN in either angle
// makes a comparison false, so the answer is false.
bool looking_down(float pitch, float yaw) {
    return pitch <= -9.0f && pitch >= -50.0f && std::abs(yaw) < 38.0f;
}

// Runs the models one after another on the calling thread; the parallelism is between faces, not
// within one. The first failure returns at once and drops what was filled in so far, so a face has
// either a full set or none. Head direction has to come before the embedding and the looking-down
// test, since both use its result.
base::Result<FaceAssessmentSet> assess_face(const FaceAssessmentJob& job) {
    base::log::Span span(Level::Info, kAssessmentsTarget, "assess_face");
    const data::Face& face = job.face.face;

    TAVO_TRY(const image::Rgb8Image crop, face_crop(job));
    // Both narrower crops are taken from the middle of the face crop already in hand, so neither
    // costs another decode.
    const image::Rgb8Image head_crop = image::center_crop(crop, kHeadCropFactor);
    const image::Rgb8Image mouth_crop = image::center_crop(crop, kMouthCropFactor);

    FaceAssessmentSet out;
    TAVO_TRY_CTX(out.eye, assess_eyes(job, crop), "Failed to assess eyes");
    TAVO_TRY_CTX(out.focus, job.models->focus(face, crop), "Failed to assess focus");
    TAVO_TRY_CTX(out.mouth, assess_mouth(job, crop, mouth_crop), "Failed to assess mouth");
    TAVO_TRY_CTX(const data::HeadDirection head, job.models->head_direction(face, head_crop),
                 "Failed to assess head direction");
    // Copied rather than moved, because `head` is read again below.
    out.head_direction = head;

    // The embedding is computed from the whole photo and the face's position in it, not from the
    // crop. Jobs made by assess_faces with `embed` set arrive with the decoded preview, so this
    // step then shares those pixels instead of decoding once per face.
    if (job.embed) {
        DecodedPreview photo;
        if (const auto* decoded = std::get_if<DecodedPreview>(&job.source)) {
            photo = *decoded;
        } else if (const auto* jpeg = std::get_if<PreviewJpeg>(&job.source)) {
            // Reached when a job with `embed` set is built with the JPEG as its source. No scale
            // is passed, as the model expects the full preview, and the decode is repeated for
            // each such face.
            TAVO_TRY(auto full, image::decode_jpeg_scaled(**jpeg, std::nullopt));
            photo = std::make_shared<const image::Rgb8Image>(std::move(full));
        } else {
            return base::Error("the face embedding needs the whole decoded photo");
        }
        TAVO_TRY_CTX(auto embedding, job.models->embedding(face, *photo, job.orientation, head),
                     "Failed to make face embedding");
        // Keyed by the face's id, so the embedding can be tied to its face row when the set is
        // stored.
        out.embedding.emplace(face.id, stored_embedding(std::move(embedding)));
    }

    // Derived from the head angles alone, without a model run of its own.
    out.looking_down = data::LookingDownAssessment{base::Uuid::new_v4(), face.id,
                                                   looking_down(head.pitch, head.yaw)};
    out.main_subject = job.face.main_subject;
    return out;
}

// Without embeddings, 20 faces give false and 21 give true; with them, a single face is enough.
// The test for more than zero faces keeps a photo without any from being decoded for nothing.
bool decodes_preview_once(std::size_t faces, bool embed) {
    return faces >= kSharedDecodeFaces || (faces > 0 && embed);
}

// Null means "no shared rectangle", not an error: callers then go on to a decode per face. It
// comes back for fewer than two faces, for a JPEG whose size cannot be read, when no rectangle is
// offered for the boxes, and when the decode fails.
std::shared_ptr<const image::ImageRegion> decode_shared_face_rect(
    std::span<const std::uint8_t> jpeg, int orientation, std::span<const DetectedFace> faces) {
    if (faces.size() < 2) return nullptr;
    auto size = image::jpeg_size(jpeg);
    if (!size.ok()) return nullptr;
    std::vector<image::FaceBox> boxes;
    boxes.reserve(faces.size());
    for (const DetectedFace& f : faces) {
        boxes.push_back({f.face.xmin, f.face.xmax, f.face.ymin, f.face.ymax});
    }
    // At the cheapest scale that keeps every face's crop at the models' input size: a 24 MP
    // photo's faces side by side are then a quarter of the pixels, or less.
    const std::uint32_t scale = image::face_crop_scale(*size, orientation, boxes, kScaledCropSide);
    // The rectangle is laid out on the scaled dimensions, because the decode below takes it
    // together with the same scale. Computing it on the full size would address pixels outside the
    // reduced picture or the wrong part of it.
    const auto rect =
        image::shared_face_rect(jaypeg::scaled_size(*size, scale), orientation, boxes);
    if (!rect) return nullptr;
    auto region = image::decode_jpeg_rect(jpeg, *rect, scale);
    // Logged at debug level only, since the faces can still be cut one by one.
    if (!region.ok()) {
        TAVO_DEBUG(kAssessmentsTarget, "The faces' shared rectangle was not decoded: {}",
                   region.error().chain());
        return nullptr;
    }
    return std::make_shared<const image::ImageRegion>(std::move(*region));
}

// Finds the answer by really cutting each crop and measuring it, so rounding and clipping at the
// photo's edge are counted as they will be later. The trial crops are thrown away; the face tasks
// cut their own. A crop of 320 by 320 passes, one of 320 by 319 does not, and the first that is
// too small ends the search.
bool crops_from_scaled_decode(const image::Rgb8Image& scaled, int orientation,
                              std::span<const DetectedFace> faces) {
    // Needed because all_of over an empty range is true, which would choose the scaled decode for
    // no faces.
    if (faces.empty()) return false;
    return std::all_of(faces.begin(), faces.end(), [&](const DetectedFace& detected) {
        const data::Face& f = detected.face;
        const image::Rgb8Image crop =
            image::crop_face(scaled, orientation, image::FaceBox{f.xmin, f.xmax, f.ymin, f.ymax});
        return crop.width >= kScaledCropSide && crop.height >= kScaledCropSide;
    });
}

// Works in two steps: the crops gather in a separate vector and reach the faces only once every
// one has passed. A return of false therefore leaves `faces` as they were, with no mix of cut and
// uncut ones.
bool cut_scaled_face_crops(const image::Rgb8Image& scaled, int orientation,
                           std::vector<DetectedFace>& faces) {
    std::vector<std::shared_ptr<const image::Rgb8Image>> crops(faces.size());
    bool any = false;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const data::Face& f = faces[i].face;
        // A background face is not assessed, so its size must not spoil the result for the others.
        // Its slot stays null.
        if (f.background) continue;
        image::Rgb8Image crop =
            image::crop_face(scaled, orientation, image::FaceBox{f.xmin, f.xmax, f.ymin, f.ymax});
        if (crop.width < kScaledCropSide || crop.height < kScaledCropSide) return false;
        crops[i] = std::make_shared<const image::Rgb8Image>(std::move(crop));
        any = true;
    }
    // With background faces alone nothing was cut, and the caller is told so.
    if (!any) return false;
    // Background faces take their null slot here, which also clears a crop they may have held.
    for (std::size_t i = 0; i < faces.size(); ++i) faces[i].crop = std::move(crops[i]);
    return true;
}

// Like cut_scaled_face_crops, this changes `faces` only after every crop has succeeded. The limit
// counts assessed faces alone: 20 of them beside 5 in the background are still cut here, while 21
// are left to the whole decode.
bool cut_face_crops_from_jpeg(std::span<const std::uint8_t> jpeg, int orientation,
                              std::vector<DetectedFace>& faces) {
    std::vector<DetectedFace> assessed;
    for (const DetectedFace& f : faces) {
        if (!f.face.background) assessed.push_back(f);
    }
    // Many faces are cut from one whole decode, which the face pass makes itself.
    if (assessed.empty() || assessed.size() >= kSharedDecodeFaces) return false;
    // Given the assessed faces only, so that a background face far off does not widen the
    // rectangle. With a single assessed face this is null, and that face is decoded on its own
    // below.
    const auto region = decode_shared_face_rect(jpeg, orientation, assessed);
    std::vector<std::shared_ptr<const image::Rgb8Image>> crops(faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const data::Face& f = faces[i].face;
        if (f.background) continue;
        const image::FaceBox box{f.xmin, f.xmax, f.ymin, f.ymax};
        // The explicit Result gives both branches of the conditional the same type; a cut from the
        // region is wrapped as a success.
        auto crop =
            region != nullptr
                ? base::Result<image::Rgb8Image>(image::crop_face(*region, orientation, box))
                : image::crop_face_from_jpeg(jpeg, orientation, box, kScaledCropSide);
        // The face pass's own decode then gives the face its answer, failure included.
        if (!crop.ok()) return false;
        crops[i] = std::make_shared<const image::Rgb8Image>(std::move(*crop));
    }
    for (std::size_t i = 0; i < faces.size(); ++i) faces[i].crop = std::move(crops[i]);
    return true;
}

// Chooses the pixel source, starts a task per face, then joins them in order. The parameters are
// taken by value because a coroutine's frame outlives the call expression, and references to a
// caller's temporaries could dangle after the first suspension. No faces give an empty result
// without touching the preview.
boost::asio::awaitable<base::Result<std::vector<FaceAssessmentSet>>> assess_faces(
    FaceAssessmentEnvironment env, data::Asset asset, std::vector<DetectedFace> faces,
    PreviewJpeg preview, std::shared_ptr<const image::Rgb8Image> full_size,
    std::shared_ptr<const image::Rgb8Image> scaled) {
    const std::string shown = display(asset);
    TAVO_INFO(kAssessmentsTarget, "Assessing faces for asset {}", shown);

    // Settled before the source is chosen, because an embedding rules out both ready crops and the
    // scaled decode.
    const bool embed = env.flags &&
                       env.flags->has_kind(feature_flags::FeatureFlagKind::FaceEmbeddingV2) &&
                       env.models->embedding_present();

    // Crops the subject pass cut already are the pixels the branches below would cut: none
    // of them then decodes anything, and the preview may be gone.
    const bool cut = !embed && !faces.empty() &&
                     std::all_of(faces.begin(), faces.end(),
                                 [](const DetectedFace& f) { return f.crop != nullptr; });
    if (!cut) {
        // One missing crop, or an embedding, makes the whole set count as uncut. Remaining crops
        // are dropped because face_crop prefers a crop to the source, and the faces of one photo
        // would otherwise be cut in different ways.
        for (DetectedFace& f : faces) f.crop.reset();
        if (preview == nullptr && !faces.empty()) {
            co_return base::Error::format(
                "The faces of asset {} have no crops and their preview was let go", shown);
        }
    }
    // The JPEG is the default and stays in place for a single face without an embedding, and when
    // the shared rectangle yields nothing: each task then decodes for itself.
    FaceSource source = preview;
    // The order of the branches matters. Ready crops need no source, the scaled decode avoids a
    // new one, a full-size decode at hand comes before making one, and the shared rectangle is
    // left for 2 to 20 faces without embeddings.
    if (cut) {
        // Each face's job takes its crop.
    } else if (!embed && scaled != nullptr &&
               crops_from_scaled_decode(*scaled, pass_orientation(asset), faces)) {
        // Large faces on a large photo: the pass's own decode has all the detail the face
        // models take in, and the preview is not decoded again.
        source = std::move(scaled);
    } else if (decodes_preview_once(faces.size(), embed) && full_size != nullptr) {
        source = std::move(full_size);
    } else if (decodes_preview_once(faces.size(), embed)) {
        // Captures the shared pointer by value, so the JPEG bytes live as long as the decode that
        // reads them.
        auto decode = [preview] { return image::decode_jpeg_scaled(*preview, std::nullopt); };
        auto decoding = base::run_blocking(*env.blocking, std::move(decode), "decode_jpeg_scaled");
        auto decoded = co_await std::move(decoding);
        // Ends the call, unlike a failed rectangle below: here the faces were to be cut from the
        // whole picture, and no fallback is tried.
        if (!decoded.ok()) co_return std::move(decoded).error();
        source = std::make_shared<const image::Rgb8Image>(std::move(*decoded));
    } else if (faces.size() >= 2) {
        // Each face's own decode reads every row above it: faces side by side share one.
        auto decode = [preview, orientation = pass_orientation(asset), faces] {
            return decode_shared_face_rect(*preview, orientation, faces);
        };
        auto decoding = base::run_blocking(*env.blocking, std::move(decode), "decode_jpeg_rect");
        auto decoded = co_await std::move(decoding);
        // Two things can go wrong, a failed task and a null region, and both leave `source` on the
        // JPEG.
        if (decoded.ok() && *decoded) source = std::move(*decoded);
    }

    std::vector<base::TaskHandle<FaceOutcome>> tasks;
    tasks.reserve(faces.size());
    for (const DetectedFace& face : faces) {
        // Copies shared pointers, not pixels: all jobs read the same source, which is const and so
        // needs no lock.
        FaceAssessmentJob job{source,    face,        pass_orientation(asset), embed, env.models,
                              env.flags, env.platform};
        // The job moves into the closure, so a task owns all it reads and does not depend on this
        // coroutine's frame, which may be gone after an early return.
        auto run = [job = std::move(job)]() -> FaceOutcome {
            base::log::Span task_span(Level::Debug, kAssessmentsTarget, "task: assess_face");
            return FaceOutcome{assess_face(job)};
        };
        tasks.push_back(env.blocking->submit(std::move(run), "assess_face"));
    }

    // In face order: a face that finished early waits for the ones before it, and the
    // first failure in that order is the answer. Tasks no longer awaited run to their end.
    std::vector<FaceAssessmentSet> out;
    out.reserve(faces.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        auto joined = co_await base::async_join(tasks[i]);
        // An error of the handle means the task itself broke off; an error in `result` below means
        // the assessment ran and failed. `tasks` and `faces` share their index, which is how the
        // message names the right face.
        if (!joined.ok()) {
            co_return std::move(joined).error().context(fmt::format(
                "Assessment of face {} of asset {} panicked", faces[i].face.id.to_simple(), shown));
        }
        if (!joined->result.ok()) {
            co_return std::move(joined->result)
                .error()
                .context(fmt::format("Failed to assess face {} of asset {}",
                                     faces[i].face.id.to_simple(), shown));
        }
        out.push_back(std::move(*joined->result));
    }
    TAVO_DEBUG(kAssessmentsTarget, "Finished face assessments for asset {}", shown);
    co_return out;
}

ml::context::ContextFace build_face_context_input(const data::Face& face,
                                                  const FaceAssessmentSet& set) {
    return build_context_face(face, set);
}

// Pairs faces and assessments by position, up to the shorter list: with 5 faces and 3 assessments
// the first 3 are labelled and the other 2 keep their values. The labeller sees the whole photo in
// one image, so a face's labels can depend on the others.
void label_faces(std::vector<data::Face>& faces,
                 const std::vector<FaceAssessmentSet>& assessments) {
    ml::context::ContextImage image;
    image.name = "context";
    const std::size_t n = std::min(faces.size(), assessments.size());
    image.faces.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        image.faces.push_back(build_face_context_input(faces[i], assessments[i]));
    }
    // Labels the image in place. The copy back below goes by index and so relies on the faces
    // keeping their order; the second bound keeps it inside the list should it have become
    // shorter.
    ml::context::apply_image_context(image);
    for (std::size_t i = 0; i < std::min(n, image.faces.size()); ++i) {
        const auto& labelled = image.faces[i];
        data::Face& face = faces[i];
        face.eye_icon_color = labelled.eye_icon_color;
        face.assessment_rating = labelled.assessment_rating;
        face.context = labelled.face_context;
        face.eye_icon = labelled.eye_icon;
        face.description = labelled.description;
    }
}

namespace {

// After the assessments: learn-to-rank, labels, and the one transaction. Blocks.
base::Result<void> finish_faces(const FaceStageEnvironment& env, const data::Asset& asset,
                                std::span<const std::uint8_t> jpeg, const PassDecode* decode,
                                const std::vector<DetectedFace>& assessed,
                                const std::vector<DetectedFace>& background,
                                const std::vector<FaceAssessmentSet>& assessments) {
    // Both decode arguments are null without a kept decode, which leaves the JPEG as the source of
    // pixels. No result is taken from this call, and the rows below are built whatever it found.
    score_main_subject_and_learn_to_rank(
        env.learn_to_rank, asset, jpeg, assessed, assessments,
        decode != nullptr ? decode->at_target(kLearnToRankDecodeTarget) : nullptr,
        decode != nullptr ? decode->ranking_photo() : nullptr);

    // Assessed faces go first so that row i belongs to assessment i when the labels are set. With
    // 3 assessed and 2 background faces, rows 0 to 2 are labelled and rows 3 and 4 are added
    // afterwards, untouched; adding them earlier or in between would break the pairing.
    std::vector<data::Face> rows;
    rows.reserve(assessed.size() + background.size());
    for (const auto& f : assessed) rows.push_back(f.face);
    label_faces(rows, assessments);
    for (const auto& f : background) rows.push_back(f.face);

    auto pool = env.learn_to_rank.pool;
    // Taken only after ranking and labelling, so this connection is not held through that work.
    auto conn = pool.get();
    if (!conn.ok()) return std::move(conn).error().context("Failed to get database connection");
    return query::with_immediate_transaction(**conn, [&]() -> base::Result<void> {
        // The faces go in before the assessment rows that carry their ids. An error from either
        // call is returned to the transaction helper, so the two stand or fall together.
        TAVO_TRY_VOID(query::faces::replace_for_asset(**conn, asset.id, rows));
        return query::faces::batch_insert_assessments(**conn, assessments);
    });
}

}  // namespace

// Runs in two blocking stages, the assessments and then finish_faces, and frees pixels and file
// bytes between them as soon as their last reader is done. An assessment error returns before
// ranking and before any write, so the photo's earlier rows stay in place.
boost::asio::awaitable<base::Result<void>> faces_task(FaceStageEnvironment env, data::Asset asset,
                                                      std::vector<DetectedFace> faces,
                                                      PreviewJpeg preview,
                                                      SharedPassDecode decode) {
    std::vector<DetectedFace> assessed;
    std::vector<DetectedFace> background;
    // Each group keeps the order in which its faces came. The faces are moved out, so `faces` must
    // not be read after this loop.
    for (auto& f : faces) (f.face.background ? background : assessed).push_back(std::move(f));

    // A scale above 1 is a reduced decode and goes in as `scaled`; otherwise the stored pixels at
    // scale 1 go in as `full_size`. At most one of the two is passed, and without a decode neither
    // is.
    const bool reduced = decode != nullptr && decode->scale() > 1;
    auto assessing = assess_faces(env.assessment, asset, assessed, preview,
                                  decode != nullptr && !reduced ? decode->stored_at(1) : nullptr,
                                  reduced ? decode->stored_at(decode->scale()) : nullptr);
    auto done = co_await std::move(assessing);
    if (!done.ok()) co_return std::move(done).error();
    std::vector<FaceAssessmentSet> assessments = std::move(*done);
    // Nothing after the assessments reads the faces' crops.
    for (DetectedFace& f : assessed) f.crop.reset();
    // The assessments were the last to read the decode's stored pixels (a photo's reduced
    // decode holds 18 MB): what follows reads only its upright ones, so the rest goes before
    // the photo's writes wait for the database.
    if (decode != nullptr && decode->scale() != 0) decode = decode->kept_upright();
    // Learn-to-rank reads the file only when it runs and the pass's pixels are not there:
    // otherwise the photo's file (a camera's 7-10 MB) goes now, not after the photo's writes
    // have waited for the database.
    const LearnToRankEnvironment& ranking = env.learn_to_rank;
    // The JPEG is kept in one case only: ranking will run and the decode offers neither of its two
    // pictures. With the flag off, or with either picture there, it is released.
    const bool ranks =
        ranking.flags.has_kind(feature_flags::FeatureFlagKind::Learn2Rank) && ranking.os_floor_met;
    const bool ranks_from_decode =
        decode != nullptr && (decode->at_target(kLearnToRankDecodeTarget) != nullptr ||
                              decode->ranking_photo() != nullptr);
    if (!ranks || ranks_from_decode) preview.reset();

    // The job owns what it writes: a cancelled scan does not wait for it, and frees this
    // frame meanwhile.
    base::BlockingPool& blocking = *env.assessment.blocking;
    // `env` is moved into the job here, so the reference to the pool had to be taken first; it
    // refers to the pool itself, not to the pointer that moves. `ranking` refers into `env` and
    // must not be used from here on.
    auto finish = [env = std::move(env), asset = std::move(asset), preview = std::move(preview),
                   decode = std::move(decode), assessed = std::move(assessed),
                   background = std::move(background), assessments = std::move(assessments)] {
        // A released preview becomes an empty span, so finish_faces does not have to deal with a
        // null pointer.
        const std::span<const std::uint8_t> jpeg = preview != nullptr
                                                       ? std::span<const std::uint8_t>(*preview)
                                                       : std::span<const std::uint8_t>();
        return finish_faces(env, asset, jpeg, decode.get(), assessed, background, assessments);
    };
    auto finishing = base::run_blocking(blocking, std::move(finish), "faces_task");
    auto finished = co_await std::move(finishing);
    co_return finished;
}

}  // namespace tavo::engine::scan::asset
