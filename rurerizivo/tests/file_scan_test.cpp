// The file list of a catalog loaded by the sqlite3 shell, the presence test of each file on a
// real file tree (missing, empty, linked and smart-preview-only originals), and the check
// stream's limit of two scans in flight.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/lrcat_index.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

namespace fs = std::filesystem;
using base::log::Level;

// Builds a small catalog and a matching file tree in a temporary directory, then follows files
// from their catalog rows to their presence on disk. collect_files turns rows into paths,
// file_exists tests one path, and FileCheckStream runs such tests over a list and hands back
// results as they finish. The tests pass their coroutines to run, which blocks the test thread
// until the result is there. The last two tests swap the disk test for a timed probe, so that
// order and overlap can be observed.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // for the next step. Empty bytes still create it, which is how empty.CR3 gets its zero length.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The wait ends with the coroutine, so a body may hold references to the caller's locals, as the
// capturing lambdas below do. Failure is reported through ok(), even for a body that yields a
// plain vector.
template <typename T>
auto run(base::ThreadPool& threads, boost::asio::awaitable<T> body) {
    auto handle = base::spawn_task(threads.executor(), std::move(body), "test");
    return handle.wait();
}

class FileScan : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::load_small_catalog(catalog_);
        const std::string root = (dir_ / "Wedding").string() + "/";
        // 100: present. 101: missing, smart preview present. 102: a link to a photo.
        // 103: zero bytes. 104: a dangling link. 105: a UUID too short for a smart preview.
        // 106: in a folder whose path from the root is absolute.
        testing::run_sql(
            catalog_,
            "UPDATE AgLibraryRootFolder SET absolutePath = '" + root +
                "';"
                "INSERT INTO AgLibraryFile VALUES (103, 'C3D4E5F6-0000', 11, 'empty.CR3', "
                "1.0, 'h'), (104, 'D4E5F6A7-0000', 11, 'dangling.CR3', 1.0, 'h'), "
                "(105, 'E5F', 11, 'short.CR3', 1.0, 'h'), (106, 'F6A7B8C9-0000', 12, "
                "'abs.CR3', 1.0, 'h'), (107, 'A1A1A1A1-0000', 99, 'orphan.CR3', 1.0, 'h');"
                "INSERT INTO AgLibraryFolder VALUES (12, '" +
                (dir_ / "Elsewhere").string() + "/', 1);");
        write(dir_ / "Wedding/Ceremony/IMG_0001.CR3", "raw");
        // The path follows from the catalog's name and the file's UUID: Catalog.lrcat gives the
        // Catalog Smart Previews.lrdata folder, then come the UUID's first character (1), its
        // first four (1A2B) and the whole UUID as file name. The three characters of E5F in row
        // 105 can't fill that pattern.
        write(
            dir_ / "Catalog Smart Previews.lrdata/1/1A2B/1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809.dng",
            "dng");
        write(dir_ / "photos/real.jpg", "jpeg");
        // Creating a link does not create its parent folder, so Party must exist before the next
        // step.
        fs::create_directories(dir_ / "Wedding/Party");
        fs::create_symlink(dir_ / "photos/real.jpg", dir_ / "Wedding/Party/IMG_0003.JPG");
        write(dir_ / "Wedding/Party/empty.CR3", "");
        fs::create_symlink(dir_ / "nowhere.CR3", dir_ / "Wedding/Party/dangling.CR3");
        write(dir_ / "Elsewhere/abs.CR3", "raw");
    }

    // Declaration order matters: catalog_ is initialised from dir_, and members are destroyed in
    // reverse, so blocking_ goes before threads_ and dir_ goes last.
    base::testing::TempDir dir_{"rurerizivo"};
    fs::path catalog_ = dir_ / "Catalog.lrcat";
    // The async threads outlive the blocking ones: a blocking job that has handed its result
    // back still lets go of its hold on their executor as it ends.
    base::ThreadPool threads_{"test-async", 2};
    base::BlockingPool blocking_{"test-blocking", 4};
};

