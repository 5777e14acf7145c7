/*
 * Keeps a photo's stored metadata and its files in step, in both directions. A refresh compares
 * the files' modification times with the stored ones, reads the metadata from the files in either
 * case, and writes to the database only when a time differs. It takes one connection to load and
 * another to store, and holds none while it reads the files. A user's edit goes the other way,
 * into the database and the XMP, while the photo's lock is held.
 */
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "engine/meta/metadata_read.hpp"
#include "engine/meta/photo_files.hpp"
#include "engine/operators/assets.hpp"
#include "query/assets.hpp"
#include "query/files.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::operators {
namespace {

// The columns a refresh writes: what the files say, a missing value clearing its column.
// The pick flag is tri-state: picked, rejected, or neither (both columns cleared).
query::assets::AssetChanges changes_from(const base::Uuid& id, const data::Metadata& record) {
    query::assets::AssetChanges c;
    c.id = id;
    c.capture_time = record.capture_time;
    c.color = record.color;
    c.rating = record.rating;
    c.rotation = record.rotation;
    c.model = record.model;
    c.serial = record.camera_serial;
    c.lens = record.lens;
    c.iso = record.iso;
    if (record.tag_reject) {
        // The two columns are written as opposites: a flag of true gives tagged true and hide
        // false, a flag of false gives tagged false and hide true.
        c.tagged = std::optional<bool>(*record.tag_reject);
        c.hide = std::optional<bool>(!*record.tag_reject);
    } else {
        c.tagged = std::optional<bool>();
        c.hide = std::optional<bool>();
    }
    return c;
}

}  // namespace

base::Result<data::Metadata> AssetsOperator::refresh_metadata(const base::Uuid& id) const {
    base::log::Span span(base::log::Level::Info, "tavo_revera_engin::operators::assets",
                         "refresh_metadata", {{"id", id.to_hyphenated()}});
    // Declared outside the block so that it outlives the connection, which goes back to the pool
    // at the closing brace, before the slower file work begins.
    meta::AssetWithFiles asset;
    {
        TAVO_TRY(auto conn, conn_for(id));
        const auto not_found = fmt::format("Failed to fetch data for asset {}", id.to_hyphenated());
        auto row = query::assets::asset_by_id(*conn, id);
        if (!row.ok()) return std::move(row).error().context(not_found).with_status(404);
        if (!row->has_value()) {
            return base::Error(std::string(query::assets::kRecordNotFound))
                .context(not_found)
                .with_status(404);
        }
        auto files = query::files::files_for_asset(*conn, id);
        if (!files.ok()) return std::move(files).error().context(not_found).with_status(404);
        asset = meta::AssetWithFiles{std::move(**row), std::move(*files)};
    }

    // A file whose status cannot be read keeps its stored time; one that never had a stored
    // time is written again every time.
    bool changed = false;
    for (auto& file : asset.files) {
        std::optional<base::Timestamp> observed;
        if (auto times = meta::file_times(file.path); times.ok()) observed = times->modified;
        if (!file.modified) {
            changed = true;
            file.modified = observed;
        } else if (observed && *observed != *file.modified) {
            // Any difference counts, not only a newer time: with 10:05 stored, a file that now
            // says 09:50, as after an old copy is restored, also triggers the write.
            changed = true;
            file.modified = observed;
        }
    }

    // Read even when no time has changed, because the caller gets what the files say and not what
    // the row holds. The file entries already carry the times observed above.
    data::Metadata record = meta::read_metadata_raw(asset.asset, asset.files);
    if (!changed) return record;

    const auto persist_failed =
        fmt::format("Failed to persist new metadata for asset {}", id.to_hyphenated());
    auto conn = conn_for(id);
    if (!conn.ok()) {
        return std::move(conn).error().context(
            "Failed to get DB connection while persisting metadata");
    }
    auto updated = query::assets::execute_single_asset_update(**conn, changes_from(id, record));
    if (!updated.ok()) return std::move(updated).error().context(persist_failed);
    std::vector<FileChangeset> file_changes;
    file_changes.reserve(asset.files.size());
    for (const auto& file : asset.files) {
        // Every row is written, with its time or NULL.
        file_changes.push_back(FileChangeset{
            file.id, std::nullopt,
            std::optional<std::optional<base::Timestamp>>(std::in_place, file.modified)});
    }
    auto times = query::with_immediate_transaction(**conn, [&]() -> base::Result<void> {
        return apply_file_changesets(**conn, file_changes);
    });
    if (!times.ok()) return std::move(times).error().context(persist_failed);
    return record;
}

}  // namespace tavo::engine::operators

namespace tavo::engine::operators {

base::Result<void> AssetsOperator::write_metadata(
    const base::Uuid& project_id, const base::Uuid& asset_id,
    std::span<const meta::AssetPropertyChange> changes) const {
    // Holds its own reference to the scanner. Without a scanner no rescan is queued, and the
    // result of queueing is dropped, so a rescan that cannot be queued does not fail the user's
    // edit.
    const meta::RescanAsset rescan = [scanner = scanner_](const base::Uuid& project,
                                                          const base::Uuid& asset) {
        if (scanner) (void)scanner->enqueue_project(project, scan::ScanReason::asset_ml(asset));
    };
    // Two writes of one photo that overlap could leave the database holding one value and
    // the file the other.
    const auto held = hold_photos(std::span(&asset_id, 1));
    return meta::update_asset_properties(*registry_, rescan, project_id, asset_id, changes,
                                         xmp_journal_.get());
}

}  // namespace tavo::engine::operators
