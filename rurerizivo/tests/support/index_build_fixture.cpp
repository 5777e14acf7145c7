#include "rurerizivo/tests/support/index_build_fixture.hpp"

#include <sqlite3.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "rurerizivo/lrcat_query/index_build.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::rurerizivo::testing {

namespace fs = std::filesystem;

fs::path build_catalog_index(const fs::path& catalog, const fs::path& index_root) {
    using namespace lrcat_query;
    // The async thread outlives the blocking ones: a finished blocking job may still hold its
    // executor until its thread lets the job go.
    base::ThreadPool threads("test-async", 1);
    base::BlockingPool blocking("test-blocking", 2);
    IndexBuildSemaphore semaphore(1);
    IndexBuildServices services{index_root, semaphore, blocking, {}, {}};
    LrcatIndexRequest request;
    request.lrcat_path = catalog;
    auto built = base::spawn_task(threads.executor(),
                                  build_index_and_scan_for_files(request, services), "build")
                     .wait();
    if (!built.ok()) throw std::runtime_error("the index build did not finish");
    if (const auto* failure = std::get_if<LrcatIndexFailure>(&built->outcome)) {
        throw std::runtime_error("the index build failed: " + failure->reason_detail);
    }
    return lrcat_index_path(index_root, catalog);
}

fs::path write_wedding_catalog(const fs::path& folder) {
    const fs::path catalog = folder / "Catalog.lrcat";
    load_small_catalog(catalog);
    run_sql(catalog,
            "UPDATE AgLibraryRootFolder SET absolutePath = '" + (folder / "Wedding").string() +
                "/';"
                "INSERT INTO AgLibraryFile VALUES (103, '3C4D5E6F-7081-92A3-B4C5-D6E7F8091A2B', "
                "11, 'IMG_0004.CR3', 600000030.0, 'h4');"
                "INSERT INTO Adobe_images VALUES (1004, 'A0000000-0000-0000-0000-000000000004', "
                "103, 'RAW', -63113817600, 'AB', '2019-05-04T14:00:00', 4, 0, '', 1.5, 3);"
                "INSERT INTO Adobe_imageDevelopSettings VALUES (4, 1004, 's = { }');");
    for (const char* file :
         {"Wedding/Ceremony/IMG_0001.CR3", "Wedding/Party/IMG_0004.CR3",
          "Catalog Smart Previews.lrdata/1/1A2B/1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809.dng"}) {
        fs::create_directories((folder / file).parent_path());
        std::ofstream(folder / file) << "bytes";
    }
    return catalog;
}

fs::path write_edited_catalog(const fs::path& folder, const std::vector<EditedLook>& looks) {
    fs::create_directories(folder);
    const fs::path catalog = folder / "Catalog.lrcat";
    load_small_catalog(catalog);
    std::string sql =
        "DELETE FROM Adobe_images; DELETE FROM AgLibraryFile; DELETE FROM "
        "Adobe_imageDevelopSettings; DELETE FROM Adobe_libraryImageDevelopHistoryStep; "
        "DELETE FROM AgLibraryCollectionImage; DELETE FROM AgLibraryImportImage;"
        "UPDATE AgLibraryRootFolder SET absolutePath = '" +
        (folder / "Shoot").string() + "/';";
    int first = 1;
    for (const auto& look : looks) {
        if (look.count <= 0) continue;
        const int last = first + look.count - 1;
        const std::string n = fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {}) ", first,
            last);
        std::string text = look.develop_text;
        for (std::size_t at = text.find('\''); at != std::string::npos;
             at = text.find('\'', at + 2)) {
            text.insert(at, 1, '\'');
        }
        sql += n +
               "INSERT INTO AgLibraryFile SELECT 10000 + i, printf('F%08d', i), 10, "
               "printf('IMG_%05d.CR3', i), 600000000.0, printf('h%d', i) FROM n;" +
               n +
               fmt::format(
                   "INSERT INTO Adobe_images SELECT 20000 + i, printf('I%08d', i), 10000 + i, "
                   "'RAW', -63113817600, 'AB', '2019-05-04T12:00:00', 0, 0, '', 1.5, {} FROM n;",
                   look.monochrome ? 1 : 3) +
               n + "INSERT INTO Adobe_imageDevelopSettings SELECT 30000 + i, 20000 + i, '" + text +
               "' FROM n;" + n +
               "INSERT INTO Adobe_libraryImageDevelopHistoryStep SELECT 40000 + i, 20000 + i, "
               "600001000.0 + i, 1, 'Exposure' FROM n;";
        first = last + 1;
    }
    run_sql(catalog, sql);
    fs::create_directories(folder / "Shoot" / "Ceremony");
    for (int i = 1; i < first; ++i) {
        std::ofstream(folder / "Shoot" / "Ceremony" / fmt::format("IMG_{:05}.CR3", i)) << "raw";
    }
    return catalog;
}

fs::path write_synthetic_catalog(const fs::path& dir, int files) {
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
    return dir / "Bench.lrcat";
}

}  // namespace tavo::rurerizivo::testing
