// The styled-request queue's hot paths: one client push, one window change and the
// loop's choice of the photo to prefetch with 500 entries queued (p99 per operation), the
// request entry's 202 answer for a photo of a 10,000-photo project in data.db, and the
// backfill's search of that project for missing styled renders.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/tests/temp_dir.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "features/active_asset_priority.hpp"
#include "query/files.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

using Clock = std::chrono::steady_clock;

// Sorts the caller's samples in place, so their time order is lost afterwards. The rank is size *
// 99 / 100 in whole numbers: 1,000 samples give index 990, 50 give index 49, the largest, and a
// single one gives index 0. The early return for no samples matters because size() - 1 would wrap
// round on an empty vector.
double p99_us(std::vector<double>& micros) {
    if (micros.empty()) return 0;
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// 500 entries: a mix of live client requests, speculative ones and backfill entries.
void fill(StyledQueue& queue, const std::vector<base::Uuid>& assets,
          const data::PreEditStyle& style) {
    // The remainder of the index splits the photos evenly over three kinds of call: of 500, 167
    // ask for a preview, 167 go in as speculative backfill and 166 ask for a thumb. Neighbouring
    // photos therefore differ in kind.
    for (std::size_t i = 0; i < assets.size(); ++i) {
        switch (i % 3) {
            case 0:
                queue.enqueue_styled_request(assets[i], style, data::StyledRequestKind::Preview,
                                             std::nullopt);
                break;
            case 1:
                queue.queue_speculative_render(assets[i], style, SpeculativeKind::Backfill);
                break;
            default:
                queue.enqueue_styled_request(assets[i], style, data::StyledRequestKind::Thumb,
                                             assets[0]);
        }
    }
}

// The pushes name photos that fill has already handed to the queue, so the time measured is that
// of a repeated request against a filled queue, not of a first one against an empty queue.
void queue_push_500(benchmark::State& state) {
    std::vector<base::Uuid> assets(500);
    for (auto& a : assets) a = base::Uuid::new_v4();
    const data::PreEditStyle style{base::Uuid::new_v4(), std::nullopt};
    StyledQueue queue;
    fill(queue, assets, style);
    std::vector<double> micros;
    std::size_t i = 0;
    for (auto _ : state) {
        // Cycles through the photos: the iteration with i = 500 starts again at assets[0], however
        // many iterations the library chooses.
        const auto& asset = assets[i++ % assets.size()];
        const auto t0 = Clock::now();
        queue.enqueue_styled_request(asset, style, data::StyledRequestKind::Preview, asset);
        // The clock is read before push_back runs, so a reallocation of micros stays out of the
        // sample, though it still counts in the benchmark's own loop time.
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.counters["p99_us"] = p99_us(micros);
}
BENCHMARK(queue_push_500);

void set_window_500(benchmark::State& state) {
    std::vector<base::Uuid> assets(500);
    for (auto& a : assets) a = base::Uuid::new_v4();
    const data::PreEditStyle style{base::Uuid::new_v4(), std::nullopt};
    StyledQueue queue;
    fill(queue, assets, style);
    std::vector<double> micros;
    std::size_t i = 0;
    // Here at runs from 0 to 487 (500 - 12 = 488 values), so the last window covers indexes 487 to
    // 498 and the end iterator stays inside the vector. The focus handed over is the first photo
    // of the window.
    for (auto _ : state) {
        // A window of 12 photos around a focus that walks through the shoot.
        const std::size_t at = i++ % (assets.size() - 12);
        const std::vector<base::Uuid> window(assets.begin() + static_cast<std::ptrdiff_t>(at),
                                             assets.begin() + static_cast<std::ptrdiff_t>(at + 12));
        // The window vector is built before this reading, so copying its 12 ids is not part of the
        // sample.
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(queue.set_window(assets[at], window));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // The sample is already stored at this point; the pause keeps the refill out of the
        // benchmark's own time as well. A refill starts at 449 entries or fewer and runs through
        // all 500 photos again, including those still queued.
        state.PauseTiming();
        if (queue.entries().size() < 450) fill(queue, assets, style);  // keep about 500
        state.ResumeTiming();
    }
    state.counters["p99_us"] = p99_us(micros);
}
BENCHMARK(set_window_500);

// The first photo cycles while the second stays assets[7], so the two are the same photo once in
// every 500 calls. The queue is filled once and not topped up in the loop.
void prefetch_target_500(benchmark::State& state) {
    std::vector<base::Uuid> assets(500);
    for (auto& a : assets) a = base::Uuid::new_v4();
    const data::PreEditStyle style{base::Uuid::new_v4(), std::nullopt};
    StyledQueue queue;
    fill(queue, assets, style);
    std::vector<double> micros;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto target = queue.prefetch_target(assets[i++ % assets.size()], assets[7]);
        // Stands before the second clock reading, so the choice has to be computed within the
        // timed span and cannot be dropped as unused.
        benchmark::DoNotOptimize(target);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.counters["p99_us"] = p99_us(micros);
}
BENCHMARK(prefetch_target_500);

// A loader that resolves every style without having a model: the style's own id serves as the
// model id, a source and a cached copy are always reported, and a download succeeds at once. Only
// load_model fails, so a request can count as producible while an actual load ends in an error.
class ResolvingLoader : public scan::PreEditModelLoader {
  public:
    boost::asio::awaitable<base::Result<std::shared_ptr<const scan::EditModel>>> load_model(
        data::PreEditStyle, std::shared_ptr<const scan::ModelLoadContext>) override {
        co_return base::Error("not loaded here");
    }
    [[nodiscard]] std::optional<base::Uuid> model_identifier(
        const data::PreEditStyle& s) const override {
        return s.style_id;
    }
    [[nodiscard]] bool has_model_source(const data::PreEditStyle&) const override { return true; }
    boost::asio::awaitable<base::Result<void>> download_model(
        data::PreEditStyle, std::shared_ptr<const scan::ModelLoadContext>) override {
        co_return base::ok();
    }
    [[nodiscard]] bool is_model_cached(const data::PreEditStyle&) const override { return true; }
};

// A project of 10,000 photos, each with one RAW file, in style uid(50); answers the ids.
std::vector<base::Uuid> fill_project(query::testing::TestDb& db, const std::filesystem::path& raw,
                                     const data::PreEditStyle& style) {
    // The UPDATE has no WHERE clause, so it sets the style and the status on every project row in
    // the database.
    db.project(1);
    db.exec(fmt::format("UPDATE projects SET primary_style = '{}', status = 111",
                        style.to_stored_text()));
    // One transaction spans the 20,000 inserts, two per photo; outside it each statement would
    // commit by itself and the set-up would take far longer.
    db.exec("BEGIN");
    std::vector<base::Uuid> assets;
    for (int n = 0; n < 10000; ++n) {
        const auto id = base::Uuid::new_v4();
        assets.push_back(id);
        // The simple form has no hyphens, which the x'...' blob literals need, as they take hex
        // digits only. The path number is padded to five digits: n = 42 becomes /shoot/IMG_00042.
        const auto hex = id.to_simple();
        db.exec(
            fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, 0, "
                        "'/shoot/IMG_{:05}')",
                        hex, query::testing::lit(1), n));
        // Each file row points at the same RAW path, so one small file on disk stands behind all
        // 10,000 photos.
        db.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES (x'{}', x'{}', "
                        "'{}', 1)",
                        base::Uuid::new_v4().to_simple(), hex, raw.string()));
    }
    db.exec("COMMIT");
    // The ids come back in insertion order, so assets[n] is the photo with path number n; the
    // callers below index by that.
    return assets;
}

