// The catalog index built from the catalog the sqlite3 shell loaded and a real file tree: its
// schema, rows, events and counts, a rebuild, the failures, the statistics, the semaphore and
// the progress step.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/index_build.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/statistics.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "rurerizivo/tests/support/hostile_catalogs.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Creates the parent folders first, since opening a stream for writing creates the file but no
// folder. Binary mode keeps the bytes as given.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every row of every table, as text, for comparing two builds.
std::string dump(const fs::path& index) {
    // An index that cannot be opened becomes text with its reason, so a failed comparison shows
    // why instead of stopping the helper.
    auto db = LrcatConnection::open(index);
    if (!db.ok()) return "unopenable: " + db.error().chain();
    std::string out;
    for (const char* table :
         {"lrcat_folders", "lrcat_collections", "lrcat_images", "lrcat_collection_images"}) {
        // Sorting by the row's text makes the result independent of the order in which a build
        // inserted its rows.
        auto rows = query(*db,
                          std::string("SELECT quote(json_array(*)) AS r FROM (SELECT * FROM ") +
                              table + ") ORDER BY r",
                          {}, [](const Row& row) { return row.get_text("r"); });
        out += std::string(table) + ":";
        for (const auto& row : rows.value_or({})) out += row + ";";
        out += "\n";
    }
    return out;
}

// Each test gets a catalog whose root folder is a real folder on disk, a request for it, and the
// services a build needs. build() runs one build to its end on threads_ and blocking_, while its
// events are collected in starts_ and progress_. Both lists grow over all builds of a test, so a
// test that checks a later build's events clears them or expects them empty.
class IndexBuild : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::load_small_catalog(catalog_);
        // The root path points into the temporary folder, so the build looks for originals where
        // the files below are written. It ends with a slash like the other root paths.
        const std::string root = (dir_ / "Wedding").string() + "/";
        testing::run_sql(
            catalog_,
            "UPDATE AgLibraryRootFolder SET absolutePath = '" + root +
                "';"
                // Image 1000: five steps, two with adjustments, one an export.
                "INSERT INTO Adobe_libraryImageDevelopHistoryStep (image, dateCreated, "
                "hasDevelopAdjustments, name) VALUES (1000, 1.0, -1, 'Import'), (1000, 2.0, -1, "
                "'Crop'), (1000, 3.0, -1, 'Reset'), (1001, 4.0, -1, 'Corvel: Auto'),"
                " (1001, 5.0, -1, 'corvel: again');"
                // A virtual copy of 1000, in collection 20: never indexed.
                "INSERT INTO Adobe_images VALUES (1003, 'VC', 100, 'RAW', 600000000.0, 'AB', NULL, "
                "NULL, NULL, NULL, 1.0, 3);"
                "INSERT INTO AgLibraryCollectionImage (collection, image) VALUES (20, 1003);"
                // A smart collection: not a regular one.
                "INSERT INTO AgLibraryCollection VALUES (22, 'Smart', "
                "'com.adobe.ag.library.smart_collection', 0);");
        // The original of image 1000. A few bytes are enough, because the tests depend on the file
        // being there and not on its content. The other two originals are not written.
        write(dir_ / "Wedding/Ceremony/IMG_0001.CR3", "raw");
        // The smart preview of image 1001, in the folder beside the catalog that carries the
        // catalog's name. The two subfolders are the first character and the first four characters
        // of the file's name.
        write(
            dir_ / "Catalog Smart Previews.lrdata/1/1A2B/1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809.dng",
            "dng");
        request_.lrcat_path = catalog_;
        request_.index_batch_id = "batch-1";
        request_.index_id = "index-1";
        request_.requested_at = 1700000000.5;
        // These three filters decide which images the analytics counts of the result take in. They
        // are separate from the rows that go into the index.
        request_.catalogs_available_image_count_filter_options.file_or_smart_preview_exists = true;
        request_.catalogs_edited_image_count_filter_options.history_steps =
            LrcatHistoryStepFilter::Edited;
        request_.catalogs_exports_and_edited_image_count_filter_options.history_steps =
            LrcatHistoryStepFilter::EditedAndExported;
    }

    // Runs one build and blocks until it has finished, so the test can read starts_ and progress_
    // afterwards without a lock. Without a clock in `now`, the services keep the clock they have
    // by default.
    LrcatIndexCompletion build(std::function<IndexProgressStep::Clock::time_point()> now = {}) {
        IndexBuildServices services{dir_ / "root", semaphore_, blocking_, {}, {}};
        if (now) services.now = now;
        services.publish_start =
            [this](const LrcatIndexStart& start) -> boost::asio::awaitable<base::Result<void>> {
            // The event is recorded before the refusal, so a refused event still shows up in the
            // list. The same holds for progress items below.
            starts_.push_back(start);
            if (refuse_start_) co_return base::Error("channel closed");
            co_return base::Result<void>();
        };
        services.publish_progress =
            [this](const LrcatIndexProgress& item) -> boost::asio::awaitable<base::Result<void>> {
            progress_.push_back(item);
            if (refuse_progress_) co_return base::Error("channel closed");
            co_return base::Result<void>();
        };
        auto handle = base::spawn_task(threads_.executor(),
                                       build_index_and_scan_for_files(request_, services), "build");
        auto result = handle.wait();
        EXPECT_TRUE(result.ok());
        // If the task itself failed, the expectation above has already recorded it. The empty
        // completion just lets the test go on to its own checks.
        return result.ok() ? *result : LrcatIndexCompletion{};
    }
    // The index path is derived from the root and the catalog's path, so a second build of
    // catalog_ writes to the same place. A test that changes request_.lrcat_path has to work out
    // its own path.
    fs::path index() const { return lrcat_index_path(dir_ / "root", catalog_); }

    // Declared first because catalog_ uses it, and destroyed last, after the pools, so no job
    // still works in the folder when it is removed.
    base::testing::TempDir dir_{"rurerizivo"};
    fs::path catalog_ = dir_ / "Catalog.lrcat";
    LrcatIndexRequest request_;
    // One permit, shared by the builds that go through build(). ARefusedEventFailsTheBuild runs
    // two builds on it, so a failed build must give its permit back.
    IndexBuildSemaphore semaphore_{1};
    base::ThreadPool threads_{"test-async", 2};  // outlives the blocking jobs' executors
    base::BlockingPool blocking_{"test-blocking", 4};
    std::vector<LrcatIndexStart> starts_;
    std::vector<LrcatIndexProgress> progress_;
    // These switches make the matching callback answer with an error after it has recorded the
    // event.
    bool refuse_start_ = false;
    bool refuse_progress_ = false;
};

