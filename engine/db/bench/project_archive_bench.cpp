// Archiving a wedding-sized project: 20,000 photos, each with a face, half of them in
// duplicate groups of two, deleted in one immediate transaction with their dependants.
// Only the archive is timed; the rows are put back before every run.

#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "db/pool.hpp"
#include "engine/db/project_archive.hpp"

namespace project_archive_bench {
namespace {

using namespace tavo;

// A SQL blob literal of sixteen 01 bytes, the same id that the benchmark builds with
// bytes.fill(1).
constexpr const char* kProject = "X'01010101010101010101010101010101'";

void exec(db::Connection& conn, const std::string& sql) {
    if (auto done = conn.exec(sql); !done.ok()) throw std::runtime_error(done.error().chain());
}

// Puts the rows back in one transaction. The project row survives an archive, so its insert
// ignores the duplicate and the status stays as the previous run left it.
void seed(db::Connection& conn, int photos) {
    exec(conn, "BEGIN");
    exec(conn, std::string("INSERT OR IGNORE INTO projects (id, status, created_at, name, path) "
                           "VALUES (") +
                   kProject + ", 367, '2024-01-01 10:00:00', 'Wedding', '/photos')");
    // The recursive query counts from 1 to photos, giving one asset per number with a random
    // 16-byte id.
    exec(conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(photos) +
                   ") INSERT INTO assets (id, project_id, status, path) SELECT randomblob(16), " +
                   kProject + ", 7, '/photos/IMG_' || i FROM n");
    // Selects from the whole assets table, so it gives one face per photo only because the
    // previous archive removed the earlier photos.
    exec(conn,
         "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) SELECT "
         "randomblob(16), id, 0, 1, 0, 1, 1, 1 FROM assets");
    // Takes two rowids out of every four and pairs them by rowid / 2: 4 and 5 both land in group 2
    // with 5 as primary, while 6 and 7 get no group.
    exec(conn, std::string("INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, "
                           "asset_id, is_primary) SELECT zeroblob(8) || "
                           "CAST(printf('%08d', rowid / 2) AS BLOB), ") +
                   kProject + ", id, rowid % 2 FROM assets WHERE rowid % 4 < 2");
    exec(conn, "COMMIT");
}

void BM_ArchiveProjectRows(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavo-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path dir = pattern;
    {
        // The inner block ends the connection and the pool before the directory is removed.
        auto pool = db::build_db_pool((dir / "data.db").string());
        if (!pool.ok()) throw std::runtime_error(pool.error().chain());
        auto conn = pool->get();
        if (!conn.ok()) throw std::runtime_error(conn.error().chain());
        base::Uuid::Bytes bytes;
        bytes.fill(1);
        const base::Uuid project(bytes);
        const int photos = static_cast<int>(state.range(0));
        for (auto _ : state) {
            state.PauseTiming();
            seed(**conn, photos);
            state.ResumeTiming();
            auto archived = engine::db::archive_project_rows(**conn, project);
            if (!archived.ok()) state.SkipWithError(archived.error().chain().c_str());
        }
        // Counts photos, not archives, so the reported rate is per photo: 5 passes over 20,000
        // make 100,000 items.
        state.SetItemsProcessed(state.iterations() * photos);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
// The fixed count stops the library from choosing more iterations by itself, each of which would
// add an untimed seeding.
BENCHMARK(BM_ArchiveProjectRows)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace project_archive_bench