// The whole request entry as a preview route runs it: the file check, the producibility
// check with the project's styles, the readiness read and the queueing.
void styled_request_202_in_10k_project(benchmark::State& state) {
    query::testing::TestDb db;
    base::testing::TempDir dir{"tavo-styled-bench"};
    const auto raw = dir.write("IMG_0001.CR3", "raw");
    const data::PreEditStyle style{query::testing::uid(50), std::nullopt};
    const auto assets = fill_project(db, raw, style);
    auto slot = std::make_shared<scan::EditModelLoaderSlot>();
    auto loader = std::make_shared<ResolvingLoader>();
    slot->install(loader);
    auto blocking = std::make_shared<base::BlockingPool>("styled-bench", 4);
    auto owned = std::make_shared<StyledRenderService>(
        std::make_shared<IntermediateDngCells>(),
        ModelLoading{slot, std::make_shared<const scan::ModelLoadContext>(), {}},
        StyledRequestServices{db.pool(), std::make_shared<features::ActiveAssetPriority>(),
                              blocking});
    StyledRenderService& service = *owned;
    std::vector<std::vector<data::File>> files;
    {
        // The inner scope ends the set-up's use of its connection before the timed loop starts.
        // The file lists are read ahead, so that the loop does not time that query.
        auto conn = db.pool().get();
        // Picks 64 photos 150 apart, the last at index 63 * 150 = 9450, which is within the
        // 10,000. The loop has to use the same stride, as files[k] belongs to assets[k * 150].
        for (std::size_t i = 0; i < 64; ++i)
            files.push_back(*query::files::files_for_asset(**conn, assets[i * 150]));
    }
    std::vector<double> micros;
    std::size_t i = 0;
    int wrong = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % files.size();
        // A fresh context for each request, since one that has run out of work stays stopped until
        // it is restarted. It is built before the clock starts.
        boost::asio::io_context io;
        const auto t0 = Clock::now();
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto answer = co_await service.queue_styled_request(
                    query::testing::uid(1), assets[k * 150], files[k], style,
                    data::StyledRequestKind::Preview);
                // The 202 arrives as an error with that status, so a successful result counts as
                // wrong too. The test of ok() comes first, so error() is read only on a result
                // that has one.
                wrong += answer.ok() || answer.error().status() != 202;
            },
            boost::asio::detached);
        // Returns once the coroutine has finished, which its references to this iteration's locals
        // rely on. The sample thus covers the whole request, from spawning to its answer.
        io.run();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // One wrong answer is enough to mark the whole run as failed, since its timings would then
    // describe some other path.
    if (wrong > 0) state.SkipWithError("an answer was not 202");
    state.counters["p99_us"] = p99_us(micros);
}
BENCHMARK(styled_request_202_in_10k_project)->Unit(benchmark::kMicrosecond);

