// Benchmarks of an export run's preparation: naming a 5,000-photo wedding by a pattern
// into a destination that already holds half of the names (one existence check per
// candidate), building the job file of one photo with a full recipe and metadata edits,
// and a sync-only run's selection and ordering of the wedding by a filter and an order
// list that reverses it.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/export/rename_patterns.hpp"
#include "desktop/export/vision_job.hpp"
#include "desktop/export/workflow_run.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

std::vector<PhotoItemMetadata> plan_wedding(int count) {
    std::vector<PhotoItemMetadata> photos;
    for (int i = 0; i < count; ++i) {
        PhotoItemMetadata p;
        p.stem = fmt::format("IMG_{:04}", i);
        p.file_name = p.stem + (i % 2 == 0 ? ".CR3" : ".JPG");
        p.file_path = "/Shoots/Wedding/" + p.file_name;
        p.id = p.file_name;
        p.capture_timestamp_ms = 1710001800000 + i * 1000LL;
        photos.push_back(std::move(p));
    }
    return photos;
}

void BM_PlanOutputNamesOfAWedding(benchmark::State& state) {
    constexpr int kPhotos = 5000;
    testing::TempDir dir;
    for (int i = 0; i < kPhotos; i += 2)
        std::ofstream(dir.path() / fmt::format("Wedding_{:04}.jpg", i + 1)) << "x";
    const auto photos = plan_wedding(kPhotos);
    WorkflowPipelineConfig config = default_workflow_config();
    config.rename_pattern = "{project}_{seq}";
    for (auto _ : state) {
        auto plan = plan_output_names(photos, dir.path(), config, "/Shoots/Wedding", false, "JPEG");
        benchmark::DoNotOptimize(plan.data());
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_PlanOutputNamesOfAWedding)->Unit(benchmark::kMillisecond);

void BM_ExportJobText(benchmark::State& state) {
    const PhotoItemMetadata photo = plan_wedding(1).front();
    BlendFilmRecipe recipe;
    recipe.point_colors.assign(16, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f});
    for (int i = 0; i < 32; ++i) recipe.curves.rgb.push_back({i * 8.0f, i * 7.9f});
    PhotoMetadataEdits edits;
    edits.title = "Lễ cưới";
    edits.keywords = {"cưới", "cô dâu", "chú rể"};
    edits.gps_lat = 10.77;
    edits.gps_lon = 106.7;
    const NormalizedExportSettings settings;
    for (auto _ : state) {
        auto text = export_job_text(photo, recipe, settings, edits, std::nullopt);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_ExportJobText)->Unit(benchmark::kMicrosecond);

void BM_SyncRunSelectsAndOrdersAWedding(benchmark::State& state) {
    constexpr int kPhotos = 5000;
    auto photos = plan_wedding(kPhotos);
    for (int i = 0; i < kPhotos; ++i) photos[i].stars = static_cast<std::uint8_t>(i % 6);
    WorkflowPipelineConfig config = default_workflow_config();
    config.target_app = "none";
    config.copy_to_subfolder = "";
    config.filter.min_stars = 1;
    for (int i = kPhotos - 1; i >= 0; --i) config.photo_order.push_back(photos[i].file_path);
    WorkflowCancellation control;
    const WorkflowServices services;
    for (auto _ : state) {
        auto result =
            run_workflow("", photos, config, default_recipe(), std::nullopt, control, services);
        benchmark::DoNotOptimize(result.ok());
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
}
BENCHMARK(BM_SyncRunSelectsAndOrdersAWedding)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo::desktop
