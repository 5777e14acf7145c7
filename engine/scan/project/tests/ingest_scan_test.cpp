/*
 * Runs ingest() against a database, an import channel, a scripted runner and a fake finalization
 * loop, then checks what it leaves behind. The fixture keeps these parts as shared state, and
 * callbacks on the runner and the loop act on it while the scan is under way. A typical test
 * stores and queues photos, scripts the runner's answers, chooses the trip at which the sender is
 * dropped, and then calls run(). Dropping the sender tells the scan that the import is over, so it
 * must happen before or during the run when a finalization is expected. The cancellation test
 * drives its own io_context instead, because it has to step in halfway.
 */
#include "engine/scan/project/ingest_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "engine/scan/asset_deletion.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/scan/project/tests/project_fixtures.hpp"
#include "engine/scan/project/tests/scan_entry_fakes.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"

namespace tavo::engine::scan::project {
namespace {

namespace asio = boost::asio;
using data::AssetStatus;
using data::ProjectStatus;
using testing::FakeLoopState;
using testing::photo;
using testing::ProjectScanHarness;
using testing::ScriptedAnswer;
using testing::uid;

const std::string kProject1 = uid(1).to_simple();

// Compares the whole message, not a part of it. That matters for kCompleted and kDeferred: the
// second starts with the first, so a substring search would count a deferring scan under both.
std::size_t count_logged(base::log::ScopedCapture& logs, base::log::Level level,
                         const std::string& message) {
    // Held in one variable so that begin and end belong to the same container.
    const auto records = logs->records();
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(),
        [&](const base::log::Record& r) { return r.level == level && r.message == message; }));
}

const std::string kCompleted =
    fmt::format("Ingestion completed for project {}, initiating finalization scan", kProject1);
// Logged in place of kCompleted when the import closes while assets still wait for a trip.
const std::string kDeferred = kCompleted + " (deferring unscanned queued assets to it)";
const std::string kAllReceived =
    fmt::format("All assets received for project {}, marking as discovered", kProject1);

class IngestScanTest : public ::testing::Test {
  protected:
    IngestScanTest() { reset(); }

    // A fresh project, runner, import channel and loop: a harness runs one scan.
    void reset() {
        // Scripts and callbacks set on the old runner go with it, so each test has to set them
        // again after calling this. The styled service and the blocking pool are kept.
        h = std::make_unique<ProjectScanHarness>();
        auto [tx, feed_rx] = ingestion_channel();
        // An optional, because destroying the sender is how a test ends the import.
        sender = std::move(tx);
        feed = std::move(feed_rx);
        loop = std::make_shared<FakeLoopState>();
        reports.clear();
        // Reads the project row at the moment the loop is entered. After run() returns, the final
        // status has already replaced this one.
        loop->on_entry = [this] { status_at_finalization = stored_status(); };
    }

    // Has no WHERE clause, so it relies on the database holding a single project.
    std::int64_t stored_status() { return h->db.integer("SELECT status FROM projects"); }

    // Photos n of project 1, stored and handed to the import's channel in this order.
    void deliver(const std::vector<data::AssetGroup>& photos) {
        // The rows are stored before anything is queued, so a photo taken from the channel already
        // exists in the database. The sender must still be there: call this before any
        // sender.reset().
        h->store(photos);
        for (const auto& group : photos) ASSERT_EQ(sender->try_send(group), base::SendStatus::Sent);
    }
    // The import has delivered everything once the runner has taken `trips` trips.
    void close_after(std::size_t trips) {
        // The trip being taken is already in trips() when this is called, so close_after(2) closes
        // during the second trip. Later trips pass the test too, but resetting an empty optional
        // does nothing.
        h->runner->on_trip = [this, trips](const testing::SeenTrip&) {
            if (h->runner->trips().size() >= trips) sender.reset();
        };
    }

    base::Result<void> run() {
        // Stays empty if the coroutine never reaches its end, which keeps a stuck scan apart from
        // one that returned an error.
        std::optional<base::Result<void>> out;
        h->run([&]() -> asio::awaitable<void> {
            // Copies the feed pointer, so the fixture still holds a reference while the scan runs.
            ProjectScanInputs in{h->context,           nullptr, styled, nullptr, uid(1),
                                 ScanReason::ingest(), feed};
            ProjectScanServices sv;
            sv.scanning.local = testing::fake_loop(loop);
            sv.blocking = blocking;
            // A fixed seed keeps seeded choices the same from run to run.
            sv.select_seed = 7;
            sv.report_completion = [this](const ScanContext&, const data::Project& project,
                                          const ScanReason& reason) {
                // Stores the status as it is when the report is made, which lets a test check that
                // the final status was set before reporting.
                reports.emplace_back(reason, project.status);
            };
            out = co_await ingest(std::move(in), std::move(sv));
        });
        if (!out) return base::Error("the ingest scan did not end");
        return *out;
    }

