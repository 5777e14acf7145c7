#pragma once
// The assets operator: the service object through which the assets routes reach every
// database and file operation on photos. Every operation takes its own pooled connection
// from the database that holds the first id it is given (a mounted package's, else the
// main one) and gives it back before it returns.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/duplicate_assessment.hpp"
#include "data/pre_edit_style.hpp"
#include "db/pool.hpp"
#include "engine/cache/asset_data_cache.hpp"
#include "engine/cache/image_caches.hpp"
#include "engine/db/engine_database.hpp"
#include "engine/meta/asset_properties.hpp"
#include "engine/meta/metadata_read.hpp"
#include "engine/meta/xmp_journal.hpp"
#include "engine/operators/photo_locks.hpp"
#include "engine/operators/styled_request.hpp"
#include "engine/scan/scanner/scanner.hpp"
#include "features/active_asset_priority.hpp"
#include "os/fs.hpp"
#include "query/bodies.hpp"

namespace tavo::engine::operators {

// One asset's new place in a move (asset_files.hpp).
struct AssetRename;

using Registry = std::shared_ptr<engine::db::EngineDatabase>;

// The context of a connection failure anywhere in the assets domain.
inline constexpr std::string_view kAssetsDbConnectionFailed =
    "Failed to get DB connection in assets operator";

// The change of one `files` row: the path and the modification time, each written only
// when given; a time of none clears the column.
struct FileChangeset {
    base::Uuid id;
    std::optional<std::string> path;
    std::optional<std::optional<base::Timestamp>> modified;
};

// Runs the update of one file row on `conn`: the rows changed. Nothing to change fails
// with "There are no changes to save. This query cannot be built" before any SQL runs.
base::Result<std::int64_t> execute_file_update(::tavo::db::Connection& conn,
                                               const FileChangeset& change);

// One requested style change: the photo and its new style; none clears the style.
struct StyleUpdate {
    base::Uuid asset_id;
    std::optional<data::PreEditStyle> style;
};

// What a style change did: the requested photos that have no row, and the rows written.
struct SetStylesOutcome {
    std::vector<base::Uuid> skipped;
    std::uint64_t applied = 0;
};

// A preview as served: a JPEG without EXIF block and the orientation to show it in (0:
// none found).
// A preview as served: the cache's shared entry, sent without its EXIF segments (the runs
// of `jpeg->bytes` in `served`), and the orientation to show it in.
struct PreviewImage {
    cache::SharedJpeg jpeg;
    std::vector<meta::ByteRun> served;
    std::uint32_t rotation = 0;

    // The served bytes as one copy (for tests and callers that keep them).
    [[nodiscard]] std::vector<std::uint8_t> bytes() const;
};

// A thumbnail as served: its bytes, media type, the size of the image it was scaled from
// when known, and the orientation to show it in.
using ThumbnailImage = cache::EncodedImage;

// The smallest thumbnail asked for when a request names none.
inline constexpr std::uint32_t kDefaultThumbMinSize = 500;

// The photo whose styled preview is on screen, and since when.
struct LivePreview {
    base::Uuid asset_id;
    std::chrono::steady_clock::time_point since;
};

class AssetsOperator {
  public:
    AssetsOperator(Registry registry, std::shared_ptr<scan::scanner::Scanner> scanner,
                   std::shared_ptr<const StyledRenderHooks> styled_render,
                   base::mpsc::Sender<scan::scanner::AssetsRequest> preview_runner);

    [[nodiscard]] const Registry& registry() const { return registry_; }

    // ---- connections

    // A connection of the main database: "Failed to get DB connection in assets operator"
    // over "Failed to get a DB connection".
    [[nodiscard]] base::Result<::tavo::db::PooledConnection> get_db_connection() const;
    // A connection of the database that holds `id`, with the same context on failure.
    [[nodiscard]] base::Result<::tavo::db::PooledConnection> conn_for(const base::Uuid& id) const;
    // The connection for a list: chosen by its first id alone; the main database for none.
    [[nodiscard]] base::Result<::tavo::db::PooledConnection> conn_for_list(
        std::span<const base::Uuid> ids) const;

    // ---- lookups

    // One photo: 404 "Failed to fetch data for asset {}" when it has no row; the same
    // message without a status when the database cannot be read.
    [[nodiscard]] base::Result<data::Asset> asset(const base::Uuid& id) const;
    // "Couldn't fetch files for asset {}" on a failing query.
    [[nodiscard]] base::Result<std::vector<data::File>> files_for_asset(const base::Uuid& id) const;
    // The files of every listed photo, 200 photos to a statement: "Couldn't fetch files for
    // assets".
    [[nodiscard]] base::Result<std::vector<data::File>> files_for_assets(
        std::span<const base::Uuid> ids) const;
    // The listed photos that have a row, 200 to a statement: "Couldn't fetch {} assets by
    // id" with the number asked for.
    [[nodiscard]] base::Result<std::vector<data::Asset>> assets_by_ids(
        std::span<const base::Uuid> ids) const;