// Nothing in the index folder but the index: no file the build wrote on its way.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no fixed order, so they are sorted to be
    // comparable with a list.
    std::sort(names.begin(), names.end());
    return names;
}

// Follows one build through all it produces: the result, the start event, and then the index
// file's schema, rows and folder.
TEST_F(IndexBuild, IndexesRawAndDngMastersWithTheirFilesAndCounts) {
    const auto result = build();
    ASSERT_TRUE(std::holds_alternative<LrcatIndexSuccess>(result.outcome))
        << std::get<LrcatIndexFailure>(result.outcome).reason_detail;
    const auto& success = std::get<LrcatIndexSuccess>(result.outcome);
    EXPECT_EQ(result.run.batch_id, "batch-1");
    EXPECT_EQ(result.run.requested_at, 1700000000.5);
    EXPECT_EQ(result.run.lrcat_file, catalog_.string());
    EXPECT_EQ(success.total_image_count, 3u);      // the JPEG's file is examined too
    EXPECT_EQ(success.available_image_count, 2u);  // an original, and a smart preview
    // IMG_0003.JPG has neither an original on disk nor a smart preview, so it is the missing one:
    // 3 examined less 2 available.
    ASSERT_EQ(success.missing_images.size(), 1u);
    EXPECT_EQ(success.missing_images[0].id, 102);
    EXPECT_EQ(success.missing_images[0].original_path,
              (dir_ / "Wedding/Party/IMG_0003.JPG").string());
    EXPECT_EQ(success.analytics_catalogs_available_image_count, 2u);
    // The JPEG is examined as a file but is not among the indexed masters, so this count is 2
    // where total_image_count is 3.
    EXPECT_EQ(success.analytics_catalogs_image_count, 2u);
    EXPECT_EQ(success.analytics_edited_images_count, 1u);
    EXPECT_EQ(success.analytics_exports_and_edited_images_count, 1u);

    ASSERT_EQ(starts_.size(), 1u);
    const auto& start = starts_[0];
    EXPECT_EQ(start.catalog_root_folder_paths,
              (std::vector<std::string>{(dir_ / "Wedding").string() + "/"}));
    EXPECT_EQ(start.catalog_folder_count, 2u);
    // The smart collection added in SetUp() is not counted.
    EXPECT_EQ(start.catalog_collection_count, 1u);
    EXPECT_EQ(start.total_image_count, 3u);
    // This counts images, not steps, and ignores letter case: 'Corvel: Auto' and 'corvel: again'
    // both belong to image 1001 and give 1.
    EXPECT_EQ(start.history_step_count_corvel, 1u);
    EXPECT_EQ(start.history_step_count_varnel, 0u);
    EXPECT_EQ(start.total_starred_images, 2u);
    EXPECT_EQ(start.total_colored_images, 3u);
    EXPECT_EQ(start.total_flag_images, 2u);

    auto db = LrcatConnection::open(index());
    ASSERT_TRUE(db.ok());
    // Ordering by rowid lists the entries as they were created, so this pins the order of the
    // tables and indexes as well as their names.
    auto schema =
        query(*db, "SELECT type || ' ' || name AS entry FROM sqlite_master ORDER BY rowid", {},
              [](const Row& row) { return row.get_text("entry"); });
    EXPECT_EQ(
        *schema,
        (std::vector<std::string>{
            "table lrcat_folders", "index lrcat_folder_id_index", "table lrcat_collections",
            "index lrcat_collection_id_index", "table lrcat_images", "index lrcat_image_id_index",
            "index lrcat_image_folder_id_index",
            "index lrcat_image_last_history_step_timestamp_index", "table lrcat_collection_images",
            "index lrcat_collection_images_index", "index lrcat_collection_images_image_id_index",
            "index lrcat_collection_images_collection_id_index"}));
    auto images = query(*db,
                        "SELECT image_id || ':' || edit_count || ':' || export_count || ':' || "
                        "file_exists || ':' || smart_preview_exists || ':' || is_native_monochrome "
                        "|| ':' || is_edited_monochrome || ':' || is_landscape AS r FROM "
                        "lrcat_images ORDER BY image_id",
                        {}, [](const Row& row) { return row.get_text("r"); });
    // The fields follow the query. Image 1000 has 2 edits, 1 export, its original, no preview, no
    // monochrome flag, and is landscape. Image 1001 has no edits, although two steps with a value
    // of -1 were added to it, no original, a preview, both monochrome flags, and is not landscape.
    // The JPEG and the virtual copy have no row.
    EXPECT_EQ(*images, (std::vector<std::string>{"1000:2:1:1:0:0:0:1", "1001:0:0:0:1:1:1:0"}));
    auto memberships = query(*db,
                             "SELECT collection_id || ':' || image_id AS r FROM "
                             "lrcat_collection_images ORDER BY r",
                             {}, [](const Row& row) { return row.get_text("r"); });
    // The virtual copy 1003 was put in collection 20 too, but its membership is left out together
    // with its image.
    EXPECT_EQ(*memberships, (std::vector<std::string>{"20:1000", "21:1001"}));
    // The build writes under a temporary name on its way; none of that may remain after a success.
    EXPECT_EQ(folder_entries(index().parent_path()), (std::vector<std::string>{"index.db"}));
}

