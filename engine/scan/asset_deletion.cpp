/*
 * Tells a scan error that only reflects a deleted asset from a real failure. The error's cause
 * chain is first sorted into three classes, and only a foreign-key violation, which by itself does
 * not say which row is missing, leads on to a lookup of the asset. The overload given a context
 * borrows a connection for this and passes it to the other one, which classifies again before it
 * queries.
 */
#include "engine/scan/asset_deletion.hpp"

#include "base/log.hpp"
#include "db/error_kind.hpp"
#include "engine/scan/context.hpp"
#include "query/assets.hpp"

namespace tavo::engine::scan {

base::Error asset_gone_error() {
    return base::Error(std::string(kAssetGoneMessage)).with_kind(AssetDeleted{});
}

ScanErrorClass classify_scan_error(const base::Error& error) {
    bool foreign_key = false;
    for (const base::Error* link = &error; link != nullptr; link = link->cause()) {
        if (link->kind<AssetDeleted>() != nullptr) return ScanErrorClass::AssetGone;
        // Only noted, not returned: an asset-gone link may still follow deeper in the chain.
        if (::tavo::db::is_foreign_key_violation(*link)) foreign_key = true;
    }
    return foreign_key ? ScanErrorClass::ForeignKeyViolation : ScanErrorClass::Other;
}

bool asset_was_deleted(const ScanContext& context, const base::Uuid& asset_id,
                       const base::Error& error) {
    switch (classify_scan_error(error)) {
        case ScanErrorClass::AssetGone:
            return true;
        case ScanErrorClass::Other:
            return false;
        case ScanErrorClass::ForeignKeyViolation:
            break;
    }
    auto pool = context.pool;
    auto conn = pool.get();
    if (!conn.ok()) {
        TAVO_WARN("tavo_revera_engin::scan", "Could not confirm whether asset {} still exists: {}",
                  asset_id.to_simple(), conn.error().chain());
        return false;
    }
    return asset_was_deleted(**conn, asset_id, error);
}

bool asset_was_deleted(::tavo::db::Connection& conn, const base::Uuid& asset_id,
                       const base::Error& error) {
    switch (classify_scan_error(error)) {
        case ScanErrorClass::AssetGone:
            return true;
        case ScanErrorClass::Other:
            return false;
        case ScanErrorClass::ForeignKeyViolation:
            break;
    }
    auto row = query::assets::asset_by_id(conn, asset_id);
    // A lookup that succeeds with no row is the sole proof of deletion here.
    return row.ok() && !row->has_value();
}

}  // namespace tavo::engine::scan
