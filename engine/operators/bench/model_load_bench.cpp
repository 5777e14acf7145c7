// What loading a style's cached edit model costs, alone and while another style's model is
// downloading from a cloud service that holds its reply: the registry of running
// downloads is shared by every style, and a load must not queue behind a download it has
// nothing to do with.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/task.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "edit/style/cloud_client.hpp"
#include "engine/operators/edit/model_sources.hpp"
#include "ml/edit/packed_model.hpp"

namespace {

using namespace tavo;
using namespace tavo::engine::operators;
namespace fs = std::filesystem;

struct World {
    boost::asio::io_context ioc;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        ioc.get_executor()};
    std::vector<std::thread> threads;
    std::optional<cloud::testing::FakeCloud> cloud{std::in_place};
    std::shared_ptr<base::TaskHandle<void>> download;
    engine::operators::edit::EditModelHandles handles;
    fs::path root =
        fs::temp_directory_path() / ("tavo-model-load-bench-" + base::Uuid::new_v4().to_simple());
    base::Uuid cached_style = base::Uuid::new_v4();
    base::Uuid cached_link = base::Uuid::new_v4();
    base::Uuid downloading_style = base::Uuid::new_v4();
    base::Uuid downloading_link = base::Uuid::new_v4();

    World() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
        handles.cloud = tavo::edit::style::build_cloud_http_client(
                            {cloud->base_url() + "/", std::nullopt}, "tok")
                            .value();
        handles.notifier = engine::sse::SseNotifier::create(base::StopToken{});
        handles.blocking = std::make_shared<base::BlockingPool>("model-load-bench", 2);
        handles.downloads = std::make_shared<engine::operators::edit::JobHandles>();
        // The cost under test is the download bookkeeping around a load, not ONNX session
        // creation: the file loader only reads the file.
        handles.load_file = [](const fs::path& path, std::string_view,
                               bool) -> base::Result<engine::operators::edit::EditModel> {
            std::ifstream in(path, std::ios::binary);
            if (!in) return base::Error("missing model");
            return engine::operators::edit::EditModel{};
        };
        const auto cached = cached_source().cache_path;
        fs::create_directories(cached.parent_path());
        std::ofstream(cached, std::ios::binary) << "MODEL";
    }
    ~World() {
        // The held reply ends when the cloud service goes; the download then fails and
        // finishes on the runtime, which must still be there.
        cloud.reset();
        if (download) (void)download->wait();
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    [[nodiscard]] engine::operators::edit::RemoteUserEditModel cached_source() const {
        return {cached_style, cached_link,
                engine::operators::edit::user_model_cache_path(root, cached_style, cached_link)};
    }
    // Starts the other style's download; the cloud service sends a few bytes and then holds
    // the reply until it stops.
    std::shared_ptr<base::TaskHandle<void>> start_unrelated_download() {
        cloud::testing::FakeReply stalled;
        stalled.headers = {{"Content-Type", "application/octet-stream"}};
        stalled.body = std::string(4096, 'x');
        stalled.stall_after = 16;
        cloud->on("GET",
                  "/api/select/projects/" + downloading_style.to_hyphenated() +
                      "/relationships/sharelinks/" + downloading_link.to_hyphenated() + "/model",
                  stalled);
        engine::operators::edit::RemoteUserEditModel other{
            downloading_style, downloading_link,
            engine::operators::edit::user_model_cache_path(root, downloading_style,
                                                           downloading_link)};
        download = std::make_shared<base::TaskHandle<void>>(base::spawn_task(
            ioc.get_executor(), ensure_edit_model_downloaded(other, false, handles), "download"));
        // Until the download holds its style's place in the registry.
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(handles.downloads->mu);
                if (handles.downloads->value.contains(downloading_style)) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return download;
    }
    base::Result<engine::operators::edit::EditModel> load_cached() {
        return base::spawn_task(
                   ioc.get_executor(),
                   load_edit_model_with_recovery(cached_source(), false, false, handles), "load")
            .wait();
    }
};

void run_loads(benchmark::State& state, World& world) {
    for (auto _ : state) {
        auto loaded = world.load_cached();
        if (!loaded.ok()) {
            state.SkipWithError(loaded.error().chain().c_str());
            return;
        }
        benchmark::DoNotOptimize(loaded);
    }
}

void BM_CachedModelLoad(benchmark::State& state) {
    World world;
    run_loads(state, world);
}
BENCHMARK(BM_CachedModelLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CachedModelLoadDuringAnUnrelatedDownload(benchmark::State& state) {
    World world;
    auto download = world.start_unrelated_download();
    run_loads(state, world);
    {
        std::lock_guard lock(world.handles.downloads->mu);
        if (!world.handles.downloads->value.contains(world.downloading_style)) {
            state.SkipWithError("the unrelated download was not running during the loads");
        }
    }
}
BENCHMARK(BM_CachedModelLoadDuringAnUnrelatedDownload)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