    std::vector<std::pair<base::Uuid, AssetStatus>> trips() {
        std::vector<std::pair<base::Uuid, AssetStatus>> out;
        for (const auto& t : h->runner->trips()) out.emplace_back(t.asset_id, t.target);
        return out;
    }

    // Declared first and therefore destroyed last, after the channel ends and the loop state.
    std::unique_ptr<ProjectScanHarness> h;
    std::optional<base::mpsc::Sender<IngestItem>> sender;
    std::shared_ptr<IngestFeed> feed;
    std::shared_ptr<base::BlockingPool> blocking =
        std::make_shared<base::BlockingPool>("ingest-test", 4);
    std::shared_ptr<pre_edit::StyledRenderService> styled =
        std::make_shared<pre_edit::StyledRenderService>();
    std::shared_ptr<FakeLoopState> loop;
    std::optional<std::int64_t> status_at_finalization;
    std::vector<std::pair<ScanReason, std::int32_t>> reports;
};

TEST_F(IngestScanTest, AnImportThatDeliversNothingIsDiscoveredAndFinalized) {
    base::log::ScopedCapture logs(base::log::Level::Debug);
    // Closed before the scan starts, so the feed is empty and finished at its first read.
    sender.reset();

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(count_logged(logs, base::log::Level::Info, kCompleted), 1u);
    EXPECT_EQ(count_logged(logs, base::log::Level::Info, kAllReceived), 0u);
    // The project is already marked discovered when finalization begins; 0x16f below is what it
    // holds once the scan is done.
    EXPECT_EQ(status_at_finalization, std::optional<std::int64_t>(0x1));
    ASSERT_EQ(loop->calls.size(), 1u);
    EXPECT_TRUE(loop->calls[0].paths.empty());
    EXPECT_EQ(loop->calls[0].reason, ScanReason::ingest());
    EXPECT_EQ(stored_status(), 0x16f);
    EXPECT_TRUE(h->runner->trips().empty());
    // Matched as a substring because more text follows the prefix.
    EXPECT_TRUE(logs->contains(base::log::Level::Info, "Completed ingestion scan for project in "));
    EXPECT_EQ(reports,
              (std::vector<std::pair<ScanReason, std::int32_t>>{{ScanReason::ingest(), 0x16f}}));
    EXPECT_FALSE(styled->project_is_scanning(uid(1)));
}

TEST_F(IngestScanTest, ClosingWhileATripRunsDefersWhatIsStillQueued) {
    base::log::ScopedCapture logs(base::log::Level::Debug);
    deliver({photo(2), photo(3), photo(4)});
    // Reaches COMPLETE in its first trip although only METADATAREAD was asked for, so this photo
    // needs no second trip.
    h->runner->script(uid(2), {ScriptedAnswer::reaching(AssetStatus::COMPLETE)});
    // The delay keeps this trip running after the sender is dropped, so the scan sees the close
    // while an answer is still due.
    h->runner->script(uid(3), {ScriptedAnswer::delayed(std::chrono::milliseconds(50))});
    // The import ends as the second photo's trip is taken; the third is still queued.
    close_after(2);

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(trips(),
              (std::vector<std::pair<base::Uuid, AssetStatus>>{
                  {uid(2), AssetStatus::METADATAREAD}, {uid(3), AssetStatus::METADATAREAD}}));
    EXPECT_EQ(count_logged(logs, base::log::Level::Info, kAllReceived), 1u);
    EXPECT_EQ(count_logged(logs, base::log::Level::Info, kDeferred), 1u);
    EXPECT_EQ(count_logged(logs, base::log::Level::Info,
                           fmt::format("Completed ingestion scan for asset /shoot/IMG_0002 ({})",
                                       uid(2).to_simple())),
              1u);
    // The finalization scan gets the whole project, the deferred photo included.
    ASSERT_EQ(loop->calls.size(), 1u);
    EXPECT_EQ(loop->calls[0].paths,
              (std::vector<std::string>{"/shoot/IMG_0002", "/shoot/IMG_0003", "/shoot/IMG_0004"}));
    // One photo for each outcome: finished, stopped after the running trip's stage, and never sent
    // to the runner.
    EXPECT_EQ(loop->calls[0].statuses,
              (std::vector<AssetStatus>{AssetStatus::COMPLETE, AssetStatus::METADATAREAD,
                                        AssetStatus::UNDEFINED}));
    EXPECT_EQ(stored_status(), 0x16f);
}

