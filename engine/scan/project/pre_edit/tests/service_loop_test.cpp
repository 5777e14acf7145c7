// Serving claimed styled requests: a claimed target rendered through its tentative pre-edit
// with its result line and queue clean-up, and the serve task's settle, release and re-ask
// after 2, 4, 8 and 16 s.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/scan/project/pre_edit/service_loop.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/scan/project/pre_edit/tests/tentative_fixture.hpp"
#include "engine/sse/asset_events.hpp"
#include "engine/sse/notifier.hpp"
#include "ml/edit/packed_model.hpp"
#include "xmp/toolkit.hpp"

#include <fstream>
#include <functional>

namespace tavo::engine::scan::project::pre_edit::service_loop_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::log::Level;
using query::testing::uid;

using http::testing::run_sync;

// Blocks until `body` and everything it started on this private io_context has ended. An exception
// that escapes `body` is dropped by asio::detached, so callers have to check the effects instead.
void run_void(asio::awaitable<void> body) {
    asio::io_context io;
    asio::co_spawn(io, std::move(body), asio::detached);
    io.run();
}

// The second member is the style's model id. Leaving it empty means the request names only the
// style.
data::PreEditStyle style(int n) { return data::PreEditStyle{uid(n), std::nullopt}; }

// Calls render_claimed_target directly, without the serve task around it. Nothing here claims or
// settles on its own: a test that needs a queue entry or a claim in the context has to set it up
// before calling render().
class RenderClaimedTargetTest : public ::testing::Test {
  protected:
    // The fixture's context is bound to style 20, which is why render() defaults to that style and
    // why a claim of style 21 counts as foreign.
    RenderClaimedTargetTest() : fixture_(2), context_(fixture_.state()) {
        context_->model_id = uid(30);
    }
    // Runs the coroutine to its end and returns its outcome. `stats` are the figures that the
    // serve loop would pass along; without them the result line is shorter.
    ServeOutcome render(int n, std::optional<StyledServeStats> stats = std::nullopt,
                        int style_id = 20) {
        return run_sync(render_claimed_target(queue_, context_, fixture_.asset(n), uid(style_id),
                                              xmps_, fixture_.cluster(), stats));
    }

    testing::TentativeFixture fixture_;
    std::shared_ptr<ProjectPreEditState> context_;
    std::shared_ptr<StyledQueue> queue_ = std::make_shared<StyledQueue>();
    std::shared_ptr<CommonXmpCache> xmps_ = std::make_shared<CommonXmpCache>();
};

TEST_F(RenderClaimedTargetTest, AClientRequestIsRenderedLoggedAndLeavesTheQueue) {
    base::log::ScopedCapture capture(Level::Info);
    // With no photo in focus the request is live rather than speculative, so the claim below
    // carries the kind live_preview.
    queue_->enqueue_styled_request(fixture_.asset(0), style(20), StyledRequestKind::Preview,
                                   std::nullopt);
    auto claim = queue_->claim_next(std::nullopt);
    ASSERT_TRUE(claim);
    // The context keeps claims of its own, apart from the queue's. This one is set up front so
    // that the test can tell a claim kept after the render (kind() still gives 0) from a released
    // one (kind() gives nothing).
    context_->claims.set(fixture_.asset(0), uid(20), 0);
    StyledServeStats stats{.model_source = "cache",
                           .claimed_at = claim->claimed_at,
                           .kind = claim->kind,
                           .queued_live = 1};
    EXPECT_EQ(render(0, stats), ServeOutcome::Done);
    // No settle_claim() was called, so it is render_claimed_target itself that takes the finished
    // entry out of the queue.
    EXPECT_FALSE(queue_->find_entry(fixture_.asset(0), uid(20)));
    EXPECT_EQ(context_->claims.kind(fixture_.asset(0), uid(20)), 0);  // kept: rendered
    bool found = false;
    for (const auto& r : capture->records()) {
        // rfind with position 0 matches only at the start of the message, so this is a prefix
        // test. The prefix stops at total_ms= because the times that follow differ from run to
        // run.
        if (r.message.rfind("tentative pre-edit ready: asset=" + fixture_.asset(0).to_hyphenated() +
                                " style=" + uid(20).to_hyphenated() + " lane=interactive total_ms=",
                            0) != 0)
            continue;
        found = true;
        EXPECT_NE(r.message.find(" model_source=cache kind=live_preview queued_live=1 "),
                  std::string::npos)
            << r.message;
        EXPECT_NE(r.message.find(" queue_wait_ms="), std::string::npos);
        EXPECT_NE(r.message.find(" client_wait_ms="), std::string::npos);
    }
    // The checks inside the loop run only for a matching line. This one fails the test when no
    // such line was logged.
    EXPECT_TRUE(found);
    EXPECT_EQ(xmps_->size(), 1u);

    // Without figures or a queue entry the line ends with the render time.
    capture->clear();
    // Photo 1 was never queued and no stats are passed, so there are neither wait times nor a
    // model source to report.
    EXPECT_EQ(render(1), ServeOutcome::Done);
    for (const auto& r : capture->records()) {
        if (r.message.rfind("tentative pre-edit ready:", 0) != 0) continue;
        const auto at = r.message.find(" render_ms=");
        ASSERT_NE(at, std::string::npos);
        // `at` is the space in front of render_ms, so the search starts one past it. Finding no
        // further space means that render_ms is the last field of the line.
        EXPECT_EQ(r.message.find(' ', at + 1), std::string::npos) << r.message;
    }
}

