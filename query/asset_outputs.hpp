#pragma once
// Statements over the tables that keep one model result per photo (pose, gaze, foreground
// mask and sharpness, scene ranking, scene identity), the per-face main-subject
// assessments and the model versions recorded for a project.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"

namespace tavo::query::asset_outputs {

using base::Result;
using base::Uuid;
using Blob = std::vector<std::uint8_t>;

// The model family of a row of `ml_versions`, stored as its code.
enum class MlVersionType : std::int32_t {
    Undefined = 0,
    Faces = 1,
    Eyes = 2,
    Mouth = 3,
    Focus = 4,
    Scenes = 5,
    Distill = 6,
    HeadDirection = 7,
    LookingDown = 8,
    MainSubject = 9,
    Duplicates = 10,
    SceneRanking = 11,
};

// The model versions of this build, in the order they are recorded for a project.
struct ModelVersion {
    MlVersionType type;
    std::int32_t version;
};
extern const ModelVersion kCurrentModelVersions[11];

// A cached model output of one photo: the blob its producer wrote, and the model version.
struct CachedBlob {
    Uuid asset_id;
    Blob blob;
    std::int32_t model_version = 0;
    friend bool operator==(const CachedBlob&, const CachedBlob&) = default;
};

struct CachedForegroundMask {
    Uuid asset_id;
    std::int32_t width = 0;
    std::int32_t height = 0;
    Blob mask_rle;
    std::int32_t model_version = 0;
    friend bool operator==(const CachedForegroundMask&, const CachedForegroundMask&) = default;
};

struct CachedForegroundSharpness {
    Uuid asset_id;
    float lapm_masked = 0;
    float teng_masked = 0;
    friend bool operator==(const CachedForegroundSharpness&,
                           const CachedForegroundSharpness&) = default;
};

struct MainSubjectAssessment {
    Uuid face_id;
    float main = 0;
    float secondary = 0;
    float not_important = 0;
    float prob_main = 0;
    float prob_secondary = 0;
    float prob_unimportant = 0;
};

// ---- writes (an existing row of the photo is replaced)

Result<std::int64_t> replace_asset_pose(db::Connection& conn, const Uuid& asset_id,
                                        const Blob& pose_angles, std::int32_t model_version);
Result<std::int64_t> replace_asset_gaze(db::Connection& conn, const Uuid& asset_id,
                                        const Blob& gaze, std::int32_t model_version);
Result<std::int64_t> replace_asset_scene_ranking(db::Connection& conn, const Uuid& asset_id,
                                                 const Blob& scene_ranking,
                                                 std::int32_t model_version);
Result<std::int64_t> replace_asset_foreground_mask(db::Connection& conn, const Uuid& asset_id,
                                                   std::int32_t width, std::int32_t height,
                                                   const Blob& mask_rle,
                                                   std::int32_t model_version);
Result<std::int64_t> replace_asset_foreground_sharpness(db::Connection& conn, const Uuid& asset_id,
                                                        float lapm_masked, float teng_masked);
Result<std::int64_t> replace_scene_assessment(db::Connection& conn, const Uuid& asset_id,
                                              const Blob& identity);

// The scene identity as consecutive big-endian 32-bit floats (4 bytes each, no header).
Blob encode_scene_identity(std::span<const float> identity);
Result<std::int64_t> store_scene_identity(db::Connection& conn, const Uuid& asset_id,
                                          std::span<const float> identity);

// Stores every record or none: one INSERT per record inside one transaction (a savepoint
// inside an open one). Returns the rows inserted.
Result<std::int64_t> insert_main_subject_assessments(
    db::Connection& conn, std::span<const MainSubjectAssessment> assessments);

Result<std::int64_t> replace_ml_version(db::Connection& conn, MlVersionType type,
                                        const Uuid& project_id, std::int32_t version);
// Records this build's model versions for the project, one statement per family in the
// order of kCurrentModelVersions; the first failure ends it (earlier rows stay).
Result<void> record_model_versions(db::Connection& conn, const Uuid& project_id);

// Deletes the cached outputs of the listed photos, 200 to a statement; returns the rows
// deleted.
Result<std::int64_t> delete_asset_pose_for_assets(db::Connection& conn, std::span<const Uuid> ids);
Result<std::int64_t> delete_asset_gaze_for_assets(db::Connection& conn, std::span<const Uuid> ids);
Result<std::int64_t> delete_asset_foreground_mask_for_assets(db::Connection& conn,
                                                             std::span<const Uuid> ids);
Result<std::int64_t> delete_asset_foreground_sharpness_for_assets(db::Connection& conn,
                                                                  std::span<const Uuid> ids);
Result<std::int64_t> delete_asset_scene_ranking_for_assets(db::Connection& conn,
                                                           std::span<const Uuid> ids);

// ---- reads of the caches (200 photos to a statement)

// Only rows written by `model_version`: another version's row is a miss.
Result<std::vector<CachedBlob>> select_asset_poses(db::Connection& conn, std::span<const Uuid> ids,
                                                   std::int32_t model_version);
Result<std::vector<CachedBlob>> select_asset_gazes(db::Connection& conn, std::span<const Uuid> ids,
                                                   std::int32_t model_version);
Result<std::vector<CachedForegroundMask>> select_asset_foreground_masks(db::Connection& conn,
                                                                        std::span<const Uuid> ids,
                                                                        std::int32_t model_version);
Result<std::vector<CachedForegroundSharpness>> select_asset_foreground_sharpness(
    db::Connection& conn, std::span<const Uuid> ids);
// The photo's learn-to-rank row, whatever version it was written with
// (query/learn2rank.hpp judges and decodes it).
Result<std::optional<CachedBlob>> select_asset_scene_ranking(db::Connection& conn,
                                                             const Uuid& asset_id);

}  // namespace tavo::query::asset_outputs
