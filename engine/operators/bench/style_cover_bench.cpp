// A catalogue style's cover asked for again and again once its fetching task holds the
// on-disk copy: what the style list's covers cost the front-end after the first load; and
// the resolution of the model each of 100 styles renders with.

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/analytics/analytics.hpp"
#include "engine/operators/edit_operator.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)
using engine::operators::EditOperatorBuilder;

// The edit-resources service: a 200 kB cover, counted so that a download during the
// measured requests shows.
class CoverSource final : public tavo::edit::style::StyleResourceSource {
  public:
    // Answers any kind and any ids with the same successful 200,000-byte body. The counter goes up
    // before the reply is built, so an attempt is counted even if its caller never uses the
    // result.
    boost::asio::awaitable<base::Result<tavo::edit::style::HttpGetResponse>> request(
        tavo::edit::style::StyleResourceKind, base::Uuid, base::Uuid,
        tavo::edit::style::AbortFlag) override {
        ++requests;
        tavo::edit::style::HttpGetResponse r;
        r.status = 200;
        r.body = std::string(200'000, 'c');
        co_return r;
    }
    // Atomic because requests run on the io_context threads while the benchmark thread reads the
    // count.
    std::atomic<int> requests{0};
};

// The operator as the engine builds it, over `index` and `source`.
base::Result<std::shared_ptr<engine::operators::EditOperator>> make_operator(
    const std::filesystem::path& workspace, boost::asio::io_context& ioc,
    std::shared_ptr<base::BlockingPool> blocking, tavo::edit::style::StyleIndexReceiver index,
    std::shared_ptr<tavo::edit::style::StyleResourceSource> source) {
    // Both runtimes are the caller's io_context, so that context must outlive the operator and
    // have threads running it before any of the operator's coroutines can make progress.
    EditOperatorBuilder b;
    auto env = std::make_shared<engine::scan::EditEnvironment>();
    env->edit_workspace_dir = workspace;
    b.notifier = engine::sse::SseNotifier::create(base::StopToken{});
    // Only the first half of each channel is kept; the other half is destroyed with the temporary
    // pair. The scanner is there to complete the builder, and nothing in this benchmark consumes
    // what it would send.
    b.scanner =
        std::make_shared<engine::scan::scanner::Scanner>(engine::scan::scanner::ScannerChannels{
            {},
            base::mpsc::unbounded<engine::scan::ProjectScanRequest>().first,
            base::mpsc::bounded<engine::scan::WatchCmd>(1).first,
            base::watch::channel(engine::scan::ScanOrder{}).first,
            base::mpsc::unbounded<std::shared_ptr<engine::scan::PauseBarrier>>().first,
            std::make_shared<engine::scan::MountedDrives>(),
            base::broadcast::channel<engine::scan::DriveEvent>(8).first});
    b.edit_environment = env;
    b.inference_runtime = ioc.get_executor();
    b.analytics = std::make_shared<engine::analytics::AnalyticsSender>();
    b.lightroom_plugin = engine::operators::LightroomPlugin::create();
    b.runtime = ioc.get_executor();
    b.blocking = std::move(blocking);
    // Supplies a post-processor that has no model, so building the operator needs no model file.
    b.post_processor_factory = [] {
        return base::Result<std::shared_ptr<engine::operators::EditInferencePostProcessor>>(
            engine::operators::EditInferencePostProcessor::without_model());
    };
    b.artist_style_index_receiver = std::move(index);
    b.style_downloader = std::move(source);
    // build() is called on an rvalue, so the builder is used up here.
    return std::move(b).build();
}

// Publishes a one-style index, fetches the cover once untimed, then times repeated requests from
// spawning the coroutine to getting its result. The download count is compared before and after,
// since a request that reached the source would not be measuring the kept copy.
void BM_CatalogueCoverFromDisk(benchmark::State& state) {
    base::testing::TempDir dir("style-cover-bench");
    boost::asio::io_context ioc;
    // Without the guard, run() would return at once on the still idle context and the threads
    // would be gone before the first task is spawned.
    auto work = boost::asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
    auto blocking = std::make_shared<base::BlockingPool>("style-cover-bench", 4);
    const auto style = base::Uuid::new_v4();
    {
        // These live in an inner block so that the operator, the source and the index sender are
        // destroyed before the guard is released below. The context is never stopped, so the joins
        // wait for whatever work is still pending.
        auto [tx, rx] = base::watch::channel(tavo::edit::style::DownloadableStyleIndex{});
        auto source = std::make_shared<CoverSource>();
        auto op = make_operator(dir.path(), ioc, blocking, rx, source);
        if (!op.ok()) {
            state.SkipWithError("the operator was not built");
        } else {
            tavo::edit::style::DownloadableStyleIndex index;
            // The wait below recognises the new index by this number, so it must differ from the
            // version of the default index the channel started with.
            index.version = 1;
            tavo::edit::style::StyleInfo listed;
            listed.id = style;
            listed.version_id = base::Uuid::new_v4();
            index.styles.push_back(listed);
            // The operator takes the index over on another thread, so sending is not enough: a
            // cover requested before the version shows could meet an index without this style.
            tx.send(index);
            while ((*op)->style_index().version != 1) std::this_thread::yield();
            // The wait is bounded at 30 seconds, so a stuck request ends the run as an error
            // instead of hanging it. The caller therefore checks in order that a result arrived,
            // that it succeeded and that it has the full size.
            auto cover = [&] {
                auto task = base::spawn_task(ioc.get_executor(),
                                             (*op)->get_style_cover(style, std::nullopt), "cover");
                return task.wait_for(std::chrono::seconds(30));
            };
            // The first request (or the task's own prefetch) downloads and keeps the copy.
            (void)cover();
            // Taken after the first cover has been waited for, so the downloads needed to fill the
            // disk copy belong to the baseline.
            const int downloads = source->requests;
            for (auto _ : state) {
                auto got = cover();
                if (!got || !got->ok() || (*got)->size() != 200'000) {
                    state.SkipWithError("the cover was not served");
                    break;
                }
            }
            if (source->requests != downloads) {
                state.SkipWithError("the cover was downloaded again");
            }
        }
    }
    // Releasing the guard lets run() return once the context is out of work; joining before this
    // would never finish.
    work.reset();
    for (auto& t : threads) t.join();
}
BENCHMARK(BM_CatalogueCoverFromDisk)->Unit(benchmark::kMicrosecond);

// Which model each of 100 styles' photos is rendered with: 50 styles of the catalogue
// (their current version from the style index the operator holds) and 50 user styles
// (their trained version), as the styled renders ask for every photo they show.
void BM_ModelResolutionFor100Styles(benchmark::State& state) {
    // The timed part calls model_identifier directly on the benchmark thread. The single runner
    // thread exists for the operator's own tasks, such as picking up the index.
    base::testing::TempDir dir("model-resolution-bench");
    boost::asio::io_context ioc;
    auto work = boost::asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });
    auto blocking = std::make_shared<base::BlockingPool>("model-resolution-bench", 2);
    {
        auto [tx, rx] = base::watch::channel(tavo::edit::style::DownloadableStyleIndex{});
        auto op = make_operator(dir.path(), ioc, blocking, rx, std::make_shared<CoverSource>());
        if (!op.ok()) {
            state.SkipWithError("the operator was not built");
        } else {
            tavo::edit::style::DownloadableStyleIndex index;
            index.version = 1;
            std::vector<data::PreEditStyle> styles;
            for (int i = 0; i < 50; ++i) {
                tavo::edit::style::StyleInfo listed;
                listed.id = base::Uuid::new_v4();
                listed.version_id = base::Uuid::new_v4();
                listed.name = "Catalogue style " + std::to_string(i);
                // The long description makes the index heavy, about 20,000 characters over 50
                // styles, so a resolution that copied the whole index for each style would show in
                // the time.
                listed.description = std::string(400, 'd');
                index.styles.push_back(listed);
                // Each round adds one style listed in the index and one that is not, giving 100 in
                // alternating order. The listed style is paired with a fresh second id rather than
                // the version_id in the index.
                styles.push_back({listed.id, base::Uuid::new_v4()});
                styles.push_back({base::Uuid::new_v4(), base::Uuid::new_v4()});
            }
            tx.send(index);
            while ((*op)->style_index().version != 1) std::this_thread::yield();
            for (auto _ : state) {
                std::size_t resolved = 0;
                for (const auto& style : styles) {
                    resolved += (*op)->model_identifier(style).has_value() ? 1 : 0;
                }
                // All 100 must resolve; a style without an identifier would have taken a shorter
                // path and made the time look better.
                if (resolved != styles.size()) {
                    state.SkipWithError("a style was not resolved");
                    break;
                }
                benchmark::DoNotOptimize(resolved);
            }
        }
    }
    work.reset();
    runner.join();
}
BENCHMARK(BM_ModelResolutionFor100Styles)->Unit(benchmark::kMicrosecond);

}  // namespace
