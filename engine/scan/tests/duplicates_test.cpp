/*
 * Drives the duplicate-detection runner, its progress counting and its model pre-warm against a
 * test database, and checks the replies, published events, stored rows and log lines that result.
 * In most runner tests the test thread queues requests on an unbounded channel while a loop thread
 * runs the coroutine. A oneshot reply or a polled atomic tells the test when the results may be
 * read. Progress is shared between both threads, so the fixture reads and starts it under its
 * mutex. Runner tests drop their sender before finishing the loop, because the runner serves
 * requests until every sender is gone. The pre-warm tests instead switch flags, capabilities and
 * model files under a waiting task.
 */
#include "engine/scan/duplicates.hpp"

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/blocking_pool.hpp"
#include "base/concurrency/stop.hpp"
#include "base/log.hpp"
#include "capabilities/ai_model.hpp"
#include "capabilities/capabilities.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sse/notifier.hpp"
#include "ml/duplicate_models.hpp"
#include "ml/inference_engine.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using feature_flags::FeatureFlag;
using feature_flags::FeatureFlagKind;
using query::testing::TestDb;
using query::testing::uid;
using json = nlohmann::json;
using namespace testing;

// Photo ids that never collide with uid(n).
base::Uuid aid(int n) {
    // The number goes into the last two bytes, high byte first, so n above 255 stays distinct: 260
    // gives 1 in byte 14 and 4 in byte 15. Bits above the low 16 are lost, so n must stay within 0
    // to 65535.
    base::Uuid::Bytes b{};
    b[0] = 0xdd;
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// Both ends are included: ids(3, 3) holds one id, and a `from` above `to` gives an empty list.
std::vector<base::Uuid> ids(int from, int to) {
    std::vector<base::Uuid> out;
    for (int n = from; n <= to; ++n) out.push_back(aid(n));
    return out;
}

// Publishing this set makes the capability usable on the platform the fixtures describe;
// publishing an empty set takes it away again. Tests switch the capability by choosing between the
// two.
capabilities::AvailableModels every_model() {
    namespace m = capabilities::ai_model;
    return {std::string(m::kGaze), std::string(m::kBodyDetection), std::string(m::kPoseEstimation),
            std::string(m::kForegroundSegmentationBackbone),
            std::string(m::kForegroundSegmentationDecoder)};
}

// Project 1 and a notifier whose duplicates counts the test reads.
class DuplicateCountTest : public ::testing::Test {
  protected:
    DuplicateCountTest()
        : db(TestDb::small_pool()), notifier(sse::SseNotifier::create(shutdown.token())) {
        // Subscribing here, before a test can start a stage, means that no event the test causes
        // is published ahead of the receiver.
        receiver = notifier->sender().subscribe();
        db.project(1);
    }
    // Starts the scan's duplicates stage with `total` photos.
    void start_stage(std::uint64_t total) {
        // A new stage replaces the old one together with its set of counted photos, so a photo
        // counted earlier can count again. The lock is needed because a runner on the loop thread
        // may use the same progress object.
        std::lock_guard lock(progress->mu);
        progress->stage.emplace(DuplicateProgress::Stage{
            ProjectProgressCounter(db.pool(), notifier, uid(1), ProgressStage::Duplicates, total),
            {}});
    }
    // The duplicates counts published since the last call.
    std::vector<std::uint64_t> published() {
        // Drains what has arrived without waiting, so call it once a reply or flag shows that the
        // work is done; an event arriving later is left for the next call. It also appends to
        // `events`, which is why some tests call it and ignore the result.
        std::vector<std::uint64_t> out;
        for (auto r = receiver.try_recv(); r.ok(); r = receiver.try_recv()) {
            const auto resource =
                json::parse(http::serialize_jsonapi_document(r->document))["data"];
            // The name is recorded before the filter below, so events that carry no duplicates
            // count can still be found in `events`.
            events.push_back(r->name);
            if (!resource.contains("attributes") ||
                !resource["attributes"].contains("duplicates_processed")) {
                continue;
            }
            out.push_back(resource["attributes"]["duplicates_processed"].get<std::uint64_t>());
        }
        return out;
    }
    // A context of project 1's scans in which duplicate detection may run (no inference
    // engine: every stage model is absent), or with `flag` off, may not.
    std::shared_ptr<ScanContext> runner_context(bool flag = true) {
        auto context = make_context(db.pool(), notifier);
        // The interruption flag and the progress are shared with the fixture, not copied: setting
        // `preempted` reaches every context built here, and counted() sees what the runner
        // counted.
        context->interrupted = preempted;
        context->duplicate_progress = progress;
        context->capabilities = std::make_shared<capabilities::Capabilities>(
            capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                       capabilities::ArchKind::X86_64},
            capabilities::PlatformRequirements::MetByBuild);
        // The models are published whatever `flag` says, so in a context with the flag off the
        // flag alone keeps detection from running. That context still holds one unrelated flag
        // instead of an empty set.
        context->capabilities->update(every_model());
        context->flags.replace({FeatureFlag(flag ? FeatureFlagKind::DuplicateDetection
                                                 : FeatureFlagKind::PresetAssembly)});
        return context;
    }
    // Photo `n` of project 1, taken `n` seconds after ten, in `scene` with its grey score;
    // photos of one look share a scene identity, a different look has another.
    void photo(int n, int scene, double grey, bool different_look) {
        // Keep n to a single digit: the capture time below is built as 10:00:0 followed by n, so
        // 10 would give a malformed time. The scene's row and its identity refer to the asset by
        // the same id.
        const auto hex = aid(n).to_simple();
        db.exec(
            fmt::format("INSERT INTO assets (id, project_id, status, path, capture_time) "
                        "VALUES (x'{}', {}, 0, '/s/IMG_{}.JPG', '2024-06-01 10:00:0{}')",
                        hex, query::testing::lit(1), n, n));
        db.exec(
            fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result, "
                        "image_assessment_score_grey) VALUES (x'{}', {}, 0, {})",
                        hex, scene, grey));
        db.exec(
            fmt::format("INSERT INTO scene_assessments (asset_id, identity) VALUES (x'{}', "
                        "x'{}')",
                        hex, different_look ? "000000003F800000" : "3F80000000000000"));
    }
    // Returns 0 both before a stage starts and when a started stage has counted nothing. It reads
    // the set of distinct photos itself, which can be ahead of the last published number.
    std::size_t counted() {
        std::lock_guard lock(progress->mu);
        return progress->stage ? progress->stage->counted.size() : 0;
    }

    TestDb db;
    // Declared before the notifier because the notifier is created from this source's token, and
    // members are initialized in declaration order.
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> receiver;
    std::shared_ptr<std::atomic<bool>> preempted = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<DuplicateProgress> progress = std::make_shared<DuplicateProgress>();
    // Names of all events drained so far, in order of arrival. They pile up over calls of
    // published() until a test clears them.
    std::vector<std::string> events;
};

