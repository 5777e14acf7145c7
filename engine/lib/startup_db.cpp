/*
 * Opens the database pool, clears out unusable embeddings and resets ingestions that a stopped run
 * left unfinished. Failures have two levels: an error in opening goes back to the caller, while
 * one in the clean-up is logged and reported and the pool is still returned.
 */
#include "engine/lib/startup_db.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "db/report_error.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "query/face_embeddings.hpp"
#include "query/semantic.hpp"

namespace tavo::engine::lib {
namespace {

// The four deletions share one connection and run in order; the first that fails skips the rest,
// and no transaction is opened around them here.
base::Result<void> run_cleanup(::tavo::db::ConnectionPool& pool) {
    TAVO_TRY(auto conn, pool.get());
    {
        base::log::Span span("delete_mismatched_dimensions");
        TAVO_TRY_VOID(query::face_embeddings::delete_mismatched_dimensions(*conn));
    }
    {
        base::log::Span span("delete_all_obsoleted");
        TAVO_TRY_VOID(query::face_embeddings::delete_all_obsoleted(*conn));
    }
    {
        base::log::Span span("delete_mismatched_dimensions");
        TAVO_TRY_VOID(query::semantic_embeddings::delete_mismatched_dimensions(*conn));
    }
    {
        // Embeddings of photos that were deleted are never used again.
        base::log::Span span("delete_all_obsoleted");
        TAVO_TRY_VOID(query::semantic_embeddings::delete_all_obsoleted(*conn));
    }
    return {};
}

}  // namespace

void connect_database_error_reporting() {
    ::tavo::db::set_error_reporter(
        [](const base::Error& error) { (void)sentry_util::capture_error_event(error); });
}

base::Result<::tavo::db::ConnectionPool> cleanup_database(
    const std::filesystem::path& path, const ::tavo::db::DbPoolOptions& options) {
    // Checked before the path is turned into a string for the pool, so a badly encoded name fails
    // here with a clear message.
    if (!base::is_valid_utf8(path.native())) {
        return base::Error("Database path wasn't a valid UTF-8 string");
    }
    auto pool = ::tavo::db::build_db_pool(path.string(), options);
    if (!pool.ok()) return std::move(pool).error().context("Failed to initialise database");
    if (auto r = run_cleanup(*pool); !r.ok()) {
        TAVO_ERROR("tavo_revera_engin::lib", "Failed to cleanup database: {}", r.error().chain());
        ::tavo::db::report_error(r.error());
    }
    return pool;
}

base::Result<std::uint64_t> mark_interrupted_ingestions(::tavo::db::Connection& conn) {
    // With statuses 0, 1 and 2 in the table, the first two rows become -1 and the count is 2. A
    // repeat finds none of them and returns 0.
    TAVO_TRY(auto stmt, conn.prepare("UPDATE ingestions SET status = ?1 WHERE status IN (?2, ?3)"));
    TAVO_TRY_VOID(stmt.bind_int(1, -1));
    TAVO_TRY_VOID(stmt.bind_int(2, 1));
    TAVO_TRY_VOID(stmt.bind_int(3, 0));
    // An UPDATE without RETURNING yields no row, so one step completes it; the count must be read
    // before this connection changes anything else.
    TAVO_TRY(bool row, stmt.step());
    (void)row;
    return static_cast<std::uint64_t>(conn.changes());
}

}  // namespace tavo::engine::lib
