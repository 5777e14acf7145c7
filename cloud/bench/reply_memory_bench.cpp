// What reading one reply builds, measured: every allocation of the program is counted while
// a reply is read into records, and the peak beyond the reply's own text is set against its
// bytes ("peak_per_byte") beside what the reader reckons ("reckoned_per_byte", which its
// allowance of kBuiltBytesPerReplyByte bounds). A page as the service sends it, and a reply
// shaped to build far more than its bytes (refused before its value is built).

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "cloud/cloud_image.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/tests/result_page.hpp"

namespace {

std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_peak{0};

void note(std::int64_t delta) {
    const std::int64_t now = g_in_use.fetch_add(delta) + delta;
    std::int64_t seen = g_peak.load();
    while (now > seen && !g_peak.compare_exchange_weak(seen, now)) {
    }
}

}  // namespace

// Every allocation carries its size in front of it, so that a release knows what it frees.
void* operator new(std::size_t size) {
    auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (block == nullptr) throw std::bad_alloc();
    *block = size;
    note(static_cast<std::int64_t>(size));
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
    note(-static_cast<std::int64_t>(*block));
    std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace tavo::cloud::jsonapi;  // NOLINT(google-build-using-namespace)

void read_reply(benchmark::State& state, const std::string& text) {
    std::int64_t peak = 0;
    std::size_t reckoned = 0;
    for (auto _ : state) {
        const std::int64_t before = g_in_use.load();
        g_peak.store(before);
        BuildMeter meter = BuildMeter::for_reply(text.size());
        auto document = parse_document(text, meter);
        if (document.ok()) {
            auto images = list_from_document<tavo::cloud::CloudImage>(
                std::get<DataDocument>(std::move(*document)), &tavo::cloud::read_cloud_image,
                &meter);
            benchmark::DoNotOptimize(images);
        }
        peak = g_peak.load() - before;
        reckoned = meter.built();
    }
    const auto bytes = static_cast<double>(text.size());
    state.counters["reply_bytes"] = bytes;
    state.counters["peak_per_byte"] = static_cast<double>(peak) / bytes;
    state.counters["reckoned_per_byte"] = static_cast<double>(reckoned) / bytes;
}

void BM_ResultsPage(benchmark::State& state) {
    read_reply(state, tavo::cloud::testing::cloud_image_page_json(
                          static_cast<std::size_t>(state.range(0)), 5));
}
BENCHMARK(BM_ResultsPage)->Arg(500)->Arg(2200)->Unit(benchmark::kMillisecond);

void BM_DenseIdentifiers(benchmark::State& state) {
    std::string text = R"({"data":[{"type":"images","id":"1","relationships":{"a":{"data":[)";
    while (text.size() < kMaxDocumentBytes - 1024) text += R"({"type":"t","id":"1"},)";
    text += R"({"type":"t","id":"1"}]}}}],"included":[{"type":"t","id":"1"}]})";
    read_reply(state, text);
}
BENCHMARK(BM_DenseIdentifiers)->Unit(benchmark::kMillisecond);

}  // namespace