TEST_F(DuplicateCountTest, DistinctPhotosAreReportedOncePerPercentAndAtTheTotal) {
    // Before the stage starts nothing is counted.
    count_duplicate_progress(preempted, progress, ids(1, 3));
    EXPECT_FALSE(progress->stage.has_value());
    EXPECT_TRUE(published().empty());

    start_stage(250);  // one step is three photos
    struct Batch {
        int from;
        int to;
        std::vector<std::uint64_t> reported;
    };
    // The batches build on each other, so their order matters. With a total of 250 one percent is
    // 2.5 photos, hence the step of three: five counted photos report nothing and the sixth
    // reports 6. Photos 7 to 250 cross many steps in one call, yet a single report with the final
    // 250 comes out.
    const Batch batches[] = {
        {1, 1, {}}, {2, 2, {}},  {3, 3, {3}},     {1, 3, {}},  // photos counted before count once
        {4, 5, {}}, {6, 6, {6}}, {7, 250, {250}}, {251, 260, {}},  // never beyond the total
    };
    for (const auto& b : batches) {
        SCOPED_TRACE(fmt::format("photos {}..{}", b.from, b.to));
        count_duplicate_progress(preempted, progress, ids(b.from, b.to));
        EXPECT_EQ(published(), b.reported);
    }
}

TEST_F(DuplicateCountTest, APreemptedScanCountsNothing) {
    base::log::ScopedCapture capture(Level::Debug);
    start_stage(10);
    // Two photos in one call give one report of 2, not a 1 followed by a 2.
    count_duplicate_progress(preempted, progress, ids(1, 2));
    EXPECT_EQ(published(), std::vector<std::uint64_t>({2}));
    preempted->store(true, std::memory_order_release);
    count_duplicate_progress(preempted, progress, ids(3, 5));
    // The two photos counted before the interruption stay counted; photos 3 to 5 are dropped as a
    // whole batch, which is where the 3 in the log line comes from.
    EXPECT_EQ(counted(), 2u);
    EXPECT_TRUE(published().empty());
    EXPECT_TRUE(capture->contains(Level::Debug, "Not counting 3 asset(s) of a pre-empted scan"));
}