TEST_F(FileScan, ListsEveryFileWithItsPathsAndTestsThemOnDisk) {
    base::log::ScopedCapture capture;
    auto collected = run(threads_, collect_files(blocking_, catalog_));
    ASSERT_TRUE(collected.ok()) << collected.error().chain();
    EXPECT_EQ(collected->connection.path(), catalog_.string());
    std::map<std::int64_t, LrcatFileToScan> files;
    for (auto& file : collected->files) files.emplace(file.id, file);
    // Every file whose folder exists is listed, the JPEG included; 107 has no folder.
    ASSERT_EQ(files.size(), 7u);
    EXPECT_FALSE(files.contains(107));
    EXPECT_EQ(files[100].original_file_path, (dir_ / "Wedding/Ceremony/IMG_0001.CR3").string());
    EXPECT_EQ(
        files[101].smart_preview_path,
        (dir_ / "Catalog Smart Previews.lrdata/1/1A2B/1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809.dng")
            .string());
    EXPECT_EQ(files[106].original_file_path, (dir_ / "Elsewhere/abs.CR3").string());
    EXPECT_EQ(files[105].smart_preview_path, std::nullopt);
    EXPECT_TRUE(capture->contains(
        Level::Warn,
        "Failed to build smart preview path: lrcat file UUID must be longer than 4 "
        "characters"));
    EXPECT_THAT(debug_text(files[105]),
                ::testing::StartsWith("LrcatFileToScan { id: 105, original_file_path: \""));

    // The first flag stands for the original, the second for the smart preview. The link in 102
    // counts as present because its target has bytes; the zero-byte 103 counts as absent just like
    // the dangling 104.
    const std::map<std::int64_t, FilePresence> expected = {
        {100, {true, false}},  {101, {false, true}},  {102, {true, false}}, {103, {false, false}},
        {104, {false, false}}, {105, {false, false}}, {106, {true, false}},
    };
    // The short UUID's warning from collecting is dropped, so the count at the end covers the
    // checks alone.
    capture->clear();
    auto checks = [&]() -> boost::asio::awaitable<std::vector<FileCheck>> {
        FileCheckStream stream(co_await boost::asio::this_coro::executor, blocking_,
                               collected->files);
        std::vector<FileCheck> all;
        while (auto check = co_await stream.next()) all.push_back(std::move(*check));
        co_return all;
    };
    auto results = run(threads_, checks());
    ASSERT_TRUE(results.ok());
    ASSERT_EQ(results->size(), 7u);
    for (std::size_t i = 0; i < results->size(); ++i) {
        const auto& check = (*results)[i];
        // position numbers the results as they are handed out, not the files as they are listed.
        EXPECT_EQ(check.position, i);
        EXPECT_EQ(check.presence, expected.at(check.file.id)) << check.file.id;
    }
    // A missing or dangling file is simply not found: nothing is logged for it.
    EXPECT_EQ(capture->count(Level::Warn), 0u);
}

