/*
 * Carries the database side of the assets operator: choosing a pooled connection, looking up
 * photos and what belongs to them, guarding writes to read-only packages, and noting the photo on
 * screen. The lookups share one path: pick the connection by id, run the query, and wrap a failed
 * query in a message about what was asked for. A failed connection returns earlier, under one
 * message common to the domain. The static helpers work on the caller's connection instead, so
 * they can take part in its transaction.
 */
#include "engine/operators/assets.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/db/project_store.hpp"
#include "query/assets.hpp"
#include "query/duplicates.hpp"
#include "query/files.hpp"
#include "query/sql.hpp"

namespace tavo::engine::operators {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::operators::assets";

base::log::Span span_of(const char* name, const base::Uuid* id = nullptr) {
    if (id == nullptr) return base::log::Span(base::log::Level::Info, kTarget, name);
    return base::log::Span(base::log::Level::Info, kTarget, name, {{"id", id->to_hyphenated()}});
}

}  // namespace

base::Result<std::int64_t> execute_file_update(::tavo::db::Connection& conn,
                                               const FileChangeset& change) {
    // Without this test the statement would have an empty SET list, which is not valid SQL.
    if (!change.path && !change.modified) return base::Error(std::string(query::kNoChangesToSave));
    query::Sql sql;
    sql << "UPDATE `files` SET ";
    bool first = true;
    // Writes the comma before each assignment but the first, so one column or two both give a
    // valid list: with both given, `path` comes first, then a comma and `modified`. Values are
    // bound, not pasted into the text.
    auto assign = [&](std::string_view column, query::Value value) {
        if (!first) sql << ", ";
        first = false;
        sql << column << " = ";
        sql.bind(std::move(value));
    };
    if (change.path) assign("`path`", *change.path);
    // The outer optional says whether to write the column and the inner one is the value, so an
    // engaged outer with an empty inner stores NULL.
    if (change.modified) assign("`modified`", query::Value(*change.modified));
    sql << " WHERE (`files`.`id` = ";
    sql.bind(change.id);
    sql << ")";
    return query::execute(conn, sql);
}

// The gate's initializer reads the member `styled_render_`, not the parameter, which has been
// moved from by then. Members are initialized in the order of their declaration, so
// `styled_render_` must stay declared before `styled_gate_`. Missing hooks, or hooks without a
// gate, both fall back to no_styled_render_service.
AssetsOperator::AssetsOperator(Registry registry, std::shared_ptr<scan::scanner::Scanner> scanner,
                               std::shared_ptr<const StyledRenderHooks> styled_render,
                               base::mpsc::Sender<scan::scanner::AssetsRequest> preview_runner)
    : registry_(std::move(registry)),
      scanner_(std::move(scanner)),
      styled_render_(std::move(styled_render)),
      preview_runner_(std::move(preview_runner)),
      styled_gate_(styled_render_ && styled_render_->gate ? styled_render_->gate
                                                          : StyledGate(no_styled_render_service)) {}

base::Result<::tavo::db::PooledConnection> AssetsOperator::get_db_connection() const {
    auto span = span_of("get_db_connection");
    ::tavo::db::ConnectionPool main = registry_->pool;
    auto conn = main.get();
    if (!conn.ok()) {
        // Context is added from the inside out: the specific cause first, then the domain's
        // message, which ends up outermost as it does in conn_for.
        return std::move(conn)
            .error()
            .context("Failed to get a DB connection")
            .context(std::string(kAssetsDbConnectionFailed));
    }
    return conn;
}

// The id may be a photo's or a project's: the lookups pass photo ids, and check_project_writable
// passes a project id.
base::Result<::tavo::db::PooledConnection> AssetsOperator::conn_for(const base::Uuid& id) const {
    auto conn = engine::db::db_conn_for_project(*registry_, id);
    if (!conn.ok()) return std::move(conn).error().context(std::string(kAssetsDbConnectionFailed));
    return conn;
}

base::Result<::tavo::db::PooledConnection> AssetsOperator::conn_for_list(
    std::span<const base::Uuid> ids) const {
    if (ids.empty()) return get_db_connection();
    // The other ids are not consulted. A photo held by a different database is still looked for in
    // this one, so a list should not mix databases.
    return conn_for(ids.front());
}

base::Result<data::Asset> AssetsOperator::asset(const base::Uuid& id) const {
    auto span = span_of("asset", &id);
    TAVO_TRY(auto conn, conn_for(id));
    const auto message = fmt::format("Failed to fetch data for asset {}", id.to_hyphenated());
    auto row = query::assets::asset_by_id(*conn, id);
    // Only a missing row is the client's 404; a database that cannot be read is ours.
    if (!row.ok()) return std::move(row).error().context(message);
    if (!row->has_value()) {
        return base::Error(std::string(query::assets::kRecordNotFound))
            .context(message)
            .with_status(404);
    }
    // The first star opens the result and the second the optional; both empty cases have returned
    // above.
    return std::move(**row);
}

// Does not check that the photo itself exists, so unlike asset() it has no 404 of its own for an
// unknown id.
base::Result<std::vector<data::File>> AssetsOperator::files_for_asset(const base::Uuid& id) const {
    auto span = span_of("files_for_asset", &id);
    TAVO_TRY(auto conn, conn_for(id));
    return query::files::files_for_asset(*conn, id).context(
        fmt::format("Couldn't fetch files for asset {}", id.to_hyphenated()));
}

