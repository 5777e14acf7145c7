// How long a page of cloud image results takes to read: the results poller reads one page
// of up to 500 images per poll tick (1 s), so a page must take a small part of that.

#include <benchmark/benchmark.h>

#include "cloud/cloud_image.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/tests/result_page.hpp"

namespace {

void BM_ReadResultPage(benchmark::State& state) {
    const std::string page = tavo::cloud::testing::cloud_image_page_json(500, 5);
    for (auto _ : state) {
        auto doc = tavo::cloud::jsonapi::parse_document(page);
        auto images = tavo::cloud::jsonapi::list_from_document<tavo::cloud::CloudImage>(
            std::get<tavo::cloud::jsonapi::DataDocument>(*doc), &tavo::cloud::read_cloud_image);
        benchmark::DoNotOptimize(images);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_ReadResultPage)->Unit(benchmark::kMillisecond);

}  // namespace
