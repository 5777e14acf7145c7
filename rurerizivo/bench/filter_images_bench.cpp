// filter_images over an index of 100,000 images: the plain count, a folder choice, and the
// heaviest filter (every colour label, each one sixteen LIKE tests, plus stars and picks).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/filtered_entries.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace {

using namespace tavo::rurerizivo;
using namespace tavo::rurerizivo::lrcat_query;

constexpr int kImages = 100'000;

struct Index {
    Index() {
        std::vector<testing::IndexImage> images;
        std::vector<testing::IndexMembership> memberships;
        const char* labels[] = {"", "Red", "Rot", "Blue", "グリーン", "Lila"};
        for (int i = 1; i <= kImages; ++i) {
            testing::IndexImage image;
            image.image_id = i;
            // Spreads the images evenly: 100,000 over 200 folder ids gives 500 images each.
            image.folder_id = i % 200;
            image.color_labels = labels[i % 6];
            // Label and rating follow the same remainder, so they go together: remainder 0 has an
            // empty label and no rating, 1 is "Red" with rating 1, 3 is "Blue" with rating 3.
            // Changing one cycle changes how many images pass the combined filter.
            if (i % 6 != 0) image.rating = i % 6;
            // Cycles through -1, 0 and 1. As 3 divides 6, this is tied to the rating too: rating 3
            // always comes with -1 and rating 5 with 1.
            image.pick_status = (i % 3) - 1;
            image.edit_count = i % 4;
            image.export_count = i % 7 == 0 ? 1 : 0;
            image.last_history_step_timestamp = 600000000.0 + i;
            // Each tenth image lacks its file, but those are multiples of 5 and so have a smart
            // preview. Every image therefore has at least one of the two.
            image.file_exists = i % 10 != 0;
            image.smart_preview_exists = i % 5 == 0;
            images.push_back(image);
            // Every third image gets one membership, 33,333 in all.
            if (i % 3 == 0) memberships.push_back({i % 50, i});
        }
        testing::write_index_db(path, images, memberships);
    }
    tavo::base::testing::TempDir dir{"rurerizivo-bench"};
    std::filesystem::path path = dir / "index.db";
};

// Built on the first call and shared by the three benchmarks, so the costly set-up happens once.
Index& shared_index() {
    static Index index;
    return index;
}

void run(benchmark::State& state, const std::vector<LrcatImageContainer>& containers,
         const LrcatFilteringOptions& filters) {
    // Opening the connection, and building the index on first use, stay outside the timed loop;
    // only the queries are measured.
    auto connection = LrcatConnection::open(shared_index().path);
    if (!connection.ok()) {
        state.SkipWithError(connection.error().chain().c_str());
        return;
    }
    std::int64_t count = 0;
    for (auto _ : state) {
        auto result = filter_images(*connection, containers, filters);
        if (!result.ok()) {
            // A failed query marks the run as skipped with its error, so no timing is reported for
            // it.
            state.SkipWithError(result.error().chain().c_str());
            return;
        }
        count = result->unique_images_count;
        benchmark::DoNotOptimize(count);
    }
    state.counters["images"] = static_cast<double>(count);
}

void BM_FilterImagesAll(benchmark::State& state) { run(state, {}, {}); }

void BM_FilterImagesFolder(benchmark::State& state) {
    run(state, {LrcatImageContainer::folder(7), LrcatImageContainer::collection(3)}, {});
}

void BM_FilterImagesEveryLabel(benchmark::State& state) {
    LrcatFilteringOptions filters;
    filters.color_labels = {LrcatColorLabel::Red, LrcatColorLabel::Yellow, LrcatColorLabel::Green,
                            LrcatColorLabel::Blue, LrcatColorLabel::Purple};
    filters.star_ratings = {LrcatStarRating::ThreeStars, LrcatStarRating::FiveStars};
    filters.picked_status = {LrcatPickedStatus::Flagged, LrcatPickedStatus::Unflagged};
    filters.file_or_smart_preview_exists = true;
    run(state, {}, filters);
}

BENCHMARK(BM_FilterImagesAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterImagesFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterImagesEveryLabel)->Unit(benchmark::kMillisecond);

}  // namespace
