#pragma once
// The learn-to-rank record of a photo: the scene-ranking model's raw score and the few
// face-derived values the scene ranking needs for its penalties. The per-photo pipeline
// stores one per photo in `asset_scene_ranking`; the scene accumulators read it back.
//
// Stored blob (`scene_ranking_blob`), little-endian, no header, no padding:
//   raw_score                      f32
//   midblink_prob                  tag byte 0 (absent) or 1, then f32 when 1
//   primary_subject_midblink_prob  tag byte 0 (absent) or 1, then f32 when 1
//   closed_eye_faces               entry count as an unsigned varint (7 bits a byte, low
//                                  group first, the top bit set on all bytes but the last,
//                                  at most 10 bytes), then 3 x f32 per entry
// A record with raw score 1.0 and nothing else is the 7 bytes 00 00 80 3F 00 00 00.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"
#include "query/asset_outputs.hpp"

namespace tavo::query::learn2rank {

using base::Result;
using base::Uuid;
using Blob = std::vector<std::uint8_t>;

// A foreground face with its eyes closed (closed plus mid-blink probability at least 0.85)
// that is not itself a mid-blink face.
struct ClosedEyeFace {
    float eyes_closed_prob = 0;  // closed_eye + mid_blink
    float yaw_norm = 0;          // (yaw clamped to [-180, 180] + 180) / 360
    float pitch_norm = 0;        // (pitch clamped to [-90, 90] + 90) / 180
    friend bool operator==(const ClosedEyeFace&, const ClosedEyeFace&) = default;
};

struct Learn2RankRecord {
    float raw_score = 0;
    // The highest mid-blink probability over the photo's mid-blink faces.
    std::optional<float> midblink_prob;
    // The same over the mid-blink faces that are primary subjects.
    std::optional<float> primary_subject_midblink_prob;
    std::vector<ClosedEyeFace> closed_eye_faces;
    friend bool operator==(const Learn2RankRecord&, const Learn2RankRecord&) = default;
};

// The record version this engine writes and the only one it reads.
inline constexpr std::int32_t kModelVersion = 3;
// The table, also the label under which a failed write is reported.
inline constexpr const char* kTable = "asset_scene_ranking";

Blob encode(const Learn2RankRecord& record);

// The inverse of `encode`; bytes after the last entry are ignored. A blob too short for
// its next field, a tag byte other than 0 or 1 or a malformed count fails with
// "learn2rank blob decode: {}" naming the problem. A count read from the blob reserves at
// most 1 MiB up front, so a damaged count cannot make it allocate more than the blob holds.
Result<Learn2RankRecord> decode(std::span<const std::uint8_t> blob);

// A stored row as the scene accumulators use it: absent when it was written by another
// record version, else its decoded blob (the errors of `decode`).
Result<std::optional<Learn2RankRecord>> from_row(const asset_outputs::CachedBlob& row);

// Replaces the photo's record inside a transaction of its own (a savepoint when `conn` is
// in one). Never fails its caller: a photo deleted meanwhile is logged at debug level, any
// other failure as a warning, and no row is left behind either way.
void store(db::Connection& conn, const Uuid& asset_id, const Learn2RankRecord& record);

}  // namespace tavo::query::learn2rank