// The backfill's candidate search: the project's styles and row, its 10,000 photos with
// their files, and their order by distance from the photo in focus.
void backfill_candidates_10k_project(benchmark::State& state) {
    query::testing::TestDb db;
    base::testing::TempDir dir{"tavo-styled-bench"};
    const auto raw = dir.write("IMG_0001.CR3", "raw");
    const data::PreEditStyle style{query::testing::uid(50), std::nullopt};
    const auto assets = fill_project(db, raw, style);
    // Built without a loader slot, a priority or a blocking pool. Where a step goes through
    // run_blocking_step, a null pool means that it runs on the calling thread.
    StyledRenderService service(std::make_shared<IntermediateDngCells>(), ModelLoading{},
                                StyledRequestServices{db.pool(), nullptr, nullptr});
    // Puts the focus in the middle of the project, with 5,000 photos before it and 4,999 after it,
    // so the order by distance has to merge both sides. The window itself is empty.
    service.set_window(assets[5000], {});
    std::size_t found = 0;
    for (auto _ : state) {
        auto candidates = service.collect_backfill_candidates(query::testing::uid(1));
        // SkipWithError does not leave a range-based loop, so the break has to; it also keeps
        // size() from being read on a failed result.
        if (!candidates.ok()) {
            state.SkipWithError(candidates.error().chain().c_str());
            break;
        }
        // Overwritten on each pass, so the counter shows the number found by the last search, not
        // a sum.
        found = candidates->size();
    }
    state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(backfill_candidates_10k_project)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
