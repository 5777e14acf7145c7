#pragma once
// The blobs in which the inference cache keeps one photo's gaze, pose and foreground-mask
// results, in the compact form of query/compact_blob.hpp.
//
//   gaze:  face count, then per face its id and an optional (pitch, yaw)
//   pose:  face count, then per face its id and an optional group of the eleven PoseAngles
//   mask:  run count, then per run the index of its first foreground pixel (row-major) and
//          its length; runs in increasing order, never touching, never empty
//
// The blobs come back from the database, so decoding checks everything and fails with a
// text that names the blob ("gaze blob decode: ...", "pose blob decode: ...", "mask rle
// decode: ...").

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/duplicates/faces.hpp"
#include "engine/duplicates/foreground.hpp"

namespace tavo::engine::duplicates {

using CacheBlob = std::vector<std::uint8_t>;

// One face of a cached gaze or pose row: its id and the result stored for it (absent when
// the stage had none).
struct CachedFaceGaze {
    base::Uuid face_id;
    std::optional<GazeAngles> gaze;

    friend bool operator==(const CachedFaceGaze&, const CachedFaceGaze&) = default;
};

struct CachedFacePose {
    base::Uuid face_id;
    std::optional<PoseAngles> pose_angles;

    friend bool operator==(const CachedFacePose&, const CachedFacePose&) = default;
};

// Every face of the list in list order, with its gaze (or pose angles) as it stands.
CacheBlob encode_gaze_blob(std::span<const DuplicateFace> faces);
CacheBlob encode_pose_blob(std::span<const DuplicateFace> faces);

base::Result<std::vector<CachedFaceGaze>> decode_gaze_blob(std::span<const std::uint8_t> blob);
base::Result<std::vector<CachedFacePose>> decode_pose_blob(std::span<const std::uint8_t> blob);

// The largest mask a cached row may describe: a width and height read from a damaged row
// must not make the engine allocate gigabytes.
inline constexpr std::uint64_t kMaxCachedMaskPixels = std::uint64_t{1} << 26;

// The runs of bytes equal to 1; every other byte is background. A mask without foreground
// is the single byte 0.
CacheBlob encode_mask_runs(const ForegroundMask& mask);
// A width x height mask with the runs set to 1. A run starting at or past the end of the
// mask changes nothing, and one reaching past it is cut there. Fails when the runs do not
// decode or width x height exceeds kMaxCachedMaskPixels.
base::Result<ForegroundMask> decode_mask_runs(std::span<const std::uint8_t> blob,
                                              std::uint32_t width, std::uint32_t height);

}  // namespace tavo::engine::duplicates
