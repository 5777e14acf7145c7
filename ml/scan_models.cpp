/*
 * Loads the scan models on demand, warms each up with one inference, and runs them on photos and
 * face crops. Each kind has a cell in scan_models_ holding a loading flag and a final outcome. A
 * caller may claim the loading with try_queue_scan_model, after which prime_scan_model settles the
 * outcome or clear_scan_model_queued gives the claim back. The listener is told of each of these
 * steps after the locks taken here are released. The assessment and scoring functions fetch their
 * model through the same lazy slots and turn a null model into an error.
 */
#include "ml/scan_models.hpp"

#include <cmath>

#include "base/log.hpp"
#include "image/util.hpp"
#include "ml/face_assessments.hpp"
#include "ml/model_io.hpp"

namespace tavo::ml {
namespace {

constexpr const char* kTarget = "tavo_ai_ml::inference::engine";
using capabilities::ScanModelKind;

constexpr std::uint32_t kPrimingSide = 64;
constexpr std::uint8_t kPrimingGrey = 128;
constexpr std::uint8_t kPrimingQuality = 80;

image::Rgb8Image priming_image() {
    return image::Rgb8Image{
        kPrimingSide, kPrimingSide,
        std::vector<std::uint8_t>(std::size_t{kPrimingSide} * kPrimingSide * 3, kPrimingGrey)};
}

// Made at the first semantic priming and kept, as is an encoding error.
const base::Result<std::vector<std::uint8_t>>& priming_jpeg() {
    // The function-local static is initialised once even when threads race, and callers share it
    // by reference.
    static const base::Result<std::vector<std::uint8_t>> jpeg =
        image::encode_jpeg(priming_image(), kPrimingQuality);
    return jpeg;
}

// An empty span passes, so callers that need a certain length check it themselves.
bool all_finite(std::span<const float> values) {
    for (float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// The model must already be known to be non-null: the pointers are dereferenced unchecked, and
// prime_scan_model calls this only after model_available said yes.
base::Result<void> priming_run(InferenceEngine& engine, ScanModelKind kind) {
    switch (kind) {
        case ScanModelKind::SemanticTags: {
            const auto& jpeg = priming_jpeg();
            if (!jpeg.ok()) {
                return base::Error::format("priming JPEG failed to encode: {}",
                                           jpeg.error().chain());
            }
            auto tags = semantic::tag_jpeg(*engine.semantic_tagging(), *jpeg, 0);
            if (!tags.ok()) {
                return std::move(tags).error().context(
                    "semantic-tagging tag_jpeg priming inference failed");
            }
            return {};
        }
        case ScanModelKind::SemanticEmbedding: {
            const auto& jpeg = priming_jpeg();
            if (!jpeg.ok()) {
                return base::Error::format("priming JPEG failed to encode: {}",
                                           jpeg.error().chain());
            }
            auto embedding = semantic::embed(*engine.semantic_embedding(), *jpeg, 0);
            if (!embedding.ok()) {
                return std::move(embedding).error().context(
                    "semantic-embedding embed priming inference failed");
            }
            return {};
        }
        case ScanModelKind::Dinov3Eye:
        case ScanModelKind::Dinov3Mouth: {
            const bool eye = kind == ScanModelKind::Dinov3Eye;
            const auto* model = eye ? engine.dinov3_eye() : engine.dinov3_mouth();
            auto logits = model->assess(priming_image());
            if (!logits.ok()) {
                return std::move(logits).error().context(
                    eye ? "dinov3 eye assess priming inference failed"
                        : "dinov3 mouth assess priming inference failed");
            }
            return {};
        }
        case ScanModelKind::ConvnextFusion: {
            // The lambda is called on the spot so that a failure inside TAVO_TRY lands in score
            // and gets the same context as a failed scoring, instead of leaving priming_run
            // directly.
            auto score = [&]() -> base::Result<float> {
                TAVO_TRY(auto input, convnext_fusion::build_letterbox_input(priming_image()));
                // No faces are passed, so the run uses the same feature path as a photo without
                // any.
                const auto features = scene_ranking::build_feature_matrix({});
                return engine.convnext_fusion()->score(
                    std::move(input),
                    std::vector<float>(features.matrix.begin(), features.matrix.end()),
                    features.mask);
            }();
            if (!score.ok()) {
                return std::move(score).error().context(
                    "convnext fusion score priming inference failed");
            }
            return {};
        }
    }
    return {};
}

// More than a query: the accessors load the model on first use, so the cost of loading falls here
// during priming.
bool model_available(const InferenceEngine& engine, ScanModelKind kind) {
    switch (kind) {
        case ScanModelKind::SemanticTags:
            return engine.semantic_tagging() != nullptr;
        case ScanModelKind::SemanticEmbedding:
            return engine.semantic_embedding() != nullptr;
        case ScanModelKind::Dinov3Eye:
            return engine.dinov3_eye() != nullptr;
        case ScanModelKind::Dinov3Mouth:
            return engine.dinov3_mouth() != nullptr;
        case ScanModelKind::ConvnextFusion:
            return engine.convnext_fusion() != nullptr;
    }
    return false;
}

// The nine eye fields in the DINOv3 eye model's output order.
using EyeField = float data::EyeAssessment::*;
// Entry i names the field that receives output i, so a changed order would silently mislabel
// probabilities. If kEyeClasses grows without new entries here, the array still compiles but ends
// in null member pointers.
constexpr std::array<EyeField, dinov3::kEyeClasses> kDinov3EyeFields = {
    &data::EyeAssessment::open_eye,
    &data::EyeAssessment::partially_open_eye,
    &data::EyeAssessment::barely_open,
    &data::EyeAssessment::mid_blink,
    &data::EyeAssessment::closed_eye,
    &data::EyeAssessment::glasses,
    &data::EyeAssessment::not_in_view,
    &data::EyeAssessment::appears_open_side_face,
    &data::EyeAssessment::appears_closed_side_face,
};

// The logits of the DINOv3 model of `eye` (or mouth) as probabilities.
base::Result<std::vector<float>> dinov3_probabilities(const dinov3::Dinov3Model* model, bool eye,
                                                      const image::Rgb8Image& crop) {
    const char* which = eye ? "eye" : "mouth";
    if (model == nullptr) return base::Error::format("dinov3 {} model unavailable", which);
    TAVO_TRY(auto logits, model->assess(crop));
    // Checked before the softmax, whose shared sum would let one NaN spread to every class.
    if (!all_finite(logits))
        return base::Error::format("dinov3 {} produced non-finite logits", which);
    softmax_in_place(std::span<float>(logits));
    return logits;
}

}  // namespace

std::unique_ptr<ProgramModels> make_program_models() { return std::make_unique<ProgramModels>(); }

// Const, yet it may fill the slot, because the slot lives behind the programs_ pointer. Callers
// must expect null when the model is unavailable. The four accessors below work the same way.
const dinov3::Dinov3Model* InferenceEngine::dinov3_eye() const {
    return program::load_model_slot(programs_->dinov3_eye, "dinov3 eye", [&] {
        return dinov3::load(dinov3::Dinov3Kind::Eye, dirs_, program_options_);
    });
}

const dinov3::Dinov3Model* InferenceEngine::dinov3_mouth() const {
    return program::load_model_slot(programs_->dinov3_mouth, "dinov3 mouth", [&] {
        return dinov3::load(dinov3::Dinov3Kind::Mouth, dirs_, program_options_);
    });
}

const convnext_fusion::ConvnextFusionModel* InferenceEngine::convnext_fusion() const {
    return program::load_model_slot(programs_->convnext_fusion, "convnext fusion",
                                    [&] { return convnext_fusion::load(dirs_, program_options_); });
}

semantic::SemanticTaggingModel* InferenceEngine::semantic_tagging() const {
    return program::load_model_slot(programs_->semantic_tagging, "semantic-tagging", [&] {
        return semantic::load_tagging(dirs_, program_options_);
    });
}

semantic::SemanticEmbeddingModel* InferenceEngine::semantic_embedding() const {
    return program::load_model_slot(programs_->semantic_embedding, "semantic-embedding", [&] {
        return semantic::load_embedding(dirs_, program_options_);
    });
}

// True means this caller now holds the loading claim and must see it ended, by prime_scan_model or
// by clear_scan_model_queued; otherwise later calls keep returning false.
bool InferenceEngine::try_queue_scan_model(ScanModelKind kind) {
    auto& cell = scan_models_[static_cast<std::size_t>(kind)];
    {
        std::lock_guard lock(cell.mu);
        // Tests whether an outcome exists, not its value: a model settled as unusable is not
        // queued again either.
        if (cell.loaded) return false;
        bool expected = false;
        // Of several callers, one alone turns the flag from false to true; the others get false
        // and announce nothing.
        if (!cell.loading.compare_exchange_strong(expected, true)) return false;
    }
    announce(kind);
    return true;
}

// Drops the claim without touching the outcome, so an unsettled model can be queued again. It
// announces even if nothing was queued.
void InferenceEngine::clear_scan_model_queued(ScanModelKind kind) {
    auto& cell = scan_models_[static_cast<std::size_t>(kind)];
    {
        std::lock_guard lock(cell.mu);
        cell.loading.store(false);
    }
    announce(kind);
}

// Empty until the model is settled, then true for usable and false for unavailable.
std::optional<bool> InferenceEngine::scan_model_outcome(ScanModelKind kind) const {
    const auto& cell = scan_models_[static_cast<std::size_t>(kind)];
    std::lock_guard lock(cell.mu);
    return cell.loaded;
}

void InferenceEngine::set_scan_model_listener(ScanModelListener listener) {
    std::lock_guard lock(listener_mu_);
    listener_ = std::move(listener);
}

// Sets the outcome and clears the flag under one lock, so try_queue_scan_model cannot find the
// flag clear and the outcome still missing and queue the model again. It does not announce; that
// is left to the caller, once priming_mu_ is free.
void InferenceEngine::settle_scan_model(ScanModelKind kind, bool usable) {
    auto& cell = scan_models_[static_cast<std::size_t>(kind)];
    {
        std::lock_guard lock(cell.mu);
        cell.loaded = usable;
        cell.loading.store(false);
    }
}

// The listener is copied under the lock and called outside it, so it may replace itself without
// deadlock. A listener that has just been replaced can therefore still receive one last call. The
// state is read at this moment, so after two quick changes both calls may report the later one.
void InferenceEngine::announce(ScanModelKind kind) const {
    ScanModelListener listener;
    {
        std::lock_guard lock(listener_mu_);
        listener = listener_;
    }
    if (listener) listener(kind, scan_model_state(kind));
}

bool prime_scan_model(InferenceEngine& engine, ScanModelKind kind) {
    if (auto outcome = engine.scan_model_outcome(kind)) return *outcome;
    bool usable = false;
    {
        std::lock_guard priming(engine.priming_mu_);
        // Asked again because another thread may have settled this model while we waited for the
        // lock; without it the inference would run twice. That thread also does the announcing.
        if (auto outcome = engine.scan_model_outcome(kind)) return *outcome;
        usable = model_available(engine, kind);
        if (usable) {
            // A failed run is only logged and usable stays true, since the outcome records whether
            // the model loaded.
            if (auto run = priming_run(engine, kind); !run.ok()) {
                TAVO_WARN(kTarget, "scan model {} priming inference failed: {}",
                          capabilities::scan_model_name(kind), run.error().chain());
            }
        }
        engine.settle_scan_model(kind, usable);
    }
    // Called after priming_mu_ is released, so a listener may itself prime another model.
    engine.announce(kind);
    return usable;
}

// The count must match exactly, since the loop below indexes both the span and the field table up
// to kEyeClasses. Each call makes a new id, so two assessments of one face are distinct records.
base::Result<data::EyeAssessment> dinov3_eye_assessment(const data::Face& face,
                                                        std::span<const float> probabilities) {
    if (probabilities.size() != dinov3::kEyeClasses) {
        return base::Error::format("dinov3 model returned {} values, expected {}",
                                   probabilities.size(), dinov3::kEyeClasses);
    }
    data::EyeAssessment out;
    out.id = base::Uuid::new_v4();
    out.face_id = face.id;
    for (std::size_t i = 0; i < dinov3::kEyeClasses; ++i) {
        out.*kDinov3EyeFields[i] = probabilities[i];
    }
    return out;
}

base::Result<data::EyeAssessment> assess_eyes_dinov3(const InferenceEngine& engine,
                                                     const data::Face& face,
                                                     const image::Rgb8Image& crop) {
    base::log::Span span(base::log::Level::Info, kTarget, "assess_eyes_dinov3");
    TAVO_TRY(auto probabilities, dinov3_probabilities(engine.dinov3_eye(), true, crop));
    return dinov3_eye_assessment(face, probabilities);
}

base::Result<data::MouthAssessment> assess_mouth_dinov3(const InferenceEngine& engine,
                                                        const data::Face& face,
                                                        const image::Rgb8Image& crop) {
    base::log::Span span(base::log::Level::Info, kTarget, "assess_mouth_dinov3");
    TAVO_TRY(auto probabilities, dinov3_probabilities(engine.dinov3_mouth(), false, crop));
    // The DINOv3 mouth model keeps the classes in the ONNX mouth model's order.
    return mouth::mouth_from_classes(face, probabilities);
}

base::Result<float> score_convnext_fusion(const InferenceEngine& engine,
                                          const image::Rgb8Image& photo,
                                          std::span<const scene_ranking::FaceFeatureRecord> faces) {
    return score_convnext_fusion(engine.convnext_fusion(), photo, faces);
}

base::Result<float> score_convnext_fusion(const convnext_fusion::ConvnextFusionModel* model,
                                          const image::Rgb8Image& photo,
                                          std::span<const scene_ranking::FaceFeatureRecord> faces) {
    // Tested before the letterboxing so a missing model costs no image work. The placed variant
    // tests again because it can be called directly.
    if (model == nullptr) return base::Error("convnext fusion model unavailable");
    TAVO_TRY(const image::Rgb8Image placed, convnext_fusion::letterbox_photo(photo));
    return score_convnext_fusion_placed(model, placed, faces);
}

base::Result<float> score_convnext_fusion_placed(
    const convnext_fusion::ConvnextFusionModel* model, const image::Rgb8Image& placed,
    std::span<const scene_ranking::FaceFeatureRecord> faces) {
    base::log::Span span(base::log::Level::Info, kTarget, "score_convnext_fusion");
    if (model == nullptr) return base::Error("convnext fusion model unavailable");
    TAVO_TRY(auto input, convnext_fusion::build_letterbox_input_placed(placed));
    const auto features = scene_ranking::build_feature_matrix(faces);
    TAVO_TRY(const float score,
             model->score(std::move(input),
                          std::vector<float>(features.matrix.begin(), features.matrix.end()),
                          features.mask));
    // A NaN compares false with everything, so it could not be ordered among other scores.
    if (!std::isfinite(score)) return base::Error("convnext fusion produced a non-finite score");
    return score;
}

// Loading the model this way leaves its scan outcome unset, so a later prime_scan_model still does
// its priming run.
base::Result<semantic::SemanticTagResult> tag_jpeg_if_loaded(const InferenceEngine& engine,
                                                             std::span<const std::uint8_t> jpeg,
                                                             std::uint32_t orientation) {
    auto* model = engine.semantic_tagging();
    if (model == nullptr) return base::Error("semantic-tagging model unavailable");
    return semantic::tag_jpeg(*model, jpeg, orientation);
}

}  // namespace tavo::ml
