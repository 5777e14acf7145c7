// Benchmarks of the desktop process's hot paths: the preview cache lookup every `tavo:`
// request makes, a preview request cold (the embedded JPEG read from the file) and warm
// (from the cache), eight requests at once through the permits, and reading a client's
// selection message; the engine proxy's path check and the parse of an engine reply.

#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "desktop/analysis/client_selection.hpp"
#include "desktop/app/app_protocol.hpp"
#include "desktop/core/app_shell.hpp"
#include "desktop/engine/engine_request.hpp"
#include "desktop/photos/preview_cache.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

// A granted folder of RAW files, each with a 400 KiB embedded preview.
struct RawShoot {
    static constexpr std::size_t kFiles = 64;
    testing::TempDir dir;
    std::vector<std::string> paths;
    std::shared_ptr<AppSharedState> state = std::make_shared<AppSharedState>();

    RawShoot() {
        const testing::Bytes raw = testing::raw_with_scan_preview(400 * 1024);
        for (std::size_t i = 0; i < kFiles; ++i) {
            const fs::path p = dir / ("DSC_" + std::to_string(1000 + i) + ".ARW");
            testing::write_file(p, raw);
            paths.push_back(p.string());
        }
        grant_folder_access(state->granted_folders, dir.path().string());
    }
};

void BM_PreviewCacheHit(benchmark::State& state) {
    PreviewByteCache cache;
    for (int i = 0; i < 128; ++i)
        cache.insert("raw_orig:/shoot/DSC_" + std::to_string(i) + ".ARW", std::string(1024, 'x'));
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.get("raw_orig:/shoot/DSC_" + std::to_string(i) + ".ARW"));
        i = (i + 37) % 128;
    }
}
BENCHMARK(BM_PreviewCacheHit);

// Arg 0: cold, every request reads the file; 1: warm, from the cache.
void BM_PreviewRequest(benchmark::State& state) {
    RawShoot shoot;
    const bool warm = state.range(0) == 1;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& path = shoot.paths[i++ % shoot.paths.size()];
        auto answer = handle_app_protocol("/preview", path, warm, *shoot.state, std::nullopt);
        if (answer.status != 200) state.SkipWithError("preview failed");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_PreviewRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Eight cold requests at once through the request task and its permits.
void BM_PreviewRequestsEightAtOnce(benchmark::State& state) {
    RawShoot shoot;
    AppRuntime runtime;
    for (auto _ : state) {
        std::vector<std::future<int>> done;
        for (std::size_t k = 0; k < 8; ++k) {
            auto promise = std::make_shared<std::promise<int>>();
            done.push_back(promise->get_future());
            const std::string path = shoot.paths[k];
            serve_app_protocol_request(
                shoot.state, runtime,
                [&shoot, path] {
                    return handle_app_protocol("/preview", path, false, *shoot.state, std::nullopt);
                },
                [promise](ProtocolAnswer a) { promise->set_value(a.status); });
        }
        for (auto& d : done)
            if (d.get() != 200) state.SkipWithError("preview failed");
    }
}
BENCHMARK(BM_PreviewRequestsEightAtOnce)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ParseClientSelection(benchmark::State& state) {
    std::string message = "Chào anh, em chọn ảnh 12, 15 và 0234; DSC_5567.JPG nhé. ";
    for (int i = 0; i < 40; ++i)
        message += "tấm " + std::to_string(300 + i) + ", IMG_" + std::to_string(4000 + i) + ".CR3 ";
    for (auto _ : state) benchmark::DoNotOptimize(parse_client_selection_text(message));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ParseClientSelection);

void BM_EnginePathCheck(benchmark::State& state) {
    const std::string path =
        "/projects/0f3c9a2e-1b7d-4c55-9e21-7a3b5c6d8e9f/"
        "assets?include=faces%2Cscene&page%5Bsize%5D="
        "500&filter%5Bfolder%5D=%2Fhome%2Fana%2FWedding%202026%2FCeremony";
    for (auto _ : state) {
        auto decoded = decode_engine_path(path);
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(
            is_allowed_engine_path("GET", decoded->substr(0, decoded->find('?'))));
    }
}
BENCHMARK(BM_EnginePathCheck);

// The answer to a project's photo list: 2,000 asset resources, about 1 MiB.
std::string photo_list_reply() {
    std::string body = R"({"data":[)";
    for (int i = 0; i < 2000; ++i) {
        if (i > 0) body += ',';
        body += R"({"type":"assets","id":")" + std::to_string(100000 + i) +
                R"(","attributes":{"path":"/home/ana/Wedding/IMG_)" + std::to_string(i) +
                R"(.CR3","rating":3,"label":"green","capture_time":"2026-06-10T14:30:05Z",)"
                R"("scores":{"focus":0.8123,"eyes":0.5,"smile":0.25}}})";
    }
    body += "]}";
    return body;
}

void BM_EngineReplyParse(benchmark::State& state) {
    const std::string body = photo_list_reply();
    for (auto _ : state) benchmark::DoNotOptimize(engine_reply_json(200, body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EngineReplyParse)->Unit(benchmark::kMillisecond);

// The same answer passed on to the page as text, once it is known to read.
void BM_EngineReplyText(benchmark::State& state) {
    const std::string body = photo_list_reply();
    for (auto _ : state) benchmark::DoNotOptimize(engine_reply_text(200, body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_EngineReplyText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::desktop