// The comparison is of content, not of bytes: two database files with the same rows may still
// differ.
TEST_F(IndexBuild, ARebuildGivesTheSameContent) {
    build();
    const std::string first = dump(index());
    build();
    EXPECT_EQ(dump(index()), first);
    // Two indexes that could not be opened might give the same text and compare equal. The table's
    // name shows that this one was opened.
    EXPECT_THAT(first, HasSubstr("lrcat_images:"));
}

// Three kinds of leftover are planted: the temporary file of a build that did not finish, a folder
// with a file in it, and a symbolic link that leads out of the index folder.
TEST_F(IndexBuild, ARebuildClearsWhatElseLayInTheFolder) {
    build();
    const fs::path folder = index().parent_path();
    write(folder / "index.db.tmp-crashed", "half");
    write(folder / "old/notes", "x");
    write(dir_ / "outside", "kept");
    fs::create_symlink(dir_ / "outside", folder / "link");
    build();
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"index.db"}));
    EXPECT_TRUE(fs::exists(dir_ / "outside"));  // a link is removed, not followed
}

TEST(IndexBuildingName, KeepsTheIdInsideTheFolder) {
    // Letters, digits, dots, hyphens and underscores stay. A slash, a NUL or a space becomes an
    // underscore, and the id is cut after 64 characters. The string with the NUL needs its
    // explicit length of 7, as it would otherwise end after 'a'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "index.db.tmp-0"},
        {"batch-1.index_2", "index.db.tmp-batch-1.index_2"},
        {"../../etc/passwd", "index.db.tmp-.._.._etc_passwd"},
        {std::string("a\0b/c d", 7), "index.db.tmp-a_b_c_d"},
        {"", "index.db.tmp-"},
        {std::string(100, 'x'), "index.db.tmp-" + std::string(64, 'x')},
    };
    for (const auto& [id, name] : cases) {
        EXPECT_EQ(index_building_name(id), name) << id;
        // A path's filename is its last component. That it equals the whole name proves that no
        // separator got through.
        EXPECT_EQ(fs::path(index_building_name(id)).filename(), index_building_name(id));
    }
}

// The start event and the progress items fail in different places. A refused start gives its own
// message as the reason, while a refused progress item is wrapped in the message of the index
// step.
TEST_F(IndexBuild, ARefusedEventFailsTheBuild) {
    refuse_start_ = true;
    const auto start = build();
    ASSERT_TRUE(std::holds_alternative<LrcatIndexFailure>(start.outcome));
    EXPECT_EQ(std::get<LrcatIndexFailure>(start.outcome).reason, "channel closed");
    EXPECT_TRUE(progress_.empty());
    // The start event comes before the index is put in place, so a refusal leaves no index.
    EXPECT_FALSE(fs::exists(index()));

    refuse_start_ = false;
    refuse_progress_ = true;
    // Progress is reported at most once a second, and a build this small may be over sooner. A
    // clock that moves two seconds with each reading makes an item due, so there is something to
    // refuse. The counter is shared because the clock is copied into the services.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    const auto progress = build([ticks] {
        return IndexProgressStep::Clock::time_point(std::chrono::seconds(2 * (*ticks)++));
    });
    ASSERT_TRUE(std::holds_alternative<LrcatIndexFailure>(progress.outcome));
    EXPECT_EQ(std::get<LrcatIndexFailure>(progress.outcome).reason,
              "Failed to build index for .lrcat");
    // `reason` holds the outer message alone, and `reason_detail` the chain down to the cause.
    EXPECT_EQ(std::get<LrcatIndexFailure>(progress.outcome).reason_detail,
              "Failed to build index for .lrcat: channel closed");
    EXPECT_EQ(progress_.size(), 1u);  // the builder stopped at the first refusal
    EXPECT_FALSE(fs::exists(index()));
}

// A build that notes its start and end, and holds on after its start long enough for another
// build to start if nothing held that one back.
boost::asio::awaitable<LrcatIndexCompletion> noted_build(LrcatIndexRequest request, fs::path root,
                                                         IndexBuildSemaphore& semaphore,
                                                         base::BlockingPool& blocking,
                                                         std::mutex& mu,
                                                         std::vector<std::string>& order) {
    // The request and the root are taken by value, so they live in the coroutine's frame while it
    // is suspended. The semaphore, the pool, the mutex and the list are references, and the caller
    // must keep them alive until the task has ended.
    const std::string id = request.index_id;
    IndexBuildServices services{std::move(root), semaphore, blocking, {}, {}};
    services.publish_start =
        [&, id](const LrcatIndexStart&) -> boost::asio::awaitable<base::Result<void>> {
        {
            // The lock ends with this block, before the wait. Held across a co_await, it would
            // block the other build's thread, and the coroutine might resume on a thread that does
            // not own the mutex.
            std::lock_guard lock(mu);
            order.push_back("start " + id);
        }
        // The timer suspends the coroutine instead of blocking its thread, so another build has a
        // free thread to start on, if nothing else stops it.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(100));
        co_await timer.async_wait(boost::asio::use_awaitable);
        // Noted inside the build, which still holds its turn: once the build has returned,
        // the next one may already have started, and a note taken then would race it.
        std::lock_guard lock(mu);
        order.push_back("end " + id);
        co_return base::Result<void>();
    };
    // Awaiting the build here keeps `services` and what its callback refers to alive until the
    // build has returned.
    co_return co_await build_index_and_scan_for_files(request, services);
}

