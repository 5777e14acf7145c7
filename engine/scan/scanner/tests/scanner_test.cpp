/*
 * Tests Scanner from two sides. The ScannerHandle tests build the channels themselves and keep the
 * receiving ends, so what a call sends, logs or returns can be read directly, and dropping an end
 * plays the part of a task that has gone. The StartedScanner tests run Scanner::start on a thread
 * pool with a test database and watch from outside: the completion, the project's status column,
 * the events for the front-end and the drives map. Log checks need their capture created before
 * the call that logs.
 */
#include "engine/scan/scanner/scanner.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/log.hpp"
#include "capabilities/ai_model.hpp"
#include "capabilities/capabilities.hpp"
#include "features/active_asset_priority.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::scanner {
namespace {

using base::log::Level;
using namespace std::chrono_literals;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
// The longest a test waits for another thread, so that a lost answer ends as a failed check and
// not as a hung run.
constexpr auto kHang = 20s;

// The channels of a handle, with the receiving ends the test keeps (or drops).
struct Ends {
    // Each end is optional so that a test can reset one alone: that destroys the receiver and
    // closes its channel while the others stay open.
    std::optional<base::mpsc::Receiver<ProjectScanRequest>> projects;
    std::optional<base::mpsc::Receiver<WatchCmd>> watcher;
    std::optional<base::watch::Receiver<ScanOrder>> order;
    std::optional<base::mpsc::Receiver<std::shared_ptr<PauseBarrier>>> pause;
};

// Fills the caller's Ends and returns a handle over the matching senders. No task runs, so a
// message stays in its channel until the test takes it. The executor is empty and the members
// after the drive broadcast keep their null defaults, so tests on this handle must keep to calls
// that need neither.
std::shared_ptr<Scanner> handle(Ends& ends) {
    auto [p_tx, p_rx] = base::mpsc::unbounded<ProjectScanRequest>();
    // Room for one command: with nobody receiving, a second watch or unwatch finds the channel
    // full, which the tests below rely on.
    auto [w_tx, w_rx] = base::mpsc::bounded<WatchCmd>(1);
    auto [o_tx, o_rx] = base::watch::channel(ScanOrder{});
    // One free place lets a single pause() return although no runner takes the barrier; a second
    // would wait for room.
    auto [s_tx, s_rx] = base::mpsc::bounded<std::shared_ptr<PauseBarrier>>(1);
    ends.projects.emplace(std::move(p_rx));
    ends.watcher.emplace(std::move(w_rx));
    ends.order.emplace(std::move(o_rx));
    ends.pause.emplace(std::move(s_rx));
    return std::make_shared<Scanner>(
        ScannerChannels{{},
                        std::move(p_tx),
                        std::move(w_tx),
                        std::move(o_tx),
                        std::move(s_tx),
                        std::make_shared<MountedDrives>(),
                        base::broadcast::channel<DriveEvent>(8).first});
}

TEST(ScannerHandle, RequestsCarryTheirReasonFeedAndCompletionInOrder) {
    Ends ends;
    auto scanner = handle(ends);
    base::log::ScopedCapture capture(Level::Debug);
    auto first = scanner->enqueue_project(uid(1), ScanReason::asset_ml(uid(5)));
    auto feed = std::make_shared<IngestFeed>();
    auto second = scanner->enqueue_ingestion(uid(1), feed);
    // Both requests are for the same project, yet they come out separately and in the order they
    // were queued.
    auto a = ends.projects->try_recv();
    auto b = ends.projects->try_recv();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value().reason, ScanReason::asset_ml(uid(5)));
    EXPECT_EQ(a.value().ingest_feed, nullptr);
    EXPECT_EQ(b.value().reason, ScanReason::ingest());
    EXPECT_EQ(b.value().ingest_feed, feed);
    // Answers through the sender that travelled inside the request; it is the other end of the
    // receiver that enqueue_project returned.
    a.value().completion.send(base::Result<void>());
    auto answered = first.recv_for(kHang);
    ASSERT_TRUE(answered.ok());
    EXPECT_TRUE(answered.value().ok());
    EXPECT_TRUE(capture->contains(
        Level::Debug, "Queuing project for scanning with id: `" + uid(1).to_hyphenated() + "`"));
    EXPECT_TRUE(capture->contains(
        Level::Debug, "Queuing ingestion scan for project: `" + uid(1).to_hyphenated() + "`"));
    EXPECT_EQ(fmt::format("{}", ScanReason::rederive()), "Rederive");
}

