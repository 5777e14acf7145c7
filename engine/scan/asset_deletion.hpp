#pragma once
// Whether an error met while scanning one photo only says that the photo was deleted
// meanwhile: such an error is dropped quietly instead of being reported as a failure.

#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "db/sqlite.hpp"

namespace tavo::engine::scan {

struct ScanContext;

// Raised by the photo scan when the asset it works on is gone from the database: the
// kind of the error that asset_gone_error() makes ("AssetDeleted" in debug form).
struct AssetDeleted {};
inline constexpr std::string_view kAssetGoneMessage =
    "Asset assessment aborted, the asset is no longer in the database";
base::Error asset_gone_error();

enum class ScanErrorClass { AssetGone, ForeignKeyViolation, Other };

// Walks the chain from the outermost error inwards: an asset-gone link anywhere wins;
// else a foreign-key violation anywhere; else other.
ScanErrorClass classify_scan_error(const base::Error& error);

// True when `error` shows that the asset is gone: at once for the asset-gone error; for a
// foreign-key violation, when the asset's row is no longer there (a connection that
// cannot be had is logged and answers false, as does a failed lookup). Anything else is
// false without touching the database. Blocks while it looks the row up.
bool asset_was_deleted(const ScanContext& context, const base::Uuid& asset_id,
                       const base::Error& error);
// The same on a connection the caller holds: a failed lookup answers false.
bool asset_was_deleted(::tavo::db::Connection& conn, const base::Uuid& asset_id,
                       const base::Error& error);

}  // namespace tavo::engine::scan