// A mismatch between claim and context must not write a JPEG made with one style under another
// style's path. The outcome is Done rather than Failed, since asking again would meet the same
// mismatch.
TEST_F(RenderClaimedTargetTest, AClaimInAContextOfAnotherStyleIsDroppedUnrendered) {
    base::log::ScopedCapture capture(Level::Error);
    queue_->enqueue_styled_request(fixture_.asset(0), style(21), StyledRequestKind::Thumb,
                                   std::nullopt);
    context_->claims.set(fixture_.asset(0), uid(21), 0);
    EXPECT_EQ(render(0, std::nullopt, 21), ServeOutcome::Done);
    EXPECT_TRUE(capture->contains(
        Level::Error,
        fmt::format("Claimed styled target for asset {} carries style {}, but its render context "
                    "is for style {}; skipping",
                    fixture_.asset(0).to_hyphenated(), uid(21).to_hyphenated(),
                    uid(20).to_hyphenated())));
    // Dropping the target still cleans up: the context's claim and the queue entry both go,
    // otherwise the photo would look busy or be served over and over.
    EXPECT_FALSE(context_->claims.kind(fixture_.asset(0), uid(21)));
    EXPECT_FALSE(queue_->find_entry(fixture_.asset(0), uid(21)));
    EXPECT_FALSE(
        fs::exists(styled_jpeg_path(fixture_.workspace(), uid(1), uid(21), fixture_.asset(0))));
}

TEST_F(RenderClaimedTargetTest, AFailedRenderIsCountedAndRetriedOnlyForAClient) {
    // The styled JPEG cannot be stored: every render fails at its last step.
    for (int n = 0; n < 2; ++n)
        fs::create_directories(
            styled_jpeg_path(fixture_.workspace(), uid(1), uid(20), fixture_.asset(n)) /
            "in-the-way");
    queue_->enqueue_styled_request(fixture_.asset(0), style(20), StyledRequestKind::Preview,
                                   std::nullopt);
    // Photo 1 is queued by the backfill only, so no client waits for it. That is the one
    // difference between the two photos that the outcomes below depend on.
    ASSERT_TRUE(
        queue_->queue_speculative_render(fixture_.asset(1), style(20), SpeculativeKind::Backfill));
    // Both are claimed, as the loop claims what it serves.
    ASSERT_TRUE(queue_->claim_next(std::nullopt));
    // Two claims in a row succeed because the entries belong to different photos. A second style
    // of the same photo would have to wait for the first render.
    ASSERT_TRUE(queue_->claim_next(std::nullopt));
    context_->claims.set(fixture_.asset(0), uid(20), 0);
    // Both renders fail in the same way, but only the client's request reports Failed, the outcome
    // that makes the serve task ask again. The backfill's failure ends as Done, though it is
    // counted like the other.
    EXPECT_EQ(render(0), ServeOutcome::Failed);
    EXPECT_EQ(render(1), ServeOutcome::Done);
    EXPECT_EQ(queue_->render_failure_count(fixture_.asset(0), uid(20)), 1);
    EXPECT_EQ(queue_->render_failure_count(fixture_.asset(1), uid(20)), 1);
    EXPECT_FALSE(context_->claims.kind(fixture_.asset(0), uid(20)));  // released
    // The failed entry leaves the queue at once. A later attempt comes from a new request and not
    // from this entry.
    EXPECT_FALSE(queue_->find_entry(fixture_.asset(0), uid(20)));
}

