// The style list of 50 styles against a cloud whose every call takes 20 ms: with 10 styles
// worked on at once the list takes about five round trips, not fifty.

#include <filesystem>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "edit/style/listing.hpp"

namespace {

using namespace tavo::edit::style;

class SlowCloud final : public StyleCloudApi {
  public:
    boost::asio::awaitable<tavo::base::Result<std::vector<ProjectSharelink>>>
    list_project_sharelinks(tavo::base::Uuid) override {
        co_await wait();
        ProjectSharelink link;
        link.id = tavo::base::Uuid::new_v4();
        link.status = SharelinkStatus::Complete;
        link.inserted_at = tavo::base::Timestamp(std::chrono::seconds(1'700'000'000));
        co_return std::vector<ProjectSharelink>{link};
    }
    boost::asio::awaitable<tavo::base::Result<std::vector<tavo::base::Uuid>>>
    list_project_asset_locations(tavo::base::Uuid) override {
        co_await wait();
        co_return std::vector<tavo::base::Uuid>{};
    }
    boost::asio::awaitable<tavo::base::Result<void>> delete_project_sharelink(
        tavo::base::Uuid, tavo::base::Uuid) override {
        co_return tavo::base::ok();
    }
    boost::asio::awaitable<tavo::base::Result<std::vector<Preset>>> list_presets() override {
        co_return std::vector<Preset>{};
    }
    boost::asio::awaitable<tavo::base::Result<void>> delete_select_project(
        tavo::base::Uuid) override {
        co_return tavo::base::ok();
    }

  private:
    static boost::asio::awaitable<void> wait() {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

void BM_ListFiftyStylesAt20msLatency(benchmark::State& state) {
    std::vector<Preset> styles(50);
    for (auto& s : styles) s.id = tavo::base::Uuid::new_v4();
    auto cloud = std::make_shared<SlowCloud>();
    const auto workspace = std::filesystem::temp_directory_path() / "tavo-listing-bench";
    for (auto _ : state) {
        boost::asio::io_context ioc;
        std::size_t count = 0;
        auto run = [&]() -> boost::asio::awaitable<void> {
            auto listed = co_await collect_style_infos(styles, cloud, workspace);
            count = listed.ok() ? listed->size() : 0;
        };
        boost::asio::co_spawn(ioc, run(), boost::asio::detached);
        ioc.run();
        if (count != styles.size()) state.SkipWithError("listing failed");
    }
}
BENCHMARK(BM_ListFiftyStylesAt20msLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
