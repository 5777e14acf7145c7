// Writing the style list the front-end asks for on every visit of the styles page: 1,000
// styles with every optional key set, from the records to the reply body.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "base/time.hpp"
#include "engine/handlers/style_listing_reply.hpp"

namespace tavo::engine::handlers {
namespace {

std::vector<operators::edit::StyleSummary> styles(std::size_t count) {
    std::vector<operators::edit::StyleSummary> out;
    out.reserve(count);
    const auto created = *base::parse_timestamp("2024-05-01T12:30:45Z");
    for (std::size_t i = 0; i < count; ++i) {
        operators::edit::StyleSummary s;
        s.id = base::Uuid::new_v4();
        s.created_at = created;
        s.name = "Wedding style " + std::to_string(i);
        s.status = edit::style::StyleStatus::Complete;
        s.preset_type = edit::style::PresetType::Colour;
        s.purchased_preset_slug = "golden-hour";
        s.purchased = i % 2 == 0;
        s.image_count = 1200 + i;
        s.correction_count = i;
        s.updated_at = created + std::chrono::microseconds(1500 * i);
        s.model_id = base::Uuid::new_v4();
        s.active_sharelink_count = 3;
        s.author = edit::style::StyleAuthor::named("Ana Ruiz");
        s.description = "Soft, warm light for receptions";
        s.links = {"https://example.invalid/ana"};
        s.model_downloaded = true;
        s.cluster_score = 0.8125;
        out.push_back(std::move(s));
    }
    return out;
}

void BM_StyleListReply(benchmark::State& state) {
    const auto list = styles(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = reply_style_list(list);
        bytes = reply.body.size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StyleListReply)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::engine::handlers
