/*
 * Moves per-photo model results between the stages' in-memory tables and the queries of
 * query::asset_outputs. A read turns the id set into a list, selects the rows and decodes them
 * into a table keyed by asset; the forms ending in _or_none turn an error into an empty table. A
 * write encodes its blob first, then hands its statements to write_row, which runs them in a
 * transaction, reports the outcome and may tell a listener. That listener, shared by all callers
 * and guarded by a mutex, is the only state kept here.
 */
#include "engine/duplicates/inference_cache.hpp"

#include <functional>
#include <mutex>

#include "base/log.hpp"
#include "db/error_kind.hpp"
#include "query/asset_outputs.hpp"
#include "query/inference_cache.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::duplicates::inference_cache {
namespace {

namespace outputs = query::asset_outputs;
using query::inference_cache::kTarget;

// The order of the list does not matter, since each result is keyed by asset id.
std::vector<base::Uuid> id_list(const AssetIdSet& ids) { return {ids.begin(), ids.end()}; }

void warn_undecodable(std::string_view table, const base::Uuid& asset_id,
                      std::int32_t model_version, const base::Error& error) {
    TAVO_WARN(kTarget,
              "{} decode failed for asset {} (model_version={}): {}. Treating as cache miss; row "
              "will be overwritten on next inference.",
              table, asset_id, model_version, error.chain());
}

// The decodable rows of a gaze or pose read, by asset.
template <typename Entry, typename Decode>
std::unordered_map<base::Uuid, std::vector<Entry>> hits_of(std::vector<outputs::CachedBlob> rows,
                                                           std::string_view table, Decode decode) {
    std::unordered_map<base::Uuid, std::vector<Entry>> hits;
    hits.reserve(rows.size());
    for (auto& row : rows) {
        auto faces = decode(row.blob);
        if (!faces.ok()) {
            warn_undecodable(table, row.asset_id, row.model_version, faces.error());
            // One bad row costs only its own photo: the asset stays absent from the table, which
            // callers see as a miss, and the other rows are still used.
            continue;
        }
        hits.insert_or_assign(row.asset_id, std::move(*faces));
    }
    return hits;
}

struct FailureListener {
    std::mutex mu;
    std::function<void(const base::Error&)> listener;
};

// Built on first use; the language makes that initialisation safe when several threads arrive at
// once.
FailureListener& failure_listener() {
    static FailureListener listener;
    return listener;
}

// Looks through the whole cause chain, because the database error may be wrapped. With an outer
// error whose cause is the violation, the first link fails the test and the second returns true.
bool broke_a_foreign_key(const base::Error& error) {
    for (const base::Error* link = &error; link != nullptr; link = link->cause()) {
        if (::tavo::db::is_foreign_key_violation(*link)) return true;
    }
    return false;
}

void write_row(db::Connection& conn, const base::Uuid& asset_id, std::string_view label,
               const std::function<base::Result<void>()>& statements) {
    auto outcome = query::with_transaction(conn, statements);
    query::inference_cache::report_write(outcome, asset_id, label);
    if (outcome.ok() || broke_a_foreign_key(outcome.error())) return;
    // The listener is copied under the lock and called after it is released. Called under the
    // lock, a listener that itself calls report_write_failures_to would deadlock on this
    // non-recursive mutex, and a slow one would hold up other failing writes.
    std::function<void(const base::Error&)> tell;
    {
        auto& listener = failure_listener();
        std::lock_guard lock(listener.mu);
        tell = listener.listener;
    }
    if (tell) tell(outcome.error());
}

}  // namespace

// A write that has already copied the former listener can still call it after this returns, so
// whatever it captures must outlive such writes.
void report_write_failures_to(std::function<void(const base::Error&)> listener) {
    auto& held = failure_listener();
    std::lock_guard lock(held.mu);
    held.listener = std::move(listener);
}

base::Result<GazeHits> read_gaze(db::Connection& conn, const AssetIdSet& ids) {
    TAVO_TRY(auto rows, outputs::select_asset_gazes(conn, id_list(ids), kGazeModelVersion));
    return hits_of<CachedFaceGaze>(std::move(rows), kGazeLabel, decode_gaze_blob);
}

base::Result<PoseHits> read_pose(db::Connection& conn, const AssetIdSet& ids) {
    TAVO_TRY(auto rows, outputs::select_asset_poses(conn, id_list(ids), kPoseModelVersion));
    return hits_of<CachedFacePose>(std::move(rows), kPoseLabel, decode_pose_blob);
}

