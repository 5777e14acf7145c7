#pragma once
// The main-subject and learn-to-rank step of a photo's face-assessment pass: the photo and
// one record per assessed face go to the fusion model, whose score is stored with what the
// scene ranking needs for its penalties (faces caught in mid-blink, a main subject caught
// in mid-blink, blinking faces and where they look). It never fails the pass: whatever
// stops it is logged and nothing is stored.

#include <cstdint>
#include <functional>
#include <span>

#include "data/asset.hpp"
#include "data/face.hpp"
#include "db/pool.hpp"
#include "engine/scan/asset/ml_passes.hpp"
#include "feature-flags/feature_flags.hpp"
#include "image/rgb8_image.hpp"
#include "ml/scene_ranking/feature_matrix.hpp"
#include "query/faces.hpp"
#include "query/learn2rank.hpp"

namespace tavo::ml::convnext_fusion {
class ConvnextFusionModel;
}

namespace tavo::engine::scan::asset {

inline constexpr std::uint32_t kLearnToRankDecodeTarget = 512;
inline constexpr float kMidBlinkThreshold = 0.51f;
inline constexpr float kBlinkThreshold = 0.85f;

// What the step reads besides the photo and its faces.
struct LearnToRankEnvironment {
    ::tavo::db::ConnectionPool pool;
    feature_flags::FlagSet flags;
    // Whether this system is new enough for the fusion model.
    bool os_floor_met = true;
    // The fusion model, loaded on first use; null when it is unavailable.
    std::function<const ml::convnext_fusion::ConvnextFusionModel*()> fusion_model;
};

// The 43 values of one face: focus classes, box, the eye classes with open_eye before
// mid_blink, the mouth classes with kissing last, the focus score from the classes, pitch
// and yaw (-90 and -180 without a head direction), the main-subject score and its three
// probabilities (zeros without a main-subject assessment).
ml::scene_ranking::FaceFeatureRecord face_feature_record(
    const DetectedFace& face, const query::faces::FaceAssessmentSet& assessments);

// Mid-blink: of the eye classes read as closed_eye, glasses, open_eye, mid_blink and the
// rest, the largest (a class taken only when strictly above those before it) is mid_blink,
// and it is at least 0.51.
bool is_mid_blink_face(const data::EyeAssessment& eye);
// A main subject: its main-subject probability is above both others.
bool is_main_subject(const query::faces::FaceAssessmentSet& assessments);

// The stored record of a photo with `raw_score`, faces paired with their assessments.
query::learn2rank::Learn2RankRecord scene_ranking_record(
    float raw_score, std::span<const DetectedFace> faces,
    std::span<const query::faces::FaceAssessmentSet> assessments);

// The whole step; blocks for the decode, the model and the database. `upright`, when given,
// is the preview as decoded for kLearnToRankDecodeTarget and turned upright, which the step
// then takes instead of decoding `jpeg`; `placed`, when given, is that already shrunk to its
// place on the model's canvas (ml::convnext_fusion::letterbox_photo), taken before either.
void score_main_subject_and_learn_to_rank(
    const LearnToRankEnvironment& env, const data::Asset& asset, std::span<const std::uint8_t> jpeg,
    std::span<const DetectedFace> faces,
    std::span<const query::faces::FaceAssessmentSet> assessments,
    const image::Rgb8Image* upright = nullptr, const image::Rgb8Image* placed = nullptr);

}  // namespace tavo::engine::scan::asset
