// The style list of 50 styles against the loopback fake cloud answering every call after
// 20 ms: with 10 styles worked on at once the list takes about five round trips, not fifty.

#include <filesystem>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cloud/tests/fake_cloud.hpp"
#include "edit/style/cloud_client.hpp"
#include "edit/style/listing.hpp"

namespace {

using namespace tavo::edit::style;
using tavo::cloud::testing::FakeCloud;
using tavo::cloud::testing::FakeReply;

void BM_ListFiftyStylesAt20msLatency(benchmark::State& state) {
    FakeCloud fake;
    std::vector<Preset> styles(50);
    for (auto& s : styles) {
        s.id = tavo::base::Uuid::new_v4();
        auto reply = FakeReply::json(
            200,
            fmt::format(R"({{"data":[{{"type":"share_links","id":"{}","attributes":)"
                        R"({{"status":"active","updated-at":"2024-01-01T00:00:00Z",)"
                        R"("inserted-at":"2024-01-01T00:00:00Z","project-version-id":"{}"}}}}]}})",
                        tavo::base::Uuid::new_v4().to_hyphenated(),
                        tavo::base::Uuid::new_v4().to_hyphenated()));
        reply.delay = std::chrono::milliseconds(20);
        fake.on("GET", "/api/select/projects/" + s.id.to_hyphenated() + "/relationships/sharelinks",
                reply);
    }
    auto cloud = build_cloud_http_client({fake.base_url() + "/", std::nullopt}, "tok").value();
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
