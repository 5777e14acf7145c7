#pragma once
// Statements and queries over `scenes`, the scene pass's result for each photo, and the
// scene identities of `scene_assessments`: the per-photo vectors the scene accumulators and
// the highlights compare, stored as big-endian 32-bit floats (the desktop application reads
// the same blobs).

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/scene.hpp"
#include "db/sqlite.hpp"

namespace tavo::query {
class Row;
}

namespace tavo::query::scenes {

using base::Result;
using base::Uuid;

// The 12 columns of a scene row, qualified, in stored order.
extern const char* const kSceneColumns;

// Reads a scene row selected with kSceneColumns; a stored code outside its enumeration
// fails the row with that enumeration's message.
Result<data::Scene> decode_scene(const Row& row);

// The scene rows of a project's photos; photos without a row have none.
Result<std::vector<data::Scene>> for_project(db::Connection& conn, const Uuid& project_id);

// Scene id -> the project's photos of that scene: those with a capture time first, by
// capture time, then those without; ties by path. "Failed to load scene assignments for
// project".
using SceneAssignments = std::unordered_map<std::int32_t, std::vector<Uuid>>;
Result<SceneAssignments> scene_assignments_for_project(db::Connection& conn,
                                                       const Uuid& project_id);

// The number of distinct scenes of a project, and the number of photos of each.
Result<std::int64_t> scene_count_for_project(db::Connection& conn, const Uuid& project_id);
Result<std::vector<std::int64_t>> scene_sizes_for_project(db::Connection& conn,
                                                          const Uuid& project_id);

// The scene row of one photo, or none.
Result<std::optional<data::Scene>> scene_for_asset(db::Connection& conn, const Uuid& asset_id);
// The scene rows of the listed photos, 200 to a statement, rows appended in run order.
Result<std::vector<data::Scene>> scenes_for_assets(db::Connection& conn,
                                                   std::span<const Uuid> asset_ids);
// The scene rows of every photo of the project, in one statement prepared once per
// connection.
Result<std::vector<data::Scene>> scenes_of_project(db::Connection& conn, const Uuid& project_id);

// Writes the photo's whole scene row (REPLACE): the optional columns without a value are
// left out and so NULL afterwards, whatever was stored before.
Result<std::int64_t> replace_scene(db::Connection& conn, const data::Scene& scene);

// ---- scene identities

// The error of a stored identity whose length is not a whole number of floats: damaged.
inline constexpr const char* kDamagedIdentity = "Chunk wasn't 4 bytes long";

// A stored identity: consecutive big-endian floats. A length that is not a multiple of 4
// fails with kDamagedIdentity.
Result<std::vector<float>> decode_scene_identity(std::span<const std::uint8_t> blob);

// True when `error` says a stored identity is damaged.
bool is_damaged_identity(const base::Error& error);

// Removes the photo's identity and its scene row in one transaction: what an earlier scan
// made of an identity that is now damaged no longer stands for the photo.
Result<void> drop_damaged_identity(db::Connection& conn, const Uuid& asset_id);

// The identity of one photo; none (not an empty vector) when it has no row.
Result<std::optional<std::vector<float>>> load_f32_blob_rows(db::Connection& conn,
                                                             const Uuid& asset_id);

// The identities of the listed photos, 200 to a statement; photos without a row have no
// entry. A stored identity that does not decode is logged and left out.
Result<std::unordered_map<Uuid, std::vector<float>>> scene_identities_for_assets(
    db::Connection& conn, std::span<const Uuid> asset_ids);

}  // namespace tavo::query::scenes