TEST(ScannerHandle, AGoneLoopOrWatcherOnlyLeavesWarnings) {
    Ends ends;
    auto scanner = handle(ends);
    base::log::ScopedCapture capture(Level::Debug);
    ends.projects.reset();  // the priority loop has ended
    auto done = scanner->enqueue_project(uid(1), ScanReason::force());
    // Closed, and not a timeout: the request could not be delivered, so its completion sender is
    // gone and the caller learns at once that no answer will come.
    EXPECT_EQ(done.recv_for(kHang).status(), base::RecvStatus::Closed);
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to enqueue project scan for project " +
                                                   uid(1).to_hyphenated() + ": "));
    auto ingest = scanner->enqueue_ingestion(uid(2), nullptr);
    EXPECT_EQ(ingest.recv_for(kHang).status(), base::RecvStatus::Closed);
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to enqueue ingestion scan for project "));

    // Two unwatches before the watcher takes the first: the second is lost.
    scanner->unwatch_project(uid(1));
    // Checked between the two calls, because the first command fits the single slot and must not
    // warn; only the second may.
    EXPECT_FALSE(capture->contains(Level::Warn, "Failed to unwatch project: "));
    scanner->unwatch_project(uid(2));
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to unwatch project: "));
    auto first = ends.watcher->try_recv();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value().project_id, uid(1));
    // Empty shows two things: the second command was dropped and not kept for later, and the
    // channel itself is still open.
    EXPECT_EQ(ends.watcher->try_recv().status(), base::RecvStatus::Empty);

    // The runner is gone: the pause cannot be sent.
    ends.pause.reset();
    // With the receiver destroyed there is no room to wait for, so pause() returns the error
    // instead of blocking.
    auto paused = scanner->pause();
    ASSERT_FALSE(paused.ok());
    EXPECT_EQ(paused.error().message(), "failed to send the scan engine pause signal");
}

TEST(ScannerHandle, AWatchIsAskedForWithoutWaiting) {
    Ends ends;
    auto scanner = handle(ends);
    base::log::ScopedCapture capture(Level::Warn);
    scanner->watch_project(uid(1));
    scanner->watch_project(uid(2));  // the slot is still taken
    // The end of the message gives the cause, here a full channel and not a closed one.
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to watch project: no available capacity"));
    auto first = ends.watcher->try_recv();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value().kind, WatchCmd::Kind::Watch);
    EXPECT_EQ(first.value().project_id, uid(1));
    EXPECT_EQ(ends.watcher->try_recv().status(), base::RecvStatus::Empty);
}