    // ---- what the models found in one photo, in the database's order

    [[nodiscard]] base::Result<std::vector<query::bodies::Body>> bodies(
        const base::Uuid& asset_id) const;
    [[nodiscard]] base::Result<std::vector<query::objects::DetectedObject>> objects(
        const base::Uuid& asset_id) const;
    [[nodiscard]] base::Result<std::vector<query::animals::Animal>> animals(
        const base::Uuid& asset_id) const;
    // Every stored comparison that involves the photo, seen from it.
    [[nodiscard]] base::Result<std::vector<data::DuplicateAssessment>> duplicate_assessments(
        const base::Uuid& asset_id) const;

    // ---- guards of the writes

    // Passes unless the project lives in a read-only package (409 "Project {} is a
    // read-only package"); an unknown project passes; "Couldn't fetch project {}" when it
    // cannot be read.
    [[nodiscard]] base::Result<void> check_project_writable(const base::Uuid& project_id) const;
    // The same for the project of a photo, on the caller's connection. An unknown photo
    // passes; "Couldn't fetch asset {}" when it cannot be read.
    static base::Result<void> ensure_asset_project_writable(::tavo::db::Connection& conn,
                                                            const base::Uuid& asset_id);

    // ---- styles

    // Writes the styles of the listed photos in one immediate transaction, all into the
    // database that holds the first photo (whose project must be writable; the others are
    // not checked). A later change of the same photo wins. Unknown photos are skipped, not
    // an error; any failure leaves every style as it was ("Failed to set asset styles").
    [[nodiscard]] base::Result<SetStylesOutcome> set_styles(
        std::span<const StyleUpdate> updates) const;

    // ---- stored metadata

    // The photo's metadata as its files say now. When a file's modification time differs
    // from the stored one (or none is stored), the photo's row takes the new values and
    // every file row its time; an unchanged photo writes nothing. Blocking. Unknown photo:
    // 404 "Failed to fetch data for asset {}"; a failed write: "Failed to persist new
    // metadata for asset {}" (the photo's row is written before the file rows, and stays
    // written when they fail).
    [[nodiscard]] base::Result<data::Metadata> refresh_metadata(const base::Uuid& id) const;

    // Stores a user's changes of one photo of the project in the database, then in the
    // photo's XMP, recorded in the XMP journal meanwhile; a changed rotation queues a
    // rescan of the photo. Changes of one photo are written one after the other. Blocking.
    [[nodiscard]] base::Result<void> write_metadata(
        const base::Uuid& project_id, const base::Uuid& asset_id,
        std::span<const meta::AssetPropertyChange> changes) const;

    // ---- previews and thumbnails

    // One photo with its files, loaded on `blocking`. A photo that has no row, or that
    // cannot be read, fails with `message` (the id filled in) and `status`; a missing
    // connection fails without a status.
    [[nodiscard]] boost::asio::awaitable<base::Result<meta::AssetWithFiles>> asset_with_files(
        base::BlockingPool& blocking, base::Uuid id, std::string_view message, int status) const;
    // The photo's preview for `style` (absent: as captured), after the styled-render gate.
    // Tells the preview runner first that the photo is being looked at. Unknown photo: 400
    // "Failed to find details for asset {}".
    [[nodiscard]] boost::asio::awaitable<base::Result<PreviewImage>> preview(
        cache::ImageCaches caches, base::Uuid project_id, base::Uuid asset_id,
        std::optional<data::PreEditStyle> style) const;
    // A thumbnail of at least `min_size` (500 when absent) pixels; 0 is the mini thumbnail,
    // never styled and with no gate. Unknown photo: 404 "Failed to fetch data for asset {}".
    [[nodiscard]] boost::asio::awaitable<base::Result<ThumbnailImage>> thumb(
        cache::ImageCaches caches, base::Uuid asset_id, std::optional<data::PreEditStyle> style,
        std::optional<std::uint32_t> min_size) const;
    // Replaces the styled-render gate (by default the one of the styled-render hooks, or
    // 422 for every style without them).
    void set_styled_gate(StyledGate gate) { styled_gate_ = std::move(gate); }

    // ---- the scan engine and the preview services

