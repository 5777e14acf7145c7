// Browsing a generated catalog through the engine program as the front-end does: the index is
// built over HTTP, then the catalog's folders and collections are listed (one catalog and
// several), and the thumbnails of a folder and of a collection come back as an image list
// buffer whose JPEGs decode, drawn from the editor's own preview pyramid beside the catalog.
// A catalog that was never indexed has no thumbnails. A catalog the editor has open is read
// as the editor left it, no route creates a file beside a catalog, and a hostile preferences
// text does not stall the recent catalogs.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/operators/image_list_buffer.hpp"
#include "engine/tests/catalog_previews.hpp"
#include "engine/tests/engine_child.hpp"
#include "engine/tests/process_bounds.hpp"
#include "jaypeg/decompressor.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/hostile_catalogs.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using nlohmann::json;
using testing::write_preview_cache;

class CatalogBrowseProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-browse-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "shoot");
        fs::create_directories(dir_ / "other");
        catalog_ = rurerizivo::testing::write_wedding_catalog(dir_ / "shoot");
        unindexed_ = rurerizivo::testing::write_wedding_catalog(dir_ / "other");
        write_preview_cache(dir_ / "shoot");
        child_ = std::make_unique<testing::EngineChild>(dir_);
        ASSERT_TRUE(child_->start(TAVO_ENGINE_BINARY));
        port_ = child_->wait_listening();
        ASSERT_TRUE(port_) << "the engine never listened:\n" << child_->log();
    }
    void TearDown() override {
        child_.reset();
        fs::remove_all(dir_);
    }

    http::testing::Response post(const std::string& target, const json& body) {
        Client client(*port_);
        return client.request("POST", target, {{"Content-Type", "application/json"}}, body.dump());
    }

    // Asks the engine to index the catalog and waits for the index file it writes.
    void build_index(const fs::path& catalog) {
        const json filter = json::object();
        const auto r = post("/edit/lrcat/build_index",
                            {{"lrcat_path", catalog.string()},
                             {"index_batch_id", "batch"},
                             {"index_id", "index"},
                             {"requested_at", 1.5},
                             {"catalogs_image_count_filter_options", filter},
                             {"catalogs_available_image_count_filter_options", filter},
                             {"catalogs_edited_image_count_filter_options", filter},
                             {"catalogs_exports_and_edited_image_count_filter_options", filter}});
        ASSERT_EQ(r.status, 202u) << r.body;
        const fs::path index =
            rurerizivo::lrcat_index_folder(dir_ / "edit" / "derived-data", catalog) / "index.db";
        for (int i = 0; i < 600 && !fs::exists(index); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(index)) << child_->log();
    }

    // id -> number_of_filtered_images of a listing.
    static std::map<std::int64_t, std::uint64_t> counts(const json& entries) {
        std::map<std::int64_t, std::uint64_t> out;
        for (const auto& e : entries) {
            EXPECT_TRUE(e.at("exists").get<bool>()) << e;
            out[e.at("id").get<std::int64_t>()] = e.at("number_of_filtered_images");
        }
        return out;
    }

    fs::path dir_;
    fs::path catalog_;
    fs::path unindexed_;
    std::unique_ptr<testing::EngineChild> child_;
    std::optional<std::uint16_t> port_;
};

