#include "engine/scan/asset/ml_passes.hpp"

#include <algorithm>
#include <span>
#include <tuple>

#include "base/concurrency/awaitable.hpp"
#include "engine/scan/asset/asset_results.hpp"
#include "engine/scan/asset/face_assessment.hpp"
#include "engine/scan/asset/learn_to_rank.hpp"
#include "engine/scan/asset/saliency.hpp"
#include "engine/scan/asset/subject_scene_pass.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/duplicates.hpp"
#include "engine/scan/model_unavailable.hpp"
#include "image/util.hpp"
#include "ml/convnext_fusion.hpp"
#include "ml/inference_engine.hpp"
#include "ml/program_hosts.hpp"
#include "ml/semantic_models.hpp"

namespace tavo::engine::scan::asset {
namespace {

// The system floor of foreground detection and semantic tagging, read once per process.
bool os_floor_met() {
    static const bool met = ml::program::os_floor_met_by_system();
    return met;
}

SubjectSceneModels models_of(const std::shared_ptr<ml::InferenceEngine>& engine) {
    SubjectSceneModels models;
    models.faces =
        FaceSessions{engine->model("faces_landscape_tiny"), engine->model("faces_portrait_tiny")};
    models.scene_identity = engine->model("scene_id_msms");
    models.semantic_embedding = [engine](
                                    std::span<const std::uint8_t> jpeg,
                                    std::uint32_t orientation) -> base::Result<std::vector<float>> {
        auto* model = engine->semantic_embedding();
        if (model == nullptr) return base::Error("semantic-embedding model unavailable");
        return ml::semantic::embed(*model, jpeg, orientation);
    };
    models.semantic_embedding_upright =
        [engine](const image::Rgb8Image& upright) -> base::Result<std::vector<float>> {
        auto* model = engine->semantic_embedding();
        if (model == nullptr) return base::Error("semantic-embedding model unavailable");
        return ml::semantic::embed_upright(*model, upright);
    };
    return models;
}

class BuiltMlPasses final : public MlPasses {
  public:
    explicit BuiltMlPasses(std::shared_ptr<base::BlockingPool> blocking)
        : blocking_(std::move(blocking)), layers_(platform_vision_layers()) {}

    std::optional<base::Error> missing_model(const ml::InferenceEngine& engine) const override {
        for (const char* name : {"faces_landscape_tiny", "faces_portrait_tiny"}) {
            if (engine.model(name) == nullptr) return model_unavailable_error(name);
        }
        return std::nullopt;
    }