    // Holds the scan engine still for as long as the returned guard lives; waits for room
    // on the scan engine's request channel. "failed to send the scan engine pause signal"
    // when the scan engine no longer listens.
    [[nodiscard]] boost::asio::awaitable<base::Result<scan::PauseGuard>> pause_scanning() const;
    // Records the photo as the one whose styled preview is on screen, with the time now,
    // and tells the styled-render service it was just viewed.
    void mark_live_preview(const base::Uuid& asset_id) const;
    [[nodiscard]] std::optional<LivePreview> live_preview() const;
    // The report of the photo on screen (`asset_id`), the photos shown around it
    // (`window`) and the client's report counter: recorded in the engine's active-asset
    // priority (a stale report is dropped there and changes nothing); an accepted one
    // re-ranks the queued styled renders for the whole window ("Demoted {} styled
    // request(s) the client has moved away from" when any changed) and starts a
    // speculative pre-render of the window on `blocking`, which nobody waits for. Never
    // fails.
    [[nodiscard]] boost::asio::awaitable<void> active_asset(
        base::Uuid project_id, base::Uuid asset_id, std::vector<base::Uuid> window,
        std::uint64_t seq, std::shared_ptr<base::BlockingPool> blocking) const;
    // The engine's active-asset priority; the operator starts with one of its own until
    // the engine-wide one is set, before the operator is shared.
    void set_active_asset_priority(std::shared_ptr<features::ActiveAssetPriority> priority) {
        active_asset_priority_ = std::move(priority);
    }
    [[nodiscard]] const std::shared_ptr<features::ActiveAssetPriority>& active_asset_priority()
        const {
        return active_asset_priority_;
    }
    // A new sending end of the preview runner's channel.
    [[nodiscard]] base::mpsc::Sender<scan::scanner::AssetsRequest> preview_runner_sender() const {
        return preview_runner_;
    }
    [[nodiscard]] const std::shared_ptr<const StyledRenderHooks>& styled_render() const {
        return styled_render_;
    }

    // ---- statements shared by the file moves

    // One file update per changeset, in order, on the caller's connection (and in its
    // transaction); the first failure is returned and the rest are not run.
    static base::Result<void> apply_file_changesets(::tavo::db::Connection& conn,
                                                    std::span<const FileChangeset> changes);

    // ---- moving, copying, renaming and deleting photos (asset_files.cpp); each blocks
    // its thread for its database and file work, so callers run it on the blocking pool,
    // where it also runs to its end when the caller stops waiting.

    // Renames every file of each listed photo to its new path (keeping each file's
    // extension), with the scan engine paused, and records the new paths in one
    // transaction. Nothing is touched when a check fails; when a move or the database
    // write fails, the files already moved are put back.
    [[nodiscard]] base::Result<void> move_(std::vector<AssetRename> renames) const;
    // Moves or copies one photo to `destination` (its new path without extension) inside
    // its project folder. A move answers no id, a copy the new photo's id. On failure the
    // transfers already made are undone and the error says which could not be.
    [[nodiscard]] base::Result<std::optional<base::Uuid>> movecopy(const base::Uuid& asset_id,
                                                                   const std::string& destination,
                                                                   bool is_copy) const;
    // Deletes the photo's row in one immediate transaction; its files, faces, bodies,
    // scene rows and group memberships go with it. 409 for a photo of a read-only package,
    // 404 "Asset {} not found in the database" when it has no row.
    [[nodiscard]] base::Result<void> delete_asset_rows(const base::Uuid& asset_id) const;
    // Where metadata writes record themselves until their files are written; none: they
    // are not recorded. Set before the operator is shared.
    void set_xmp_journal(std::shared_ptr<const meta::XmpJournal> journal) {
        xmp_journal_ = std::move(journal);
    }

    // The system calls of the file moves, replaceable in tests.
    void set_fs_ops(os::FsOps ops) { fs_ops_ = std::move(ops); }
    // Blocks until no other file operation holds one of `ids`, then holds them all until
    // the result goes: the moves above take it themselves, a trash takes it around its
    // file and row work.
    [[nodiscard]] PhotoLocks::Held hold_photos(std::span<const base::Uuid> ids) const {
        return photo_locks_->hold(ids);
    }

  private:
    Registry registry_;
    std::shared_ptr<scan::scanner::Scanner> scanner_;
    os::FsOps fs_ops_ = os::default_fs_ops();
    std::shared_ptr<const StyledRenderHooks> styled_render_;
    base::mpsc::Sender<scan::scanner::AssetsRequest> preview_runner_;
    StyledGate styled_gate_;
    std::shared_ptr<features::ActiveAssetPriority> active_asset_priority_ =
        std::make_shared<features::ActiveAssetPriority>();

    std::shared_ptr<PhotoLocks> photo_locks_ = std::make_shared<PhotoLocks>();
    std::shared_ptr<const meta::XmpJournal> xmp_journal_;

    // The only state the operator keeps itself.
    mutable std::mutex live_mu_;
    mutable std::optional<LivePreview> live_;  // guarded by live_mu_
};

}  // namespace tavo::engine::operators