TEST_F(IngestScanTest, TripsGoOneStageAtATimeInArrivalOrder) {
    deliver({photo(2), photo(3)});
    // Two photos with three stages each make six trips. Closing earlier would leave the remaining
    // stages to the finalization scan and shorten the list.
    close_after(6);

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().chain();
    const auto seen = trips();
    ASSERT_EQ(seen.size(), 6u);
    // The second photo's metadata comes before the first photo's subjects.
    EXPECT_EQ(seen[0], std::make_pair(uid(2), AssetStatus::METADATAREAD));
    EXPECT_EQ(seen[1], std::make_pair(uid(3), AssetStatus::METADATAREAD));
    EXPECT_EQ(seen[2], std::make_pair(uid(2), AssetStatus::METADATA_AND_FACES_FOUND));
    for (const auto& t : h->runner->trips()) EXPECT_FALSE(t.sample_member);
    EXPECT_EQ(h->db.integer("SELECT count(*) FROM assets WHERE status = 7"), 2);
    ASSERT_EQ(loop->calls.size(), 1u);
}

TEST_F(IngestScanTest, TheImportsFailureEndsTheScan) {
    base::log::ScopedCapture logs(base::log::Level::Debug);
    deliver({photo(2)});
    // An empty item is the import's way of saying it failed. The sender stays open, so the scan
    // ends because of this item and not because the channel closed.
    ASSERT_EQ(sender->try_send(std::nullopt), base::SendStatus::Sent);

    auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(
        result.error().message(),
        fmt::format("Project scan for {} interrupted due to error in linked ingestion", kProject1));
    EXPECT_EQ(count_logged(logs, base::log::Level::Warn,
                           fmt::format("Ingestion scan for project {} cancelled", kProject1)),
              1u);
    EXPECT_TRUE(loop->calls.empty());
    EXPECT_FALSE(styled->project_is_scanning(uid(1)));
}

// The cases place the limit above 75% and no higher than 80%: 3 of 4 fails, 4 of 5 passes. The
// other three reach 4 of 5 only if counted as named. Treating completed-with-error as failure
// would give 2 of 5, ignoring the already complete photo 3 of 4, and counting the deleted one 4 of
// 6.
TEST_F(IngestScanTest, TheSuccessThresholdDecidesOnTheFinalizationScan) {
    struct Case {
        const char* name;
        int ok;                // photos whose one trip completes them
        int failing;           // photos whose trip fails
        int with_error;        // trips ending without error as COMPLETED_WITH_ERROR
        int already_complete;  // photos arriving with every stage bit
        int deleted;           // photos deleted during their trip
        bool passes;
    };
    const std::vector<Case> cases{
        {"three of four", 3, 1, 0, 0, 0, false},
        {"four of five", 4, 1, 0, 0, 0, true},
        {"completed with error counts as done", 2, 1, 2, 0, 0, true},
        {"already complete counts as done", 3, 1, 0, 1, 0, true},
        {"deleted photos are not counted", 4, 1, 0, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::log::ScopedCapture logs(base::log::Level::Debug);
        reset();

        // Starts at 2 because uid(1) is the project, and runs on across the add() calls so that no
        // two photos share an id.
        int n = 2;
        std::vector<data::AssetGroup> photos;
        const auto add = [&](int count, std::optional<ScriptedAnswer> answer,
                             AssetStatus status = AssetStatus::UNDEFINED) {
            for (int i = 0; i < count; ++i, ++n) {
                photos.push_back(photo(n, status));
                // Photos without an answer get no script, since no trip is expected for them.
                if (answer) h->runner->script(uid(n), {*answer});
            }
        };
        add(c.ok, ScriptedAnswer::reaching(AssetStatus::COMPLETE));
        add(c.failing, ScriptedAnswer::failing(base::Error("the decoder gave up")));
        add(c.with_error, ScriptedAnswer::reaching(AssetStatus::COMPLETED_WITH_ERROR));
        add(c.already_complete, std::nullopt, AssetStatus::COMPLETE);
        add(c.deleted, ScriptedAnswer::failing(asset_gone_error()));
        deliver(photos);
        // Each photo takes one trip unless it arrives complete: in the fourth case 5 photos give 4
        // trips, and the sender is dropped during the last.
        const std::size_t trips_expected =
            photos.size() - static_cast<std::size_t>(c.already_complete);
        const std::size_t before = h->runner->trips().size();
        h->runner->on_trip = [this, before, trips_expected](const testing::SeenTrip&) {
            if (h->runner->trips().size() - before >= trips_expected) sender.reset();
        };

        auto result = run();
        // The chain is read only on failure, as a successful result has no error to ask for.
        EXPECT_EQ(result.ok(), c.passes) << (result.ok() ? "" : result.error().chain());
        const auto message = fmt::format(
            "Ingest scan for project {} failed to meet minimum success threshold", kProject1);
        EXPECT_EQ(count_logged(logs, base::log::Level::Warn, message), c.passes ? 0u : 1u);
        if (!c.passes) {
            EXPECT_EQ(result.error().message(), message);
        }
        EXPECT_EQ(loop->calls.size(), c.passes ? 1u : 0u);
        EXPECT_EQ(reports.size(), c.passes ? 1u : 0u);
        EXPECT_EQ(count_logged(logs, base::log::Level::Warn,
                               "Failed to complete ingestion scan for asset: the decoder gave up"),
                  static_cast<std::size_t>(c.failing));
    }
}

TEST_F(IngestScanTest, FailuresOfTheScanItselfEndIt) {
    {
        SCOPED_TRACE("finalization");
        base::log::ScopedCapture logs(base::log::Level::Debug);
        sender.reset();
        loop->error = base::Error("the loop broke");
        auto result = run();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Failed ingestion finalization scan");
        // The outer message names the failed step, while the loop's own error survives further
        // down the chain.
        EXPECT_NE(result.error().chain().find("the loop broke"), std::string::npos);
        EXPECT_FALSE(logs->contains("Completed ingestion scan for project in"));
        loop->error.reset();
    }
    {
        SCOPED_TRACE("dropped answer");
        reset();
        deliver({photo(2)});
        // The sender is left open here and in the next block, so the error alone must end the
        // scan.
        h->runner->script(uid(2), {ScriptedAnswer::dropped()});
        auto result = run();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Failed to receive asset scan result");
    }
    {
        SCOPED_TRACE("runner gone");
        reset();
        deliver({photo(3)});
        // Closed before the scan starts, so handing over the first photo already fails.
        h->context->asset_queue.close();
        auto result = run();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(),
                  fmt::format("Couldn't enqueue asset scan for project {}, asset sender channel "
                              "closed",
                              kProject1));
    }
    // reset() does not replace the styled service, so this same object has seen all three scans.
    EXPECT_FALSE(styled->project_is_scanning(uid(1)));
}

