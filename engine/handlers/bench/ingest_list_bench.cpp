// Time of GET /ingest/list and GET /ingest/sessions on a card of 10,000 files (5,000 photos
// of a RAW and a JPEG file each, 500 to a folder as cameras write them), and of its folder
// tree: the walk, the new ids, the grouping and the reply document, through the route as a
// request reaches it.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "db/tests/test_support.hpp"
#include "engine/handlers/ingest.hpp"
#include "engine/http/tests/run_sync.hpp"

namespace tavo::engine::handlers::ingest_bench {
namespace {

namespace fs = std::filesystem;

constexpr int kPhotos = 5'000;
constexpr int kPhotosPerFolder = 500;

struct Card {
    ::tavo::db::testing::TempDir dir;
    fs::path root = dir.path() / "CARD";
    std::shared_ptr<base::BlockingPool> blocking =
        std::make_shared<base::BlockingPool>("bench-blocking", 2);
    http::BoxedFilter tree;

    Card() {
        for (int i = 0; i < kPhotos; ++i) {
            const fs::path folder =
                root / "DCIM" / fmt::format("{}CANON", 100 + i / kPhotosPerFolder);
            if (i % kPhotosPerFolder == 0) fs::create_directories(folder);
            for (const char* ext : {"CR3", "JPG"}) {
                std::ofstream(folder / fmt::format("IMG_{:04}.{}", i, ext)) << "x";
            }
        }
        filters::IngestContext context;
        context.blocking = blocking;
        tree = filters::ingest_routes(std::move(context), ingest::handlers());
    }

    static Card& shared() {
        static Card card;
        return card;
    }
};

void get(benchmark::State& state, const std::string& target) {
    auto& card = Card::shared();
    std::size_t bytes = 0;
    for (auto _ : state) {
        http::Request request("GET", target, {});
        auto reply = http::testing::final_reply(http::testing::run_filter(card.tree, request));
        if (reply.status != 200) {
            state.SkipWithError(reply.body.c_str());
            return;
        }
        bytes = reply.body.size();
        benchmark::DoNotOptimize(reply.body.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_IngestList10kFiles(benchmark::State& state) {
    get(state, "/ingest/list?_path=" + Card::shared().root.string());
    state.counters["files"] = 2 * kPhotos;
}
BENCHMARK(BM_IngestList10kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IngestSessions10kFiles(benchmark::State& state) {
    // A gap of 0 cuts wherever two photos were not written in the same instant, so most
    // photos open a session of their own: the most resources a reply can hold.
    get(state, "/ingest/sessions?_time_gap_minutes=0&_path=" + Card::shared().root.string());
    state.counters["files"] = 2 * kPhotos;
}
BENCHMARK(BM_IngestSessions10kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IngestDirectoryList(benchmark::State& state) {
    get(state, "/ingest/directory_list?_path=" + (Card::shared().root / "DCIM").string());
}
BENCHMARK(BM_IngestDirectoryList)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace tavo::engine::handlers::ingest_bench
