// Requests per second through the whole server: loopback TCP, parsing, the outer layers
// (tracing, Host check, CORS, rejection recovery) and a small JSON reply, on keep-alive
// connections.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "engine/http/bench/bench_server.hpp"

namespace server_bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace tavo::engine::http;  // NOLINT(google-build-using-namespace)

bench::BenchServer& shared_server() {
    static bench::BenchServer server(
        any_of({route(method(Method::Get), segment("capabilities"), end())
                    .to([]() -> asio::awaitable<RouteResult> {
                        co_return Reply::with_body(200, kJsonApiMediaType,
                                                   R"({"data":[{"type":"capability"}]})");
                    })}),
        4);
    return server;
}

// One keep-alive connection per benchmark thread, one request after the other.
void BM_KeepAliveGet(benchmark::State& state) {
    auto& server = shared_server();
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/capabilities", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::origin, front_end_origin());
    beast::flat_buffer buffer;
    for (auto _ : state) {
        bhttp::write(stream, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(stream, buffer, res);
        if (res.result_int() != 200) state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(res.body().data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeepAliveGet)->Threads(1)->Threads(4)->Threads(10)->UseRealTime();

}  // namespace
}  // namespace server_bench