TEST_F(DuplicateCountTest, TheTaskServesRequestsInOrderUntilEverySenderIsGone) {
    start_stage(4);
    auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    LoopThread loop;
    // The coroutine takes its state as parameters instead of captures. Parameters are kept in the
    // coroutine frame, whereas captures live in the lambda object, which may be gone when the
    // coroutine resumes.
    auto run = [](base::mpsc::Receiver<DuplicateDetectionRequest> requests,
                  std::shared_ptr<const ScanContext> context,
                  std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
        co_await duplicate_runner(std::move(requests), std::move(context));
        ended->store(true);
    };
    asio::co_spawn(loop.io(), run(std::move(rx), runner_context(), ended), asio::detached);
    // A request of a scan displaced meanwhile sits between two of the running scan.
    auto stale = std::make_shared<std::atomic<bool>>(true);
    tx.try_send(DuplicateDetectionRequest{uid(1), ids(1, 2), preempted, progress});
    tx.try_send(DuplicateDetectionRequest{uid(1), ids(3, 3), stale, progress});
    tx.try_send(DuplicateDetectionRequest{uid(1), ids(2, 4), preempted, progress});
    {
        // Moving the sender into a local that dies at once closes the channel while the test goes
        // on. The requests already queued are still served before the runner ends.
        auto gone = std::move(tx);
    }
    // `ended` is set after the runner has returned, so all three requests are done when the counts
    // are read.
    ASSERT_TRUE(eventually([&] { return ended->load(); }));
    EXPECT_EQ(counted(), 4u);
    // Photo 3 is also in the last request, so the total of 4 alone would not show whether the
    // stale one was counted. The reports do: 2 after the first request, then 4 once photos 3 and 4
    // are added, with no 3 in between. Photo 2 appears twice and counts once.
    EXPECT_EQ(published(), std::vector<std::uint64_t>({2, 4}));
}

TEST_F(DuplicateCountTest, EveryRequestIsAnsweredWithoutErrorAfterTheOnesBeforeIt) {
    start_stage(4);
    auto context = runner_context();
    auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
    LoopThread loop;
    asio::co_spawn(loop.io(), duplicate_runner(std::move(rx), context), asio::detached);

    struct Sent {
        const char* kind;
        base::oneshot::Receiver<DuplicateReply> reply;
    };
    std::vector<Sent> sent;
    // Keeps the receiving end in `sent`, in the order of sending, and hands the sending end to the
    // request. The explicit move on return is needed because a structured binding is not moved
    // implicitly.
    const auto reply = [&sent](const char* kind) {
        auto [reply_tx, reply_rx] = base::oneshot::channel<DuplicateReply>();
        sent.push_back(Sent{kind, std::move(reply_rx)});
        return std::move(reply_tx);
    };
    ASSERT_EQ(tx.try_send(DuplicateDetectionRequest::reset(*context, uid(1), true, reply("reset"))),
              base::SendStatus::Sent);
    DuplicateDetectionRequest count{uid(1), ids(1, 4), preempted, progress};
    count.reply = reply("count");
    ASSERT_EQ(tx.try_send(std::move(count)), base::SendStatus::Sent);
    ASSERT_EQ(tx.try_send(DuplicateDetectionRequest::incremental(*context, uid(1), aid(2),
                                                                 reply("incremental"))),
              base::SendStatus::Sent);
    ASSERT_EQ(tx.try_send(DuplicateDetectionRequest::finish(*context, uid(1), reply("finish"))),
              base::SendStatus::Sent);
    // A requester that stopped waiting does not stop the task.
    ASSERT_EQ(tx.try_send(DuplicateDetectionRequest::reset(*context, uid(1), false, {})),
              base::SendStatus::Sent);

    // Two layers are checked: ok() says that a reply arrived within the time limit, and the value
    // inside is an optional error, so an empty one means success.
    for (auto& s : sent) {
        SCOPED_TRACE(s.kind);
        auto answer = s.reply.recv_for(kHang);
        ASSERT_TRUE(answer.ok());
        EXPECT_FALSE(answer.value().has_value());
    }
    // The count was handled before the finish was answered.
    EXPECT_EQ(counted(), 4u);
    {
        auto gone = std::move(tx);
    }
    loop.finish();
}

TEST_F(DuplicateCountTest, WithTheFlagOffRequestsAreAnsweredAndNothingIsCounted) {
    start_stage(4);
    auto context = runner_context(/*flag=*/false);
    auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
    LoopThread loop;
    asio::co_spawn(loop.io(), duplicate_runner(std::move(rx), context), asio::detached);
    auto [count_tx, count_rx] = base::oneshot::channel<DuplicateReply>();
    // The request is built without a reply channel and given one afterwards, so the test can tell
    // when the count was handled.
    auto count = DuplicateDetectionRequest::count(*context, uid(1), ids(1, 4));
    count.reply = std::move(count_tx);
    tx.try_send(std::move(count));
    tx.try_send(DuplicateDetectionRequest::per_scene(*context, uid(1), ids(1, 2), 3));
    auto [finish_tx, finish_rx] = base::oneshot::channel<DuplicateReply>();
    tx.try_send(DuplicateDetectionRequest::finish(*context, uid(1), std::move(finish_tx)));
    // The per-scene request in between has no reply of its own. Since requests are served in
    // order, the answer to the finish shows that it has been handled too, and the zero below
    // covers both.
    for (auto* reply : {&count_rx, &finish_rx}) {
        auto answer = reply->recv_for(kHang);
        ASSERT_TRUE(answer.ok());
        EXPECT_FALSE(answer.value().has_value());
    }
    EXPECT_EQ(counted(), 0u);
    {
        auto gone = std::move(tx);
    }
    loop.finish();
}

