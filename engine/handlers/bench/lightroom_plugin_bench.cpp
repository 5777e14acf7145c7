// The round trip of one command to the catalog editor's plug-in over loopback HTTP: the
// command is queued while the plug-in waits in its long poll, the poll replies with it, the
// plug-in posts its answer and the sender has it. Reports the median and the 99th
// percentile besides the mean.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/tests/run_coroutine.hpp"
#include "engine/handlers/lightroom_plugin.hpp"
#include "engine/http/tests/test_client.hpp"

namespace tavo::engine::handlers {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

using base::testing::spawn_into;

void BM_PluginCommandRoundTrip(benchmark::State& state) {
    auto broker = operators::LightroomPlugin::with_expected_hash(kHash);
    http::testing::TestServer server(lightroom_plugin_routes({broker, 0, {}, {}, {}, {}}), 2);
    const auto report = json{
        {"timestamp", 100},
        {"lr_version", "13.3"},
        {"module", "Library"},
        {"hash", kHash}}.dump();
    std::atomic<bool> stop{false};
    std::thread plugin([&] {
        http::testing::Client client(server.port());
        const std::vector<std::pair<std::string, std::string>> headers{
            {"content-type", "application/json"}};
        while (!stop) {
            auto got = client.request("POST", "/zivivuzev/heartbeat?timeout=1", headers, report);
            if (got.status != 200 || got.body == "null") continue;
            auto command = json::parse(got.body);
            auto answer = json{{"id", command["id"]},
                               {"status", "completed"},
                               {"type", "Echo"},
                               {"data", {{"message", command["data"]["message"]}}}};
            client.request("POST", "/zivivuzev/message", headers, answer.dump());
        }
    });

    std::vector<double> micros;
    asio::io_context ioc;
    for (auto _ : state) {
        std::optional<base::Result<operators::PluginAnswer>> result;
        const auto start = std::chrono::steady_clock::now();
        spawn_into(
            ioc,
            broker.send_plugin_request(zivivuzev::request::Echo{"ping"}, std::chrono::seconds(10)),
            result);
        ioc.restart();
        ioc.run();
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        if (!result || !result->ok()) {
            state.SkipWithError("the plug-in did not answer");
            break;
        }
    }
    stop = true;
    plugin.join();
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_PluginCommandRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace tavo::engine::handlers
