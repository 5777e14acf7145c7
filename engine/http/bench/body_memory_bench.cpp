// Resident memory around large request bodies: a JSON:API document of many small resources
// becomes a great many small allocations while it is parsed, spread over the allocator's
// arenas. The server hands that memory back once such a request ends; this measures how
// much of it stays with the process. Run with a release build; a sanitizer's allocator
// keeps freed memory on purpose.
//
//   engine_http_bench --benchmark_filter=LargeBodies

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "engine/http/bench/bench_server.hpp"
#include "engine/http/filter.hpp"

namespace body_memory_bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace tavo::engine::http;  // NOLINT(google-build-using-namespace)
using namespace std::chrono_literals;

constexpr std::size_t kBodyBytes = 15ULL * 1024 * 1024;
constexpr int kBodies = 50;

// This process's resident set (VmRSS), in MB.
double resident_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

// A document of small photo resources, about `bytes` long.
std::string large_document(std::size_t bytes) {
    std::string out = R"({"data":[)";
    for (int i = 0; out.size() < bytes; ++i) {
        if (i > 0) out += ',';
        out += fmt::format(
            R"({{"type":"asset","id":"{:032x}","attributes":{{"rating":{},"label":"Red",)"
            R"("name":"IMG_{:05}.CR3","tags":["a","b","c"],"crop":[0.1,0.2,0.3,0.4]}}}})",
            i, i % 6, i);
    }
    out += "]}";
    return out;
}

// Answers a document with the count of its resources.
BoxedFilter document_route() {
    return any_of({route(method(Method::Post), segment("documents"), end(), jsonapi_content_type(),
                         jsonapi_document_body())
                       .to([](JsonApiDocument document) -> asio::awaitable<RouteResult> {
                           const auto* many = std::get_if<std::vector<Resource>>(&document.data);
                           co_return Reply::with_body(200, kJsonApiMediaType,
                                                      fmt::format(R"({{"meta":{{"count":{}}}}})",
                                                                  many ? many->size() : 0));
                       })});
}

void BM_LargeBodies(benchmark::State& state) {
    bench::BenchServer server(document_route(), 4);
    const std::string body = large_document(kBodyBytes);
    asio::io_context ioc;
    double idle = 0;
    double after = 0;
    double settled = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(500ms);
        idle = resident_mb();
        for (int i = 0; i < kBodies; ++i) {
            beast::tcp_stream stream(ioc);
            stream.connect(
                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
            bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/documents", 11};
            req.set(bhttp::field::host, "127.0.0.1");
            req.set(bhttp::field::origin, front_end_origin());
            req.set(bhttp::field::content_type, kJsonApiMediaType);
            req.body() = body;
            req.prepare_payload();
            bhttp::write(stream, req);
            beast::flat_buffer buffer;
            bhttp::response<bhttp::string_body> res;
            bhttp::read(stream, buffer, res);
            if (res.result_int() != 200) {
                state.SkipWithError(
                    fmt::format("status {}: {}", res.result_int(), res.body()).c_str());
                return;
            }
        }
        after = resident_mb();
        std::this_thread::sleep_for(2s);
        settled = resident_mb();
    }
    state.counters["idle_MB"] = idle;
    state.counters["after_MB"] = after;
    state.counters["settled_MB"] = settled;
    state.counters["body_MB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LargeBodies)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

namespace {

// The parse alone, to tell the server's share of a large request from the document's.
void BM_ParseLargeDocument(benchmark::State& state) {
    const std::string body = large_document(kBodyBytes);
    for (auto _ : state) {
        auto document = parse_jsonapi_document(body);
        if (!document) state.SkipWithError(document.error().message().c_str());
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseLargeDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace body_memory_bench
