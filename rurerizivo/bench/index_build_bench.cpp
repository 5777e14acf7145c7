// The index build over a synthetic catalog, typed and indexed as the editor's own: every file
// tested on disk (two at a time) and every RAW master's develop settings evaluated once.
// Reports files per second; the Lua cost per image is the monochrome benchmark's.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/index_build.hpp"

namespace {

using namespace tavo::rurerizivo::lrcat_query;
namespace fs = std::filesystem;

// A catalog of `files` RAW masters in 100 folders; every other original exists on disk.
void make_catalog(const fs::path& dir, int files) {
    sqlite3* db = nullptr;
    sqlite3_open((dir / "Bench.lrcat").c_str(), &db);
    std::string sql =
        "BEGIN;"
        "CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, absolutePath);"
        "CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, pathFromRoot, rootFolder);"
        "CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, id_global, folder, "
        "idx_filename, modTime, importHash);"
        "CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global, rootFile, "
        "fileFormat, copyCreationTime, orientation, captureTime, rating, pick, colorLabels, "
        "aspectRatioCache, colorChannels);"
        "CREATE TABLE Adobe_imageDevelopSettings (id_local INTEGER PRIMARY KEY, image INTEGER, "
        "text);"
        "CREATE TABLE Adobe_libraryImageDevelopHistoryStep (id_local INTEGER PRIMARY KEY, "
        "image INTEGER, "
        "dateCreated, hasDevelopAdjustments, name);"
        "CREATE TABLE AgLibraryCollection (id_local INTEGER PRIMARY KEY, name, creationId, "
        "systemOnly);"
        "CREATE TABLE AgLibraryCollectionImage (id_local INTEGER PRIMARY KEY, collection INTEGER, "
        "image INTEGER);"
        "INSERT INTO AgLibraryRootFolder VALUES (1, '" +
        (dir / "photos").string() + "/');";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    for (int f = 0; f < 100; ++f) {
        fs::create_directories(dir / "photos" / std::to_string(f));
        sql = "INSERT INTO AgLibraryFolder VALUES (" + std::to_string(f) + ", '" +
              std::to_string(f) + "/', 1);";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    for (int i = 1; i <= files; ++i) {
        const std::string id = std::to_string(i);
        const std::string folder = std::to_string(i % 100);
        sql = "INSERT INTO AgLibraryFile VALUES (" + id + ", 'F" + id + "-0000', " + folder +
              ", 'IMG_" + id +
              ".CR3', 0, NULL);"
              "INSERT INTO Adobe_images VALUES (" +
              id + ", 'I" + id + "', " + id +
              ", 'RAW', -63113817600, 'AB', NULL, 3, 0, '', 1.5, 3);"
              "INSERT INTO Adobe_imageDevelopSettings (image, text) VALUES (" +
              id +
              ", 's = { Exposure2012 = 0.35, Saturation = -10, ToneCurvePV2012 = { 0, 0, 255, 255 "
              "} }');"
              "INSERT INTO Adobe_libraryImageDevelopHistoryStep (image, dateCreated, "
              "hasDevelopAdjustments, name) VALUES (" +
              id + ", 1.0, 1, 'Exposure');";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        if (i % 2 == 0) std::ofstream(dir / "photos" / folder / ("IMG_" + id + ".CR3")) << "raw";
    }
    // The editor's catalogs type and index what the build joins on; without both its joins
    // scan a table for every image.
    sqlite3_exec(db,
                 "CREATE INDEX index_Adobe_imageDevelopSettings_image ON "
                 "Adobe_imageDevelopSettings (image);"
                 "CREATE INDEX index_Adobe_libraryImageDevelopHistoryStep_imageDate ON "
                 "Adobe_libraryImageDevelopHistoryStep (image, dateCreated);"
                 "CREATE INDEX index_AgLibraryCollectionImage_imageCollection ON "
                 "AgLibraryCollectionImage (image, collection);"
                 "CREATE INDEX index_AgLibraryFile_folder ON AgLibraryFile (folder);",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void BM_IndexBuild(benchmark::State& state) {
    const tavo::base::testing::TempDir dir("rurerizivo-bench");
    make_catalog(dir.path(), static_cast<int>(state.range(0)));
    // Outlives the blocking pool, whose threads hold its executor just after each answer.
    tavo::base::ThreadPool threads("bench-async", 2);
    tavo::base::BlockingPool blocking("bench-blocking", 8);
    IndexBuildSemaphore semaphore(1);
    std::size_t events = 0;
    for (auto _ : state) {
        IndexBuildServices services{dir / "root", semaphore, blocking, {}, {}};
        // The events a build sends: its start and its progress (the completion is one more).
        events = 1;
        services.publish_start = [](const tavo::rurerizivo::LrcatIndexStart&)
            -> boost::asio::awaitable<tavo::base::Result<void>> {
            co_return tavo::base::Result<void>();
        };
        services.publish_progress = [&events](const tavo::rurerizivo::LrcatIndexProgress&)
            -> boost::asio::awaitable<tavo::base::Result<void>> {
            ++events;
            co_return tavo::base::Result<void>();
        };
        tavo::rurerizivo::lrcat_query::LrcatIndexRequest request;
        request.lrcat_path = dir / "Bench.lrcat";
        auto handle = tavo::base::spawn_task(
            threads.executor(), build_index_and_scan_for_files(request, services), "build");
        auto result = handle.wait();
        if (!result.ok()) {
            state.SkipWithError("the build did not run");
            return;
        }
        if (const auto* failure =
                std::get_if<tavo::rurerizivo::LrcatIndexFailure>(&result->outcome)) {
            state.SkipWithError(("the build failed: " + failure->reason_detail).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["events"] = static_cast<double>(events + 1);
}
BENCHMARK(BM_IndexBuild)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