TEST_F(IngestScanTest, CancellingTheScanReleasesTheRegistrationAndTheFeed) {
    deliver({photo(2)});
    // The trip never ends; the scan waits for it.
    h->runner->script(uid(2), {ScriptedAnswer::delayed(std::chrono::hours(1))});
    // run() would only return after the scan ended, so this test spawns the runner and the scan
    // itself and can cancel between handlers.
    asio::io_context io;
    asio::co_spawn(io, h->runner->run(), asio::detached);
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            ProjectScanInputs in{h->context,           nullptr, styled, nullptr, uid(1),
                                 ScanReason::ingest(), feed};
            ProjectScanServices sv;
            sv.scanning.local = testing::fake_loop(loop);
            sv.blocking = blocking;
            (void)co_await ingest(std::move(in), std::move(sv));
        },
        asio::bind_cancellation_slot(cancel.slot(),
                                     [&](const std::exception_ptr&) { ended = true; }));
    while (h->runner->trips().empty() && !ended) io.run_one_for(scan::testing::kHang);
    ASSERT_EQ(h->runner->trips().size(), 1u);
    // Shows that the registration exists while the scan waits; without this the check after
    // cancelling would prove nothing.
    EXPECT_TRUE(styled->project_is_scanning(uid(1)));

    // Only the request's own receiver is left once the scan is gone.
    feed.reset();
    // Terminal is the cancellation type that a coroutine started with co_spawn reacts to by
    // default.
    cancel.emit(asio::cancellation_type::terminal);
    while (!ended) io.run_one_for(scan::testing::kHang);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(styled->project_is_scanning(uid(1)));
    // The sender is still alive, so Closed can only come from the receiving side having been
    // destroyed with the scan.
    EXPECT_EQ(sender->try_send(photo(3)), base::SendStatus::Closed);
    EXPECT_TRUE(loop->calls.empty());
    h->context->asset_queue.close();
}

TEST_F(IngestScanTest, APackageProjectIsNotScanned) {
    base::log::ScopedCapture logs(base::log::Level::Debug);
    // Set before the run because the scan decides by the stored project type. The queued photo and
    // the open sender must make no difference.
    h->db.exec("UPDATE projects SET project_type = 2");
    deliver({photo(2)});
    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(count_logged(
                  logs, base::log::Level::Debug,
                  fmt::format("Skipping scan for project {}: packages are read-only", kProject1)),
              1u);
    EXPECT_TRUE(h->runner->trips().empty());
    EXPECT_TRUE(loop->calls.empty());
    EXPECT_EQ(stored_status(), 0);
}

TEST_F(IngestScanTest, ACompleteLocalProjectIsScannedAgain) {
    // 367 is 0x16f, the status a finished scan leaves. The new photo still gets its three trips
    // and a finalization, so a complete project is not skipped.
    h->db.exec("UPDATE projects SET status = 367");
    deliver({photo(2)});
    close_after(3);
    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(h->runner->trips().size(), 3u);
    EXPECT_EQ(loop->calls.size(), 1u);
}

}  // namespace
}  // namespace tavo::engine::scan::project
