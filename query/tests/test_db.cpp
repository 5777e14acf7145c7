/*
 * Gives tests migrated SQLite databases cheaply and records the SQL a connection runs. A template
 * file is migrated once for a given set of migrations and kept in the build folder; a TestDb
 * copies it, opens a pool on the copy and holds one connection for seeding and checks.
 * StatementLog collects statement texts through SQLite's trace callback until it is destroyed.
 */
#include "query/tests/test_db.hpp"

#include <filesystem>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>

namespace tavo::query::testing {
namespace fs = std::filesystem;

// Only the low 8 bits of `n` count, so uid(256) equals uid(0).
base::Uuid uid(int n) {
    base::Uuid::Bytes bytes;
    bytes.fill(static_cast<std::uint8_t>(n));
    return base::Uuid(bytes);
}

// The high byte of `n` comes first: 300 is stored as 1, 44. Under one tag the ids are distinct for
// 0 to 65535 and sort bytewise in the order of `n`.
base::Uuid tagged_uid(std::uint8_t tag, int n) {
    base::Uuid::Bytes bytes{};
    bytes[0] = tag;
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(bytes);
}

std::vector<base::Uuid> tagged_uids(std::uint8_t tag, int from, int to) {
    std::vector<base::Uuid> out;
    for (int n = from; n < to; ++n) out.push_back(tagged_uid(tag, n));
    return out;
}

std::string lit(int n) { return db::testing::id(n); }

namespace {

// A name that changes whenever the embedded migrations do.
std::string migrations_fingerprint() {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    auto mix = [&](std::string_view text) {
        for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
        // Closes each text with a byte that UTF-8 never contains, so that moving characters
        // between a name and its SQL changes the hash.
        h = (h ^ 0xff) * 1099511628211ull;
    };
    for (const auto& m : db::embedded_migrations()) {
        mix(m.name);
        mix(m.up);
    }
    return fmt::format("{:016x}", h);
}

// The migrated database every test copies. Migrating takes a while, and ctest runs each
// test in a process of its own, so the file is kept in the build folder for later runs.
const std::string& template_db() {
    static std::string path;
    static std::once_flag once;
    // If the lambda throws, call_once does not count it as done, and the next call tries again.
    std::call_once(once, [] {
        const fs::path cached =
            fs::path(TAVO_TEST_BINARY_DIR) / ("migrated-" + migrations_fingerprint() + ".db");
        path = cached.string();
        std::error_code ec;
        if (fs::is_regular_file(cached, ec)) return;
        TempDir dir;
        const std::string fresh = dir.file("data.db");
        {
            auto pool = db::build_db_pool(fresh, TestDb::small_pool());
            if (!pool.ok()) throw std::runtime_error(pool.error().chain());
            // Dropping the pool closes every connection, which folds the log into the file.
        }
        // Published whole: concurrent test processes see either no file or all of it.
        const fs::path partial = cached.string() + fmt::format(".{}.part", ::getpid());
        fs::copy_file(fresh, partial, fs::copy_options::overwrite_existing);
        fs::rename(partial, cached);
    });
    return path;
}

db::PooledConnection take(db::ConnectionPool& pool) {
    auto conn = pool.get();
    if (!conn.ok()) throw std::runtime_error(conn.error().chain());
    return std::move(*conn);
}

db::ConnectionPool open_copy(const TempDir& dir, std::string& path, db::DbPoolOptions options) {
    path = dir.file("data.db");
    fs::copy_file(template_db(), path);
    auto pool = db::build_db_pool(path, options);
    if (!pool.ok()) throw std::runtime_error(pool.error().chain());
    return std::move(*pool);
}

}  // namespace

db::DbPoolOptions TestDb::small_pool() {
    db::DbPoolOptions options;
    // TestDb holds one of the two connections for its whole life, which leaves one for the code
    // under test.
    options.pool.max_size = 2;
    options.pool.connection_timeout = std::chrono::seconds(5);
    options.busy_timeout = std::chrono::seconds(5);
    return options;
}

// Members are built in declaration order, and this relies on it: open_copy reads dir_ and assigns
// path_, so both must precede pool_. Destruction runs backwards, so the connection goes before its
// pool, and the pool before the folder.
TestDb::TestDb(db::DbPoolOptions options)
    : pool_(open_copy(dir_, path_, options)), conn_(take(pool_)) {}

void TestDb::exec(const std::string& sql) { db::testing::exec(*conn_, sql); }
std::int64_t TestDb::integer(const std::string& sql) { return db::testing::integer(*conn_, sql); }
std::string TestDb::text(const std::string& sql) { return db::testing::text(*conn_, sql); }

// The extra texts are appended as they stand, so each must begin with a comma, such as ", rating"
// with ", 5".
void TestDb::project(int n, const std::string& extra_columns, const std::string& extra_values) {
    exec(
        fmt::format("INSERT INTO projects (id, status, created_at, name, path{}) VALUES ({}, 0, "
                    "'2024-01-01 10:00:00', 'Project {}', '/photos/{}'{})",
                    extra_columns, lit(n), n, n, extra_values));
}

void TestDb::asset(int n, int project, const std::string& path, const std::string& extra_columns,
                   const std::string& extra_values) {
    exec(fmt::format(
        "INSERT INTO assets (id, project_id, status, path{}) VALUES ({}, {}, 0, '{}'{})",
        extra_columns, lit(n), lit(project), path.empty() ? fmt::format("/photos/{}.CR3", n) : path,
        extra_values));
}

// SQLite keeps the address of this object and one trace callback per connection, so a second log
// on the same connection displaces the first.
StatementLog::StatementLog(db::Connection& conn) : conn_(conn) {
    // Each statement is reported once, when it finishes; cascading deletes and triggers
    // run inside it and are not reported apart.
    sqlite3_trace_v2(conn_.handle(), SQLITE_TRACE_PROFILE, &on_trace, this);
}

StatementLog::~StatementLog() { sqlite3_trace_v2(conn_.handle(), 0, nullptr, nullptr); }

int StatementLog::on_trace(unsigned type, void* self, void* stmt, void* /*elapsed*/) {
    if (type != SQLITE_TRACE_PROFILE) return 0;
    // This is the text as prepared, with `?` in place of bound values, which is what
    // parameter_count() counts.
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    static_cast<StatementLog*>(self)->statements_.emplace_back(sql != nullptr ? sql : "");
    return 0;
}

std::vector<std::string> StatementLog::starting_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& s : statements_)
        if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
}

std::size_t parameter_count(const std::string& sql) {
    std::size_t n = 0;
    for (char c : sql) n += c == '?' ? 1 : 0;
    return n;
}

}  // namespace tavo::query::testing
