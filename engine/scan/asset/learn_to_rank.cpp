/*
 * Turns a photo's assessed faces into fixed-position feature records, scores the photo with the
 * fusion model and stores that score beside a summary of blinking faces. The entry point passes a
 * series of gates, settles which pixels to use, builds one record per face, runs the model and
 * only then takes a database connection. Faces and assessments are two parallel spans matched by
 * index, so their order must agree. The eye-class order is shared by the model input and the
 * mid-blink rule. Whatever stops the run before the store is logged and ends it with nothing
 * written.
 */
#include "engine/scan/asset/learn_to_rank.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "engine/scan/asset/subject_scene_pass.hpp"
#include "image/rotation.hpp"
#include "image/util.hpp"
#include "ml/scan_models.hpp"

namespace tavo::engine::scan::asset {
namespace {

using query::faces::FaceAssessmentSet;

constexpr float kNoPitch = -90.0f;
constexpr float kNoYaw = -180.0f;

// The eye classes in the order the fusion model and the mid-blink rule read them.
std::array<float, 9> ranking_eye_order(const data::EyeAssessment& e) {
    // The order is positional: these nine values fill slots 10 to 18 of the feature record, and
    // kMidBlinkIndex points at the fourth. Moving an entry changes what the model is fed and can
    // make the mid-blink rule test another class.
    return {e.closed_eye,
            e.glasses,
            e.open_eye,
            e.mid_blink,
            e.partially_open_eye,
            e.not_in_view,
            e.barely_open,
            e.appears_closed_side_face,
            e.appears_open_side_face};
}
constexpr std::size_t kMidBlinkIndex = 3;

std::pair<float, float> pitch_yaw(const FaceAssessmentSet& a) {
    if (!a.head_direction) return {kNoPitch, kNoYaw};
    return {a.head_direction->pitch, a.head_direction->yaw};
}

}  // namespace

ml::scene_ranking::FaceFeatureRecord face_feature_record(const DetectedFace& face,
                                                         const FaceAssessmentSet& a) {
    ml::scene_ranking::FaceFeatureRecord record;
    // The blocks must meet without a gap: nine eye values from slot 10 end at 18, and seventeen
    // mouth values from slot 19 end at 35, which leaves 36 for the focus score.
    auto& v = record.values;
    const auto& f = a.focus;
    v[0] = f.terrible;
    v[1] = f.bad;
    v[2] = f.soft;
    v[3] = f.ok;
    v[4] = f.good;
    v[5] = f.perfect;
    v[6] = face.face.xmin;
    v[7] = face.face.xmax;
    v[8] = face.face.ymin;
    v[9] = face.face.ymax;
    const auto eyes = ranking_eye_order(a.eye);
    std::copy(eyes.begin(), eyes.end(), v.begin() + 10);
    const auto& m = a.mouth;
    const std::array<float, 17> mouth = {m.closed_smile,
                                         m.mouth_angled_down,
                                         m.neutral_closed,
                                         m.open_smile,
                                         m.open_wide_smile,
                                         m.open_smile_with_tongue,
                                         m.open_wide_smile_with_tongue,
                                         m.neutral_open,
                                         m.open_not_smiling,
                                         m.pursed_lips,
                                         m.tongue_out,
                                         m.obscured_by_something,
                                         m.one_kissing,
                                         m.almost_kissing,
                                         m.obscured_kissing,
                                         m.intention_to_kiss,
                                         m.kissing};
    std::copy(mouth.begin(), mouth.end(), v.begin() + 19);
    v[36] = f.score_from_classes();
    const auto [pitch, yaw] = pitch_yaw(a);
    v[37] = pitch;
    v[38] = yaw;
    v[39] = face.main_subject.main;
    // Slot 39 comes from the detection and is written for each face; slots 40 to 42 need the
    // separate assessment and otherwise keep the record's initial values.
    if (a.main_subject) {
        v[40] = a.main_subject->prob_main;
        v[41] = a.main_subject->prob_secondary;
        v[42] = a.main_subject->prob_unimportant;
    }
    return record;
}

bool is_mid_blink_face(const data::EyeAssessment& eye) {
    const auto classes = ranking_eye_order(eye);
    std::size_t best = 0;
    for (std::size_t i = 1; i < classes.size(); ++i) {
        // A tie goes to the earlier class: with open_eye and mid_blink both at 0.52, best stays at
        // open_eye and the face is not mid-blink, although 0.52 passes the threshold.
        if (classes[i] > classes[best]) best = i;
    }
    return best == kMidBlinkIndex && classes[kMidBlinkIndex] >= kMidBlinkThreshold;
}

bool is_main_subject(const FaceAssessmentSet& a) {
    if (!a.main_subject) return false;
    const auto& m = *a.main_subject;
    // Both comparisons are strict, so a tie for the top, such as 0.4, 0.4, 0.2, is not a main
    // subject.
    return m.prob_main > m.prob_secondary && m.prob_main > m.prob_unimportant;
}

query::learn2rank::Learn2RankRecord scene_ranking_record(
    float raw_score, std::span<const DetectedFace> faces,
    std::span<const FaceAssessmentSet> assessments) {
    query::learn2rank::Learn2RankRecord record;
    record.raw_score = raw_score;
    const std::size_t n = std::min(faces.size(), assessments.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = assessments[i];
        // A mid-blink face only feeds the two maxima and is never listed as a closed-eye face as
        // well. With 0.6 on a main subject and 0.8 on another face, midblink_prob becomes 0.8 and
        // primary_subject_midblink_prob 0.6; each stays empty when no face qualifies.
        if (is_mid_blink_face(a.eye)) {
            const float p = a.eye.mid_blink;
            if (!record.midblink_prob || p > *record.midblink_prob) record.midblink_prob = p;
            if (is_main_subject(a) && (!record.primary_subject_midblink_prob ||
                                       p > *record.primary_subject_midblink_prob)) {
                record.primary_subject_midblink_prob = p;
            }
        } else if (a.eye.closed_eye + a.eye.mid_blink >= kBlinkThreshold) {
            // Reached when the two classes are high together but the mid-blink rule did not hold:
            // closed_eye 0.5 and mid_blink 0.4 sum to 0.9, above 0.85.
            const auto [pitch, yaw] = pitch_yaw(a);
            // Angles are clamped and mapped to 0 to 1 with straight ahead at 0.5: yaw 90 gives 270
            // / 360 = 0.75, pitch -45 gives 45 / 180 = 0.25.
            const float yaw_position = (std::clamp(yaw, -180.0f, 180.0f) + 180.0f) / 360.0f;
            const float pitch_position = (std::clamp(pitch, -90.0f, 90.0f) + 90.0f) / 180.0f;
            record.closed_eye_faces.push_back(
                {a.eye.closed_eye + a.eye.mid_blink, yaw_position, pitch_position});
        }
    }
    return record;
}

void score_main_subject_and_learn_to_rank(
    const LearnToRankEnvironment& env, const data::Asset& asset, std::span<const std::uint8_t> jpeg,
    std::span<const DetectedFace> faces, std::span<const FaceAssessmentSet> assessments,
    const image::Rgb8Image* upright, const image::Rgb8Image* placed) {
    const std::string id = asset.id.to_simple();
    if (!env.flags.has_kind(feature_flags::FeatureFlagKind::Learn2Rank)) {
        TAVO_DEBUG(kSubjectsTarget, "learn2rank skipped for {}: Learn2Rank feature flag not set",
                   id);
        return;
    }
    if (!env.os_floor_met) {
        TAVO_DEBUG(kSubjectsTarget,
                   "learn2rank skipped for {}: not supported on this OS (needs macOS 14+)", id);
        return;
    }
    // Asked for after the flag and system checks, since the call may load the model. An empty
    // std::function would throw when called, hence the test first.
    const ml::convnext_fusion::ConvnextFusionModel* model =
        env.fusion_model ? env.fusion_model() : nullptr;
    if (model == nullptr) {
        TAVO_DEBUG(kSubjectsTarget,
                   "learn2rank skipped for {}: scene-ranking model unavailable (not loaded)", id);
        return;
    }
    if (faces.size() != assessments.size()) {
        TAVO_WARN(kSubjectsTarget,
                  "learn2rank: foreground_faces ({}) / assessments ({}) length mismatch for {}; "
                  "skipping",
                  faces.size(), assessments.size(), id);
        return;
    }

    // The subject-and-scene pass's decode at this scale is these very pixels.
    image::Rgb8Image own;
    // The JPEG is decoded only when the caller gave neither image. `own` is declared outside this
    // block because `upright` points at it until scoring is done.
    if (upright == nullptr && placed == nullptr) {
        auto decoded = image::decode_jpeg_scaled(jpeg, kLearnToRankDecodeTarget);
        if (!decoded.ok()) {
            TAVO_WARN(kSubjectsTarget, "learn2rank RGB decode failed for {}: {}", id,
                      decoded.error().chain());
            return;
        }
        own = image::correct_rotation(std::move(*decoded), pass_orientation(asset));
        upright = &own;
    }

    std::vector<ml::scene_ranking::FaceFeatureRecord> records;
    // An empty face list is no early exit: the photo is still scored, with no records.
    records.reserve(faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        records.push_back(face_feature_record(faces[i], assessments[i]));
    }
    // `upright` may be null only when `placed` is set, so the choice must test `placed` before
    // dereferencing the other.
    auto score = placed != nullptr ? ml::score_convnext_fusion_placed(model, *placed, records)
                                   : ml::score_convnext_fusion(model, *upright, records);
    if (!score.ok()) {
        TAVO_WARN(kSubjectsTarget, "learn2rank score failed for {}: {}", id, score.error().chain());
        return;
    }

    const auto record = scene_ranking_record(*score, faces, assessments);
    // The connection is taken after scoring, so none is held during the decode and the model run.
    auto pool = env.pool;
    auto conn = pool.get();
    if (!conn.ok()) {
        TAVO_WARN(kSubjectsTarget, "learn2rank: failed to get db connection for {}: {}", id,
                  conn.error().chain());
        return;
    }
    // The record only helps the scene ranking later: a failed write is logged, never passed on.
    query::learn2rank::store(**conn, asset.id, record);
    TAVO_DEBUG(kSubjectsTarget, "learn2rank stored for {}: raw_score={:.4f} over {} face(s)", id,
               *score, faces.size());
}

}  // namespace tavo::engine::scan::asset
