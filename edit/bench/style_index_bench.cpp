// The style index reader and writer on a 2,000-style index, the size of a large catalogue.

#include <string>

#include <benchmark/benchmark.h>

#include "edit/style/index.hpp"

namespace {

using namespace tavo::edit::style;

std::string big_index(int styles) {
    DownloadableStyleIndex index;
    index.version = 17;
    for (int i = 0; i < styles; ++i) {
        StyleInfo s;
        tavo::base::Uuid::Bytes a{}, b{};
        a[0] = static_cast<std::uint8_t>(i);
        a[1] = static_cast<std::uint8_t>(i >> 8);
        b[2] = static_cast<std::uint8_t>(i);
        s.id = tavo::base::Uuid(a);
        s.version_id = tavo::base::Uuid(b);
        s.created_at = tavo::base::Timestamp(std::chrono::seconds(1'700'000'000 + i));
        s.name = "Style number " + std::to_string(i);
        s.allow_corrections = true;
        s.status = StyleStatus::Complete;
        s.image_count = 250;
        s.author = StyleAuthor::named("Author " + std::to_string(i % 40));
        s.description = "A warm, soft look for outdoor ceremonies and receptions.";
        s.links = {"https://example.com/a", "https://example.com/b"};
        s.cluster_score = 0.25 * i;
        s.project_info = PresetProjectInfo{PresetType::Colour, "slug-" + std::to_string(i), {}};
        index.styles.push_back(std::move(s));
    }
    return *write_style_index(index);
}

void BM_ReadStyleIndex2000(benchmark::State& state) {
    const auto text = big_index(2000);
    for (auto _ : state) {
        auto index = read_style_index(text);
        benchmark::DoNotOptimize(index);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStyleIndex2000)->Unit(benchmark::kMillisecond);

void BM_WriteStyleIndex2000(benchmark::State& state) {
    const auto index = *read_style_index(big_index(2000));
    for (auto _ : state) {
        auto text = write_style_index(index);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteStyleIndex2000)->Unit(benchmark::kMillisecond);

}  // namespace
