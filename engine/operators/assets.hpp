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

#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "data/asset.hpp"
#include "data/duplicate_assessment.hpp"
#include "db/pool.hpp"
#include "engine/db/engine_database.hpp"
#include "engine/operators/scanner.hpp"
#include "engine/operators/styled_render.hpp"
#include "query/bodies.hpp"

namespace tavo::engine::operators {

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

// The photo whose styled preview is on screen, and since when.
struct LivePreview {
    base::Uuid asset_id;
    std::chrono::steady_clock::time_point since;
};

class AssetsOperator {
  public:
    AssetsOperator(Registry registry, std::shared_ptr<Scanner> scanner,
                   std::shared_ptr<StyledRenderQueue> styled_render,
                   base::mpsc::Sender<AssetsRequest> preview_runner);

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

    // ---- the scan engine and the preview services

    // Holds the scan engine still for as long as the returned guard lives; waits for room
    // on the scan engine's request channel. "failed to send the scan engine pause signal"
    // when the scan engine no longer listens.
    [[nodiscard]] boost::asio::awaitable<base::Result<scan::PauseGuard>> pause_scanning() const;
    // Records the photo as the one whose styled preview is on screen, with the time now.
    void mark_live_preview(const base::Uuid& asset_id) const;
    [[nodiscard]] std::optional<LivePreview> live_preview() const;
    // A new sending end of the preview runner's channel.
    [[nodiscard]] base::mpsc::Sender<AssetsRequest> preview_runner_sender() const {
        return preview_runner_;
    }
    [[nodiscard]] const std::shared_ptr<StyledRenderQueue>& styled_render() const {
        return styled_render_;
    }

    // ---- statements shared by the file moves

    // One file update per changeset, in order, on the caller's connection (and in its
    // transaction); the first failure is returned and the rest are not run.
    static base::Result<void> apply_file_changesets(::tavo::db::Connection& conn,
                                                    std::span<const FileChangeset> changes);

  private:
    Registry registry_;
    std::shared_ptr<Scanner> scanner_;
    std::shared_ptr<StyledRenderQueue> styled_render_;
    base::mpsc::Sender<AssetsRequest> preview_runner_;

    // The only state the operator keeps itself.
    mutable std::mutex live_mu_;
    mutable std::optional<LivePreview> live_;  // guarded by live_mu_
};

}  // namespace tavo::engine::operators
