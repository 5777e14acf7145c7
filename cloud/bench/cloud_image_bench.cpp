// How long a page of cloud image results takes to read: the results poller reads one page
// of up to 500 images per poll tick (1 s), so a page must take a small part of that.

#include <benchmark/benchmark.h>

#include "cloud/cloud_image.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/tests/result_page.hpp"

namespace {

// `built_per_byte`: what reading the page builds per byte of it, as the reader reckons it
// against its allowance (kBuiltBytesPerReplyByte).
void BM_ReadResultPage(benchmark::State& state) {
    using namespace tavo::cloud::jsonapi;
    const std::string page =
        tavo::cloud::testing::cloud_image_page_json(static_cast<std::size_t>(state.range(0)), 5);
    std::size_t built = 0;
    for (auto _ : state) {
        BuildMeter meter = BuildMeter::for_reply(page.size());
        auto doc = parse_document(page, meter);
        auto images = list_from_document<tavo::cloud::CloudImage>(
            std::get<DataDocument>(std::move(*doc)), &tavo::cloud::read_cloud_image, &meter);
        benchmark::DoNotOptimize(images);
        built = meter.built();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["page_bytes"] = static_cast<double>(page.size());
    state.counters["built_per_byte"] =
        static_cast<double>(built) / static_cast<double>(page.size());
}
BENCHMARK(BM_ReadResultPage)->Arg(500)->Arg(2200)->Unit(benchmark::kMillisecond);

// A reply just under a page's bound, one identifier every 22 bytes all naming one included
// record: refused as too large, in time linear in its length.
void BM_RefuseDenseReply(benchmark::State& state) {
    using namespace tavo::cloud::jsonapi;
    std::string page = R"({"data":[{"type":"images","id":"1","relationships":{"a":{"data":[)";
    while (page.size() < kMaxDocumentBytes - 1024) page += R"({"type":"t","id":"1"},)";
    page += R"({"type":"t","id":"1"}]}}}],"included":[{"type":"t","id":"1"}]})";
    for (auto _ : state) {
        BuildMeter meter = BuildMeter::for_reply(page.size());
        auto doc = parse_document(page, meter);
        if (doc.ok()) state.SkipWithError("a dense reply was read");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_RefuseDenseReply)->Unit(benchmark::kMillisecond);

}  // namespace
