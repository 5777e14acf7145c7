// Catalog index builds as the engine runs them, on a catalog the sqlite3 shell wrote: what the
// event stream and the in-process channel receive, how a failure is reported and logged, and
// how a build waits for the shared permits.

#include "engine/catalogs/lrc_catalog_indexing.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/sse/notifier.hpp"
#include "rurerizivo/catalog_lane.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::engine::catalogs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

class CatalogIndexing : public ::testing::Test {
  protected:
    // A build's work runs on the process's catalog lane, whose thread wakes the awaiting
    // build and only then lets go of its copies of the build's executor: those must be gone
    // before this test's threads and their io_context are.
    ~CatalogIndexing() override {
        rurerizivo::catalog_lane()->wait_idle_for(std::chrono::seconds(60));
    }

    void SetUp() override {
        rurerizivo::testing::load_small_catalog(catalog_);
        rurerizivo::testing::run_sql(catalog_, "UPDATE AgLibraryRootFolder SET absolutePath = '" +
                                                   (dir_ / "Wedding").string() + "/';");
        fs::create_directories(dir_ / "Wedding/Ceremony");
        std::ofstream(dir_ / "Wedding/Ceremony/IMG_0001.CR3") << "raw";
        auto env = std::make_shared<scan::EditEnvironment>();
        env->edit_workspace_dir = dir_ / "edit";
        env->derived_data_dir = dir_ / "edit" / "derived-data";
        environment_ = env;
        request_.lrcat_path = catalog_;
        request_.index_batch_id = "batch-7";
        request_.index_id = "idx-1";
        request_.requested_at = 1.7e9;
        request_.catalogs_edited_image_count_filter_options.history_steps =
            rurerizivo::lrcat_query::LrcatHistoryStepFilter::Edited;
    }

    LrcatIndexBuildContext context(bool frozen_clock = true) {
        LrcatIndexBuildContext c{semaphore_, environment_, blocking_};
        // A clock that stands still: no progress event, every duration zero.
        if (frozen_clock) c.now = [] { return Clock::time_point(std::chrono::seconds(50)); };
        return c;
    }

    base::Result<void> run(LrcatIndexEventSink sink, bool frozen_clock = true) {
        return base::spawn_task(threads_.executor(),
                                build_lrcat_index(request_, context(frozen_clock), std::move(sink)),
                                "build")
            .wait();
    }

    fs::path index_file() const {
        return rurerizivo::lrcat_index_folder(environment_->derived_data_dir, catalog_) /
               "index.db";
    }

    base::testing::TempDir dir_{"lrc-indexing"};
    fs::path catalog_ = dir_ / "Catalog.lrcat";
    scan::EngineSettings environment_;
    LrcatIndexRequest request_;
    std::shared_ptr<IndexBuildSemaphore> semaphore_ = std::make_shared<IndexBuildSemaphore>(2);
    // The async threads outlive the blocking ones: a finished blocking job may still hold
    // an executor of theirs until its thread lets it go.
    base::ThreadPool threads_{"test-async", 2};
    std::shared_ptr<base::BlockingPool> blocking_ =
        std::make_shared<base::BlockingPool>("test-blocking", 4);
};

std::vector<sse::SseEvent> drain(base::broadcast::Receiver<sse::SseEvent>& events) {
    std::vector<sse::SseEvent> out;
    for (auto e = events.try_recv(); e.ok(); e = events.try_recv()) out.push_back(e.value());
    return out;
}