base::Result<std::vector<data::File>> AssetsOperator::files_for_assets(
    std::span<const base::Uuid> ids) const {
    auto span = span_of("files_for_assets");
    TAVO_TRY(auto conn, conn_for_list(ids));
    return query::assets::files_for_asset_ids_chunked(*conn, ids)
        .context("Couldn't fetch files for assets");
}

base::Result<std::vector<data::Asset>> AssetsOperator::assets_by_ids(
    std::span<const base::Uuid> ids) const {
    auto span = span_of("assets_by_ids");
    TAVO_TRY(auto conn, conn_for_list(ids));
    return query::assets::assets_by_ids_chunked(*conn, ids)
        .context(fmt::format("Couldn't fetch {} assets by id", ids.size()));
}

// This lookup and the three after it differ only in the query and the noun in the message. Their
// context covers the query alone; a connection that cannot be had returns from TAVO_TRY with its
// own.
base::Result<std::vector<query::bodies::Body>> AssetsOperator::bodies(
    const base::Uuid& asset_id) const {
    auto span = span_of("bodies", &asset_id);
    TAVO_TRY(auto conn, conn_for(asset_id));
    return query::bodies::bodies(*conn, asset_id)
        .context(fmt::format("Couldn't fetch bodies for asset {}", asset_id.to_hyphenated()));
}

base::Result<std::vector<query::objects::DetectedObject>> AssetsOperator::objects(
    const base::Uuid& asset_id) const {
    auto span = span_of("objects", &asset_id);
    TAVO_TRY(auto conn, conn_for(asset_id));
    return query::objects::objects(*conn, asset_id)
        .context(fmt::format("Couldn't fetch objects for asset {}", asset_id.to_hyphenated()));
}

base::Result<std::vector<query::animals::Animal>> AssetsOperator::animals(
    const base::Uuid& asset_id) const {
    auto span = span_of("animals", &asset_id);
    TAVO_TRY(auto conn, conn_for(asset_id));
    return query::animals::animals(*conn, asset_id)
        .context(fmt::format("Couldn't fetch animals for asset {}", asset_id.to_hyphenated()));
}

base::Result<std::vector<data::DuplicateAssessment>> AssetsOperator::duplicate_assessments(
    const base::Uuid& asset_id) const {
    auto span = span_of("duplicate_assessments", &asset_id);
    TAVO_TRY(auto conn, conn_for(asset_id));
    return query::duplicates::duplicate_assessments_for_asset(*conn, asset_id)
        .context(fmt::format("Couldn't fetch duplicate assessments for asset {}",
                             asset_id.to_hyphenated()));
}

base::Result<void> AssetsOperator::check_project_writable(const base::Uuid& project_id) const {
    TAVO_TRY(auto conn, conn_for(project_id));
    return engine::db::load_writable_project(*conn, project_id);
}

base::Result<void> AssetsOperator::ensure_asset_project_writable(::tavo::db::Connection& conn,
                                                                 const base::Uuid& asset_id) {
    auto row = query::assets::asset_by_id(conn, asset_id);
    if (!row.ok()) {
        return std::move(row).error().context(
            fmt::format("Couldn't fetch asset {}", asset_id.to_hyphenated()));
    }
    // A photo without a row has no project to check, and passing it leaves the answer to the
    // caller: set_styles, for one, goes on and lists it as skipped.
    if (!row->has_value()) return base::ok();
    return engine::db::load_writable_project(conn, (*row)->project_id);
}

boost::asio::awaitable<base::Result<scan::PauseGuard>> AssetsOperator::pause_scanning() const {
    // Needs an operator that was built with a scanner, as the pointer is used without a test. The
    // caller must keep the returned guard, since scanning stays paused only while it lives.
    co_return co_await scanner_->async_pause();
}

void AssetsOperator::mark_live_preview(const base::Uuid& asset_id) const {
    // Taken before the lock, so waiting for the mutex does not make the view look more recent. The
    // steady clock suits measuring how long ago this was and does not jump when the system time is
    // set.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(live_mu_);
        live_ = LivePreview{asset_id, now};
    }
    // Called after the lock is released, so a hook that takes its time does not hold up
    // live_preview(), and one that calls it does not deadlock.
    if (styled_render_ && styled_render_->note_recent_asset)
        styled_render_->note_recent_asset(asset_id);
}

std::optional<LivePreview> AssetsOperator::live_preview() const {
    // Returns a copy made under the lock, so the caller's value does not change when another photo
    // is marked. It is none until the first mark.
    std::lock_guard lock(live_mu_);
    return live_;
}

base::Result<void> AssetsOperator::apply_file_changesets(::tavo::db::Connection& conn,
                                                         std::span<const FileChangeset> changes) {
    // Opens no transaction itself. If the second of three changes fails, the first has already run
    // and the third does not, so a caller that needs all or nothing must wrap the call, as
    // refresh_metadata does. A changeset with neither path nor time counts as a failure too.
    for (const auto& change : changes) TAVO_TRY_VOID(execute_file_update(conn, change));
    return base::ok();
}

}  // namespace tavo::engine::operators