TEST_F(FileScan, CollectFailuresAreWrapped) {
    auto missing = run(threads_, collect_files(blocking_, dir_ / "missing.lrcat"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to collect files to scan");
    // A NULL name fails the whole collection, whereas a name of the wrong type or encoding, tested
    // next, loses one file.
    testing::run_sql(catalog_,
                     "UPDATE AgLibraryFile SET idx_filename = NULL WHERE id_local = 100;");
    auto null_name = run(threads_, collect_files(blocking_, catalog_));
    ASSERT_FALSE(null_name.ok());
    EXPECT_EQ(null_name.error().chain(),
              "Failed to collect files to scan: Invalid column type Null at index: 2, name: "
              "file_name");
}

// A file name that is no UTF-8 text costs that file: the others are listed.
TEST_F(FileScan, ANameThatIsNoUtf8TextCostsItsOwnFile) {
    // The CAST makes the value text holding a byte that UTF-8 never uses. Without the CAST a hex
    // literal is a blob, so its type is what gets reported.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CAST(x'ff41' AS TEXT)", "Skipping catalog file 100: its file_name is not UTF-8"},
        {"x'494d472e435233'", "Skipping catalog file 100: its file_name is not text"},
        {"42", "Skipping catalog file 100: its file_name is not text"},
    };
    for (const auto& [value, warning] : cases) {
        testing::run_sql(catalog_, "UPDATE AgLibraryFile SET idx_filename = " + value +
                                       " WHERE id_local = 100;");
        // The capture is renewed in each pass because the last two cases expect the same warning:
        // one kept across passes would let the third pass on the second's message.
        base::log::ScopedCapture capture;
        auto collected = run(threads_, collect_files(blocking_, catalog_));
        ASSERT_TRUE(collected.ok()) << value << ": " << collected.error().chain();
        std::set<std::int64_t> ids;
        for (const auto& file : collected->files) ids.insert(file.id);
        EXPECT_EQ(ids.size(), 6u) << value;
        EXPECT_FALSE(ids.contains(100)) << value;
        EXPECT_TRUE(ids.contains(101)) << value;
        EXPECT_TRUE(capture->contains(Level::Warn, warning)) << value;
    }
}

TEST_F(FileScan, FileExistsFollowsLinksAndNeedsBytes) {
    EXPECT_TRUE(run(threads_, file_exists(blocking_, dir_ / "Wedding/Party/IMG_0003.JPG")).value());
    EXPECT_FALSE(run(threads_, file_exists(blocking_, dir_ / "Wedding/Party/empty.CR3")).value());
    // Asked directly, a dangling link is an error and not false; the stream above reports the same
    // file as absent without a warning.
    auto dangling = run(threads_, file_exists(blocking_, dir_ / "Wedding/Party/dangling.CR3"));
    ASSERT_FALSE(dangling.ok());
    EXPECT_EQ(dangling.error().message(), "No such file or directory");
}

TEST_F(FileScan, AtMostTwoScansAreInFlight) {
    std::vector<LrcatFileToScan> files;
    for (std::int64_t id = 1; id <= 6; ++id) files.push_back({id, "/f" + std::to_string(id), {}});
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<std::int64_t> started;
    std::mutex mu;
    auto probe = [&](const LrcatFileToScan& file) -> boost::asio::awaitable<FilePresence> {
        {
            // The lock ends with this block, before the first co_await: a coroutine may resume on
            // another thread, and a mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(mu);
            started.push_back(file.id);
        }
        const int now = ++running;
        int seen = most.load();
        // This raises most to the highest overlap seen. A failed exchange reloads seen, so the
        // loop retries while now is still larger and stops once another check has stored as much:
        // with now 2 and seen 1 it stores 2, with seen 2 it does nothing.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The first file takes longest, so later ones overtake it.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(file.id == 1 ? 60 : 5));
        co_await timer.async_wait(boost::asio::use_awaitable);
        --running;
        co_return FilePresence{file.id % 2 == 0, false};
    };
    auto checks = [&]() -> boost::asio::awaitable<std::vector<FileCheck>> {
        FileCheckStream stream(co_await boost::asio::this_coro::executor, blocking_, files, probe);
        std::vector<FileCheck> all;
        while (auto check = co_await stream.next()) all.push_back(std::move(*check));
        co_return all;
    };
    auto results = run(threads_, checks());
    ASSERT_TRUE(results.ok());
    ASSERT_EQ(results->size(), 6u);
    // This bound alone would also hold for checks run one by one; that file 2 comes out before the
    // slower file 1 shows that two overlap.
    EXPECT_LE(most.load(), 2);
    EXPECT_EQ(started, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_NE((*results)[0].file.id, 3);  // the third file starts only after a result is taken
    EXPECT_EQ((*results)[0].file.id, 2);  // and the slow first file is overtaken
    std::set<std::int64_t> ids;
    for (std::size_t i = 0; i < results->size(); ++i) {
        EXPECT_EQ((*results)[i].position, i);
        ids.insert((*results)[i].file.id);
        EXPECT_EQ((*results)[i].presence.original, (*results)[i].file.id % 2 == 0);
    }
    EXPECT_EQ(ids.size(), 6u);
}

TEST_F(FileScan, AStreamLeftEarlyIsDrainedOfTheChecksStillRunning) {
    std::vector<LrcatFileToScan> files;
    for (std::int64_t id = 1; id <= 6; ++id) files.push_back({id, "/f" + std::to_string(id), {}});
    // The counters are shared so that the probe's own copies keep them valid for as long as a
    // check may use them.
    auto running = std::make_shared<std::atomic<int>>(0);
    auto started = std::make_shared<std::atomic<int>>(0);
    auto probe = [running,
                  started](const LrcatFileToScan& file) -> boost::asio::awaitable<FilePresence> {
        ++*started;
        ++*running;
        // The first file is quick, the second slow: it is still running when the caller leaves.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(file.id == 1 ? 1 : 200));
        co_await timer.async_wait(boost::asio::use_awaitable);
        --*running;
        co_return FilePresence{true, false};
    };
    auto leave_early = [&]() -> boost::asio::awaitable<int> {
        FileCheckStream stream(co_await boost::asio::this_coro::executor, blocking_, files, probe);
        auto first = co_await stream.next();
        EXPECT_TRUE(first.has_value());
        // Files 1 and 2 are both started; when the quick one is taken, the other still has most of
        // its 200 milliseconds left. drain waits it out, so the count read next is 0; without it
        // the count could still be 1.
        co_await stream.drain();
        co_return running->load();
    };
    auto still_running = run(threads_, leave_early());
    ASSERT_TRUE(still_running.ok());
    EXPECT_EQ(*still_running, 0);
    EXPECT_EQ(started->load(), 2);  // nothing new starts once the caller leaves
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