TEST_F(CatalogIndexing, TheEventStreamCarriesTheStartAndTheCompletionOfABuild) {
    base::StopSource stop;
    auto notifier = sse::SseNotifier::create(stop.token());
    auto events = notifier->sender().subscribe();
    ASSERT_TRUE(run(LrcatIndexEventSink::sse(notifier)).ok());

    const auto got = drain(events);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "lrcat_index_start");
    EXPECT_EQ(got[1].name, "lrcat_index_completed");
    const std::string start = sse::event_frame(got[0]);
    EXPECT_THAT(start, HasSubstr(R"("type":"lrcat_index","id":"idx-1")"));
    EXPECT_THAT(start,
                HasSubstr(R"("attributes":{"batch_id":"batch-7","catalog_collection_count":1,)"));
    EXPECT_THAT(start, HasSubstr(R"("requested_at":1700000000.0,)"));
    EXPECT_THAT(start, HasSubstr(R"("total_image_count":3,)"));
    const std::string done = sse::event_frame(got[1]);
    EXPECT_THAT(done, HasSubstr(R"("attributes":{"analytics_catalogs_available_image_count":2,)"
                                R"("analytics_catalogs_image_count":2,)"
                                R"("analytics_edited_images_count":1,)"
                                R"("analytics_exports_and_edited_images_count":2,)"
                                R"("available_image_count":1,"batch_id":"batch-7",)"
                                R"("indexing_duration_in_seconds":0.0,)"));
    EXPECT_THAT(done, HasSubstr(R"("missing_images":[{"id":101,"original_path":")" +
                                (dir_ / "Wedding/Ceremony/IMG_0002.NEF").string() +
                                R"("},{"id":102,"original_path":")" +
                                (dir_ / "Wedding/Party/IMG_0003.JPG").string() + R"("}])"));
    EXPECT_THAT(done, HasSubstr(R"("succeeded":true,"total_duration_in_seconds":0.0,)"
                                R"("total_image_count":3})"));
    EXPECT_THAT(done, ::testing::Not(HasSubstr("reason")));
    EXPECT_TRUE(fs::exists(index_file()));
    EXPECT_EQ(index_file().parent_path().parent_path(),
              dir_ / "edit" / "derived-data" / "lrcat-index");
}

TEST_F(CatalogIndexing, AMissingCatalogIsAFailedCompletionAndAWarning) {
    base::log::ScopedCapture logs(base::log::Level::Debug);
    base::StopSource stop;
    auto notifier = sse::SseNotifier::create(stop.token());
    auto events = notifier->sender().subscribe();
    request_.lrcat_path = dir_ / "Gone.lrcat";
    request_.index_id = "idx-2";
    ASSERT_TRUE(run(LrcatIndexEventSink::sse(notifier)).ok());

    const auto got = drain(events);
    ASSERT_EQ(got.size(), 1u);  // no start: the catalog never opened
    EXPECT_EQ(got[0].name, "lrcat_index_completed");
    const std::string done = sse::event_frame(got[0]);
    EXPECT_THAT(done,
                HasSubstr(R"("reason":"Failed to get file list for .lrcat indexing",)"
                          R"("reason_detail":"Failed to get file list for .lrcat indexing: )"));
    EXPECT_THAT(done, HasSubstr(R"("succeeded":false,)"));
    EXPECT_THAT(done, ::testing::Not(HasSubstr("missing_images")));
    EXPECT_TRUE(logs->contains(base::log::Level::Warn,
                               "Failed to index lrcat at \"" + (dir_ / "Gone.lrcat").string() +
                                   "\" with index_id idx-2: Failed to create index for lrcat, "
                                   "Failed to get file list for .lrcat indexing: "));
    EXPECT_TRUE(logs->contains(base::log::Level::Debug,
                               "Failed building .lrcat index LrcatIndexRequest { lrcat_path: "));
    EXPECT_TRUE(logs->contains(base::log::Level::Debug, " in 0.000000 seconds"));
}

TEST_F(CatalogIndexing, TheChannelGetsTheRecordsAndAGoneReceiverIsTheCallersError) {
    {
        auto [tx, rx] = base::mpsc::unbounded<LrcatIndexEvent>();
        ASSERT_TRUE(run(LrcatIndexEventSink::channel(tx)).ok());
        std::vector<std::size_t> kinds;
        for (auto e = rx.try_recv(); e.ok(); e = rx.try_recv()) {
            EXPECT_EQ(e.value().index_id, "idx-1");
            kinds.push_back(e.value().payload.index());
        }
        EXPECT_THAT(kinds, ElementsAre(0u, 2u));
    }
    fs::remove_all(index_file().parent_path());
    auto [tx, rx] = base::mpsc::unbounded<LrcatIndexEvent>();
    {
        auto gone = std::move(rx);
    }
    const auto refused = run(LrcatIndexEventSink::channel(tx));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "sending on a closed channel");
    EXPECT_FALSE(fs::exists(index_file()));  // the refused start ended the build
}