TEST_F(DuplicateCountTest, AnUnavailableCapabilitySkipsEachRequestWithOneDebugLineAndAnEvent) {
    base::log::ScopedCapture capture(Level::Debug);
    start_stage(4);
    auto context = runner_context();
    // Establishes that the capability was usable at first, so the skipping below comes from the
    // empty model set and not from the platform.
    ASSERT_TRUE(duplicate_detection_supported(*context->capabilities));
    context->capabilities->update({});  // the models are gone
    auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
    LoopThread loop;
    asio::co_spawn(loop.io(), duplicate_runner(std::move(rx), context), asio::detached);
    tx.try_send(DuplicateDetectionRequest::count(*context, uid(1), ids(1, 4)));
    auto [reply_tx, reply_rx] = base::oneshot::channel<DuplicateReply>();
    auto scene = DuplicateDetectionRequest::per_scene(*context, uid(1), ids(1, 2), 1);
    scene.reply = std::move(reply_tx);
    tx.try_send(std::move(scene));
    // The count request was sent first and without a reply, so this one answer marks the end of
    // both.
    auto answer = reply_rx.recv_for(kHang);
    ASSERT_TRUE(answer.ok());
    EXPECT_FALSE(answer.value().has_value());
    EXPECT_EQ(counted(), 0u);
    const auto line =
        fmt::format("DuplicateDetection capability not available; skipping request for project {}",
                    uid(1).to_hyphenated());
    const auto records = capture->records();
    // Two requests were sent, so exactly two equal records are expected: one line per skipped
    // request, not one per runner or per photo.
    EXPECT_EQ(std::ranges::count_if(records,
                                    [&](const base::log::Record& r) {
                                        return r.level == Level::Debug && r.message == line;
                                    }),
              2);
    // Called for its side effect: it moves the waiting events into `events`, where the next line
    // looks for them.
    published();
    EXPECT_EQ(std::ranges::count(events, "capability_requested_unavailable"), 2);
    {
        auto gone = std::move(tx);
    }
    loop.finish();
}

TEST_F(DuplicateCountTest, APerSceneRequestStoresAnnouncesAndCountsBeforeTheFinishIsAnswered) {
    // Photos 1 and 2 look alike and were taken a second apart; photo 3 looks different.
    for (int n = 1; n <= 3; ++n) photo(n, 5, n == 1 ? 0.9 : 0.1, n == 3);
    start_stage(3);
    auto context = runner_context();
    auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
    LoopThread loop;
    asio::co_spawn(loop.io(), duplicate_runner(std::move(rx), context), asio::detached);
    tx.try_send(DuplicateDetectionRequest::per_scene(*context, uid(1), ids(1, 3), 5));
    auto [finish_tx, finish_rx] = base::oneshot::channel<DuplicateReply>();
    tx.try_send(DuplicateDetectionRequest::finish(*context, uid(1), std::move(finish_tx)));
    auto answer = finish_rx.recv_for(kHang);
    ASSERT_TRUE(answer.ok());
    EXPECT_FALSE(answer.value().has_value());

    // Photo 1 has the higher grey score, 0.9 against 0.1, and comes out as the primary. Photo 3
    // has another scene identity and gets no row in the group, although it belongs to the same
    // scene. Ordering by id keeps the joined text stable.
    EXPECT_EQ(
        db.text("SELECT group_concat(lower(hex(asset_id)) || ':' || is_primary, ' ') FROM (SELECT "
                "* FROM duplicate_group_assets ORDER BY asset_id)"),
        aid(1).to_simple() + ":1 " + aid(2).to_simple() + ":0");
    EXPECT_EQ(db.integer("SELECT count(*) FROM duplicate_assessments"), 2);
    EXPECT_EQ(counted(), 3u);
    // All three photos are counted in one step and reach the total, so a single report of 3 is
    // published. This call must also come before the search below, because it fills `events`.
    EXPECT_EQ(published(), std::vector<std::uint64_t>({3}));
    EXPECT_NE(std::ranges::find(events, "duplicate_group_created"), events.end());
    {
        auto gone = std::move(tx);
    }
    loop.finish();
}

