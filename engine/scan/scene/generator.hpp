#pragma once
// The scene state of one project scan: the clustering parameters, every photo's scene
// record in capture order, and what the last successful write of scene rows left behind
// (each photo's row, the members of each scene, the next free scene id). Scene generation
// and emission read it; only the scan's accumulator changes it, by handing it photo
// records and, once a batch of rows is written, what was written.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/scene.hpp"
#include "engine/scan/scene/learn2rank.hpp"
#include "engine/scan/scene/order_key.hpp"
#include "engine/scan/scene/sharpness.hpp"
#include "feature-flags/settings.hpp"
#include "ml/scene/group_photo.hpp"
#include "ml/scene/scenes_plus_plus_params.hpp"
#include "query/learn2rank.hpp"
#include "query/scene_meta.hpp"
#include "query/semantic.hpp"

namespace tavo::engine::scan::scene {

// One photo as scene generation sees it.
struct SceneAssetData {
    // Milliseconds since the Unix epoch of the photo's other date; the capture time
    // (EXIF DateTimeOriginal) is preferred over it.
    std::optional<std::int64_t> secondary_capture_time_ms;
    std::optional<std::int64_t> capture_time_ms;
    // The last component of `path` when it is valid text, else empty.
    std::string file_name;
    std::string path;
    std::vector<float> scene_identity;
    query::faces::SceneMeta scene_meta;
    std::optional<std::string> camera_serial;
    std::optional<std::string> camera_model;
    // "landscape" or "portrait"; it becomes the orientation of the photo's scene row.
    std::optional<std::string> orientation;
    // Read only while learn-to-rank is on.
    std::optional<query::learn2rank::Learn2RankRecord> learn2rank;
    // Dodid++26 only.
    std::optional<query::semantic_tags::SemanticTags> semantic_tags;
    std::optional<SaliencySharpness> saliency_sharpness;
    base::Uuid asset_id;
};

// A date and time without zone as milliseconds since 1970-01-01 00:00, rounded down.
std::int64_t epoch_millis(base::Timestamp time);

// The last component of `path` when it is valid UTF-8, else empty text.
std::string scene_file_name(std::string_view path);

// The photo's foreground faces as the scene models read them: box, detector confidence,
// head direction and main-subject scores.
std::vector<ml::scene::SceneFace> scene_faces(const query::faces::SceneMeta& meta);

// The rows scene emission made of one scene (before its scene id), with the photos they
// were made from: each photo's id and the revision of its record then, in scene order.
// Rows depend on nothing but those records, so the same photos at the same revisions give
// the same rows.
struct SceneRowsMade {
    std::vector<std::pair<base::Uuid, std::uint64_t>> photos;
    std::vector<data::Scene> rows;
};
// By the scene's first photo.
using SceneRowsMemo = std::unordered_map<base::Uuid, SceneRowsMade>;

class SceneGenerator {
  public:
    // The project's photos when the scan starts, as (id, path); the Reroze++ values of the
    // scan (the fixed ones are built in) and its learn-to-rank settings. The photos get
    // their positions in the natural order of their paths (white space ignored, digit runs
    // by value; a stable sort, so paths that compare equal keep the given order); a repeated
    // id keeps its last position.
    static SceneGenerator create(std::span<const std::pair<base::Uuid, std::string>> assets,
                                 const feature_flags::ScenesPlusPlusSettings& settings,
                                 const Learn2RankSceneSettings& learn2rank);

    // Stores the photo's record, replacing any earlier one of the same photo even when its
    // place in capture order moved (a capture time that became known). Never fails.
    void receive_asset_data(SceneAssetData record);

    // Forgets a photo that no longer exists (deleted during the scan), so that no later
    // scene names it.
    void remove_asset(const base::Uuid& asset_id);

    // After a batch of rows was written: the rows written replace those of their photos,
    // the memberships are replaced as a whole, and the next scene id is taken over.
    void record_persisted(std::span<const data::Scene> written,
                          std::unordered_map<std::int32_t, std::vector<base::Uuid>> memberships,
                          std::int32_t next_scene_id);

    // The scene each photo had when the scan started, as stored by earlier scans. A scene
    // that keeps no id of this scan takes back the stored id most of its photos had, so the
    // scenes of an unchanged shoot keep their numbers; the next scene id starts above them.
    void seed_stored_scene_ids(std::unordered_map<base::Uuid, std::int32_t> stored);
    [[nodiscard]] const std::unordered_map<base::Uuid, std::int32_t>& stored_scene_ids() const {
        return stored_scene_ids_;
    }

    // Dodid++26 always refines scenes by their faces.
    void enable_face_refinement() { params_.enable_face_refinement = true; }

    [[nodiscard]] bool learn2rank_enabled() const { return learn2rank_enabled_; }
    [[nodiscard]] float primary_subject_midblink_penalty() const { return midblink_penalty_; }
    [[nodiscard]] const ml::scene::ScenesPlusPlusParams& params() const { return params_; }
    [[nodiscard]] const std::unordered_map<base::Uuid, std::size_t>& asset_ordinal() const {
        return asset_ordinal_;
    }
    [[nodiscard]] const std::unordered_map<base::Uuid, query::faces::SceneMeta>&
    scene_meta_by_asset() const {
        return scene_meta_;
    }
    [[nodiscard]] const std::unordered_map<base::Uuid, SceneOrderKey>& order_keys() const {
        return order_keys_;
    }
    // Every photo's record, in capture order.
    [[nodiscard]] const std::map<SceneOrderKey, SceneAssetData>& records() const {
        return records_;
    }
    // The photo's record, or none.
    [[nodiscard]] const SceneAssetData* record(const base::Uuid& asset_id) const;
    [[nodiscard]] const std::unordered_map<std::int32_t, std::vector<base::Uuid>>& memberships()
        const {
        return memberships_;
    }
    // The last row written for each photo.
    [[nodiscard]] const std::map<base::Uuid, data::Scene>& rows() const { return rows_; }
    [[nodiscard]] std::int32_t next_scene_id() const { return next_scene_id_; }

    // The revision of the photo's record: a number no other record of the scan had, new
    // every time the photo's record is taken in; 0 while the generator holds none.
    [[nodiscard]] std::uint64_t revision(const base::Uuid& asset_id) const;
    // The rows of the scenes of the last emission whose rows were written, for the next
    // emission to take again where a scene's photos did not change.
    [[nodiscard]] const SceneRowsMemo& scene_rows_memo() const { return scene_rows_memo_; }
    void keep_scene_rows(SceneRowsMemo memo) { scene_rows_memo_ = std::move(memo); }

  private:
    SceneGenerator() = default;

    bool learn2rank_enabled_ = false;
    float midblink_penalty_ = -3.0F;
    ml::scene::ScenesPlusPlusParams params_;
    std::unordered_map<base::Uuid, std::size_t> asset_ordinal_;
    std::unordered_map<base::Uuid, query::faces::SceneMeta> scene_meta_;
    std::unordered_map<base::Uuid, SceneOrderKey> order_keys_;
    std::unordered_map<std::int32_t, std::vector<base::Uuid>> memberships_;
    std::map<SceneOrderKey, SceneAssetData> records_;
    std::map<base::Uuid, data::Scene> rows_;
    std::int32_t next_scene_id_ = 0;
    std::unordered_map<base::Uuid, std::int32_t> stored_scene_ids_;
    std::unordered_map<base::Uuid, std::uint64_t> revisions_;
    std::uint64_t last_revision_ = 0;
    SceneRowsMemo scene_rows_memo_;
};

}  // namespace tavo::engine::scan::scene