TEST(CommonXmpCacheTest, AModelsParsedTemplateIsReusedUntilTheModelChanges) {
    base::log::ScopedCapture capture(Level::Warn);
    CommonXmpCache cache;
    const std::string text =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
        "crs:Contrast2012=\"12\"/></rdf:RDF></x:xmpmeta>";
    // The cache is asked with a style, a model and the template text. The text matters only when
    // that model's document is not held yet.
    auto first = cache.common_xmp(uid(20), uid(30), text);
    ASSERT_TRUE(first);
    // The same model: the kept document, not the (now broken) text.
    auto again = cache.common_xmp(uid(20), uid(30), "broken");
    ASSERT_TRUE(again);
    // Contrast2012 can only come from the first text, which proves that "broken" was never parsed.
    EXPECT_EQ(again->get_text(xmp::ns::crs, "Contrast2012"), "12");
    // Another model of the style: parsed afresh; text that does not parse degrades to none.
    EXPECT_FALSE(cache.common_xmp(uid(20), uid(31), "broken"));
    EXPECT_TRUE(
        capture->contains(Level::Warn, "generating common XMP for tentative pre-edit failed: "));
    // Moving to model 31 did not add a second document beside model 30's: one style takes up one
    // place, whatever models it goes through.
    EXPECT_EQ(cache.size(), 1u);
}

// The serve task over a queue holding one client request, with a scripted serve.
class ServeClaimTest : public ::testing::Test {
  protected:
    // Puts the request in and claims it at once, so each call to serve() starts from a claim in
    // flight. With no focus the claim is of a live request.
    ClaimedStyledRequest claim() {
        queue_->enqueue_styled_request(uid(10), style(20), StyledRequestKind::Preview,
                                       std::nullopt);
        auto c = queue_->claim_next(std::nullopt);
        EXPECT_TRUE(c);
        return *c;
    }
    // Runs one serve task; the re-asks it starts run too, their waits recorded.
    void serve(std::function<ServeOutcome()> outcome) {
        ServeTaskEnvironment env;
        // `outcome` is called inside the coroutine, so a script that throws behaves like a render
        // that throws part-way and not like a failure to start one.
        env.serve = [outcome](ClaimedStyledRequest) -> asio::awaitable<ServeOutcome> {
            co_return outcome();
        };
        // Returns at once after noting the wait, so delays that add up to 30 s cost the test no
        // time. An empty `delays_` therefore means that no re-ask was begun.
        env.sleep = [this](std::chrono::seconds d) -> asio::awaitable<void> {
            delays_.push_back(d.count());
            co_return;
        };
        asio::io_context io;
        // The semaphore has a single slot. A slot lost by an earlier serve() would make this
        // acquire fail in the next round.
        auto permit = slots_->try_acquire();
        ASSERT_TRUE(permit);
        asio::co_spawn(io, serve_claim(queue_, env, claim(), std::move(*permit)), asio::detached);
        // Returns when the serve task and the re-ask it may have spawned have both ended, so the
        // queue can be inspected right after serve().
        io.run();
        EXPECT_EQ(slots_->available(), 1u);  // the slot is back
    }

    std::shared_ptr<StyledQueue> queue_ = std::make_shared<StyledQueue>();
    std::shared_ptr<base::AsyncSemaphore> slots_ = base::AsyncSemaphore::make(1);
    std::vector<std::int64_t> delays_;
};

