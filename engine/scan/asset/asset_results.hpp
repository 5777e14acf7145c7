#pragma once
// The subject-and-scene stage of one photo after its detection pass: object rows with
// their saliency hot points, the photo's hot point and sharpness, all written in one
// immediate transaction with the bodies, faces, scene identity and semantic embedding;
// then the in-memory record refreshed and, on their own, the semantic tags.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "capabilities/capabilities.hpp"
#include "data/asset.hpp"
#include "db/pool.hpp"
#include "engine/scan/asset/sharpness.hpp"
#include "engine/scan/asset/subject_scene_pass.hpp"
#include "feature-flags/feature_flags.hpp"
#include "ml/semantic_models.hpp"
#include "query/assets.hpp"
#include "query/bodies.hpp"

namespace tavo::engine::scan::asset {

struct HotPoint {
    float x = 0;  // fractions of the image, the centre of the heatmap cell
    float y = 0;
    float heat = 0;

    friend bool operator==(const HotPoint&, const HotPoint&) = default;
};

// The hottest cell of an object's region of the heatmap (row by row, the first maximum
// winning), when that heat is above 0. An empty region has none.
std::optional<HotPoint> object_hot_point(const SaliencyHeatmap& heatmap, const ObjectBound& bound);

// One row per bound, in order, with new ids and their hot points (none without a heatmap).
std::vector<query::objects::DetectedObject> object_rows(
    const base::Uuid& asset_id, std::span<const ObjectBound> bounds,
    const std::optional<SaliencyHeatmap>& heatmap);

// The photo's hot point: none without a heatmap; else the peak of the whole heatmap,
// replaced by the hottest object hot point (the later object winning a tie).
std::optional<HotPoint> asset_hot_point(const std::optional<SaliencyHeatmap>& heatmap,
                                        std::span<const query::objects::DetectedObject> objects);

// The partial update of the photo's row: the hot point always (values or NULL), the
// sharpness columns only when measured.
query::assets::AssetChanges asset_update(const base::Uuid& asset_id,
                                         const std::optional<HotPoint>& hot,
                                         const std::optional<SharpnessScores>& sharpness);

// The stage's writes on a connection inside a transaction, in order; the first error ends
// it. The photo's bodies are replaced, not appended, so that a rescan leaves no stale ones.
base::Result<void> save_subjects_and_scene(::tavo::db::Connection& conn,
                                           std::span<const query::bodies::Body> bodies,
                                           std::span<const float> scene_identity,
                                           const std::optional<std::vector<float>>& embedding,
                                           const data::Asset& asset,
                                           std::span<const data::Face> faces,
                                           std::span<const query::objects::DetectedObject> objects,
                                           const query::assets::AssetChanges& update);

// What the stage reads besides the photo.
struct SubjectStageEnvironment {
    ::tavo::db::ConnectionPool pool;
    feature_flags::FlagSet flags;
    std::shared_ptr<const capabilities::Capabilities> capabilities;
    // Whether this system meets the floor of foreground detection and semantic tagging.
    bool os_floor_met = true;
    // Tags a JPEG with its stored orientation (loading the model on first use); null means
    // no such model.
    std::function<base::Result<ml::semantic::SemanticTagResult>(std::span<const std::uint8_t>,
                                                                std::uint32_t)>
        semantic_tags;
    // When set, tags the JPEG already decoded for tagging and turned upright; used when the
    // subject-and-scene pass's own decode is that one.
    std::function<base::Result<ml::semantic::SemanticTagResult>(const image::Rgb8Image&)>
        semantic_tags_upright;
    // Whether the duplicate stage, its models loaded, follows the scan over each scene.
    bool duplicates_follow = false;
};

// The foreground setting of a flag snapshot: the `AppleVisionForeground` configuration
// when the flag is on.
std::optional<feature_flags::AppleVisionForegroundConfig> foreground_setting(
    const feature_flags::FlagSet& flags);

// The whole stage: detection pass, rows, sharpness, one immediate transaction, the record
// refreshed after the commit, then the semantic tags. Returns the faces for the
// face-assessment stage, or the error that fails the stage (nothing of it then stays in
// the database). `decode`, when given, receives the pass's decode of the preview.
// `crop_faces` has the pass cut the faces' crops from its decode. `release_jpeg`, when given,
// is offered the pass's decode and faces once nothing of the stage reads `jpeg` any more
// (SubjectSceneOptions::release_jpeg): true when it let go of the bytes. `take_from_decode`,
// when given, makes from the pass's decode what the caller reads of it after the stage
// (SubjectSceneOptions::take_from_decode): true when the caller reads its pixels no more.
base::Result<std::vector<DetectedFace>> perform_ml_find_subjects_and_scene(
    const SubjectStageEnvironment& env, const SubjectSceneModels& models,
    const VisionLayers& layers, data::Asset& asset, std::span<const std::uint8_t> jpeg,
    bool sample_member, SharedPassDecode* decode = nullptr, bool crop_faces = false,
    const std::function<bool(const PassDecode&, std::span<const DetectedFace>)>& release_jpeg = {},
    const std::function<bool(const PassDecode&)>& take_from_decode = {});

}  // namespace tavo::engine::scan::asset