// A scene that grows while its passes wait is sent again whole with each growth. A pass
// whose scene is queued again behind it, with only the same scan's passes of other scenes
// between, stores nothing the later one does not store again, so only that one runs: the
// group is announced once, as created with all three photos. A reset in between, or the
// later request coming from another scan, leaves both passes to run, and the second one
// updates the group.
TEST_F(DuplicateCountTest, APassWhoseSceneIsQueuedAgainBehindItIsLeftToTheLaterOne) {
    // Photos 1 to 3 look alike, a second apart, in scene 5; photo 4 looks different, in 6.
    for (int n = 1; n <= 4; ++n) photo(n, n == 4 ? 6 : 5, n == 1 ? 0.9 : 0.1, n == 4);
    enum class Between : std::uint8_t { Nothing, OtherScene, Reset };
    struct Case {
        const char* name;
        Between between;  // what is queued between the two requests of scene 5
        bool other_scan;  // the second request of scene 5 comes from another scan
        // Expected number of group updates. When both passes of scene 5 run, the first creates a
        // group of photos 1 and 2 and the second adds photo 3, which is one update. When the first
        // is skipped, the group is created whole and there is none.
        std::size_t updates;
        // Distinct photos over all requests: 1, 2 and 3 from scene 5 make three, and the pass of
        // scene 6 adds photo 4.
        std::size_t counted;
    };
    for (const Case c :
         {Case{"the same scene right behind", Between::Nothing, false, 0, 3},
          Case{"another scene's pass between", Between::OtherScene, false, 0, 4},
          Case{"a resumed scan's reset between", Between::Reset, false, 1, 3},
          Case{"the later request from another scan", Between::Nothing, true, 1, 3}}) {
        SCOPED_TRACE(c.name);
        // The photos stay from case to case, but the groups must go: a group left by the previous
        // case would be updated instead of created, and the event counts would be wrong.
        db.exec("DELETE FROM duplicate_group_assets");
        db.exec("DELETE FROM duplicate_assessments");
        {
            std::lock_guard lock(progress->mu);
            progress->stage.reset();
        }
        start_stage(4);
        (void)published();
        // Cleared after the drain above; the other way round, leftover events of the previous case
        // would be added again.
        events.clear();
        auto context = runner_context();
        auto other = runner_context();
        // Both contexts would otherwise share the fixture's flag. A separate one, also unset,
        // makes the later request come from another scan while neither scan counts as interrupted.
        other->interrupted = std::make_shared<std::atomic<bool>>(false);
        // Every request is queued before the task takes the first.
        auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
        // This reset comes ahead of both passes of scene 5, so it does not separate them; the one
        // that does is queued further down in its own case.
        tx.try_send(DuplicateDetectionRequest::reset(*context, uid(1), true, {}));
        tx.try_send(DuplicateDetectionRequest::per_scene(*context, uid(1), ids(1, 2), 5));
        if (c.between == Between::OtherScene) {
            tx.try_send(DuplicateDetectionRequest::per_scene(*context, uid(1), ids(4, 4), 6));
        } else if (c.between == Between::Reset) {
            tx.try_send(DuplicateDetectionRequest::reset(*context, uid(1), false, {}));
        }
        tx.try_send(DuplicateDetectionRequest::per_scene(c.other_scan ? *other : *context, uid(1),
                                                         ids(1, 3), 5));
        auto [finish_tx, finish_rx] = base::oneshot::channel<DuplicateReply>();
        // The finish is queued last, so its answer means that every pass before it has run or been
        // skipped.
        tx.try_send(DuplicateDetectionRequest::finish(*context, uid(1), std::move(finish_tx)));
        LoopThread loop;
        asio::co_spawn(loop.io(), duplicate_runner(std::move(rx), context), asio::detached);
        auto answer = finish_rx.recv_for(kHang);
        ASSERT_TRUE(answer.ok());
        EXPECT_FALSE(answer.value().has_value());

        // The stored result is the same in every case. Skipping the first pass changes which
        // events are published, not what ends up in the database.
        EXPECT_EQ(
            db.text("SELECT group_concat(lower(hex(asset_id)) || ':' || is_primary, ' ') "
                    "FROM (SELECT * FROM duplicate_group_assets ORDER BY asset_id)"),
            aid(1).to_simple() + ":1 " + aid(2).to_simple() + ":0 " + aid(3).to_simple() + ":0");
        // Three grouped photos leave two rows, so this is not a count of group members. The case
        // with scene 6 expects two as well: photo 4, alone in its scene, adds none.
        EXPECT_EQ(db.integer("SELECT count(*) FROM duplicate_assessments"), 2);
        // A skipped pass's photos still count.
        EXPECT_EQ(counted(), c.counted);
        (void)published();
        EXPECT_EQ(std::ranges::count(events, "duplicate_group_created"), 1);
        EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(events, "duplicate_group_updated")),
                  c.updates);
        {
            auto gone = std::move(tx);
        }
        loop.finish();
    }
}