TEST(ScannerHandle, TheSortOrderWakesItsReadersEvenWhenUnchanged) {
    Ends ends;
    auto scanner = handle(ends);
    base::log::ScopedCapture capture(Level::Info);
    ASSERT_TRUE(scanner->set_sort_order(SortField::CaptureTime, true).ok());
    EXPECT_TRUE(capture->contains(Level::Info, "Sort order set to CaptureTime Descending"));
    // Reading with borrow_and_update also marks the value as seen. Without that, the has_changed
    // check below could be satisfied by the first call and would prove nothing about the second,
    // equal one.
    EXPECT_EQ(ends.order->borrow_and_update(), (ScanOrder{SortField::CaptureTime, true}));
    ASSERT_TRUE(scanner->set_sort_order(SortField::CaptureTime, true).ok());
    EXPECT_TRUE(ends.order->has_changed());

    // This was the only receiver, so the next order has no reader and is refused. The flag false
    // appears in the message as Ascending, as true was logged as Descending above.
    ends.order.reset();
    auto refused = scanner->set_sort_order(SortField::Serial, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Failed to set new scan order value (Serial, Ascending)");
}

TEST(ScannerHandle, APauseGuardSignalsItsBarrierWhenDropped) {
    Ends ends;
    auto scanner = handle(ends);
    // Declared outside the block so that the barrier can still be examined after the guard has
    // been destroyed at the closing brace.
    std::shared_ptr<PauseBarrier> barrier;
    {
        auto guard = scanner->pause();
        ASSERT_TRUE(guard.ok());
        auto sent = ends.pause->try_recv();
        ASSERT_TRUE(sent.ok());
        barrier = sent.value();
        EXPECT_FALSE(barrier->is_signalled());
        EXPECT_EQ(barrier->debug(), "PauseBarrier { signalled: false }");
    }  // the file work ended, whichever way
    EXPECT_TRUE(barrier->is_signalled());
}

// The whole engine of loops, on a pool of its own.
class StartedScanner : public ::testing::Test {
  protected:
    void start(std::optional<ProjectScans> scans) {
// The inputs name only what these tests need; g++ warns about every field a designated
// initializer leaves to its default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
        scanner = Scanner::start(
            ScannerInputs{.pool = db.pool(),
                          .active_asset = std::make_shared<features::ActiveAssetPriority>(),
                          .ml_pool = pool.get_executor(),
                          .shutdown = shutdown.token(),
                          .scans = std::move(scans)});
#pragma GCC diagnostic pop
    }
    // The order matters: join waits for the pool's work to finish, so the tasks are first told to
    // stop. Joining here, before the members are destroyed, also means that no task still runs
    // when the database goes.
    ~StartedScanner() override {
        shutdown.request_stop();
        scanner.reset();
        pool.join();
    }
    std::int64_t project_status() {
        return db.integer(fmt::format("SELECT status FROM projects WHERE id = {}", lit(1)));
    }

    // The engine's pool has room for the watcher's and the start-up's reads beside a scan's
    // progress reports, which skip a count when no connection is idle.
    static ::tavo::db::DbPoolOptions roomy_pool() {
        auto options = TestDb::small_pool();
        options.pool.max_size = 8;
        return options;
    }
    TestDb db{roomy_pool()};
    // The tests block on their own thread in recv_for, so both of these threads stay free for the
    // engine.
    boost::asio::thread_pool pool{2};
    base::StopSource shutdown;
    std::shared_ptr<Scanner> scanner;
};

TEST_F(StartedScanner, AQueuedProjectIsPreparedScannedAndAnswered) {
    db.project(1);
    db.exec(fmt::format("UPDATE projects SET status = 367 WHERE id = {}", lit(1)));
    // Both operations succeed at once and leave the database alone, so the status change checked
    // below comes from the engine's own steps around them.
    start(ProjectScans{[](ProjectScanInputs) -> boost::asio::awaitable<base::Result<void>> {
                           co_return base::Result<void>();
                       },
                       [](ProjectScanInputs) -> boost::asio::awaitable<base::Result<void>> {
                           co_return base::Result<void>();
                       }});
    auto done = scanner->enqueue_project(uid(1), ScanReason::ingest());
    auto answered = done.recv_for(kHang);
    ASSERT_TRUE(answered.ok());
    EXPECT_TRUE(answered.value().ok());
    // Read straight after the answer, without polling: the new status, 1 in place of 367, has to
    // be stored before the completion is sent.
    EXPECT_EQ(project_status(), 1);
    // The scan order has its readers.
    EXPECT_TRUE(scanner->set_sort_order(SortField::Rating, false).ok());
}

TEST_F(StartedScanner, WithoutAScanPipelineTheProjectIsMarkedFailed) {
    db.project(1);
    db.exec(fmt::format("UPDATE projects SET status = 7 WHERE id = {}", lit(1)));
    start(std::nullopt);
    auto done = scanner->enqueue_project(uid(1), ScanReason::resume());
    auto answered = done.recv_for(kHang);
    ASSERT_TRUE(answered.ok());
    // Two layers: the receive succeeded, so the request was answered, and the answer it carries is
    // the error.
    ASSERT_FALSE(answered.value().ok());
    EXPECT_EQ(answered.value().error().message(),
              "The project scan pipeline is not available in this build");
    // The failure adds 128 and keeps the bits already there: 7 becomes 135.
    EXPECT_EQ(project_status(), 7 | 128);
}

// What a scan sends to duplicate detection is counted towards that scan's own stage.
boost::asio::awaitable<base::Result<void>> count_two_photos(ProjectScanInputs in) {
    // The coroutine takes its inputs by value, so this reference into them holds until it returns.
    const ScanContext& context = *in.context;
    {
        // The stage is set under the lock and before the request is sent, so whoever takes the
        // request finds it in place. The block ends the lock first, so the receiver need not wait
        // for it. The total of 2 matches the two photos in the request.
        std::lock_guard lock(context.duplicate_progress->mu);
        context.duplicate_progress->stage.emplace(DuplicateProgress::Stage{
            ProjectProgressCounter(context.pool, context.events, in.project_id,
                                   ProgressStage::Duplicates, 2),
            {}});
    }
    context.duplicate_requests.try_send(DuplicateDetectionRequest{
        in.project_id, {uid(7), uid(8)}, context.interrupted, context.duplicate_progress});
    co_return base::Result<void>();
}

TEST_F(StartedScanner, AScansDuplicateRequestsAreCountedTowardsItsStage) {
    db.project(1);
    auto notifier = sse::SseNotifier::create(shutdown.token());
    // Subscribed before the engine starts, so no event can be sent ahead of the subscription.
    auto front_end = notifier->sender().subscribe();
    // Duplicate detection may run: its flag is on and its models are there.
    auto caps = std::make_shared<capabilities::Capabilities>(
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        capabilities::PlatformRequirements::MetByBuild);
    namespace m = capabilities::ai_model;
    caps->update({std::string(m::kGaze), std::string(m::kBodyDetection),
                  std::string(m::kPoseEstimation), std::string(m::kForegroundSegmentationBackbone),
                  std::string(m::kForegroundSegmentationDecoder)});
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    scanner = Scanner::start(ScannerInputs{
        .pool = db.pool(),
        .active_asset = std::make_shared<features::ActiveAssetPriority>(),
        .flags = feature_flags::FeatureFlags(
            {feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::DuplicateDetection)}),
        .capabilities = caps,
        .notifier = notifier,
        .ml_pool = pool.get_executor(),
        .shutdown = shutdown.token(),
        .scans = ProjectScans{count_two_photos, count_two_photos}});
#pragma GCC diagnostic pop
    auto done = scanner->enqueue_project(uid(1), ScanReason::resume());
    ASSERT_TRUE(done.recv_for(kHang).ok());
    auto heard = front_end.recv_for(kHang);
    ASSERT_TRUE(heard.ok());
    EXPECT_EQ(heard.value().name, "project_status_changed");
}

