/*
 * Changes the stage bits stored in `projects` and `assets`. For a project, one local helper reads
 * the stored number and another writes the new one; neither opens a transaction, so a caller has
 * to run the pair inside a single with_immediate_transaction. Photos take other routes: one status
 * written over many ids, an OR done by the database itself, or a read followed by a masked write.
 */
#include "query/scan_status.hpp"

#include <optional>

#include <fmt/format.h>

#include "query/assets.hpp"
#include "query/sql.hpp"
#include "query/transaction.hpp"

namespace tavo::query::scan_status {
namespace {

using data::AssetStatus;
using data::ProjectStatus;

// A missing row becomes an error here, and a stored number that ProjectStatus::try_from refuses
// fails too, so in both cases the caller stops before its write.
Result<ProjectStatus> read_project_status(db::Connection& conn, const Uuid& project_id) {
    Sql sql("SELECT `projects`.`status` FROM `projects` WHERE (`projects`.`id` = ");
    sql.bind(project_id);
    sql << ")";
    TAVO_TRY(auto stored,
             load_first<std::int64_t>(conn, sql, [](const Row& row) { return row.i64(0); }));
    if (!stored) return base::Error::format("Project {} not found in the database", project_id);
    return ProjectStatus::try_from(*stored);
}

// The changed-row count is dropped, so an id without a row would pass as success. Both callers
// have just read the row in the same transaction, which is what rules that out.
Result<void> write_project_status(db::Connection& conn, const Uuid& project_id,
                                  ProjectStatus status) {
    Sql sql("UPDATE `projects` SET `status` = ");
    sql.bind(status.to_i32());
    sql << " WHERE (`projects`.`id` = ";
    sql.bind(project_id);
    sql << ")";
    TAVO_TRY(const std::int64_t changed, execute(conn, sql));
    (void)changed;
    return {};
}

}  // namespace

Result<void> mask_project_scan_status(db::Connection& conn, const Uuid& project_id,
                                      ProjectStatus mask) {
    return with_immediate_transaction(conn, [&]() -> Result<void> {
        TAVO_TRY(const ProjectStatus status, read_project_status(conn, project_id));
        // `mask` names the bits to keep, not the bits to clear: stored 0b0111 with mask 0b0101 is
        // written back as 0b0101.
        return write_project_status(conn, project_id, status & mask);
    });
}

Result<ProjectStatus> add_project_scan_status(db::Connection& conn, const Uuid& project_id,
                                              ProjectStatus bits) {
    return with_immediate_transaction(conn, [&]() -> Result<ProjectStatus> {
        TAVO_TRY(const ProjectStatus status, read_project_status(conn, project_id));
        // Stored 0b0011 with bits 0b0100 gives 0b0111; bits that are already set leave the value
        // as it was, though the row is still written.
        const ProjectStatus updated = status | bits;
        TAVO_TRY_VOID(write_project_status(conn, project_id, updated));
        return updated;
    });
}

Result<void> set_assets_scan_status(db::Connection& conn, std::span<const Uuid> asset_ids,
                                    AssetStatus status) {
    // Returning before the transaction is opened spares an empty list from taking the write lock.
    if (asset_ids.empty()) return {};
    return with_immediate_transaction(
        conn, [&] { return assets::update_status_for_ids(conn, asset_ids, status); });
}

Result<void> add_asset_status_bits(db::Connection& conn, std::span<const Uuid> asset_ids,
                                   AssetStatus bits) {
    // The transaction encloses the whole loop, not one run: 450 ids make statements of 200, 200
    // and 50, and a failure in the last undoes the first two.
    return with_immediate_transaction(conn, [&]() -> Result<void> {
        for (const auto run : chunks(asset_ids)) {
            // The column's own value keeps the bits already set, whoever set them.
            Sql sql("UPDATE `assets` SET `status` = `status` | ");
            sql.bind(bits.to_i32());
            sql << " WHERE ";
            sql.in_list<Uuid>("`assets`.`id`", run);
            TAVO_TRY([[maybe_unused]] const std::int64_t changed, execute(conn, sql));
        }
        return {};
    });
}

Result<void> mask_asset_scan_status(db::Connection& conn, const Uuid& asset_id) {
    return with_immediate_transaction(conn, [&]() -> Result<void> {
        Sql sql("SELECT `assets`.`status` FROM `assets` WHERE (`assets`.`id` = ");
        sql.bind(asset_id);
        sql << ")";
        TAVO_TRY(auto stored,
                 load_first<std::int64_t>(conn, sql, [](const Row& row) { return row.i64(0); }));
        if (!stored) return base::Error(std::string(assets::kRecordNotFound));
        TAVO_TRY(const AssetStatus status, AssetStatus::try_from(*stored));
        // The AND can clear bits but not set one, so a photo whose METADATAREAD bit is unset ends
        // with no bits at all.
        TAVO_TRY_VOID(assets::update_status(conn, asset_id, status & AssetStatus::METADATAREAD));
        return {};
    });
}

}  // namespace tavo::query::scan_status