// A scan whose scene pass failed must not hear that its scenes were all handled: the end of
// its scenes answers with an error until a new scan of the project starts afresh.
TEST_F(DuplicateCountTest, TheEndOfScenesAfterAFailedPassAnswersAnErrorUntilTheNextScanStarts) {
    for (int n = 1; n <= 2; ++n) {
        db.exec(
            fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, "
                        "0, '/s/IMG_{}.JPG')",
                        aid(n).to_simple(), query::testing::lit(1), n));
    }
    // Without this table the scene passes fail, and the runner has to remember those failures for
    // the next end of scenes.
    db.exec("DROP TABLE duplicate_group_assets");
    start_stage(2);
    auto context = runner_context();
    auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
    LoopThread loop;
    asio::co_spawn(loop.io(), duplicate_runner(std::move(rx), context), asio::detached);
    // Sends an end of scenes and waits for its answer. After a timeout it returns a stand-alone
    // error, so callers get a value to inspect while the expectation above has already failed the
    // test.
    const auto finish = [&]() -> DuplicateReply {
        auto [finish_tx, finish_rx] = base::oneshot::channel<DuplicateReply>();
        tx.try_send(DuplicateDetectionRequest::finish(*context, uid(1), std::move(finish_tx)));
        auto answer = finish_rx.recv_for(kHang);
        EXPECT_TRUE(answer.ok());
        return answer.ok() ? std::move(answer).value() : DuplicateReply{base::Error("hung")};
    };
    // No reply is requested: the order of the queue is enough to have the reset handled before the
    // next finish.
    const auto reset = [&](bool clear) {
        tx.try_send(DuplicateDetectionRequest::reset(*context, uid(1), clear, {}));
    };

    struct Case {
        const char* name;
        bool clear;  // of the Reset that starts the scan
    };
    // Both cases run on the same runner, so the second also depends on the failures of the first
    // having been forgotten.
    for (const Case c : {Case{"a fresh scan", true}, Case{"a resumed scan", false}}) {
        SCOPED_TRACE(c.name);
        reset(c.clear);
        // The two passes use different scene ids on purpose. Two requests for one scene could be
        // merged into the later one, and the error would then name one scene instead of two.
        tx.try_send(DuplicateDetectionRequest::per_scene(*context, uid(1), ids(1, 2), 4));
        tx.try_send(DuplicateDetectionRequest::per_scene(*context, uid(1), ids(1, 2), 5));
        const auto failed = finish();
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->message(),
                  fmt::format("Duplicate detection of 2 scene(s) in project {} did not finish",
                              uid(1).to_hyphenated()));
        // Answered once: a second end of scenes of the same scan owes no pass (what it says
        // is about its own work on the groups, which this database cannot hold).
        const auto owes_passes = [](const DuplicateReply& reply) {
            return reply && reply->message().find("did not finish") != std::string::npos;
        };
        EXPECT_FALSE(owes_passes(finish()));
        // The next scan starts afresh and its passes answer for themselves only.
        reset(c.clear);
        EXPECT_FALSE(owes_passes(finish()));
    }
    {
        auto gone = std::move(tx);
    }
    loop.finish();
}

TEST_F(DuplicateCountTest, AFailedPerScenePassIsAnsweredWithItsErrorLoggedAndStillCounted) {
    base::log::ScopedCapture capture(Level::Warn);
    for (int n = 1; n <= 2; ++n) {
        db.exec(
            fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, "
                        "0, '/s/IMG_{}.JPG')",
                        aid(n).to_simple(), query::testing::lit(1), n));
    }
    // The pass cannot read the stored groups.
    db.exec("DROP TABLE duplicate_group_assets");
    start_stage(2);
    auto context = runner_context();
    auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
    LoopThread loop;
    asio::co_spawn(loop.io(), duplicate_runner(std::move(rx), context), asio::detached);
    auto [reply_tx, reply_rx] = base::oneshot::channel<DuplicateReply>();
    auto scene = DuplicateDetectionRequest::per_scene(*context, uid(1), ids(1, 2), 4);
    scene.reply = std::move(reply_tx);
    tx.try_send(std::move(scene));
    auto answer = reply_rx.recv_for(kHang);
    ASSERT_TRUE(answer.ok());
    // Here the optional error must be present: the failure reaches the requester instead of being
    // logged alone.
    ASSERT_TRUE(answer.value().has_value());
    // A failed pass counts its photos all the same, so the progress can still reach its total.
    EXPECT_EQ(counted(), 2u);
    const auto records = capture->records();
    const auto warning = std::ranges::find_if(records, [](const base::log::Record& r) {
        return r.message.starts_with(
            "Per-scene duplicate detection failed for scene 4 in project ");
    });
    // This must be fatal, since the lines below dereference the iterator.
    ASSERT_NE(warning, records.end());
    EXPECT_NE(warning->message.find(uid(1).to_hyphenated()), std::string::npos);
    // The log line and the reply must carry the same error, with its full text in the log.
    EXPECT_NE(warning->message.find(answer.value()->long_form()), std::string::npos);
    {
        auto gone = std::move(tx);
    }
    loop.finish();
}

