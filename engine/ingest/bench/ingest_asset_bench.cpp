// Photos of a card copied into a project and registered, one at a time as an import does:
// each photo a 4 MB RAW file and its small sidecar. The figures are the bytes copied per
// second and the photos registered per second (one commit each), the per-photo overhead an
// import of a 5,000-photo wedding pays on top of its copies.

#include <benchmark/benchmark.h>

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "engine/ingest/ingest_asset.hpp"
#include "engine/sse/notifier.hpp"
#include "query/ingest.hpp"
#include "query/tests/test_db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo;

base::Uuid id(int a, int n) {
    base::Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(a);
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

void BM_IngestPhotos(benchmark::State& state) {
    const int photos = static_cast<int>(state.range(0));
    constexpr std::size_t kRawBytes = 4u << 20;
    query::testing::TestDb db;
    db.project(1);
    db::testing::TempDir dir;
    const fs::path card = dir.path() / "card";
    fs::create_directories(card);
    const std::string raw(kRawBytes, 'r');
    std::vector<engine::ingest::PendingAsset> pending;
    for (int n = 0; n < photos; ++n) {
        const auto stem = card / fmt::format("IMG_{:04}", n);
        std::ofstream(stem.string() + ".CR3", std::ios::binary) << raw;
        std::ofstream(stem.string() + ".XMP") << "<x:xmpmeta/>";
        engine::ingest::PendingAsset p;
        p.asset.id = id(0xa0, n);
        p.asset.path = stem.string();
        p.files = {
            {id(0xf0, 2 * n), p.asset.id, stem.string() + ".CR3", data::FileType::RAW, {}, {}, {}},
            {id(0xf0, 2 * n + 1),
             p.asset.id,
             stem.string() + ".XMP",
             data::FileType::Sidecar,
             {},
             {},
             {}}};
        pending.push_back(std::move(p));
    }
    base::StopSource shutdown;
    auto notifier = engine::sse::SseNotifier::create(shutdown.token());
    base::BlockingPool blocking("ingest-bench", 4);
    boost::asio::io_context io;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db.exec("DELETE FROM assets; DELETE FROM ingestions");
        data::Ingestion ingestion{id(0x50, round),
                                  query::testing::uid(1),
                                  data::IngestStatus::Copying,
                                  false,
                                  true,
                                  card.string(),
                                  fmt::format("round {}", round),
                                  std::nullopt};
        const engine::ingest::IngestProject project{query::testing::uid(1), dir.path() / "Wedding"};
        fs::create_directories(project.folder / *ingestion.destination);
        if (!query::ingest::insert_ingestion_query(*db.conn(), ingestion).ok()) std::abort();
        std::vector<data::IngestAsset> staged;
        for (const auto& p : pending) staged.push_back(p.asset);
        db.exec("DELETE FROM assets_to_ingest");
        if (!query::ingest::insert_assets_to_ingest(*db.conn(), staged).ok()) std::abort();
        auto [tx, feed] = engine::scan::ingestion_channel();
        state.ResumeTiming();

        auto body = [&]() -> boost::asio::awaitable<void> {
            engine::ingest::IngestServices services{
                db.pool(),
                &blocking,
                notifier.get(),
                &tx,
                std::make_shared<engine::ingest::ImportClaims>(),
                false,
                {}};
            for (const auto& p : pending) {
                auto done = co_await engine::ingest::ingest_asset(services, ingestion, project, p);
                if (!done.ok()) std::abort();
            }
        };
        auto task = base::spawn_task(io.get_executor(), body, "bench");
        io.restart();
        io.run();
        if (!task.wait().ok()) std::abort();
        ++round;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * photos *
                            static_cast<std::int64_t>(kRawBytes));
    state.counters["photos/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * photos, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestPhotos)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