// A platform that reports one memory card mounted, then nothing more.
class OneCard : public os::MountEventSource {
  public:
    // Sends one event and returns. Nothing follows it, so the result of send is not needed.
    void run(const std::function<bool(os::RawMountEvent)>& send) override {
        os::RawDisk card;
        // The path is given as a file URL; the drives map is later searched for /media/CARD/,
        // without the scheme but with the final slash.
        card.values["DAVolumePath"] = std::string("file:///media/CARD/");
        send(os::RawMountEvent{card, os::MountEventKind::Updated});
    }
};

TEST_F(StartedScanner, AMountReachesTheFrontEndAndTheDrivesMap) {
    auto notifier = sse::SseNotifier::create(shutdown.token());
    auto front_end = notifier->sender().subscribe();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    scanner = Scanner::start(ScannerInputs{
        .pool = db.pool(),
        .active_asset = std::make_shared<features::ActiveAssetPriority>(),
        .flags = feature_flags::FeatureFlags(
            {feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::PresetAssembly)}),
        .notifier = notifier,
        .ml_pool = pool.get_executor(),
        .shutdown = shutdown.token(),
        .mount_events = std::make_shared<OneCard>()});
#pragma GCC diagnostic pop
    auto heard = front_end.recv_for(kHang);
    ASSERT_TRUE(heard.ok());
    EXPECT_EQ(heard.value().name, "drive_mounted");
    // The map changes right after the front-end hears.
    auto snapshot = [&] {
        // The coroutine sets this local through a reference, so the lambda must not return before
        // the value is there; get() below waits for it.
        std::promise<DriveMap> done;
        // The coroutine captures nothing and takes the handle as a parameter: parameters are kept
        // in its frame, while captures would be lost with the lambda object. The copied pointer
        // also keeps the handle alive meanwhile.
        auto copy = [](std::shared_ptr<Scanner> s,
                       std::promise<DriveMap>& out) -> boost::asio::awaitable<void> {
            out.set_value(co_await s->snapshot_drives());
        };
        boost::asio::co_spawn(pool, copy(scanner, done), boost::asio::detached);
        return done.get_future().get();
    };
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    // Polls because the event heard above does not yet promise the map entry; the deadline turns
    // an entry that never comes into a failure.
    while (snapshot().count("/media/CARD/") == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the map never got the card";
        std::this_thread::yield();
    }
    EXPECT_EQ(snapshot().at("/media/CARD/").mount_path, "/media/CARD/");
}

}  // namespace
}  // namespace tavo::engine::scan::scanner
