#pragma once
// The inference cache of the duplicate cascade: per photo, the reduced output of the gaze,
// pose and foreground-segmentation models, kept in data.db so that a later pass reuses it
// instead of running the model again. A row written by another model version is a miss and
// is overwritten by the next write; a row that does not decode is a miss too.
//
// The cache is only an optimisation: a read that fails leaves the stage to infer every
// photo, and a write that fails is logged (query::inference_cache::report_write) while the
// stage keeps its freshly computed result. Everything here runs on the caller's blocking
// thread and connection.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"
#include "engine/duplicates/cache_codec.hpp"
#include "engine/duplicates/cascade.hpp"
#include "engine/duplicates/faces.hpp"
#include "engine/duplicates/foreground.hpp"

namespace tavo::engine::duplicates::inference_cache {

// The model versions rows are written with and read back under.
inline constexpr std::int32_t kGazeModelVersion = 2;
inline constexpr std::int32_t kPoseModelVersion = 2;
// Masks made by BiRefNet, and masks of the platform foreground request (with the photos it
// hands to BiRefNet when it finds no foreground).
inline constexpr std::int32_t kBirefnetMaskVersion = 2;
inline constexpr std::int32_t kPlatformMaskVersion = 1002;

// The mask version the segmenter choice stands for.
constexpr std::int32_t mask_version(bool use_birefnet_foreground) {
    return use_birefnet_foreground ? kBirefnetMaskVersion : kPlatformMaskVersion;
}

// The table groups writes are reported under.
inline constexpr std::string_view kGazeLabel = "asset_gaze";
inline constexpr std::string_view kPoseLabel = "asset_pose";
inline constexpr std::string_view kForegroundLabel = "asset_foreground_mask+sharpness";

// Asset id -> the faces of its cached row, in the row's order.
using GazeHits = std::unordered_map<base::Uuid, std::vector<CachedFaceGaze>>;
using PoseHits = std::unordered_map<base::Uuid, std::vector<CachedFacePose>>;

// The rows of the given photos written with the current version, 200 ids to a statement.
// A row that does not decode is logged and left out (a miss). The first failing query fails
// the whole read.
base::Result<GazeHits> read_gaze(db::Connection& conn, const AssetIdSet& ids);
base::Result<PoseHits> read_pose(db::Connection& conn, const AssetIdSet& ids);
// The mask rows of `mask_version` that have a sharpness row beside them, as dense masks
// with their sharpness. A mask row without a sharpness row is a miss.
base::Result<ForegroundTable> read_foreground(db::Connection& conn, const AssetIdSet& ids,
                                              std::int32_t mask_version);

// The reads as the stages use them: a failed read is logged at warning level ("gaze cache
// read failed: ...; running inference for all assets") and gives no hits.
GazeHits read_gaze_or_none(db::Connection& conn, const AssetIdSet& ids);
PoseHits read_pose_or_none(db::Connection& conn, const AssetIdSet& ids);
ForegroundTable read_foreground_or_none(db::Connection& conn, const AssetIdSet& ids,
                                        std::int32_t mask_version);

// Each replaces the photo's row(s) in a transaction of its own (a savepoint inside an open
// one) and reports the outcome under its label; nothing is returned, since the stage keeps
// its result whatever happens to the cache. The foreground write stores the mask and the
// sharpness row together or neither.
// Who is also told, beside the log, of a failed write other than one for a photo deleted
// meanwhile: the engine's watch over the library's disk, which is full when the failure
// says so. The last one set is told; an empty one tells no one.
void report_write_failures_to(std::function<void(const base::Error&)> listener);

void write_gaze(db::Connection& conn, const base::Uuid& asset_id,
                std::span<const DuplicateFace> faces);
void write_pose(db::Connection& conn, const base::Uuid& asset_id,
                std::span<const DuplicateFace> faces);
void write_foreground(db::Connection& conn, const base::Uuid& asset_id,
                      const ForegroundEntry& entry, std::int32_t mask_version);

}  // namespace tavo::engine::duplicates::inference_cache
