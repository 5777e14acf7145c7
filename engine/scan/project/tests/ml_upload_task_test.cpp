/*
 * Runs spawn_ml_upload_task with stub collectors and checks what it hands over, what it logs and
 * how a delete stops it. The first test drives the io_context on its own thread, so the task has
 * finished when run() returns and the results can be read directly. The second runs the context on
 * another thread, because stop_and_wait holds up the caller while the collection unwinds over
 * there.
 */
#include "engine/scan/project/ml_upload_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/scan/project/tests/project_fixtures.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/util/project_uploads.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using testing::photo;
using testing::uid;

constexpr const char* kWarning = "ml_upload_task returned with error: ";

// Level and text must both match; each comparison adds 0 or 1, so the same text at another level
// is not counted.
std::size_t warnings(base::log::ScopedCapture& logs) {
    std::size_t n = 0;
    for (const auto& record : logs->records())
        n += record.level == Level::Warn && record.message.find(kWarning) != std::string::npos;
    return n;
}

// What the collector was handed.
struct Seen {
    std::optional<base::Uuid> project_id;
    std::vector<base::Uuid> assets;
    bool cloud = false;
};

// The coroutine reaches `seen` and `outcome` through the closure, so the closure must stay alive
// until the collection ends, and `seen` must outlive it as well. An empty outcome means success.
MlPreviewCollector collector(Seen& seen, std::optional<base::Error> outcome) {
    return [&seen, outcome](
               std::shared_ptr<const ScanContext>, const data::Project& project,
               const std::vector<data::AssetGroup>& assets,
               std::shared_ptr<const cloud::Session> cloud) -> asio::awaitable<base::Result<void>> {
        seen.project_id = project.id;
        for (const auto& group : assets) seen.assets.push_back(group.asset.id);
        seen.cloud = cloud != nullptr;
        if (outcome) co_return *outcome;
        co_return base::Result<void>{};
    };
}

TEST(MlUploadTaskTest, OnlyAFailedCollectionIsReportedAndOnlyOnce) {
    struct Case {
        const char* name;
        std::optional<base::Error> outcome;
        std::size_t warnings;
        const char* text;
    };
    // The expected text quotes the context added last, not the inner "upload refused".
    const std::vector<Case> cases{
        {"collected", std::nullopt, 0, nullptr},
        {"failed", base::Error("upload refused").context("Failed to upload ML previews"), 1,
         "ml_upload_task returned with error: `Failed to upload ML previews`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        query::testing::TestDb db;
        auto context = scan::testing::make_context(db.pool());
        data::Project project;
        project.id = uid(1);
        Seen seen;
        base::log::ScopedCapture logs(Level::Debug);
        asio::io_context io;
        // Photo 3 goes before photo 2, so a task that sorted the groups by id would fail the order
        // check.
        spawn_ml_upload_task(io.get_executor(), project, {photo(3), photo(2)}, context,
                             collector(seen, c.outcome));
        io.run();
        EXPECT_EQ(seen.project_id, uid(1));
        EXPECT_EQ(seen.assets, (std::vector<base::Uuid>{uid(3), uid(2)}));
        EXPECT_FALSE(seen.cloud);  // the context has no cloud session
        EXPECT_EQ(warnings(logs), c.warnings);
        if (c.text) {
            EXPECT_TRUE(logs->contains(Level::Warn, c.text));
        }
    }
}

// Deleting the project cancels a collection wherever it waits and returns only once it has
// ended; a collection of a deleted project is never begun.
TEST(MlUploadTaskTest, ADeleteCancelsTheCollectionAndWaitsForItsEnd) {
    query::testing::TestDb db;
    auto context = scan::testing::make_context(db.pool());
    context->uploads = std::make_shared<util::ProjectUploads>();
    data::Project project;
    project.id = uid(1);
    // Sets the flag on any way out of the coroutine, be it return, exception or cancellation. A
    // copy would set it too early when destroyed, hence no copying.
    class Ended {
      public:
        explicit Ended(std::atomic<bool>& flag) : flag_(flag) {}
        ~Ended() { flag_ = true; }
        Ended(const Ended&) = delete;
        Ended& operator=(const Ended&) = delete;

      private:
        std::atomic<bool>& flag_;
    };
    std::atomic<bool> began{false};
    std::atomic<bool> ended{false};
    // No stop is requested on this source, so only cancellation can end the wait.
    base::StopSource never;
    MlPreviewCollector waits_for_ever =
        [&](std::shared_ptr<const ScanContext>, const data::Project&,
            const std::vector<data::AssetGroup>&,
            std::shared_ptr<const cloud::Session>) -> asio::awaitable<base::Result<void>> {
        // Built before `began` is set: whoever sees `began` can rely on `ended` following.
        Ended guard(ended);
        began = true;
        co_await base::async_wait(never.token());
        co_return base::Result<void>{};
    };
    asio::io_context io;
    // Without the guard run() could return while nothing is spawned, and the second spawn would
    // find no running context.
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    spawn_ml_upload_task(io.get_executor(), project, {photo(2)}, context, waits_for_ever);
    // The collection has begun once its claim is held: a stop now has one upload to end.
    while (!began) std::this_thread::yield();

    EXPECT_EQ(context->uploads->stop_and_wait(uid(1)), 1u);
    EXPECT_TRUE(ended.load());
    began = false;
    spawn_ml_upload_task(io.get_executor(), project, {photo(2)}, context, waits_for_ever);
    // With the guard gone run() returns when its work is done, and after the join nothing can
    // still set `began`.
    work.reset();
    runner.join();
    EXPECT_FALSE(began.load());
}

}  // namespace
}  // namespace tavo::engine::scan::project
