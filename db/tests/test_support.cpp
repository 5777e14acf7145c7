/*
 * Gives database tests a temporary folder, migrated schemas, short SQL helpers and whole-file
 * reads and writes. Failures are reported through gtest: an ASSERT_ here leaves only the helper
 * that hit it, so the calling test goes on unless it checks for a fatal failure. Helpers that
 * return a value use EXPECT_ instead, and hand back a marker.
 */
#include "db/tests/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>

namespace tavo::db::testing {

namespace {

// An empty path means no such folder. Write access is tested too, since the folder can exist and
// still refuse new files.
std::filesystem::path memory_backed_folder() {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) return shm;
    return {};
}

}  // namespace

TempDir::TempDir() : base::testing::TempDir("tavo-db", memory_backed_folder()) {}

void migrate_to(Connection& conn, std::size_t count) {
    ASSERT_TRUE(list_pending_migrations(conn).ok());
    const auto all = embedded_migrations();
    // Stops before the loop could index past the list.
    ASSERT_LE(count, all.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto applied = apply_migration(conn, all[i]);
        ASSERT_TRUE(applied.ok()) << applied.error().chain();
    }
}

void exec(Connection& conn, const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().chain() << "\n" << sql;
}

std::string text(Connection& conn, const std::string& sql) {
    auto r = conn.query_text(sql);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain()) << "\n" << sql;
    return r.ok() ? *r : std::string("<error>");
}

std::int64_t integer(Connection& conn, const std::string& sql) {
    auto r = conn.query_int(sql);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain()) << "\n" << sql;
    return r.ok() ? *r : -999;
}

std::string id(int n) {
    std::string hex;
    // Only the low byte counts: id(1) and id(257) give the same literal.
    for (int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", n & 0xff);
    return "x'" + hex + "'";
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tavo::db::testing
