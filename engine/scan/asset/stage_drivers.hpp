#pragma once
// The two stages one step of a photo's scan runs: the metadata stage (the photo's
// metadata read into its record and the record written) and the machine-learning stage
// (file check, scan models, preview JPEG, inference engine, then the subject-and-scene
// pass and the face-assessment pass in one step, each followed by its status write and
// "asset_status_changed"). A failed pass or preview read writes a final status:
// COMPLETED_WITH_ERROR for a permanent image fault, UNDEFINED for a passing one, nothing
// when the photo was deleted meanwhile.

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/concurrency/blocking_pool.hpp"
#include "base/error.hpp"
#include "data/asset.hpp"
#include "db/sqlite.hpp"
#include "engine/scan/asset/ml_passes.hpp"
#include "engine/scan/context.hpp"

namespace tavo::engine::cache {
class AssetDataCache;
}

namespace tavo::engine::scan::asset {

inline constexpr const char* kAssetTarget = "tavo_revera_engin::scan::asset";

// What a photo's scan works with besides the scan context.
struct AssetScanServices {
    // Where metadata reading, file checks, preview loading and database work run.
    std::shared_ptr<base::BlockingPool> blocking;
    std::shared_ptr<MlPasses> passes;
    // The in-memory preview cache, peeked before the preview is loaded.
    std::shared_ptr<cache::AssetDataCache> image_cache;

    // The engine's own: one blocking pool for every photo scan, this build's passes and
    // the process-wide preview cache.
    static AssetScanServices standard();
};

// How a failed pass or preview read ends the photo: for good (its image cannot be used)
// or for this scan only.
enum class FailureClass { Permanent, Passing };

// Looks along the error and the errors it wraps, first for a preview-conversion error
// (permanent), then for a JPEG codec error: an unreadable header, an empty image, a bad
// SOI marker or truncated data are permanent; a libjpeg failure is passing when it is an
// I/O, memory or temporary-file failure and permanent otherwise; any other codec kind is
// passing. Anything else is passing.
FailureClass classify_failure(const base::Error& error);

// The metadata stage: reads the metadata into `group.asset`, adds METADATAREAD, writes
// the record (its label, rating, rotation and pick only where the stored value is still
// the one `group.asset` held, so that the user's changes made since it was read stay)
// and sends "asset_status_changed". Errors ("Metadata scanning failed for asset {}",
// "Failed to connect to database", "Failed to update asset {}") leave the stored status
// as it was.
boost::asio::awaitable<base::Result<void>> try_scan_metadata(const ScanContext& context,
                                                             const AssetScanServices& services,
                                                             data::AssetGroup& group);

// The machine-learning stage: both passes, in order, in one step.
boost::asio::awaitable<base::Result<void>> run_ml_stage(std::shared_ptr<const ScanContext> context,
                                                        const AssetScanServices& services,
                                                        data::AssetGroup& group,
                                                        bool sample_member);

// Writes the record's status to its row; a failure is only logged ("Failed to update
// status of asset: {}, error: {}").
void write_status(::tavo::db::Connection& conn, const data::Asset& asset);

// After a failed pass, on the caller's connection: nothing but a debug line when the
// photo was deleted meanwhile; else a warning and the status its failure class calls for,
// set on `asset` and written.
void record_failed_pass(::tavo::db::Connection& conn, data::Asset& asset,
                        const base::Error& failure);

}  // namespace tavo::engine::scan::asset