    boost::asio::awaitable<base::Result<std::vector<DetectedFace>>> find_subjects_and_scene(
        std::shared_ptr<const ScanContext> context, std::shared_ptr<ml::InferenceEngine> engine,
        data::Asset& asset, PreviewJpeg preview, bool semantic_embedding, SharedPassDecode* decode,
        PreviewJpeg* kept_preview) override {
        // Without face finding the pass has nothing true to record for the photo: it stops
        // before any work, and the photo waits for the model.
        for (const char* name : {"faces_landscape_tiny", "faces_portrait_tiny"}) {
            if (engine->model(name) == nullptr) co_return model_unavailable_error(name);
        }
        auto tagger =
            [engine](std::span<const std::uint8_t> jpeg,
                     std::uint32_t orientation) -> base::Result<ml::semantic::SemanticTagResult> {
            auto* model = engine->semantic_tagging();
            if (model == nullptr) return base::Error("semantic-tagging model unavailable");
            return ml::semantic::tag_jpeg(*model, jpeg, orientation);
        };
        SubjectStageEnvironment env{context->pool,         context->flags.snapshot(),
                                    context->capabilities, os_floor_met(),
                                    std::move(tagger),     nullptr};
        env.duplicates_follow =
            duplicate_detection_enabled(*context) && duplicate_models_loaded(*engine);
        env.semantic_tags_upright =
            [engine](
                const image::Rgb8Image& upright) -> base::Result<ml::semantic::SemanticTagResult> {
            auto* model = engine->semantic_tagging();
            if (model == nullptr) return base::Error("semantic-tagging model unavailable");
            return ml::semantic::tag_upright(*model, upright);
        };
        // The next pass reads the decode in its learn-to-rank step, and in its face
        // assessments when they need the whole photo at full size and the decode is that:
        // only what they read is kept past this pass.
        const bool keep_for_ranking =
            decode != nullptr && os_floor_met() &&
            env.flags.has_kind(feature_flags::FeatureFlagKind::Learn2Rank);
        // With the model there, the step's photo is shrunk to its place on the model's canvas
        // now and kept instead of the larger pixels it is made from.
        const bool ranks = keep_for_ranking && engine->convnext_fusion() != nullptr;
        // The face embedding reads the whole photo: with its flag on the preview stays, and
        // no crop is cut for the faces.
        const bool embedding_flag =
            env.flags.has_kind(feature_flags::FeatureFlagKind::FaceEmbeddingV2);
        const bool embeds_faces = embedding_flag && engine_face_models(engine)->embedding_present();
        // The preview's bytes can go once the faces are found when the caller hands its own
        // reference over and the next pass reads none of it: every face to assess has its
        // crop, and the learn-to-rank step, when it runs, has its pixels in the decode.
        const bool hand_back = kept_preview != nullptr && decode != nullptr;
        // The stage works on a copy of the record and hands the refreshed one back, so
        // that nothing on the blocking thread touches the caller's record.
        auto job = [env = std::move(env), models = models_of(engine), layers = layers_,
                    record = asset, preview = std::move(preview), semantic_embedding,
                    keep_for_ranking, ranks, keep_full = decode != nullptr, embeds_faces,
                    embedding_flag, hand_back]() mutable
            -> base::Result<
                std::tuple<std::vector<DetectedFace>, data::Asset, SharedPassDecode, PreviewJpeg>> {
            const auto release = [&](const PassDecode& pixels,
                                     std::span<const DetectedFace> found) {
                if (!hand_back || embedding_flag) return false;
                const bool uncut = std::any_of(found.begin(), found.end(), [](const auto& f) {
                    return !f.face.background && f.crop == nullptr;
                });
                if (uncut) return false;
                // The learn-to-rank step reads the preview when the decode has not its pixels.
                // With its flag off nothing reads it: should the flag be on by the face pass,
                // the photo's file is read again for it.
                if (keep_for_ranking && pixels.at_target(kLearnToRankDecodeTarget) == nullptr)
                    return false;
                preview.reset();
                return true;
            };
            const std::function<bool(const PassDecode&, std::span<const DetectedFace>)>
                release_jpeg = release;
            // The learn-to-rank step's photo, shrunk to its place on the model's canvas before
            // the pass's vision steps and kept instead of the larger pixels it is made from.
            std::shared_ptr<const image::Rgb8Image> ranking_photo;
            const std::function<bool(const PassDecode&)> take_from_decode =
                [&](const PassDecode& decoded) {
                    if (const image::Rgb8Image* upright =
                            ranks ? decoded.at_target(kLearnToRankDecodeTarget) : nullptr) {
                        auto placed = ml::convnext_fusion::letterbox_photo(*upright);
                        if (placed.ok()) {
                            ranking_photo =
                                std::make_shared<const image::Rgb8Image>(std::move(*placed));
                        }
                    }
                    // Without its photo the face pass makes it itself, from the decode.
                    return !keep_for_ranking || ranking_photo != nullptr;
                };
            const std::span<const std::uint8_t> jpeg(*preview);
            SharedPassDecode pixels;
            TAVO_TRY(auto faces, perform_ml_find_subjects_and_scene(
                                     env, models, layers, record, jpeg, semantic_embedding, &pixels,
                                     keep_full && !embeds_faces, release_jpeg, take_from_decode));
            if (pixels != nullptr) {
                std::vector<DetectedFace> foreground;
                for (const DetectedFace& f : faces) {
                    if (!f.face.background) foreground.push_back(f);
                }
                const bool cut =
                    !foreground.empty() &&
                    std::all_of(foreground.begin(), foreground.end(),
                                [](const DetectedFace& f) { return f.crop != nullptr; });
                const bool full = keep_full && pixels->scale() == 1 &&
                                  decodes_preview_once(foreground.size(), embeds_faces);
                // A reduced decode is kept when the faces' crops are cut from it, unless the
                // pass cut them already.
                bool scaled = false;
                if (keep_full && pixels->scale() > 1 && !embeds_faces && !foreground.empty() &&
                    !cut) {
                    const auto own = pixels->stored_at(pixels->scale());
                    scaled = own != nullptr &&
                             crops_from_scaled_decode(*own, pass_orientation(record), foreground);
                }
                const std::uint32_t ranking[] = {kLearnToRankDecodeTarget};
                const std::span<const std::uint32_t> targets =
                    keep_for_ranking && ranking_photo == nullptr
                        ? std::span<const std::uint32_t>(ranking)
                        : std::span<const std::uint32_t>();
                pixels = targets.empty() && !full && !scaled && ranking_photo == nullptr
                             ? nullptr
                             : pixels->kept_for(targets, full, scaled, std::move(ranking_photo));
            }
            return std::tuple(std::move(faces), std::move(record), std::move(pixels),
                              std::move(preview));
        };
        auto running =
            base::run_blocking(*blocking_, std::move(job), "perform_ml_find_subjects_and_scene");
        auto done = co_await std::move(running);
        if (!done.ok()) co_return std::move(done).error();
        asset = std::move(std::get<1>(*done));
        if (decode != nullptr) *decode = std::move(std::get<2>(*done));
        if (kept_preview != nullptr) *kept_preview = std::move(std::get<3>(*done));
        co_return std::move(std::get<0>(*done));
    }

    boost::asio::awaitable<base::Result<void>> assess_faces_and_main_subject(
        std::shared_ptr<const ScanContext> context, std::shared_ptr<ml::InferenceEngine> engine,
        data::Asset asset, PreviewJpeg preview, std::vector<DetectedFace> faces,
        SharedPassDecode decode) override {
        auto flags = std::make_shared<const feature_flags::FlagSet>(context->flags.snapshot());
        const FacePlatform platform = face_platform();
        FaceStageEnvironment env{
            FaceAssessmentEnvironment{blocking_, engine_face_models(engine), flags, platform},
            LearnToRankEnvironment{context->pool, *flags, platform.os_floor_met,
                                   [engine] { return engine->convnext_fusion(); }}};
        auto assessing = faces_task(std::move(env), std::move(asset), std::move(faces),
                                    std::move(preview), std::move(decode));
        co_return co_await std::move(assessing);
    }

  private:
    std::shared_ptr<base::BlockingPool> blocking_;
    VisionLayers layers_;
};

}  // namespace

std::shared_ptr<MlPasses> build_ml_passes(std::shared_ptr<base::BlockingPool> blocking) {
    return std::make_shared<BuiltMlPasses>(std::move(blocking));
}

}  // namespace tavo::engine::scan::asset