TEST_F(ServeClaimTest, DoneSettlesAndYieldedLeavesTheRequestQueued) {
    serve([] { return ServeOutcome::Done; });
    EXPECT_FALSE(queue_->find_entry(uid(10), uid(20)));
    serve([] { return ServeOutcome::Yielded; });
    EXPECT_TRUE(queue_->find_entry(uid(10), uid(20)));
    // Yielding ends the claim but keeps the entry. If it stayed in flight, nobody could claim the
    // request again.
    EXPECT_FALSE(queue_->in_flight(uid(10), uid(20)));
    EXPECT_TRUE(delays_.empty());
}

TEST_F(ServeClaimTest, FailuresAreAskedAgainAfterTwoFourEightAndSixteenSecondsThenNoMore) {
    base::log::ScopedCapture capture(Level::Info);
    for (int c = 1; c <= 5; ++c) {
        // The scripted serve records no failure itself, so the count is raised by hand before each
        // round. The wait is read from that count: in round c it is 2^c seconds, and at 5 there is
        // no further try.
        queue_->record_render_failure(uid(10), uid(20));
        serve([] { return ServeOutcome::Failed; });
        queue_->remove_live_entry(uid(10), uid(20));  // the re-ask's entry, for the next round
    }
    EXPECT_EQ(delays_, (std::vector<std::int64_t>{2, 4, 8, 16}));
    for (int c = 1; c <= 4; ++c) {
        // 1 << c gives the same series as `delays_`: 2 for the first failure, 16 for the fourth.
        EXPECT_TRUE(capture->contains(
            Level::Info, fmt::format("styled render of asset {} style {} failed {} time(s); "
                                     "asking again in {} s",
                                     uid(10).to_hyphenated(), uid(20).to_hyphenated(), c, 1 << c)));
    }
    EXPECT_FALSE(capture->contains("failed 5 time(s)"));

    // Nothing recorded: settled without a re-ask.
    queue_ = std::make_shared<StyledQueue>();
    delays_.clear();
    // With a failure count of 0 the Failed outcome has nothing to derive a wait from, so the claim
    // is settled like a finished one.
    serve([] { return ServeOutcome::Failed; });
    EXPECT_TRUE(delays_.empty());
    EXPECT_FALSE(queue_->find_entry(uid(10), uid(20)));
}

TEST_F(ServeClaimTest, AReAskedRequestIsQueuedAgain) {
    queue_->record_render_failure(uid(10), uid(20));
    serve([] { return ServeOutcome::Failed; });
    auto entry = queue_->find_entry(uid(10), uid(20));
    ASSERT_TRUE(entry);
    // The new entry keeps the original request's kind, so a preview does not come back as a
    // thumbnail.
    EXPECT_EQ(entry->kind, StyledRequestKind::Preview);
}

// An exception must not leave the request in flight or hold the render slot; serve() checks the
// slot after each run. The claim is settled without a re-ask.
TEST_F(ServeClaimTest, APanicIsLoggedAndSettlesTheClaim) {
    base::log::ScopedCapture capture(Level::Error);
    serve([]() -> ServeOutcome { throw std::runtime_error("render blew up"); });
    EXPECT_TRUE(capture->contains(
        Level::Error, fmt::format("Serving styled request for asset {} style {} panicked: render "
                                  "blew up",
                                  uid(10).to_hyphenated(), uid(20).to_hyphenated())));
    EXPECT_FALSE(queue_->find_entry(uid(10), uid(20)));
    // An int is not a std::exception and has no what() to quote, so the log falls back to a fixed
    // text.
    serve([]() -> ServeOutcome { throw 42; });
    EXPECT_TRUE(capture->contains(Level::Error, "panicked: opaque panic payload"));
}

