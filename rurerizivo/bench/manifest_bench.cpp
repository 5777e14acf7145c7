// A style's manifest fed from an index of 100,000 images: recording the catalog with half its
// folders and some collections, and then withdrawing most of those folders again (the orphan
// removal), each on a fresh manifest; and a split of a tenth of its images into a new
// style's manifest.

#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace {

using namespace tavo::rurerizivo;
using namespace tavo::rurerizivo::lrcat_query;

// Times three changes to a manifest database: recording a catalog, withdrawing folders from it and
// splitting images off. All three draw on one index database, built on first use, and keep their
// manifests under its temporary directory with separate names. The first two make a new manifest
// each round with the timer paused, then time one transaction from BEGIN to COMMIT. The split
// builds its source once, before the loop, and times the whole call.
constexpr int kImages = 100'000;
constexpr int kFolders = 200;

struct Index {
    Index() {
        std::vector<testing::IndexImage> images;
        std::vector<testing::IndexMembership> memberships;
        for (int i = 1; i <= kImages; ++i) {
            testing::IndexImage image;
            image.image_id = i;
            // Folders are 0 to 199 with 500 images each, so a selection of folders 0 to 99 covers
            // 50,000 images.
            image.folder_id = i % kFolders;
            if (i % 6 != 0) image.rating = i % 6;
            image.last_history_step_timestamp = 600000000.0 + i;
            image.file_exists = i % 10 != 0;
            // An image without its file, such as 10 or 20, still has a smart preview, since a
            // multiple of 10 is also one of 5.
            image.smart_preview_exists = i % 5 == 0;
            images.push_back(image);
            // A third of the images are also in one of 50 collections. Image 150 is in folder 150
            // and collection 0, so a selection of collections 0 to 9 reaches images outside
            // folders 0 to 99.
            if (i % 3 == 0) memberships.push_back({i % 50, i});
        }
        testing::write_index_db(path, images, memberships);
    }
    tavo::base::testing::TempDir dir{"rurerizivo-bench"};
    std::filesystem::path path = dir / "index.db";
};

Index& shared_index() {
    static Index index;
    return index;
}

TrainingData selection(int folders, int collections) {
    TrainingData data;
    data.lrcat_path = "/Volumes/Work/Main.lrcat";
    for (int i = 0; i < folders; ++i) data.folder_ids.push_back(i);
    for (int i = 0; i < collections; ++i) data.collection_ids.push_back(i);
    return data;
}

// An empty manifest at `path`, replacing any earlier one.
std::optional<LrcatConnection> fresh_manifest(benchmark::State& state,
                                              const std::filesystem::path& path) {
    // Without this the schema would be created over the tables of the round before. No error
    // arises when there is no file yet, and the last round's connection is already gone, since it
    // lives in the loop body.
    std::filesystem::remove(path);
    auto db = LrcatConnection::open_read_write(path.native());
    if (!db.ok() || !create_manifest_schema(*db).ok()) {
        // The state is marked as skipped here, so a caller that gets nullopt only has to return.
        state.SkipWithError("cannot create the manifest");
        return std::nullopt;
    }
    return std::move(db).value();
}

void BM_AddLrcatToManifest(benchmark::State& state) {
    const auto& index = shared_index();
    const auto data = selection(kFolders / 2, 10);
    const auto manifest = index.dir / "add.db";
    std::int64_t images = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto db = fresh_manifest(state, manifest);
        if (!db) return;
        auto attached = attach_lrcat_index_database(*db, index.path);
        state.ResumeTiming();
        // One transaction spans the whole change, as SQLite otherwise commits each statement by
        // itself. The COMMIT is timed too, so the cost of writing the pages out is counted.
        auto begun = execute_single(*db, "BEGIN DEFERRED");
        auto added = add_lrcat_to_manifest(*db, data);
        auto committed = execute_single(*db, "COMMIT");
        if (!attached.ok() || !begun.ok() || !added.ok() || !committed.ok()) {
            state.SkipWithError("the catalog could not be recorded");
            return;
        }
        state.PauseTiming();
        auto count = query_once(*db, "SELECT count(*) AS n FROM lrcat_images", {},
                                [](const Row& row) { return row.get_i64("n"); });
        images = count.value_or(0);
        // The timer has to be running when the body ends, because the next round begins by pausing
        // it. Closing db therefore falls into the timed part.
        state.ResumeTiming();
    }
    state.counters["images"] = static_cast<double>(images);
}

void BM_WithdrawFoldersFromManifest(benchmark::State& state) {
    const auto& index = shared_index();
    const auto before = selection(kFolders / 2, 10);
    const auto after = selection(10, 10);
    LrcatDiff change;
    for (int i = 10; i < kFolders / 2; ++i) {
        // These 90 folders, 10 to 99, are the ones in before but not in after, and the three must
        // stay in step. Image 51 is in deleted folder 51 and also in collection 1, which stays
        // selected, while image 11 is in deleted folder 11 and no collection, so the data holds
        // both cases.
        change.folders_diff.entries.insert({DiffKind::Deleted, LrcatIdLocal{i}});
    }
    const auto manifest = index.dir / "withdraw.db";
    for (auto _ : state) {
        state.PauseTiming();
        auto db = fresh_manifest(state, manifest);
        if (!db) return;
        {
            auto attached = attach_lrcat_index_database(*db, index.path);
            if (!attached.ok() || !add_lrcat_to_manifest(*db, before).ok()) {
                state.SkipWithError("the catalog could not be recorded");
                return;
            }
        }
        state.ResumeTiming();
        auto begun = execute_single(*db, "BEGIN DEFERRED");
        auto updated = update_lrcat_in_manifest(*db, after, change);
        auto committed = execute_single(*db, "COMMIT");
        if (!begun.ok() || !updated.ok() || !committed.ok()) {
            state.SkipWithError("the withdrawal failed");
            return;
        }
    }
}

// A tenth of a 50,000-image manifest split into a new style's manifest.
void BM_SplitTrainingDataManifest(benchmark::State& state) {
    const auto& index = shared_index();
    const auto data = selection(kFolders / 2, 10);
    const auto source = index.dir / "split-source" / "assets.db";
    // SQLite can create a missing database file but not its directory.
    std::filesystem::create_directories(source.parent_path());
    {
        // db closes at the end of this block, before the split is handed the file's path.
        auto db = fresh_manifest(state, source);
        if (!db) return;
        auto attached = attach_lrcat_index_database(*db, index.path);
        if (!attached.ok() || !add_lrcat_to_manifest(*db, data).ok()) {
            state.SkipWithError("the catalog could not be recorded");
            return;
        }
    }
    std::vector<ManifestImage> images;
    // Ids 1, 11, 21 and so on up to 99,991: 10,000 entries, the number the counter reports.
    for (int i = 1; i <= kImages; i += 10) images.push_back({1, i});
    const auto target = index.dir / "split-target" / "assets.db";
    for (auto _ : state) {
        auto split = split_training_data_manifest(source, target, images);
        if (!split.ok()) {
            state.SkipWithError(split.error().chain().c_str());
            return;
        }
    }
    state.counters["images"] = static_cast<double>(images.size());
}

BENCHMARK(BM_AddLrcatToManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WithdrawFoldersFromManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitTrainingDataManifest)->Unit(benchmark::kMillisecond);

}  // namespace