// Joins two separate selects in memory by asset id. With masks for three photos and sharpness for
// two of them, at most two entries come back. If either select fails, no partial table is
// returned.
base::Result<ForegroundTable> read_foreground(db::Connection& conn, const AssetIdSet& ids,
                                              std::int32_t mask_version) {
    const auto list = id_list(ids);
    TAVO_TRY(auto masks, outputs::select_asset_foreground_masks(conn, list, mask_version));
    // Selected without a version: the mask row alone carries it, which works because
    // write_foreground replaces both rows in one transaction.
    TAVO_TRY(auto sharpness_rows, outputs::select_asset_foreground_sharpness(conn, list));
    std::unordered_map<base::Uuid, outputs::CachedForegroundSharpness> sharpness;
    sharpness.reserve(sharpness_rows.size());
    for (const auto& row : sharpness_rows) sharpness.insert_or_assign(row.asset_id, row);

    ForegroundTable hits;
    hits.reserve(masks.size());
    for (const auto& row : masks) {
        const auto measured = sharpness.find(row.asset_id);
        // Tested before decoding, so a mask without its sharpness costs no decode and logs no
        // warning.
        if (measured == sharpness.end()) continue;
        // Stored as signed columns; read back as the unsigned sizes they were written from.
        auto mask = decode_mask_runs(row.mask_rle, static_cast<std::uint32_t>(row.width),
                                     static_cast<std::uint32_t>(row.height));
        if (!mask.ok()) {
            warn_undecodable("asset_foreground_mask", row.asset_id, row.model_version,
                             mask.error());
            continue;
        }
        // The centre of mass is not filled in here; compare_foregrounds works it out when it first
        // needs it.
        hits.insert_or_assign(row.asset_id,
                              ForegroundEntry{std::move(*mask), measured->second.lapm_masked,
                                              measured->second.teng_masked});
    }
    return hits;
}

// The fallback is all or nothing: after an error even photos with good rows are inferred again.
GazeHits read_gaze_or_none(db::Connection& conn, const AssetIdSet& ids) {
    auto hits = read_gaze(conn, ids);
    if (hits.ok()) return std::move(*hits);
    TAVO_WARN(kCascadeTarget, "gaze cache read failed: {}; running inference for all assets",
              hits.error().chain());
    return {};
}

PoseHits read_pose_or_none(db::Connection& conn, const AssetIdSet& ids) {
    auto hits = read_pose(conn, ids);
    if (hits.ok()) return std::move(*hits);
    TAVO_WARN(kCascadeTarget, "pose cache read failed: {}; running inference for all assets",
              hits.error().chain());
    return {};
}

ForegroundTable read_foreground_or_none(db::Connection& conn, const AssetIdSet& ids,
                                        std::int32_t mask_version) {
    auto hits = read_foreground(conn, ids, mask_version);
    if (hits.ok()) return std::move(*hits);
    TAVO_WARN(kCascadeTarget,
              "foreground-mask cache read failed: {}; running inference for all assets",
              hits.error().chain());
    return {};
}

void write_gaze(db::Connection& conn, const base::Uuid& asset_id,
                std::span<const DuplicateFace> faces) {
    // Encoded before the transaction opens, so that only the statement runs inside it.
    const CacheBlob blob = encode_gaze_blob(faces);
    write_row(conn, asset_id, kGazeLabel, [&]() -> base::Result<void> {
        TAVO_TRY_VOID(outputs::replace_asset_gaze(conn, asset_id, blob, kGazeModelVersion));
        return {};
    });
}

void write_pose(db::Connection& conn, const base::Uuid& asset_id,
                std::span<const DuplicateFace> faces) {
    const CacheBlob blob = encode_pose_blob(faces);
    write_row(conn, asset_id, kPoseLabel, [&]() -> base::Result<void> {
        TAVO_TRY_VOID(outputs::replace_asset_pose(conn, asset_id, blob, kPoseModelVersion));
        return {};
    });
}

// The version must match the one given to read_foreground: a mask written under 1002 is a miss for
// a read asking for 2.
void write_foreground(db::Connection& conn, const base::Uuid& asset_id,
                      const ForegroundEntry& entry, std::int32_t mask_version) {
    const CacheBlob runs = encode_mask_runs(entry.mask);
    write_row(conn, asset_id, kForegroundLabel, [&]() -> base::Result<void> {
        TAVO_TRY_VOID(outputs::replace_asset_foreground_mask(
            conn, asset_id, static_cast<std::int32_t>(entry.mask.width),
            static_cast<std::int32_t>(entry.mask.height), runs, mask_version));
        // An error here is returned from the lambda so that the mask replaced above is rolled back
        // too. Otherwise a new mask could sit beside old sharpness, and read_foreground would
        // accept the pair. The values are narrowed to float, so one read back can differ slightly
        // from the one just computed.
        TAVO_TRY_VOID(outputs::replace_asset_foreground_sharpness(
            conn, asset_id, static_cast<float>(entry.lapm_masked),
            static_cast<float>(entry.teng_masked)));
        return {};
    });
}

}  // namespace tavo::engine::duplicates::inference_cache
