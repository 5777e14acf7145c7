// The apply-snapshots job in process: imported images matched to requested files by name
// and size, the import wait running out against its time-out, and a catalog that is not the
// one the editor has open.

#include "engine/operators/edit/apply_snapshots.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/operators/edit_operator.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::engine::operators {
namespace apply_snapshots_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rurerizivo::lrcat_query::LrcatImportedFile;

constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

TEST(ImportMatcher, ImagesTakeTheFirstFileOfTheirNameAndSize) {
    const FileSizes sizes = {{"/a/IMG_1.CR3", 10},
                             {"/b/IMG_1.CR3", 10},
                             {"/a/IMG_2.CR3", 20},
                             {"/a/IMG_3.CR3", 30},
                             {"/a/\xff\xfe.CR3", 40}};
    const ImportMatcher matcher(sizes);
    ImportMatches matches;
    matcher.match({{"I1", "IMG_1.CR3", 10, {}},
                   {"I2", "IMG_2.CR3", 21, {}},     // another size
                   {"I3", "img_3.cr3", 30, {}},     // names are compared byte for byte
                   {"I4", "\xff\xfe.CR3", 40, {}},  // not UTF-8: never matches
                   {"I5", "IMG_1.CR3", 10, {}}},
                  matches);
    EXPECT_EQ(matches.images, (std::set<std::string>{"I1", "I5"}));
    // Two images of one name and size both take the first such file.
    EXPECT_EQ(matches.image_files.at("I1"), "/a/IMG_1.CR3");
    EXPECT_EQ(matches.image_files.at("I5"), "/a/IMG_1.CR3");
    // A later pass that lists an image again changes nothing.
    matcher.match({{"I1", "IMG_1.CR3", 10, {}}}, matches);
    EXPECT_EQ(matches.images.size(), 2u);
}

class ApplySnapshotsJob : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
        catalog_ = dir_.path() / "Catalog.lrcat";
        rurerizivo::testing::load_small_catalog(catalog_);
        photo_ = dir_.path() / "IMG_0001.CR3";
        std::ofstream(photo_) << "raw";
    }
    void TearDown() override {
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    // Starts a job and waits for its end, which the log names.
    void run(ApplySnapshotParameters parameters, const std::string& end) {
        ApplySnapshotsTimings timings;
        timings.import_poll = 10ms;
        timings.state_wait = 50ms;
        auto started =
            base::spawn_task(ioc_.get_executor(),
                             start_apply_snapshots(runner_, blocking_, ioc_.get_executor(),
                                                   std::move(parameters), timings),
                             "start")
                .wait();
        ASSERT_TRUE(started.ok()) << started.error().chain();
        for (int i = 0; i < 500 && !capture_->contains(end); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(capture_->contains(end));
        for (int i = 0; i < 500 && runner_.has_run(); ++i) std::this_thread::sleep_for(10ms);
    }

    std::size_t logged(const std::string& text) {
        std::size_t n = 0;
        for (const auto& r : capture_->records()) n += r.message.find(text) != std::string::npos;
        return n;
    }

    base::log::ScopedCapture capture_{base::log::Level::Debug};
    test_support::TempDir dir_{"apply-snapshots"};
    fs::path catalog_;
    fs::path photo_;
    boost::asio::io_context ioc_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        ioc_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("apply-snapshots-test", 2);
    EditJobRunner runner_{.lightroom_plugin = LightroomPlugin::with_expected_hash(kHash),
                          .events = base::broadcast::channel<sse::SseEvent>(64).first,
                          .analytics = nullptr,
                          .shared_extra = nullptr,
                          .db_pool = std::nullopt};
};

TEST_F(ApplySnapshotsJob, TheImportWaitEndsAtItsTimeOut) {
    // The catalog's only import is years old: nothing was imported since the job started.
    ApplySnapshotParameters p;
    p.snapshot_name = "Wedding";
    p.files = {photo_};
    p.catalog_path = catalog_;
    p.timeout = 5;
    run(p,
        "Failed to apply edit snapshots: Timeout reached while waiting for files to be imported");
    // Polls at 0, 2 and 4 seconds of waiting; after the third pause 6 seconds have passed.
    EXPECT_EQ(logged("Polled Lightroom catalog and found 0 imported files"), 3u);
    EXPECT_EQ(logged("No files imported yet, waiting for 4 seconds..."), 1u);
    EXPECT_EQ(logged("No files imported yet, waiting for 6 seconds..."), 0u);
    EXPECT_FALSE(runner_.current_task->value);
    EXPECT_FALSE(runner_.cancelled->load());
}

TEST_F(ApplySnapshotsJob, AnotherOpenCatalogSendsNothingToThePlugin) {
    // The editor reports another catalog.
    zivivuzev::LightroomState state;
    state.timestamp = base::from_unix_seconds(1700000000);
    state.lr_version = "13.3";
    state.current_catalog = "/photos/other.lrcat";
    state.module = "Library";
    state.hash = kHash;
    auto plugin = runner_.lightroom_plugin;
    (void)base::spawn_task(ioc_.get_executor(), plugin.handle_heartbeat(state, 0), "heartbeat")
        .wait();
    ApplySnapshotParameters p;
    p.snapshot_name = "Wedding";
    p.files = {photo_};
    p.catalog_path = catalog_;
    p.wait_for_import = false;
    run(p, "Failed to apply edit snapshots: Catalog mismatch: Expected Lightroom to have catalog " +
               catalog_.string() + " open, but it has /photos/other.lrcat open");
    EXPECT_EQ(logged("Found 0/1 matching files in Lightroom catalog (skipped import wait)"), 1u);
    // The next heartbeat hands out nothing.
    auto next =
        base::spawn_task(ioc_.get_executor(), plugin.handle_heartbeat(state, 0), "heartbeat")
            .wait();
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(next->has_value());
}

}  // namespace apply_snapshots_test
}  // namespace tavo::engine::operators