// The intermediate DNG prepared ahead of a styled render: made for a photo with a RAW
// file (also when its styled row names a file that is gone), not for a photo whose styled
// file is on disk, nor for a photo nobody knows.
TEST(PrefetchTest, ThePhotosIntermediateDngIsMadeOnlyWhenARenderWillNeedIt) {
    base::log::ScopedCapture capture(Level::Debug);
    testing::TentativeFixture fixture(4);
    auto state = fixture.state();
    auto service = std::make_shared<StyledRenderService>(
        state->intermediate_dngs, ModelLoading{},
        StyledRequestServices{fixture.db().pool(), nullptr, state->jpeg->blocking});
    const auto dng = [&](int n) {
        return cache::intermediate_dng_path(fixture.workspace(), uid(1), fixture.asset(n));
    };
    const auto styled = fixture.workspace() / "styled.jpg";
    fs::create_directories(fixture.workspace());
    std::ofstream(styled) << "styled";
    // Gives photo 1 a styled file of style 20 that is on disk. No render is due for it, so its DNG
    // is not needed.
    fixture.db().exec(fmt::format(
        "INSERT INTO files (id, asset_id, path, type, style_id) VALUES ({}, {}, '{}', 2, {})",
        query::testing::lit(300), query::testing::lit(11), styled.string(),
        query::testing::lit(20)));
    // Photo 2 gets the same kind of row, but gone.jpg is never written. The row alone must not
    // count as a finished styled file.
    fixture.db().exec(fmt::format(
        "INSERT INTO files (id, asset_id, path, type, style_id) VALUES ({}, {}, '{}', 2, {})",
        query::testing::lit(301), query::testing::lit(12),
        (fixture.workspace() / "gone.jpg").string(), query::testing::lit(20)));

    for (int n : {0, 1, 2})
        run_void(prefetch_intermediate_dng(service, fixture.asset(n), style(20)));
    // No photo has this id. The prefetch is only a head start, so it ends with a debug line and
    // raises no error.
    run_void(prefetch_intermediate_dng(service, uid(99), style(20)));
    EXPECT_TRUE(fs::is_regular_file(dng(0)));
    EXPECT_FALSE(fs::exists(dng(1)));
    EXPECT_TRUE(fs::is_regular_file(dng(2)));
    // Photo 3 was never asked for. It is the control that shows the DNGs come from the prefetch
    // calls and not from the fixture.
    EXPECT_FALSE(fs::exists(dng(3)));
    EXPECT_TRUE(capture->contains(Level::Debug, "Skipping styled request for unknown asset " +
                                                    uid(99).to_hyphenated() + ": "));
    EXPECT_FALSE(capture->contains(Level::Warn, "intermediate DNG prefetch"));
}

// The styled preview the user has open waits for its full-size JPEG while the RAW embeds
// no large preview: until the photo's own unstyled preview event brings one (a styled
// event, or another photo's, does not end the wait), or at most the wait's length. Other
// kinds, and a RAW with a large preview, do not wait.
class FullSizeWaitTest : public ::testing::Test {
  protected:
    FullSizeWaitTest() {
        auto state = fixture_.state();
        // Works on a copy of the JPEG context, so setting the notifier does not alter the one that
        // the fixture's state holds.
        auto jpeg = std::make_shared<PreEditJpegContext>(*state->jpeg);
        jpeg->notifier = notifier_;
        resources_.jpeg = jpeg;
        resources_.full_size_wait = std::chrono::milliseconds(300);
        // Reads `large_` through `this` at the time of the call, so a test can flip the flag after
        // construction.
        resources_.has_large_jpeg_preview = [this](const fs::path&) -> base::Result<bool> {
            return large_;
        };
        // No loader: once the wait is over the request is not producible and ends.
        service_ = std::make_shared<StyledRenderService>(state->intermediate_dngs);
    }
    // Serves a claim of photo 0 of `kind` while `during` runs beside it; answers how long
    // the serve took.
    std::chrono::milliseconds serve(std::string_view kind,
                                    std::function<asio::awaitable<void>()> during = {}) {
        // The claim is built by hand and never passes through a queue; its kind is what decides
        // whether the serve waits.
        ClaimedStyledRequest claim;
        claim.asset_id = fixture_.asset(0);
        claim.style = style(20);
        claim.kind = kind;
        asio::io_context io;
        const auto start = std::chrono::steady_clock::now();
        asio::co_spawn(io, serve_styled_request(service_, resources_, claim), asio::detached);
        // Both coroutines share one thread and take turns at their co_awaits. The coroutine reads
        // its lambda's captures through `during`, which lives until io.run() has returned.
        if (during) asio::co_spawn(io, during(), asio::detached);
        io.run();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }
    // A negative index announces a photo outside the fixture. Without `style_id` the event is the
    // photo's own unstyled preview, the one kind that can end the wait.
    void announce(int asset, std::optional<base::Uuid> style_id) {
        data::Asset a;
        a.id = asset < 0 ? uid(99) : fixture_.asset(asset);
        sse::notify_asset_preview_generated(*notifier_, a, std::chrono::nanoseconds(0), style_id);
    }