TEST_F(CatalogIndexing, ABuildWaitsForAPermitAndItsTotalTimeHoldsTheWait) {
    // Two other builds hold both permits.
    auto take = [this]()
        -> boost::asio::awaitable<base::Result<rurerizivo::lrcat_query::IndexBuildPermit>> {
        co_return co_await semaphore_->acquire();
    };
    auto first = base::spawn_task(threads_.executor(), take(), "first").wait();
    auto second = base::spawn_task(threads_.executor(), take(), "second").wait();
    ASSERT_TRUE(first.ok() && second.ok());

    // A clock the test moves: ten seconds pass while the build waits.
    auto seconds = std::make_shared<std::atomic<int>>(100);
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto c = context(false);
    c.now = [seconds, reads] {
        ++*reads;
        return Clock::time_point(std::chrono::seconds(seconds->load()));
    };
    auto [tx, rx] = base::mpsc::unbounded<LrcatIndexEvent>();
    auto build =
        base::spawn_task(threads_.executor(),
                         build_lrcat_index(request_, c, LrcatIndexEventSink::channel(tx)), "build");
    // Its first look at the clock is the build's start time; from there it can only wait,
    // since no permit is free until the test gives one back.
    for (int i = 0; i < 1000 && reads->load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(reads->load(), 1);
    EXPECT_EQ(rx.try_recv().status(), base::RecvStatus::Empty);  // still waiting
    seconds->store(110);
    first->release();
    ASSERT_TRUE(build.wait().ok());
    std::optional<LrcatIndexResult> result;
    for (auto e = rx.try_recv(); e.ok(); e = rx.try_recv()) {
        if (auto* r = std::get_if<LrcatIndexResult>(&e.value().payload)) result = *r;
    }
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<LrcatIndexSuccess>(result->outcome));
    EXPECT_EQ(result->run.total_duration - result->run.indexing_duration, std::chrono::seconds(10));
    EXPECT_EQ(result->run.indexing_duration, std::chrono::seconds(0));
}

// A build that finds hundreds of thousands of images missing, or images of megabyte paths,
// tells the front-end of the first ones only: 1,000 at most, their paths 1 MiB at most
// together, in the build's order, each whole; the counts stay as they were.
TEST(CatalogIndexEvents, ACompletionCarriesTheFirstMissingImagesWithinItsBounds) {
    struct Case {
        std::size_t images;
        std::size_t path_bytes;
        std::size_t carried;
    };
    for (const Case c :
         {Case{3, 40, 3}, Case{200'000, 40, 1000}, Case{500, 1 << 20, 1}, Case{3000, 2000, 524}}) {
        SCOPED_TRACE(::testing::Message() << c.images << " images of " << c.path_bytes);
        LrcatIndexResult result;
        result.run.lrcat_file = "/x/Catalog.lrcat";
        rurerizivo::LrcatIndexSuccess success;
        success.total_image_count = c.images + 7;
        success.available_image_count = 7;
        for (std::size_t i = 0; i < c.images; ++i) {
            std::string path = fmt::format("/old/{}/", i);
            path.resize(c.path_bytes, 'p');
            success.missing_images.push_back({std::int64_t(i), std::move(path)});
        }
        result.outcome = success;

        base::StopSource stop;
        auto notifier = sse::SseNotifier::create(stop.token());
        auto events = notifier->sender().subscribe();
        publish_lrcat_index_event(*notifier, {"idx", result});
        const auto got = drain(events);
        ASSERT_EQ(got.size(), 1u);
        const std::string frame = sse::event_frame(got[0]);
        EXPECT_LT(frame.size(), std::size_t{3} << 20);
        std::size_t carried = 0;
        for (auto at = frame.find("\"original_path\""); at != std::string::npos;
             at = frame.find("\"original_path\"", at + 1)) {
            ++carried;
        }
        EXPECT_EQ(carried, c.carried);
        EXPECT_THAT(frame, HasSubstr(R"("original_path":")" +
                                     success.missing_images.front().original_path + "\""));
        EXPECT_THAT(frame, HasSubstr(fmt::format(R"("id":{},"original_path":")", c.carried - 1)));
        EXPECT_THAT(
            frame, ::testing::Not(HasSubstr(fmt::format(R"("id":{},"original_path")", c.carried))));
        EXPECT_THAT(frame, HasSubstr(fmt::format(R"("total_image_count":{})", c.images + 7)));
        EXPECT_THAT(frame, HasSubstr(R"("available_image_count":7,)"));
        // The build's own record keeps every one: the preset assembly looks for each.
        EXPECT_EQ(std::get<rurerizivo::LrcatIndexSuccess>(result.outcome).missing_images.size(),
                  c.images);
    }
}

}  // namespace
}  // namespace tavo::engine::catalogs