TEST_F(IndexBuild, BuildsOfOneCatalogTakeTheirTurns) {
    // Two permits, but one folder: the second build starts after the first ended.
    IndexBuildSemaphore two(2);
    std::mutex mu;
    std::vector<std::string> order;
    auto a_request = request_;
    a_request.index_id = "a";
    auto b_request = request_;
    b_request.index_id = "b";
    auto a = base::spawn_task(
        threads_.executor(), noted_build(a_request, dir_ / "root", two, blocking_, mu, order), "a");
    auto b = base::spawn_task(
        threads_.executor(), noted_build(b_request, dir_ / "root", two, blocking_, mu, order), "b");
    // Both tasks are waited for before anything is asserted. A failed ASSERT leaves the test, and
    // a task still running would then use a mutex and a list that are gone.
    auto a_result = a.wait();
    auto b_result = b.wait();
    ASSERT_TRUE(a_result.ok() && b_result.ok());
    EXPECT_TRUE(std::holds_alternative<LrcatIndexSuccess>(a_result->outcome));
    EXPECT_TRUE(std::holds_alternative<LrcatIndexSuccess>(b_result->outcome));
    ASSERT_EQ(order.size(), 4u);
    // Either build may go first. Cutting 'start ' (6 characters) and 'end ' (4) leaves the ids, so
    // 'start a' must be followed by 'end a', and likewise for the second pair.
    EXPECT_EQ(order[0].substr(6), order[1].substr(4)) << order[0] << ", " << order[1];
    EXPECT_EQ(order[2].substr(6), order[3].substr(4)) << order[2] << ", " << order[3];
}

