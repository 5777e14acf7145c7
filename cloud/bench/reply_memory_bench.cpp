// What reading one reply builds, measured: every allocation of the program is counted while
// a reply is read into records, and the peak beyond the reply's own text is set against its
// bytes ("peak_per_byte") beside what the reader reckons ("reckoned_per_byte", which its
// allowance of kBuiltBytesPerReplyByte bounds). A page as the service sends it, and a reply
// shaped to build far more than its bytes (refused before its value is built).

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "cloud/bench/allocation_meter.hpp"
#include "cloud/cloud_image.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/tests/result_page.hpp"

namespace {

using namespace tavo::cloud::jsonapi;  // NOLINT(google-build-using-namespace)

void read_reply(benchmark::State& state, const std::string& text) {
    std::int64_t peak = 0;
    std::size_t reckoned = 0;
    for (auto _ : state) {
        const std::int64_t before = tavo::cloud::bench::restart_peak();
        BuildMeter meter = BuildMeter::for_reply(text.size());
        auto document = parse_document(text, meter);
        if (document.ok()) {
            auto images = list_from_document<tavo::cloud::CloudImage>(
                std::get<DataDocument>(std::move(*document)), &tavo::cloud::read_cloud_image,
                &meter);
            benchmark::DoNotOptimize(images);
        }
        peak = tavo::cloud::bench::peak_bytes() - before;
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
