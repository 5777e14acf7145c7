// What a scan pays for its progress and its summary: one whole stage of counts through a
// progress counter (about a hundred project reads and events among the counts), reported
// on the counting thread and queued on a blocking pool, and the gathering of the
// completion summary of a project, for shoots of 500 and 5000 photos.

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/stop.hpp"
#include "engine/scan/completion.hpp"
#include "engine/scan/progress.hpp"
#include "engine/sse/notifier.hpp"

namespace progress_bench {
namespace {

using namespace tavo;

// Builds a fixed id from a kind and a number, so rows can refer to each other without lookups. The
// kind in byte 0 keeps projects (1), assets (2), files (3) and faces (4) apart; the number fills
// the last three bytes, high byte first, so it must stay below 2^24 to be unique. For n = 700 they
// are 0, 2 and 188.
base::Uuid id_of(int kind, int n) {
    base::Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(kind);
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// A blob literal takes bare hex digits, hence the id form without dashes.
std::string lit(const base::Uuid& id) { return fmt::format("x'{}'", id.to_simple()); }

// A project of `photos` photos: a RAW and a JPEG file each, 0 to 3 faces, a scene per ten
// photos and a camera model out of twelve.
struct Shoot {
    // Builds the database in a fresh temporary folder and throws on failure, so that no benchmark
    // measures a half-filled project.
    explicit Shoot(int photos) {
        // mkdtemp writes the name it picked over the X's, so the text must be a writable string.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavo-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        auto built = db::build_db_pool((dir / "data.db").string());
        if (!built.ok()) throw std::runtime_error(built.error().chain());
        pool = std::make_unique<db::ConnectionPool>(std::move(*built));
        auto conn = pool->get();
        if (!conn.ok()) throw std::runtime_error(conn.error().chain());
        auto exec = [&](const std::string& sql) {
            if (auto r = (*conn)->exec(sql); !r.ok()) throw std::runtime_error(r.error().chain());
        };
        // One transaction for all rows: SQLite would otherwise commit each of the roughly 4.5
        // inserts per photo by itself, about 22,500 commits for 5000 photos.
        exec("BEGIN");
        exec(
            fmt::format("INSERT INTO projects (id, status, created_at, name, path) VALUES ({}, 0, "
                        "'2024-01-01 10:00:00', 'Shoot', '/photos')",
                        lit(project)));
        int face = 0;
        for (int n = 0; n < photos; ++n) {
            const auto asset = id_of(2, n);
            exec(
                fmt::format("INSERT INTO assets (id, project_id, status, path, model) "
                            "VALUES ({}, {}, 7, '/p/{}', 'M{}')",
                            lit(asset), lit(project), n, n % 12));
            // Two file numbers per photo, 2n and 2n + 1, keep the ids unique: photo 3 has files 6
            // and 7.
            exec(fmt::format(
                "INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '/p/{}.CR3', 1), "
                "({}, {}, '/p/{}.JPG', 2)",
                lit(id_of(3, 2 * n)), lit(asset), n, lit(id_of(3, 2 * n + 1)), lit(asset), n));
            // Photo 7 gets 3 faces and photo 8 none, 1.5 on average; the face number runs on
            // across photos so that no id repeats.
            for (int f = 0; f < n % 4; ++f) {
                exec(fmt::format(
                    "INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, objness, class) "
                    "VALUES ({}, {}, 0, 1, 0, 1, 1, 1)",
                    lit(id_of(4, face++)), lit(asset)));
            }
            exec(
                fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result, focus_score, "
                            "context_type) VALUES ({}, {}, 0, NULL, 0)",
                            lit(asset), n / 10));
        }
        exec("COMMIT");
    }
    ~Shoot() {
        // The pool is let go before the folder with its database is removed. The error code keeps
        // remove_all from throwing out of a destructor.
        pool.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path dir;
    std::unique_ptr<db::ConnectionPool> pool;
    // Set before the constructor's body runs, which already writes it into the rows.
    base::Uuid project = id_of(1, 1);
};

void BM_StageOfCounts(benchmark::State& state) {
    const int photos = static_cast<int>(state.range(0));
    Shoot shoot(photos);
    base::StopSource shutdown;
    auto notifier = engine::sse::SseNotifier::create(shutdown.token());
    // Subscribed once, so that the events have a receiver. It is emptied in each pass, or one pass
    // would leave its events to the next.
    auto events = notifier->sender().subscribe();
    for (auto _ : state) {
        // A new counter for each pass, since the counts start at 1 again.
        engine::scan::ProjectProgressCounter counter(*shoot.pool, notifier, shoot.project,
                                                     engine::scan::ProgressStage::Assessments,
                                                     static_cast<std::uint64_t>(photos));
        for (int n = 1; n <= photos; ++n) counter.update(static_cast<std::uint64_t>(n));
        counter.flush();
        while (events.try_recv().ok()) {
        }
    }
    state.SetItemsProcessed(state.iterations() * photos);
}
BENCHMARK(BM_StageOfCounts)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

// The same stage with its reports queued on a blocking pool, as a scan stage counts: the
// time until the final count is out, and (counting_ms) what the counting thread itself
// spends in the counts.
void BM_StageOfCountsOnAPool(benchmark::State& state) {
    const int photos = static_cast<int>(state.range(0));
    Shoot shoot(photos);
    base::StopSource shutdown;
    auto notifier = engine::sse::SseNotifier::create(shutdown.token());
    auto events = notifier->sender().subscribe();
    auto blocking = std::make_shared<base::BlockingPool>("bench-reports", 4);
    std::chrono::steady_clock::duration counting{};
    for (auto _ : state) {
        engine::scan::ProjectProgressCounter counter(*shoot.pool, notifier, shoot.project,
                                                     engine::scan::ProgressStage::Assessments,
                                                     static_cast<std::uint64_t>(photos), blocking);
        const auto started = std::chrono::steady_clock::now();
        for (int n = 1; n <= photos; ++n) counter.update(static_cast<std::uint64_t>(n));
        // The clock stops before the flush, whose recv() waits for the final report. That wait is
        // in the benchmark's own time but not in counting_ms.
        counting += std::chrono::steady_clock::now() - started;
        (void)counter.flush().recv();
        while (events.try_recv().ok()) {
        }
    }
    state.SetItemsProcessed(state.iterations() * photos);
    // The mean per pass: 40 ms of counting over 20 passes shows as 2.
    state.counters["counting_ms"] =
        benchmark::Counter(std::chrono::duration<double, std::milli>(counting).count() /
                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_StageOfCountsOnAPool)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_GatherSummary(benchmark::State& state) {
    Shoot shoot(static_cast<int>(state.range(0)));
    // Taken once outside the loop, so the figure leaves out getting a connection. Declared after
    // the shoot, it is also destroyed before the pool is.
    auto conn = shoot.pool->get();
    if (!conn.ok()) throw std::runtime_error(conn.error().chain());
    for (auto _ : state) {
        auto contents =
            engine::scan::gather_project_contents(**conn, shoot.project, {true, true, true});
        if (!contents.ok()) throw std::runtime_error(contents.error().chain());
        benchmark::DoNotOptimize(contents);
    }
}
BENCHMARK(BM_GatherSummary)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace progress_bench
