// The scene accumulators over a 5,000-photo shoot in a real (temporary) database: a whole
// scan's scene work fed in batches of 256 (each photo's stored inputs loaded, the project
// regrouped and the changed rows written after every batch), and the cost of one more
// photo once the shoot is in, which is what a scan pays per batch when photos arrive one at
// a time. Metadata comes from memory, as a finished prefetch gives it. The CPU column is
// the whole process's (the pool's workers do the work), so that a wall time far above it
// shows the batches waiting on hand-offs rather than working.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/concurrency/stop.hpp"
#include "engine/scan/scene/accumulator.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"

namespace accumulator_bench {
namespace {

namespace asio = boost::asio;
using namespace tavo::engine::scan::scene;
using tavo::base::Uuid;
namespace data = tavo::data;

Uuid id_of(std::size_t n) {
    Uuid::Bytes b{};
    for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    b[0] = 0xab;
    return Uuid(b);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// A wedding: bursts of six frames a minute or so apart, each burst of similar 128-value
// identities, two cameras.
struct Wedding {
    tavo::query::testing::TestDb db;
    tavo::base::StopSource shutdown;
    std::shared_ptr<tavo::engine::sse::SseNotifier> notifier =
        tavo::engine::sse::SseNotifier::create(shutdown.token());
    std::shared_ptr<tavo::engine::scan::ScanContext> context =
        tavo::engine::scan::testing::make_context(db.pool(), notifier);
    std::vector<data::Asset> assets;
    std::unordered_map<Uuid, data::Metadata> metadata;

    explicit Wedding(std::size_t n) {
        db.project(1);
        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0.0F, 0.05F);
        std::int64_t time = 1'781'000'000'000;
        std::vector<float> base(128);
        db.exec("BEGIN");
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 6 == 0) {
                time += 60'000 + static_cast<std::int64_t>(rng() % 60'000);
                for (auto& v : base) v = noise(rng) * 10.0F;
            }
            data::Asset a;
            a.id = id_of(i);
            a.project_id = tavo::query::testing::uid(1);
            a.path = fmt::format("/weddings/card {}/IMG_{:04}.CR3", i % 2, 1000 + i % 9000);
            a.status = data::AssetStatus::COMPLETE;
            std::vector<std::uint8_t> id(a.id.bytes().begin(), a.id.bytes().end());
            db.exec(
                fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', "
                            "x'{}', 7, '{}')",
                            hex(id), hex(std::vector<std::uint8_t>(16, 1)), a.path));
            std::vector<std::uint8_t> blob;
            for (float v : base) {
                const float x = v + noise(rng);
                std::uint32_t bits = 0;
                std::memcpy(&bits, &x, 4);
                for (int s = 24; s >= 0; s -= 8)
                    blob.push_back(static_cast<std::uint8_t>(bits >> s));
            }
            db.exec(
                fmt::format("INSERT INTO scene_assessments (asset_id, identity) VALUES (x'{}', "
                            "x'{}')",
                            hex(id), hex(blob)));
            data::Metadata m;
            m.capture_time = tavo::base::Timestamp(
                std::chrono::milliseconds(time + static_cast<std::int64_t>(i % 6) * 400));
            m.camera_serial = i % 2 == 0 ? "032021001234" : "032021005678";
            m.width = 6000;
            m.height = 4000;
            metadata[a.id] = m;
            assets.push_back(a);
        }
        db.exec("COMMIT");
    }

    std::unique_ptr<ScenesPlusPlusAccumulator> accumulator(std::size_t listed) {
        std::vector<SceneAssetRef> refs;
        for (std::size_t i = 0; i < listed; ++i) refs.push_back({assets[i].id, assets[i].path});
        auto acc = std::make_unique<ScenesPlusPlusAccumulator>(
            build_accumulator_common(std::move(refs), {}, {}), context, assets[0].project_id, false,
            std::make_shared<SceneMetadataPrefetch>());
        acc->core().set_metadata_reader([this](const data::AssetGroup& group) {
            return SceneAssetMetadata{metadata.at(group.asset.id), std::string("landscape")};
        });
        return acc;
    }

    void update(asio::io_context& io, SceneAccumulator& acc, std::size_t from, std::size_t to) {
        std::vector<const data::Asset*> batch;
        for (std::size_t i = from; i < to; ++i) batch.push_back(&assets[i]);
        asio::co_spawn(io, acc.update(std::move(batch)), asio::detached);
        io.restart();
        io.run();
    }
};

// A whole scan's scene work: every photo, 256 to a batch.
void BM_AccumulateShootInBatches(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Wedding wedding(n);
    asio::io_context io;
    for (auto _ : state) {
        state.PauseTiming();
        wedding.db.exec("DELETE FROM scenes");
        auto acc = wedding.accumulator(n);
        state.ResumeTiming();
        for (std::size_t from = 0; from < n; from += 256) {
            wedding.update(io, *acc, from, std::min(n, from + 256));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AccumulateShootInBatches)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// One more photo into a shoot of n: loaded, the whole shoot regrouped, its rows compared
// and the changed ones written.
void BM_OnePhotoIntoAShoot(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    Wedding wedding(n + 1);
    asio::io_context io;
    auto acc = wedding.accumulator(n + 1);
    for (std::size_t from = 0; from < n; from += 256) {
        wedding.update(io, *acc, from, std::min(n, from + 256));
    }
    for (auto _ : state) wedding.update(io, *acc, n, n + 1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnePhotoIntoAShoot)
    ->Arg(2000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace accumulator_bench