// The editor commits import after import while the catalog is indexed, in each journal mode
// it may use: every build reads a committed state, none meets a half-written file.
TEST_F(IndexBuild, BuildsBesideAWriterInEveryJournalModeReadOnlyCommits) {
    for (const char* mode : {"DELETE", "TRUNCATE", "PERSIST", "WAL"}) {
        SCOPED_TRACE(mode);
        std::atomic<bool> stop = false;
        std::atomic<int> commits = 0;
        // The editor uses its own plain SQLite connection, so it takes the usual locks on the
        // catalog file while the builds read it.
        std::thread editor([&] {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(catalog_.c_str(), &db), SQLITE_OK);
            sqlite3_busy_timeout(db, 10000);
            // With a cache of two pages, SQLite has to write changed pages out before the commit.
            // In the rollback journal modes they go into the catalog file itself, which is the
            // half-written state the builds must not read. Turning off synchronous makes for more
            // commits in the same time.
            const std::string setup = std::string("PRAGMA journal_mode = ") + mode +
                                      "; PRAGMA cache_size = 2; PRAGMA synchronous = OFF;";
            EXPECT_EQ(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            for (int i = 0; !stop; ++i) {
                // Each transaction replaces the 200 steps of the one before and adds one import,
                // so many pages change while the catalog grows little.
                const std::string step =
                    "BEGIN; DELETE FROM Adobe_libraryImageDevelopHistoryStep WHERE name = "
                    "'Step';"
                    "INSERT INTO AgLibraryImport (importDate, imageCount) VALUES "
                    "('2020-01-01', " +
                    std::to_string(i) +
                    ");"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                    "INSERT INTO Adobe_libraryImageDevelopHistoryStep (image, dateCreated, "
                    "hasDevelopAdjustments, name) SELECT 1002, i, 1, 'Step' FROM n; COMMIT;";
                if (sqlite3_exec(db, step.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
                    ++commits;
                } else {
                    // After a failure the transaction may still be open, and the next BEGIN would
                    // then fail as well.
                    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
                }
            }
            // WAL mode is stored in the file and outlives the connection. Going back to DELETE
            // lets the next round start from the same state.
            EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        });
        int built = 0;
        for (int i = 0; i < 100; ++i) {
            const auto result = build();
            if (const auto* failure = std::get_if<LrcatIndexFailure>(&result.outcome)) {
                EXPECT_THAT(failure->reason_detail, ::testing::Not(HasSubstr("malformed")));
                // A build may give up when it cannot get a quiet moment, but it has to say so. Any
                // other failure counts as an error.
                EXPECT_THAT(failure->reason_detail, HasSubstr("catalog is being written"));
            } else {
                ++built;
                // The editor touches steps and imports but no images, so each successful build
                // sees the same three.
                EXPECT_EQ(std::get<LrcatIndexSuccess>(result.outcome).total_image_count, 3u);
            }
        }
        // The thread is stopped and joined inside the loop, because it refers to `stop`, `commits`
        // and `mode` of this round.
        stop = true;
        editor.join();
        // Without a commit and a finished build, the checks in the loop would have passed without
        // testing anything.
        EXPECT_GT(commits.load(), 0);
        EXPECT_GT(built, 0);
    }
}

// Develop texts that would run for ever, or grow without bound, are refused one image at a
// time, never run: each hostile catalog's build finishes with those images indexed as not
// monochrome, and after ten of them the only permit is free for a good catalog's build.
TEST_F(IndexBuild, HostileDevelopTextsEndTheirImagesNotTheBuild) {
    // Each entry is a number of images and the develop text they share. With one image each, the
    // images get the ids 20001 to 20009 in this order. The text with the endless loop sets
    // ConvertToGrayscale after it, so a 0 for that image shows that the assignment was not taken
    // into account.
    const std::vector<testing::EditedLook> hostile_texts = {
        {1,
         "local t = setmetatable({}, {__index = table.concat}) "
         "s = {x = table.concat(t, \"\", 1, math.maxinteger)}"},
        {1, "s = { x = table.unpack(setmetatable({}, {__index = table.concat}), 1, 1e8) }"},
        {1, "s = { x = string.find(string.rep('a', 3000), string.rep('a-', 40) .. 'b') }"},
        {1, "while true do end s = { ConvertToGrayscale = true }"},
        {1, "local a = string.rep('\\0', 5000000) for i = 1, 200 do s = a == a .. '' end"},
        {1, "local t = { 1 } for i = 1, 60 do t = { t, t } end s = t"},
        {1, "s = " + std::string(100000, '{') + std::string(100000, '}')},
        {1, "s = { ConvertToGrayscale = true, x = '" + std::string(1 << 20, 'x') + "' }"},
        {1, "s = { ConvertToGrayscale = true }"}};
    // With a single permit, one build that never ended would hold up all the builds still waiting.
    IndexBuildSemaphore one(1);
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<fs::path> catalogs;
    for (int i = 0; i < 10; ++i) {
        catalogs.push_back(
            testing::write_edited_catalog(dir_ / ("hostile-" + std::to_string(i)), hostile_texts));
    }
    const fs::path plain =
        testing::write_edited_catalog(dir_ / "plain", {{3, "s = { ConvertToGrayscale = true }"}});
    catalogs.push_back(plain);
    std::vector<base::TaskHandle<LrcatIndexCompletion>> builds;
    for (std::size_t i = 0; i < catalogs.size(); ++i) {
        auto request = request_;
        request.lrcat_path = catalogs[i];
        request.index_id = "build-" + std::to_string(i);
        // Eleven builds share the two threads of the pool. Waiting for the permit therefore has to
        // suspend the build: if it blocked, the waiting builds could occupy both threads and the
        // one with the permit could not go on.
        builds.push_back(base::spawn_task(
            threads_.executor(), noted_build(request, dir_ / "root", one, blocking_, mu, order),
            request.index_id));
    }
    for (std::size_t i = 0; i < builds.size(); ++i) {
        auto result = builds[i].wait();
        ASSERT_TRUE(result.ok());
        ASSERT_TRUE(std::holds_alternative<LrcatIndexSuccess>(result->outcome)) << i;
        // The ten hostile catalogs hold nine images each; the plain one, last in the list, holds
        // three.
        EXPECT_EQ(std::get<LrcatIndexSuccess>(result->outcome).total_image_count,
                  i + 1 < builds.size() ? 9u : 3u);
    }

    const auto monochrome = [](const fs::path& index) {
        auto db = LrcatConnection::open(index);
        EXPECT_TRUE(db.ok());
        auto rows = query(*db,
                          "SELECT image_id || ':' || is_edited_monochrome AS r FROM "
                          "lrcat_images ORDER BY image_id",
                          {}, [](const Row& row) { return row.get_text("r"); });
        EXPECT_TRUE(rows.ok());
        return rows.value_or({});
    };
    // The first seven texts give 0. The eighth is a megabyte long but harmless in form, so it is
    // read and gives 1 like the ordinary ninth.
    EXPECT_THAT(monochrome(lrcat_index_path(dir_ / "root", catalogs[0])),
                ::testing::ElementsAre("20001:0", "20002:0", "20003:0", "20004:0", "20005:0",
                                       "20006:0", "20007:0", "20008:1", "20009:1"));
    EXPECT_THAT(monochrome(lrcat_index_path(dir_ / "root", plain)),
                ::testing::ElementsAre("20001:1", "20002:1", "20003:1"));
}

// A row the index's readers could not read costs that image alone: develop settings stored as
// a blob, as a number or as bytes that are no UTF-8, a file name stored as a blob or a number.
TEST_F(IndexBuild, BadRowsCostTheirImagesNotTheBuild) {
    // Eight images share a good text. Images 20001 to 20003 then get bad settings, and the files
    // of 20004 and 20005 bad names, which leaves three untouched.
    const fs::path catalog =
        testing::write_edited_catalog(dir_ / "bad", {{8, "s = { ConvertToGrayscale = true }"}});
    testing::run_sql(catalog,
                     "UPDATE Adobe_imageDevelopSettings SET text = CAST(text AS BLOB) "
                     "WHERE image = 20001;"
                     "UPDATE Adobe_imageDevelopSettings SET text = 7 WHERE image = 20002;"
                     "UPDATE Adobe_imageDevelopSettings SET text = CAST(x'73203d207bff7d' AS TEXT) "
                     "WHERE image = 20003;"
                     "UPDATE AgLibraryFile SET idx_filename = CAST(idx_filename AS BLOB) "
                     "WHERE id_local = 10004;"
                     "UPDATE AgLibraryFile SET idx_filename = 12 WHERE id_local = 10005;");
    request_.lrcat_path = catalog;
    base::log::ScopedCapture capture;
    const auto completion = build();
    ASSERT_TRUE(std::holds_alternative<LrcatIndexSuccess>(completion.outcome))
        << std::get<LrcatIndexFailure>(completion.outcome).reason_detail;
    // The path is worked out from this test's catalog. index() would name the index of catalog_,
    // which was not built here.
    auto db = LrcatConnection::open(lrcat_index_path(dir_ / "root", catalog));
    ASSERT_TRUE(db.ok()) << db.error().chain();
    auto rows = query(*db,
                      "SELECT image_id || ':' || is_edited_monochrome AS r FROM lrcat_images "
                      "ORDER BY image_id",
                      {}, [](const Row& row) { return row.get_text("r"); });
    ASSERT_TRUE(rows.ok()) << rows.error().chain();
    // The images left all have the grayscale text, so each ends in 1. The five with a bad value
    // have no row at all.
    EXPECT_THAT(*rows, ::testing::ElementsAre("20006:1", "20007:1", "20008:1"));
    for (const char* line : {"Leaving image 20001 out of the catalog index: its develop settings",
                             "Leaving image 20003 out of the catalog index: its develop settings",
                             "Leaving image 20004 out of the catalog index: its file_name",
                             "Leaving image 20005 out of the catalog index: its file_name",
                             "Failed to check is_develop_text_monochrome: Invalid function "
                             "parameter type 0"}) {
        EXPECT_TRUE(capture->contains(base::log::Level::Warn, line)) << line;
    }
}

// The editor keeps its connection open in WAL mode and checkpoints after its commits, so the
// catalog file itself changes while builds read it. Here no build may fail.
TEST_F(IndexBuild, BuildsBesideAnEditorThatWritesAndCheckpoints) {
    sqlite3* editor = nullptr;
    ASSERT_EQ(sqlite3_open(catalog_.c_str(), &editor), SQLITE_OK);
    sqlite3_busy_timeout(editor, 5000);
    // The update is there to commit something in WAL mode, so that the -wal and -shm files exist
    // before the folder is listed.
    ASSERT_EQ(sqlite3_exec(editor, "PRAGMA journal_mode = WAL; UPDATE Adobe_images SET rating = 0;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto catalog_files = [this] {
        std::vector<std::string> names;
        for (const auto& name : folder_entries(catalog_.parent_path())) {
            // rfind with position 0 looks at the start of the name alone, so this keeps the
            // catalog and its companion files and drops the other entries of the folder.
            if (name.rfind("Catalog.lrcat", 0) == 0) names.push_back(name);
        }
        return names;
    };
    const auto before = catalog_files();
    EXPECT_EQ(before, (std::vector<std::string>{"Catalog.lrcat", "Catalog.lrcat-shm",
                                                "Catalog.lrcat-wal"}));
    std::atomic<bool> stop = false;
    std::atomic<int> commits = 0;
    std::thread writer([&] {
        // For i = 3 the step inserts ids 100151 to 100200 and deletes 100000 to 100050, so the
        // last three batches stay. For i = 0 the range to delete ends below its start and nothing
        // goes. A PASSIVE checkpoint copies what it can into the catalog without waiting for
        // readers.
        for (int i = 0; !stop; ++i) {
            // Fifty photos arrive and the fifty before the last go, so that each commit and
            // its checkpoint rewrite many pages of the tables the build reads.
            const std::string sql = fmt::format(
                "BEGIN IMMEDIATE; UPDATE Adobe_images SET rating = {0} WHERE id_local = 1000;"
                "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 50) "
                "INSERT INTO Adobe_images (id_local, id_global, rootFile, fileFormat, "
                "copyCreationTime, colorLabels) SELECT 100000 + {1} * 50 + v, "
                "hex(randomblob(100)), 100, 'RAW', -63113817600, hex(randomblob(300)) FROM n;"
                "DELETE FROM Adobe_images WHERE id_local BETWEEN 100000 AND 100000 + {1} * 50 - "
                "100;"
                "INSERT INTO AgLibraryCollection VALUES ({2}, 'Album {1}', "
                "'com.adobe.ag.library.collection', 0);"
                "COMMIT; PRAGMA wal_checkpoint(PASSIVE);",
                i % 6, i, 1000 + i);
            if (sqlite3_exec(editor, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
                ++commits;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Failures are collected rather than asserted one by one, so the message at the end shows all
    // of them.
    std::vector<std::string> failures;
    for (int i = 0; i < 100; ++i) {
        const auto completion = build();
        if (const auto* failure = std::get_if<LrcatIndexFailure>(&completion.outcome)) {
            failures.push_back(failure->reason + ": " + failure->reason_detail);
        }
    }
    stop = true;
    writer.join();
    EXPECT_THAT(failures, ::testing::IsEmpty());
    // More commits than builds shows that the editor really was writing during the loop.
    EXPECT_GT(commits.load(), 100);
    // The builds must neither leave files of their own beside the catalog nor remove those of the
    // editor. This is checked before the editor closes, because SQLite deletes the -wal and -shm
    // files when the last connection closes.
    EXPECT_EQ(catalog_files(), before);
    sqlite3_close(editor);
}

TEST_F(IndexBuild, AMasterWithoutFileOrSettingsRowIsIndexedAsAbsent) {
    // Departure from a build that would fail whole: NULL reads as no file, not monochrome.
    testing::run_sql(catalog_,
                     "INSERT INTO Adobe_images VALUES (1004, 'NF', 999, 'RAW', "
                     "-63113817600, 'AB', NULL, NULL, 0, '', 1.0, 3);");
    const auto result = build();
    ASSERT_TRUE(std::holds_alternative<LrcatIndexSuccess>(result.outcome))
        << std::get<LrcatIndexFailure>(result.outcome).reason_detail;
    auto db = LrcatConnection::open(index());
    // The three flags are added up, so 0 means that each is 0. A NULL in one of them would make
    // the sum NULL, so this also shows that none was stored that way.
    auto row = query_once(*db,
                          "SELECT file_exists + smart_preview_exists + is_edited_monochrome "
                          "AS n FROM lrcat_images WHERE image_id = 1004",
                          {}, [](const Row& r) { return r.get_i64("n"); });
    EXPECT_EQ(row.value(), 0);
}

// The second build gets as far as the develop settings and then fails, because their table is
// gone. The index of the first build must still be there with the same rows, and the unfinished
// file must not.
TEST_F(IndexBuild, AFailedBuildLeavesThePreviousIndexWhole) {
    build();
    const std::string first = dump(index());
    testing::run_sql(catalog_, "DROP TABLE Adobe_imageDevelopSettings;");
    const auto result = build();
    ASSERT_TRUE(std::holds_alternative<LrcatIndexFailure>(result.outcome));
    const auto& failure = std::get<LrcatIndexFailure>(result.outcome);
    EXPECT_EQ(failure.reason, "Failed to build index for .lrcat");
    EXPECT_THAT(failure.reason_detail, HasSubstr("no such table: main.Adobe_imageDevelopSettings"));
    EXPECT_EQ(dump(index()), first);
    EXPECT_EQ(folder_entries(index().parent_path()), (std::vector<std::string>{"index.db"}));
}

// A table the build reads whose b-tree reaches one page many times (a damage SQLite never
// checks on a read) fails the build within seconds, before anything is counted or copied,
// and leaves the folder as it was: its rows would be read and copied into the index again and
// again, for hours or until the disk is full.
TEST_F(IndexBuild, ADamagedTableFailsTheBuildWithinSeconds) {
    // This build of the undamaged catalog gives an index to compare with at the end, and its start
    // event is why starts_ is cleared in the loop.
    build();
    const std::string first = dump(index());
    for (const char* table :
         {"AgLibraryCollection", "AgLibraryCollectionImage", "Adobe_libraryImageDevelopHistoryStep",
          "Adobe_imageDevelopSettings", "Adobe_images", "AgLibraryFile", "AgLibraryFolder"}) {
        SCOPED_TRACE(table);
        // Each table is damaged in a fresh copy in a folder of its own, so one damage does not
        // hide another, and each copy has its own index folder.
        const fs::path damaged = dir_ / table / "Catalog.lrcat";
        fs::create_directories(damaged.parent_path());
        fs::copy_file(catalog_, damaged);
        testing::damage_table_btree(damaged, table);
        request_.lrcat_path = damaged;
        starts_.clear();
        const auto started = std::chrono::steady_clock::now();
        const auto result = build();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        ASSERT_TRUE(std::holds_alternative<LrcatIndexFailure>(result.outcome));
        EXPECT_THAT(std::get<LrcatIndexFailure>(result.outcome).reason_detail,
                    HasSubstr(fmt::format("the catalog's table {} is damaged: ", table)));
        // No start event was sent, so the damage was found before the statistics were published.
        EXPECT_TRUE(starts_.empty());
        // The index folder has been created by then, but it has nothing in it, not even an
        // unfinished file.
        EXPECT_TRUE(folder_entries(lrcat_index_path(dir_ / "root", damaged).parent_path()).empty());
    }
    EXPECT_EQ(dump(index()), first);
}

// The three failures follow one another on the same fixture: a catalog that is not there, one that
// lacks a table, and a semaphore that is closed.
TEST_F(IndexBuild, FailuresBecomeFailureResults) {
    request_.lrcat_path = dir_ / "missing.lrcat";
    auto missing = build();
    ASSERT_TRUE(std::holds_alternative<LrcatIndexFailure>(missing.outcome));
    EXPECT_EQ(std::get<LrcatIndexFailure>(missing.outcome).reason,
              "Failed to get file list for .lrcat indexing");
    EXPECT_THAT(
        std::get<LrcatIndexFailure>(missing.outcome).reason_detail,
        HasSubstr(
            "Failed to get file list for .lrcat indexing: Failed to collect files to scan: "));
    EXPECT_TRUE(starts_.empty());

    request_.lrcat_path = catalog_;
    testing::run_sql(catalog_, "DROP TABLE AgLibraryCollection;");
    auto stats = build();
    EXPECT_EQ(std::get<LrcatIndexFailure>(stats.outcome).reason,
              "Failed to get lrcat collection count");

    // The catalog still lacks its collection table, yet the reason below names the semaphore: the
    // permit is asked for before the statistics are read. Closing comes last because the builds
    // before it need a permit.
    semaphore_.close();
    auto closed = build();
    ASSERT_TRUE(std::holds_alternative<LrcatIndexFailure>(closed.outcome));
    EXPECT_EQ(std::get<LrcatIndexFailure>(closed.outcome).reason,
              "Failed to acquire index build semaphore");
    // A build that got no permit reports a duration of zero.
    EXPECT_EQ(closed.run.indexing_duration.count(), 0);
}

TEST_F(IndexBuild, ProgressItemsFollowTheIntervalAndTheSecond) {
    // A clock that moves two seconds on every reading lets every candidate item through.
    auto ticks = std::make_shared<std::atomic<int>>(0);
    build([ticks] {
        return IndexProgressStep::Clock::time_point(std::chrono::seconds(2 * (*ticks)++));
    });
    // Three files give three items, counting 1, 2 and 3 images scanned. With a real clock, the
    // limit of one item a second could hold them back.
    ASSERT_EQ(progress_.size(), 3u);
    for (std::size_t i = 0; i < progress_.size(); ++i) {
        EXPECT_EQ(progress_[i].scanned_image_count, i + 1);
        EXPECT_EQ(progress_[i].total_image_count, 3u);
        EXPECT_EQ(progress_[i].run.batch_id, "batch-1");
    }
    // The last item agrees with the available_image_count of the finished build: one original and
    // one smart preview.
    EXPECT_EQ(progress_.back().available_image_count, 2u);
}

TEST(IndexProgress, EmitsOnTheIntervalTheLastFileAndAtMostOnceASecond) {
    using Clock = IndexProgressStep::Clock;
    Clock::time_point now(std::chrono::seconds(100));
    // The clock reads the local `now` by reference, so the loop below sets the time that the step
    // sees.
    IndexProgressStep step(10, {}, now, now, [&] { return now; });
    std::vector<std::size_t> emitted;
    for (std::size_t position = 0; position < 35; ++position) {
        // Position 0 is reached after 0.4 seconds and is held back. Position 10 comes at 4.4
        // seconds and gives 11 scanned images. The last position, 34, comes 1.6 seconds after
        // position 30, which is long enough to be let through.
        now += std::chrono::milliseconds(400);
        if (auto item = step.step(position, 35, position))
            emitted.push_back(item->scanned_image_count);
    }
    // Candidates 0, 10, 20, 30 and the last (34); 0 comes too soon after the start.
    EXPECT_EQ(emitted, (std::vector<std::size_t>{11, 21, 31, 35}));
    now -= std::chrono::seconds(10);  // a clock that went back reports nothing
    // Position 0 of 1 is both on the interval and the last file, so the time alone holds it back.
    EXPECT_FALSE(step.step(0, 1, 0).has_value());
}

TEST(IndexSemaphore, OnePermitRunsBuildsOneAfterTheOther) {
    // Two threads, so that both coroutines could be inside at once if the semaphore let them.
    base::ThreadPool threads("test-async", 2);
    IndexBuildSemaphore semaphore(1);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    // The coroutines use the captures of this lambda, so it must live until both have ended. The
    // two waits below see to that.
    auto user = [&]() -> boost::asio::awaitable<bool> {
        auto permit = co_await semaphore.acquire();
        if (!permit.ok()) co_return false;
        const int now = ++inside;
        most = std::max(most.load(), now);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(20));
        co_await timer.async_wait(boost::asio::use_awaitable);
        // The count goes down while the permit is still held, since `permit` is released when the
        // coroutine ends. Otherwise the next one could enter first and be counted as a second one
        // inside.
        --inside;
        co_return true;
    };
    auto a = base::spawn_task(threads.executor(), user(), "a");
    auto b = base::spawn_task(threads.executor(), user(), "b");
    EXPECT_TRUE(a.wait().value());
    EXPECT_TRUE(b.wait().value());
    EXPECT_EQ(most.load(), 1);
}

TEST(CatalogStatistics, CountsTheWholeCatalog) {
    const base::testing::TempDir dir("rurerizivo");
    const auto catalog = testing::load_small_catalog(dir / "Catalog.lrcat");
    // Image 1000 gets two Corvel steps, which count as one image, and 'varnel retouch' counts
    // without a capital or a colon. Folder 12 names a root folder, 99, that does not exist.
    testing::run_sql(catalog,
                     "INSERT INTO Adobe_libraryImageDevelopHistoryStep (image, name) "
                     "VALUES (1000, 'Corvel: one'), (1000, 'Corvel: two'), (1000, "
                     "'Export'), (1002, 'varnel retouch');"
                     "INSERT INTO AgLibraryFolder VALUES (12, 'orphan/', 99);");
    auto db = LrcatConnection::open(catalog);
    ASSERT_TRUE(db.ok());
    auto stats = catalog_statistics(*db);
    ASSERT_TRUE(stats.ok()) << stats.error().chain();
    EXPECT_EQ(stats->root_folder_paths, (std::vector<std::string>{"/Volumes/Work/Wedding/"}));
    EXPECT_EQ(stats->folder_count, 3u);  // the folder without a root counts here
    EXPECT_EQ(stats->collection_count, 1u);
    EXPECT_EQ(stats->corvel_history_count, 1u);
    EXPECT_EQ(stats->varnel_history_count, 1u);
    EXPECT_EQ(stats->starred_count, 2u);
    EXPECT_EQ(stats->colored_count, 3u);  // the empty label counts
    EXPECT_EQ(stats->flagged_count, 2u);  // the rejected image counts
    testing::run_sql(catalog, "DROP TABLE Adobe_images;");
    // The catalog is opened anew after the table is dropped, so the statistics start from the
    // changed schema.
    auto reopened = LrcatConnection::open(catalog);
    auto failed = catalog_statistics(*reopened);
    ASSERT_FALSE(failed.ok());
    // The outer message names the statistic that failed, so one missing table can be traced to the
    // count that needed it.
    EXPECT_EQ(failed.error().message(), "Failed to get lrcat starred images count");
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
