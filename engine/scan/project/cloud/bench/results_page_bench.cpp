// How long saving one page of cloud results takes: the poller asks for up to 500 images
// a second, so a full page of photos with five faces each must be saved well within the
// time the service takes to fill the next one. Each photo is one transaction, one status
// update, one read back and one event.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/concurrency/stop.hpp"
#include "cloud/cloud_image.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/tests/result_page.hpp"
#include "engine/scan/project/cloud/results.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"

namespace {

using namespace tavo;

void BM_SaveCloudResultsPage(benchmark::State& state) {
    const auto images_per_page = static_cast<std::size_t>(state.range(0));
    const std::string text = cloud::testing::cloud_image_page_json(images_per_page, 5);
    auto doc = cloud::jsonapi::parse_document(text);
    auto images = cloud::jsonapi::list_from_document<cloud::CloudImage>(
                      std::get<cloud::jsonapi::DataDocument>(*doc), &cloud::read_cloud_image)
                      .value();
    // The generated faces name a body each; the page carries one per image, so every face
    // points at that one.
    for (auto& image : images) {
        for (auto& face : *image.metadata->faces) face.body_id = image.metadata->bodies->at(0).id;
    }

    query::testing::TestDb db;
    db.project(1, ", project_type", ", 1");
    db.exec("BEGIN");
    for (const auto& image : images) {
        db.exec(fmt::format(
            "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, 17, '/p/{}')",
            image.id.to_simple(), query::testing::lit(1), image.file_path));
    }
    db.exec("COMMIT");
    base::StopSource shutdown;
    auto notifier = engine::sse::SseNotifier::create(shutdown.token());
    auto context = engine::scan::testing::make_context(db.pool(), notifier);

    for (auto _ : state) {
        // A new run each time: every photo is stored, marked and announced.
        engine::scan::project::cloud::CloudResultsTracker tracker;
        for (const auto& image : images) tracker.planned.insert(image.id);
        auto saved =
            engine::scan::project::cloud::save_cloud_results_page(images, tracker, *context);
        if (!saved.ok()) {
            state.SkipWithError(saved.error().chain().c_str());
            break;
        }
        benchmark::DoNotOptimize(tracker.saved.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * images_per_page));
}
BENCHMARK(BM_SaveCloudResultsPage)->Arg(500)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
