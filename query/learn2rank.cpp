/*
 * Converts a ranking record to and from a compact blob and keeps it as a photo's cached scene
 * ranking. Writing encodes the record, replaces the row under the current model version and leaves
 * any failure to the cache's log report. Reading checks that version before it decodes. The
 * encoder and decoder must agree field by field, since the blob holds no field names.
 */
#include "query/learn2rank.hpp"

#include "base/log.hpp"
#include "query/compact_blob.hpp"
#include "query/inference_cache.hpp"
#include "query/transaction.hpp"

namespace tavo::query::learn2rank {
namespace {

// Three 4-byte floats per face: eyes closed, yaw and pitch.
constexpr std::size_t kEntryBytes = 12;

base::Error decode_error(const base::Error& cause) {
    return base::Error::format("learn2rank blob decode: {}", cause.message());
}

// Reads in the order encode writes: the score, two optional floats each behind a presence marker,
// the face count, then the faces.
Result<Learn2RankRecord> decode_fields(compact::Reader& in) {
    Learn2RankRecord record;
    TAVO_TRY(record.raw_score, in.f32());
    for (auto* value : {&record.midblink_prob, &record.primary_subject_midblink_prob}) {
        TAVO_TRY(const bool present, in.option());
        if (present) {
            TAVO_TRY(const float v, in.f32());
            *value = v;
        }
    }
    TAVO_TRY(const std::uint64_t count, in.varint());
    // The count comes from the blob and may be damaged, so it is capped before it decides how much
    // memory to reserve.
    record.closed_eye_faces.reserve(compact::capped_reserve(count, sizeof(ClosedEyeFace)));
    for (std::uint64_t i = 0; i < count; ++i) {
        // A count the blob cannot hold fails here, before anything is read.
        if (in.remaining() < kEntryBytes) return base::Error("unexpected end of blob");
        ClosedEyeFace face;
        TAVO_TRY(face.eyes_closed_prob, in.f32());
        TAVO_TRY(face.yaw_norm, in.f32());
        TAVO_TRY(face.pitch_norm, in.f32());
        record.closed_eye_faces.push_back(face);
    }
    return record;
}

}  // namespace

Blob encode(const Learn2RankRecord& record) {
    compact::Writer out;
    // An upper bound that avoids regrowth: 4 bytes for the score and up to 5 for each optional
    // value, then the count and the faces. Two faces add 24 bytes.
    out.reserve(4 + 2 * 5 + compact::kMaxVarintBytes +
                record.closed_eye_faces.size() * kEntryBytes);
    out.f32(record.raw_score);
    for (const auto* value : {&record.midblink_prob, &record.primary_subject_midblink_prob}) {
        out.option(value->has_value());
        if (*value) out.f32(**value);
    }
    out.varint(record.closed_eye_faces.size());
    for (const auto& face : record.closed_eye_faces) {
        out.f32(face.eyes_closed_prob).f32(face.yaw_norm).f32(face.pitch_norm);
    }
    return out.take();
}

Result<Learn2RankRecord> decode(std::span<const std::uint8_t> blob) {
    compact::Reader in(blob);
    auto record = decode_fields(in);
    if (!record.ok()) return decode_error(record.error());
    return record;
}

Result<std::optional<Learn2RankRecord>> from_row(const asset_outputs::CachedBlob& row) {
    // Another version's blob is a miss, not an error, and is never parsed. A current one that
    // fails to decode is an error.
    if (row.model_version != kModelVersion) return std::optional<Learn2RankRecord>();
    TAVO_TRY(auto record, decode(row.blob));
    return std::optional<Learn2RankRecord>(std::move(record));
}

void store(db::Connection& conn, const Uuid& asset_id, const Learn2RankRecord& record) {
    // Encoding comes before the transaction, which then covers only the write.
    const Blob blob = encode(record);
    const base::Result<void> outcome = with_transaction(conn, [&]() -> base::Result<void> {
        TAVO_TRY_VOID(
            asset_outputs::replace_asset_scene_ranking(conn, asset_id, blob, kModelVersion));
        return {};
    });
    inference_cache::report_write(outcome, asset_id, kTable);
}

}  // namespace tavo::query::learn2rank