// At the engine's stop the runner ends without waiting for the pass it handed to the
// blocking pool (here the pass still waits for the pool's one thread), and the scan context
// its frame held goes unless something else holds it. The pass reads that context's flags
// and pool once it runs: it must hold them, end as stopped with nothing stored, and count
// as in flight until it is gone.
TEST_F(DuplicateCountTest, APassTheStopLeavesBehindRunsOnWhatItHoldsOnceTheRunnerIsGone) {
    using namespace asio::experimental::awaitable_operators;
    // These photos would form a group if the pass ran to its end, so the empty tables checked last
    // show that it stopped and not that there was nothing to find.
    for (int n = 1; n <= 2; ++n) photo(n, 5, n == 1 ? 0.9 : 0.1, false);
    start_stage(2);
    auto blocking = std::make_shared<base::BlockingPool>("duplicates-stop-test", 1);
    std::promise<void> release;
    auto started = std::make_shared<std::atomic<bool>>(false);
    // Occupies the pool's single thread until `release` is set. The wait is bounded, and if the
    // test returns early the destroyed promise also makes the future ready, so the thread is not
    // held for good.
    blocking->post([held = release.get_future().share(), started] {
        started->store(true);
        (void)held.wait_for(kHang);
    });
    // Wait until the blocker is running; while it was still queued itself, the later check for one
    // queued job could not tell it from the pass.
    ASSERT_TRUE(eventually([&] { return started->load(); }));

    auto context = runner_context();
    context->blocking = blocking;
    // Watches the context without keeping it alive, so the test can see when the last owner lets
    // go.
    const std::weak_ptr<const ScanContext> watched = context;
    auto [tx, rx] = base::mpsc::unbounded<DuplicateDetectionRequest>();
    // Build the request before the context is moved away below.
    tx.try_send(DuplicateDetectionRequest::per_scene(*context, uid(1), ids(1, 2), 5));
    base::StopSource stop;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto run = [](base::mpsc::Receiver<DuplicateDetectionRequest> requests,
                  std::shared_ptr<const ScanContext> context, base::StopToken stop,
                  std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
        // The combined wait ends when either side completes and cancels the other, so a stop ends
        // the wait for the runner even though its pass has not started.
        co_await (duplicate_runner(std::move(requests), std::move(context), stop) ||
                  base::async_wait(stop));
        ended->store(true);
    };
    LoopThread loop;
    // The test gives up its own reference to the context here. Keeping a copy would stop the weak
    // pointer from ever expiring.
    asio::co_spawn(loop.io(), run(std::move(rx), std::move(context), stop.token(), ended),
                   asio::detached);
    // One queued job means that the runner has handed over the pass and it waits behind the
    // blocker. Stopping earlier could end the runner before there was a pass to leave behind.
    ASSERT_TRUE(eventually([&] { return blocking->queued() == 1; }));
    stop.request_stop();
    ASSERT_TRUE(eventually([&] { return ended->load(); }));

    // Released after the runner has ended, so the pass runs for the first time when the runner's
    // frame no longer holds the context.
    release.set_value();
    // This wait has to come before the checks below: until the pass is gone it may still hold the
    // context or be using the database.
    EXPECT_TRUE(wait_for_duplicate_passes(kHang));
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(db.integer("SELECT count(*) FROM duplicate_group_assets"), 0);
    EXPECT_EQ(db.integer("SELECT count(*) FROM duplicate_assessments"), 0);
    {
        auto gone = std::move(tx);
    }
    loop.finish();
}

