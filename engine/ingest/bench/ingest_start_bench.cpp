// A whole import through the ingest operator, from the start to the end of its task and of
// its backup to two roots: photos of two files each (a RAW file of 1 to 8 MB and a 1 MB
// JPEG), on tmpfs (argument 0) and on the disk that holds /var/tmp (argument 1). The
// figures are the bytes imported per second (each byte written three times: the project
// and both backups) and the photos per second.

#include <benchmark/benchmark.h>

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/ingest/ingest_operator.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo;

base::Uuid import_id(int a, int n) {
    base::Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(a);
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

void BM_ImportWithTwoBackups(benchmark::State& state) {
    const int photos = static_cast<int>(state.range(1));
    base::testing::TempDir dir("tavo-ingest-bench", state.range(0) == 0 ? "/dev/shm" : "/var/tmp");
    const fs::path card = dir.path() / "card";
    fs::create_directories(card);
    std::vector<engine::ingest::PendingAsset> pending;
    std::int64_t bytes = 0;
    for (int n = 0; n < photos; ++n) {
        const auto stem = card / fmt::format("IMG_{:04}", n);
        const std::size_t raw = (1u + static_cast<unsigned>(n % 8)) << 20;
        std::ofstream(stem.string() + ".CR3", std::ios::binary) << std::string(raw, 'r');
        std::ofstream(stem.string() + ".JPG", std::ios::binary) << std::string(1u << 20, 'j');
        bytes += static_cast<std::int64_t>(raw + (1u << 20));
        engine::ingest::PendingAsset p;
        p.asset.id = import_id(0xa0, n);
        p.asset.path = stem.string();
        p.files = {{import_id(0xf0, 2 * n),
                    p.asset.id,
                    stem.string() + ".CR3",
                    data::FileType::RAW,
                    {},
                    {},
                    {}},
                   {import_id(0xf1, 2 * n),
                    p.asset.id,
                    stem.string() + ".JPG",
                    data::FileType::JPEG,
                    {},
                    {},
                    {}}};
        pending.push_back(std::move(p));
    }
    query::testing::TestDb db;
    db.project(1);
    base::StopSource shutdown;
    auto notifier = engine::sse::SseNotifier::create(shutdown.token());
    base::BlockingPool blocking("ingest-bench", 8);
    boost::asio::io_context io;
    engine::ingest::IngestOperator op(std::make_shared<engine::db::EngineDatabase>(db.pool()),
                                      nullptr);
    const engine::ingest::IngestRuntime runtime{
        io.get_executor(), &blocking, notifier, engine::ingest::system_volume_probe(), {}, {}};
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path project = dir.path() / fmt::format("Wedding{}", round);
        fs::create_directories(project);
        db.exec(fmt::format("UPDATE projects SET path = '{}'", project.string()));
        db.exec("DELETE FROM assets");
        engine::ingest::IngestRequestItem item;
        item.ingestion = {
            import_id(0x50, round),
            query::testing::uid(1),
            data::IngestStatus::Undefined,
            false,
            true,
            card.string(),
            std::nullopt,
            fmt::format(R"(["{}","{}"])", (dir.path() / fmt::format("A{}", round)).string(),
                        (dir.path() / fmt::format("B{}", round)).string())};
        for (const auto& p : pending) item.assets.push_back(p);
        state.ResumeTiming();

        auto task = base::spawn_task(
            io.get_executor(),
            op.start(runtime, {query::testing::uid(1), std::nullopt, {std::move(item)}, false}),
            "start");
        io.restart();
        bool answered = false;
        while (true) {
            io.run_one_for(std::chrono::milliseconds(5));
            if (!answered) {
                if (auto r = task.wait_for(std::chrono::milliseconds(0))) {
                    if (!r->ok()) std::abort();
                    answered = true;
                }
            }
            if (answered && op.running()->try_lock()->map().empty()) break;
        }
        ++round;
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["photos/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * photos, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImportWithTwoBackups)
    ->Args({0, 100})
    ->Args({1, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