TEST_F(CatalogBrowseProcessTest, FoldersCollectionsAndThumbnailsOfAnIndexedCatalog) {
    // Before its index is built a catalog lists nothing, and has no thumbnails.
    auto r = post("/edit/lrcat/folders", {{"lrcat_path", catalog_.string()}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, "[]");
    ASSERT_NO_FATAL_FAILURE(build_index(catalog_));

    r = post("/edit/lrcat/folders", {{"lrcat_path", catalog_.string()}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    const auto folders = json::parse(r.body);
    EXPECT_EQ(counts(folders), (std::map<std::int64_t, std::uint64_t>{{10, 2}, {11, 1}})) << r.body;
    for (const auto& f : folders) {
        const std::string path = f.at("absolute_path");
        EXPECT_EQ(path, (dir_ / "shoot" / "Wedding").string() +
                            (f.at("id") == 10 ? "/Ceremony/" : "/Party/"));
    }

    r = post("/edit/lrcat/collections",
             {{"lrcat_path", catalog_.string()}, {"filters", json::object()}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto collections = json::parse(r.body);
    EXPECT_EQ(counts(collections)[20], 1u) << r.body;
    for (const auto& c : collections) {
        if (c.at("id") == 20) EXPECT_EQ(c.at("name"), "Favourites");
    }

    // Several catalogs at once: each requested path is a key, the one without an index or file
    // maps to an empty list, and a path named twice is one key.
    const std::string missing = (dir_ / "none.lrcat").string();
    r = post("/edit/lrcat/folders/bulk",
             {{"lrcat_paths", {catalog_.string(), missing, catalog_.string()}},
              {"filters", json::object()}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto bulk = json::parse(r.body);
    ASSERT_EQ(bulk.size(), 2u) << r.body;
    EXPECT_EQ(bulk.at(missing), json::array());
    EXPECT_EQ(counts(bulk.at(catalog_.string())), counts(folders));
    r = post(
        "/edit/lrcat/collections/bulk",
        {{"lrcat_paths", {catalog_.string()}}, {"filters", json::object()}, {"style_id", nullptr}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body).at(catalog_.string()), collections);

    // The folder's thumbnail with the default sizes: one JPEG of 846 pixels, drawn from the
    // pyramid level of 1024 pixels.
    r = post("/edit/lrcat/folders/thumbnail",
             {{"lrcat_path", catalog_.string()}, {"folder_ids", {10, 11}}});
    ASSERT_EQ(r.status, 200u) << r.body << child_->log();
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    auto images = operators::read_image_list_buffer(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()));
    ASSERT_TRUE(images.ok()) << images.error().chain();
    ASSERT_EQ(images->size(), 1u);
    auto header = jaypeg::Decompressor().read_header(images->front());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 846u);
    EXPECT_TRUE(jaypeg::Decompressor().decompress(images->front(), 1, false));

    // The collection's, at the sizes asked for.
    r = post("/edit/lrcat/collections/thumbnail",
             {{"collection_id", 20},
              {"lrcat_path", catalog_.string()},
              {"spec", {{"large_size", 300}, {"small_size", 100}, {"multi_item_threshold", 1}}}});
    ASSERT_EQ(r.status, 200u) << r.body;
    images = operators::read_image_list_buffer(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()));
    ASSERT_TRUE(images.ok()) << images.error().chain();
    ASSERT_EQ(images->size(), 1u);
    header = jaypeg::Decompressor().read_header(images->front());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 300u);

    // Sizes that are present must be whole; a folder without an edited colour image, and a
    // catalog that was never indexed, have no thumbnails.
    r = post("/edit/lrcat/folders/thumbnail",
             {{"lrcat_path", catalog_.string()}, {"folder_ids", json::array()}, {"spec", nullptr}});
    EXPECT_EQ(r.status, 400u) << r.body;
    r = post("/edit/lrcat/folders/thumbnail",
             {{"lrcat_path", catalog_.string()}, {"folder_ids", {11}}});
    ASSERT_EQ(r.status, 404u) << r.body;
    EXPECT_EQ(json::parse(r.body).at("errors").at(1).at("detail"),
              "No suitable images found for thumbnails")
        << r.body;
    r = post("/edit/lrcat/folders/thumbnail",
             {{"lrcat_path", unindexed_.string()}, {"folder_ids", {10}}});
    ASSERT_EQ(r.status, 404u) << r.body;
    const auto errors = json::parse(r.body).at("errors");
    ASSERT_GE(errors.size(), 3u) << r.body;
    EXPECT_EQ(errors[0].at("detail"), "No suitable catalog thumbnails found");
    EXPECT_EQ(errors[1].at("detail"), "Failed to get thumbnail source files");
    EXPECT_EQ(errors[2].at("detail"),
              "Failed to open lrcat index file, ensure the index has been built");
}

// Every file below a folder with its size, to show that the routes created nothing there.
std::vector<std::pair<std::string, std::uintmax_t>> files_below(const fs::path& folder) {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        files.emplace_back(name, entry.is_regular_file() ? entry.file_size() : 0);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Seventy thumbnail requests on a catalog whose preview database has a damaged b-tree (its
// table's pages reach one page trillions of times over): each fails within seconds, saying
// why, the engine and its catalog readers together stay within 256 MB above idle and 50 MB of
// disk, other routes answer within a second all the while, and the engine ends within two
// seconds of SIGTERM with such requests in flight.
TEST_F(CatalogBrowseProcessTest, ThumbnailsOfADamagedPreviewDatabaseFailWithinBounds) {
    ASSERT_NO_FATAL_FAILURE(build_index(catalog_));
    rurerizivo::testing::damage_table_btree(
        dir_ / "shoot" / "Catalog Previews.lrdata" / "previews.db", "PyramidLevel");
    const std::string body = json{{"lrcat_path", catalog_.string()}, {"folder_ids", {10}}}.dump();
    ASSERT_NO_FATAL_FAILURE(testing::restart_for_measuring(child_, port_, dir_));
    testing::BoundsWatch watch(child_->pid(), *port_, dir_);
    std::vector<testing::TimedResponse> answers(70);
    std::vector<std::thread> requests;
    for (auto& answer : answers) {
        requests.emplace_back([&, slot = &answer] {
            *slot = testing::timed_post(*port_, "/edit/lrcat/folders/thumbnail", body, 30s);
        });
    }
    for (auto& t : requests) t.join();
    watch.stop();
    for (const auto& answer : answers) {
        EXPECT_NE(answer.status, 0u) << "no answer in " << answer.took.count() << " ms";
        EXPECT_NE(answer.status, 200u);
        EXPECT_LT(answer.took, 15s);
        const bool says_why =
            answer.body.find("too many reads of this catalog") != std::string::npos ||
            answer.body.find("than its deadline") != std::string::npos ||
            answer.body.find("than a catalog's reads take") != std::string::npos;
        EXPECT_TRUE(says_why) << answer.status << " " << answer.body;
    }
    testing::expect_within_bounds(watch);

    testing::expect_ends_soon_after_sigterm(*child_, 8, [&] {
        (void)testing::timed_post(*port_, "/edit/lrcat/folders/thumbnail", body, 10s);
    });
}

TEST_F(CatalogBrowseProcessTest, TheEditorsOpenCatalogIsReadAsItLeftItWithNothingBesideIt) {
    // The editor has the catalog open in WAL mode: an import of one photo is committed to the
    // catalog's -wal only, and a write of its own is under way.
    sqlite3* editor = nullptr;
    ASSERT_EQ(sqlite3_open(catalog_.c_str(), &editor), SQLITE_OK);
    const auto exec = [&](const char* sql) {
        return sqlite3_exec(editor, sql, nullptr, nullptr, nullptr);
    };
    ASSERT_EQ(exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                   "INSERT INTO AgLibraryImport VALUES (7, '2024-06-01T10:00:00Z', 1);"
                   "INSERT INTO AgLibraryFile VALUES (170, 'F70', 10, 'N.CR3', 1.0, "
                   "'x:N.CR3:30');"
                   "INSERT INTO Adobe_images (id_local, id_global, rootFile, fileFormat) "
                   "VALUES (2070, 'IMG-N', 170, 'RAW');"
                   "INSERT INTO AgLibraryImportImage (import, image) VALUES (7, 2070);"),
              SQLITE_OK);
    ASSERT_EQ(exec("BEGIN IMMEDIATE; INSERT INTO AgLibraryImport VALUES (8, "
                   "'2024-06-02T10:00:00Z', 0);"),
              SQLITE_OK);
    // The other catalog is in WAL mode too, and closed: it has no -wal.
    {
        sqlite3* closed = nullptr;
        ASSERT_EQ(sqlite3_open(unindexed_.c_str(), &closed), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(closed, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(closed);
    }
    const auto open_before = files_below(dir_ / "shoot");
    const auto closed_before = files_below(dir_ / "other");
    ASSERT_TRUE(std::any_of(open_before.begin(), open_before.end(),
                            [](const auto& f) { return f.first == "Catalog.lrcat-wal"; }));
    ASSERT_TRUE(std::none_of(closed_before.begin(), closed_before.end(),
                             [](const auto& f) { return f.first == "Catalog.lrcat-wal"; }));

    for (const fs::path& catalog : {catalog_, unindexed_}) {
        ASSERT_NO_FATAL_FAILURE(build_index(catalog));
        auto r =
            post("/edit/lrcat/import_history", {{"lrcat_path", catalog.string()}, {"limit", 1}});
        ASSERT_EQ(r.status, 200u) << r.body;
        if (catalog == catalog_) {
            EXPECT_EQ(json::parse(r.body),
                      json::parse(R"([{"import_date":"2024-06-01T10:00:00Z","image_count":1}])"));
        }
        r = post("/edit/lrcat/imported_files",
                 {{"lrcat_path", catalog.string()},
                  {"files", {(catalog.parent_path() / "Wedding/Ceremony/IMG_0001.CR3").string()}}});
        EXPECT_EQ(r.status, 200u) << r.body;
        r = post("/edit/lrcat/folders", {{"lrcat_path", catalog.string()}});
        EXPECT_EQ(r.status, 200u) << r.body;
        r = post("/edit/lrcat/collections",
                 {{"lrcat_path", catalog.string()}, {"filters", json::object()}});
        EXPECT_EQ(r.status, 200u) << r.body;
        r = post("/edit/lrcat/folders/thumbnail",
                 {{"lrcat_path", catalog.string()}, {"folder_ids", {10, 11}}});
        EXPECT_TRUE(r.status == 200u || r.status == 404u) << r.body;
    }
    EXPECT_EQ(files_below(dir_ / "shoot"), open_before);
    EXPECT_EQ(files_below(dir_ / "other"), closed_before);
    EXPECT_EQ(exec("COMMIT;"), SQLITE_OK);
    sqlite3_close(editor);
}

// The editor writes an import in rollback-journal mode, so large that its pages reach the
// catalog before the commit, and is killed inside it. No route lists that import: while the
// journal stands the catalog answers that it is being written; once the editor's next open
// has rolled it back, the routes read the catalog as committed, and nothing else appeared
// beside it.
TEST_F(CatalogBrowseProcessTest, AnImportNeverCommittedIsListedByNoRoute) {
    ASSERT_NO_FATAL_FAILURE(build_index(catalog_));
    const auto files_before = files_below(dir_ / "shoot");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* editor = nullptr;
        sqlite3_open(catalog_.c_str(), &editor);
        sqlite3_exec(editor,
                     "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 1; BEGIN;"
                     "INSERT INTO AgLibraryImport VALUES (9, '2031-01-01T00:00:00Z', 1);"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                     "WHERE i < 5000) INSERT INTO AgLibraryImportImage (import, image) "
                     "SELECT 9, 1000 FROM n;",
                     nullptr, nullptr, nullptr);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(catalog_.string() + "-journal"));

    const json history = {{"lrcat_path", catalog_.string()}, {"limit", 5}};
    for (int i = 0; i < 2; ++i) {
        const auto r = post("/edit/lrcat/import_history", history);
        EXPECT_NE(r.status, 200u) << r.body;
        EXPECT_EQ(r.body.find("2031-01-01"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("catalog is being written"), std::string::npos) << r.body;
    }
    EXPECT_TRUE(fs::exists(catalog_.string() + "-journal"));

    rurerizivo::testing::run_sql(catalog_, "SELECT COUNT(*) FROM AgLibraryImport;");
    ASSERT_FALSE(fs::exists(catalog_.string() + "-journal"));
    const auto r = post("/edit/lrcat/import_history", history);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body.find("2031-01-01"), std::string::npos) << r.body;
    EXPECT_FALSE(json::parse(r.body).empty()) << r.body;
    EXPECT_EQ(files_below(dir_ / "shoot"), files_before);
}

// The editor's start-up preferences hold a text that would search for ever: the recent
// catalogs still answer, with none, and the engine goes on answering.
TEST_F(CatalogBrowseProcessTest, RecentCatalogsAnswerWhenThePreferencesTextIsHostile) {
    const fs::path prefs = dir_ / "Library/Application Support/Adobe/Lightroom/Preferences" /
                           "Lightroom Classic CC 7 Startup Preferences.agprefs";
    fs::create_directories(prefs.parent_path());
    const std::vector<std::string> hostile = {
        "prefs = { recentLibraries20 = \"recentLibraries = { string.find("
        "string.rep('a', 3000), string.rep('a-', 40) .. 'b') }\" }",
        // A loop in C through a metamethod, where no instruction count ever runs.
        "local t = setmetatable({}, {__index = table.concat}) "
        "prefs = {x = table.concat(t, '', 1, math.maxinteger)}",
        "prefs = { recentLibraries20 = \"local t = setmetatable({}, {__index = table.concat}) "
        "recentLibraries = { table.unpack(t, 1, 100000000) }\" }",
    };
    for (const auto& text : hostile) {
        std::ofstream(prefs) << text;
        for (int i = 0; i < 8; ++i) {
            Client client(*port_);
            const auto r = client.request("GET", "/edit/lrcat/recent", {}, "");
            ASSERT_EQ(r.status, 200u) << r.body;
            EXPECT_EQ(json::parse(r.body), json::parse(R"({"recent_catalogs":[]})"));
        }
    }
    EXPECT_NE(child_->log().find("Failed to get recent catalogs"), std::string::npos)
        << child_->log();
}

}  // namespace
}  // namespace tavo::engine