// An inference engine whose roots the test fills, with the duplicate-detection flag and
// capability as the test sets them.
class DuplicatePrewarmTest : public ::testing::Test {
  protected:
    // A failed engine is reported by throwing, because fatal test assertions cannot be used in a
    // constructor and the following lines need the engine.
    DuplicatePrewarmTest() {
        auto built = ml::InferenceEngine::create(*caps, roots.dirs());
        if (!built.ok()) throw std::runtime_error(built.error().chain());
        engine = *built;
        auto [tx, rx] = ml::make_inference_engine_slot();
        tx.send(engine);
        slot = std::move(tx);
        context = make_context(db.pool());
        // The context shares `caps` with the fixture, so a later caps->update() changes what the
        // pre-warm task sees.
        context->capabilities = caps;
        context->engine = std::move(rx);
    }
    // Runs the pre-warm on the loop thread and sets `ended` once it has returned; until then the
    // task is still waiting or loading.
    void start() {
        auto run = [](std::shared_ptr<const ScanContext> context,
                      std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
            co_await prewarm_duplicate_models(std::move(context));
            ended->store(true);
        };
        asio::co_spawn(loop.io(), run(context, ended), asio::detached);
    }
    void add_every_model() {
        namespace m = capabilities::ai_model;
        for (auto name : {m::kGaze, m::kBodyDetection, m::kPoseEstimation}) roots.add(name);
        // The two segmentation models are read from real .onnx files in TAVO_TEST_MODELS_DIR, so
        // that directory must hold both when the test runs.
        auto program = [](const char* stem) {
            return xor_stream::testing::read_file(std::string(TAVO_TEST_MODELS_DIR) + "/" + stem +
                                                  ".onnx");
        };
        roots.add_bytes(m::kForegroundSegmentationBackbone, program("birefnet_backbone"));
        roots.add_bytes(m::kForegroundSegmentationDecoder, program("birefnet_decoder"));
    }

    base::log::ScopedCapture capture{Level::Info};
    TestDb db;
    ml::testing::ModelRoots roots;
    std::shared_ptr<capabilities::Capabilities> caps = std::make_shared<capabilities::Capabilities>(
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        capabilities::PlatformRequirements::MetByBuild);
    std::shared_ptr<ml::InferenceEngine> engine;
    // Keeps the sending end of the engine slot for the fixture's lifetime. It is optional because
    // the sender comes into being in the constructor body.
    std::optional<ml::InferenceEngineSlotSender> slot;
    std::shared_ptr<ScanContext> context;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    // Declared last and so destroyed first, ahead of the context, engine and model roots that its
    // coroutine uses.
    LoopThread loop;
};

TEST_F(DuplicatePrewarmTest, DetectionNeedsTheFlagAndAUsableCapability) {
    struct Case {
        bool flag;
        bool capability;
        bool with_capabilities;
        bool enabled;
    };
    // Starts from the case where everything is present and takes away one condition at a time;
    // each one missing is enough to disable detection.
    const Case cases[] = {
        {true, true, true, true},
        {false, true, true, false},
        {true, false, true, false},
        {true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            fmt::format("flag {} capability {} set {}", c.flag, c.capability, c.with_capabilities));
        caps->update(c.capability ? every_model() : capabilities::AvailableModels{});
        // A context without a capabilities object counts as not capable; in that case the models
        // are published to `caps`, but the context cannot see them.
        context->capabilities = c.with_capabilities ? caps : nullptr;
        context->flags.replace({FeatureFlag(c.flag ? FeatureFlagKind::DuplicateDetection
                                                   : FeatureFlagKind::PresetAssembly)});
        EXPECT_EQ(duplicate_detection_enabled(*context), c.enabled);
    }
}

TEST_F(DuplicatePrewarmTest, ModelsLoadOnceDetectionIsEnabledAndAgainAfterAFailure) {
    // Set before the task starts, so it begins with detection disabled and has to wait for a
    // change.
    context->flags = feature_flags::FeatureFlags({FeatureFlag(FeatureFlagKind::PresetAssembly)});
    start();
    caps->update(every_model());
    roots.add(capabilities::ai_model::kGaze);  // the other three are not delivered yet
    // The flag is switched last: capability and first model are in place by then, so the first
    // attempt can build the gaze model before failing on a missing one.
    context->flags.replace({FeatureFlag(FeatureFlagKind::DuplicateDetection)});
    ASSERT_TRUE(eventually([&] {
        return capture->contains(Level::Warn,
                                 "duplicate-detection model load task failed (panic or cancel): ");
    }));
    EXPECT_TRUE(capture->contains(
        Level::Info,
        "pre-warming duplicate-detection models (feature flag and capability satisfied)"));
    // What was built before the failure is kept: gaze is there while body detection is not.
    EXPECT_NE(engine->duplicate_models().gaze(), nullptr);
    EXPECT_EQ(engine->duplicate_models().body_detection(), nullptr);
    EXPECT_FALSE(capture->contains("duplicate-detection model pre-warm complete"));
    // A failed load does not end the task; it stays to try again.
    EXPECT_FALSE(ended->load());

    // The next change tries again and builds what is missing; then the task is done.
    add_every_model();
    // The flag set is the same as before, and replacing it is still enough to wake the task. The
    // models must be added first, or this attempt would fail like the previous one.
    context->flags.replace({FeatureFlag(FeatureFlagKind::DuplicateDetection)});
    ASSERT_TRUE(eventually([&] { return ended->load(); }));
    EXPECT_TRUE(capture->contains(Level::Info, "duplicate-detection model pre-warm complete"));
    EXPECT_TRUE(duplicate_models_loaded(*engine));
}

}  // namespace
}  // namespace tavo::engine::scan