    testing::TentativeFixture fixture_{1};
    base::StopSource stop_;
    // Has to stay below `stop_`: members are initialised in the order they are declared, and this
    // one takes its token.
    std::shared_ptr<sse::SseNotifier> notifier_ = sse::SseNotifier::create(stop_.token());
    StyledServeResources resources_;
    std::shared_ptr<StyledRenderService> service_;
    bool large_ = false;
};

TEST_F(FullSizeWaitTest, NoFullSizeJpegInTimeRendersTheStyleAnyway) {
    base::log::ScopedCapture capture(Level::Info);
    auto noise = [this]() -> asio::awaitable<void> {
        // The 50 ms let the serve begin its wait first, so the events arrive while it is
        // listening.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        announce(0, uid(20));        // styled
        announce(-1, std::nullopt);  // another photo
    };
    const auto took = serve("live_preview_active", noise);
    // The events come at about 50 ms. A serve that took either of them for the photo's own would
    // be back long before 300.
    EXPECT_GE(took.count(), 300);
    EXPECT_TRUE(capture->contains(Level::Info, "full-size raw for asset " +
                                                   fixture_.asset(0).to_hyphenated() +
                                                   " not ready after 300ms; rendering its style "
                                                   "anyway"));
}

TEST_F(FullSizeWaitTest, ThePhotosOwnPreviewEventEndsTheWaitOnceItsJpegIsThere) {
    base::log::ScopedCapture capture(Level::Info);
    // Long enough that a serve ended by the event, at about 100 ms, cannot be confused with one
    // that timed out.
    resources_.full_size_wait = std::chrono::seconds(4);
    const auto jpeg = fixture_.workspace() / "full.jpg";
    auto lands = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        // The event is only a prompt to look again. With no file row yet, the serve has to go back
        // to waiting.
        announce(0, std::nullopt);  // nothing on disk yet: the wait goes on
        t.expires_after(std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        fs::create_directories(jpeg.parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its row is added and the event sent. Announcing earlier would repeat the case above and
        // leave the wait to run out.
        std::ofstream(jpeg) << "jpeg";
        fixture_.db().exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 2)",
                        query::testing::lit(400), query::testing::lit(10), jpeg.string()));
        announce(0, std::nullopt);
    };
    const auto took = serve("live_preview_active", lands);
    EXPECT_LT(took.count(), 3000);
    bool landed = false;
    // The milliseconds in the middle vary, so only the two ends of the message are compared.
    for (const auto& r : capture->records())
        landed |= r.message.starts_with("full-size raw for asset " +
                                        fixture_.asset(0).to_hyphenated() + " landed after ") &&
                  r.message.ends_with("ms; rendering its style");
    EXPECT_TRUE(landed);
    EXPECT_FALSE(capture->contains("not ready after"));
}

TEST_F(FullSizeWaitTest, OnlyTheOpenPreviewOfARawWithoutALargePreviewWaits) {
    base::log::ScopedCapture capture(Level::Info);
    resources_.full_size_wait = std::chrono::seconds(4);
    // Each limit is half of the 4 s wait: a kind that wrongly waited would overrun it, while a
    // slow machine still has room.
    for (const char* kind : {"live_preview", "live_thumb_active", "speculative"})
        EXPECT_LT(serve(kind).count(), 2000) << kind;
    large_ = true;
    EXPECT_LT(serve("live_preview_active").count(), 2000);
    // Both ways a wait can end log a line that starts like this, so its absence shows that no wait
    // was even begun.
    EXPECT_FALSE(capture->contains("full-size raw for asset"));
}

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit::service_loop_test
