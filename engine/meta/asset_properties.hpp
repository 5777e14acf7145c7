#pragma once
// A user's change of a photo's selection properties (label, rating, rotation, pick and
// reject, capture time, crop): stored in the database, then written into the photo's XMP
// (sidecar beside the RAW file, packet inside the JPEG file, sidecar beside the HEIF file).

#include <cstddef>
#include <functional>
#include <span>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "engine/db/engine_database.hpp"
#include "engine/meta/xmp_journal.hpp"
#include "xmp/property_changes.hpp"

namespace tavo::engine::meta {

using xmp::AssetPropertyChange;

// Queues an asset-scoped rescan (the photo whose rotation changed) for the project with
// the scanner, without waiting for it.
using RescanAsset = std::function<void(const base::Uuid& project_id, const base::Uuid& asset_id)>;

// Blocking. Errors with an HTTP status: 409 "Project {} is a read-only package", 400
// "Failed to parse rating value {} as integer", 400 "Rotation value is not a valid EXIF
// rotation", 404 "Couldn't retrieve data for asset {}". A failed file write leaves the
// database change in place and fails with "Failed to write metadata to file". With a
// journal, the checked changes are recorded in it before the database is written and
// forgotten once the call ends, so that only a crash leaves them there.
base::Result<void> update_asset_properties(const db::EngineDatabase& database,
                                           const RescanAsset& rescan, const base::Uuid& project_id,
                                           const base::Uuid& asset_id,
                                           std::span<const AssetPropertyChange> changes,
                                           const XmpJournal* journal = nullptr);

// Blocking, at start-up before requests are served: applies every change the journal
// still holds again, database and files, oldest first, and forgets each. A photo that is
// gone or a change that fails again is named in a warning. Returns how many were applied.
std::size_t replay_pending_xmp_writes(const db::EngineDatabase& database,
                                      const XmpJournal& journal);

}  // namespace tavo::engine::meta
