// The styled-render queue: which requests are live, what a repeated request keeps, how a
// live preview pushes other styles of the photo back, the live-band cap, following the
// client's window, the serving order, claims that settle or are released, the live
// count, and the questions a background render asks before it goes on.

#include "engine/scan/project/pre_edit/styled_queue.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using data::PreEditStyle;
using ReqKind = data::StyledRequestKind;

// Ids whose last byte is `n`.
base::Uuid qid(int n) {
    return *base::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n));
}
PreEditStyle qstyle(int n, std::optional<int> model = std::nullopt) {
    return PreEditStyle{qid(n), model ? std::optional<base::Uuid>(qid(*model)) : std::nullopt};
}

struct QueueFixture {
    QueueInstant clock = QueueInstant{} + 1000h;
    StyledQueue queue{[this] { return clock; }};

    const QueuedStyledRequest* find(int asset, int style_n) {
        static thread_local std::vector<QueuedStyledRequest> snapshot;
        snapshot = queue.entries();
        for (const auto& e : snapshot) {
            if (e.asset_id == qid(asset) && e.style.style_id == qid(style_n)) return &e;
        }
        return nullptr;
    }
    // (asset, style) of every entry, in queue order.
    std::vector<std::pair<int, int>> order() {
        std::vector<std::pair<int, int>> out;
        for (const auto& e : queue.entries())
            out.emplace_back(e.asset_id.bytes()[15], e.style.style_id.bytes()[15]);
        return out;
    }
};

TEST(StyledQueueTest, WhoIsLive) {
    struct Case {
        const char* name;
        std::optional<int> focus;
        std::optional<std::chrono::milliseconds> recent_ago;  // photo 10 noted this long ago
        bool speculative;
    };
    const Case cases[] = {
        {"no focus", std::nullopt, std::nullopt, false},
        {"the focus", 10, std::nullopt, false},
        {"another focus", 11, std::nullopt, true},
        {"recent", 11, 1999ms, false},
        {"recent, but 2 s ago", 11, 2000ms, true},
        {"noted in the future", 11, -5000ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFixture f;
        if (c.recent_ago) {
            f.clock -= *c.recent_ago;
            f.queue.note_recent_asset(qid(10));
            f.clock += *c.recent_ago;
        }
        std::optional<base::Uuid> focus;
        if (c.focus) focus = qid(*c.focus);
        f.queue.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Preview, focus);
        ASSERT_NE(f.find(10, 50), nullptr);
        EXPECT_EQ(f.find(10, 50)->speculative, c.speculative);
        EXPECT_TRUE(f.find(10, 50)->client_requested);
        EXPECT_EQ(f.queue.live_count(), c.speculative ? 0u : 1u);
    }
}

TEST(StyledQueueTest, ARepeatedRequestRefreshesItsOneEntry) {
    QueueFixture f;
    f.queue.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Thumb, qid(11));  // speculative
    const auto created = f.clock;
    for (int i = 0; i < 100; ++i) {
        f.clock += 1s;
        f.queue.enqueue_styled_request(qid(10), qstyle(50, 70 + (i % 2)), ReqKind::Thumb, qid(11));
    }
    ASSERT_EQ(f.queue.entries().size(), 1u);
    const auto* e = f.find(10, 50);
    EXPECT_EQ(e->first_enqueued_at, created);
    EXPECT_EQ(e->last_requested_at, f.clock);
    EXPECT_EQ(e->enqueue_seq, 100u);
    // The first known model stays; a request without focus on it leaves it speculative.
    EXPECT_EQ(e->style.model_id, qid(70));
    EXPECT_TRUE(e->speculative);
    EXPECT_EQ(e->kind, ReqKind::Thumb);
    // A live preview makes it live and a preview; a later thumbnail never undoes that.
    f.queue.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Preview, qid(10));
    f.queue.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Thumb, qid(10));
    EXPECT_FALSE(f.find(10, 50)->speculative);
    EXPECT_EQ(f.find(10, 50)->kind, ReqKind::Preview);

    // A speculative entry nobody asked for gets its client time with the first request.
    QueueFixture g;
    g.queue.queue_speculative_render(qid(10), qstyle(50), SpeculativeKind::Prerender);
    EXPECT_FALSE(g.find(10, 50)->client_requested_at);
    g.clock += 3s;
    g.queue.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Preview, std::nullopt);
    EXPECT_EQ(g.find(10, 50)->client_requested_at, g.clock);
    EXPECT_TRUE(g.find(10, 50)->client_requested);
}

TEST(StyledQueueTest, ALivePreviewDisplacesTheOtherStylesOfThePhoto) {
    base::log::ScopedCapture logs;
    QueueFixture f;
    f.queue.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Preview, std::nullopt);
    f.queue.enqueue_styled_request(qid(10), qstyle(52), ReqKind::Thumb, std::nullopt);
    f.queue.enqueue_styled_request(qid(11), qstyle(50), ReqKind::Preview, std::nullopt);
    f.queue.enqueue_styled_request(qid(10), qstyle(51), ReqKind::Preview, qid(10));
    EXPECT_TRUE(f.find(10, 50)->demoted);
    EXPECT_TRUE(f.find(10, 50)->displaced);
    EXPECT_FALSE(f.find(10, 52)->demoted);  // a thumbnail is not pushed back
    EXPECT_FALSE(f.find(11, 50)->demoted);  // another photo
    EXPECT_TRUE(logs->contains(Level::Debug, "demoted 1 earlier preview request(s) for asset " +
                                                 qid(10).to_hyphenated() + " behind style " +
                                                 qid(51).to_hyphenated()));
    // A window change with the photo in focus does not bring back the displaced style.
    f.queue.set_window(qid(10), {});
    EXPECT_TRUE(f.find(10, 50)->demoted);
    // A live request of that style does, and pushes 51 back in its turn.
    f.queue.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Preview, qid(10));
    EXPECT_FALSE(f.find(10, 50)->demoted);
    EXPECT_FALSE(f.find(10, 50)->displaced);
    EXPECT_TRUE(f.find(10, 51)->displaced);
}

TEST(StyledQueueTest, TheLiveBandKeepsTheTenMostRecentlyRequested) {
    base::log::ScopedCapture logs;
    QueueFixture f;
    for (int n = 0; n < 11; ++n) {
        f.clock += 1s;
        f.queue.enqueue_styled_request(qid(10 + n), qstyle(50), ReqKind::Preview, std::nullopt);
    }
    EXPECT_TRUE(f.find(10, 50)->demoted);
    EXPECT_FALSE(f.find(10, 50)->displaced);
    for (int n = 1; n < 11; ++n) EXPECT_FALSE(f.find(10 + n, 50)->demoted);
    EXPECT_EQ(f.queue.live_count(), 10u);
    std::size_t cap_lines = 0;
    for (const auto& r : logs->records())
        cap_lines += r.message == "demoted 1 styled request(s): beyond the live-band cap";
    EXPECT_EQ(cap_lines, 1u);

    // The focus's own entries neither count nor get demoted.
    QueueFixture g;
    for (int n = 0; n < 10; ++n) {
        g.clock += 1s;
        g.queue.enqueue_styled_request(qid(10 + n), qstyle(50), ReqKind::Preview, std::nullopt);
    }
    for (int n = 0; n < 3; ++n)
        g.queue.enqueue_styled_request(qid(99), qstyle(50 + n), ReqKind::Thumb, qid(99));
    EXPECT_EQ(g.queue.live_count(), 13u);
}

TEST(StyledQueueTest, FollowingTheWindow) {
    base::log::ScopedCapture logs;
    QueueFixture f;
    f.queue.set_window(qid(99), {qid(12)});
    // 10: the client's preview of a photo about to be left; 11: its thumbnail; 12: a window
    // pre-render; 13: a backfill entry; 14: a preview that keeps rendering; 15: a live
    // preview of a photo that stays in the window; 16: a demoted client preview of the new
    // focus.
    f.queue.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Preview, std::nullopt);
    f.queue.enqueue_styled_request(qid(11), qstyle(50), ReqKind::Thumb, std::nullopt);
    f.queue.queue_speculative_render(qid(12), qstyle(50), SpeculativeKind::SpeculativeWindow);
    f.queue.queue_speculative_render(qid(13), qstyle(50), SpeculativeKind::Backfill);
    f.queue.enqueue_styled_request(qid(14), qstyle(50), ReqKind::Preview, std::nullopt);
    f.queue.enqueue_styled_request(qid(15), qstyle(50), ReqKind::Preview, std::nullopt);
    f.queue.enqueue_styled_request(qid(16), qstyle(50), ReqKind::Preview, qid(99));  // speculative
    const auto seq16 = f.find(16, 50)->enqueue_seq;
    // 14 starts rendering.
    auto claim = f.queue.claim_next(qid(14));
    ASSERT_TRUE(claim);
    ASSERT_EQ(claim->asset_id, qid(14));

    const auto changed = f.queue.set_window(qid(16), {qid(15), qid(16), qid(15)});
    EXPECT_EQ(f.queue.window_snapshot(), (std::vector<base::Uuid>{qid(16), qid(15), qid(15)}));
    // 12 (stale pre-render) and 10 (abandoned preview) went; 11, 13 and 14 stay.
    EXPECT_EQ(f.order(),
              (std::vector<std::pair<int, int>>{{11, 50}, {13, 50}, {14, 50}, {15, 50}, {16, 50}}));
    EXPECT_TRUE(
        logs->contains(Level::Debug, "dropped 1 queued preview(s) for images the user has left"));
    EXPECT_TRUE(f.find(11, 50)->demoted);  // a thumbnail outside the window
    EXPECT_TRUE(f.find(13, 50)->speculative);
    EXPECT_TRUE(f.find(14, 50)->demoted);
    EXPECT_TRUE(f.find(15, 50)->speculative);   // in the window: ahead of need now
    EXPECT_FALSE(f.find(16, 50)->speculative);  // the focus, promoted with a fresh number
    EXPECT_GT(f.find(16, 50)->enqueue_seq, seq16);
    // dropped 2, then 11, 14, 15 and 16 changed
    EXPECT_EQ(changed, 6u);
    EXPECT_EQ(f.queue.live_count(), 1u);
    // The same view again changes nothing.
    EXPECT_EQ(f.queue.set_window(qid(16), {qid(15), qid(16), qid(15)}), 0u);
}

TEST(StyledQueueTest, ClassesAndTheServingOrder) {
    const std::vector<base::Uuid> window{qid(1), qid(2), qid(3)};
    struct Case {
        const char* name;
        QueuedStyledRequest entry;
        std::optional<int> active;
        QueueClass expected;
    };
    auto entry = [](int asset, ReqKind kind, bool speculative, bool demoted) {
        QueuedStyledRequest e;
        e.asset_id = qid(asset);
        e.kind = kind;
        e.speculative = speculative;
        e.demoted = demoted;
        return e;
    };
    const Case cases[] = {
        {"preview of the focus", entry(1, ReqKind::Preview, false, false), 1,
         QueueClass::LivePreviewActive},
        {"preview, no focus", entry(1, ReqKind::Preview, false, false), std::nullopt,
         QueueClass::LivePreview},
        {"thumb of the focus", entry(2, ReqKind::Thumb, false, false), 2,
         QueueClass::LiveThumbActive},
        {"thumb of another", entry(2, ReqKind::Thumb, false, false), 1, QueueClass::LiveThumb},
        {"speculative focus", entry(1, ReqKind::Thumb, true, true), 1, QueueClass::Speculative},
        {"speculative in window", entry(3, ReqKind::Thumb, true, false), 1,
         QueueClass::SpeculativeWindow},
        {"demoted", entry(9, ReqKind::Preview, false, true), 1, QueueClass::Demoted},
        {"speculative elsewhere", entry(9, ReqKind::Thumb, true, false), 1,
         QueueClass::SpeculativeStale},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<base::Uuid> active;
        if (c.active) active = qid(*c.active);
        EXPECT_EQ(classify(c.entry, active, window), c.expected);
    }
    EXPECT_EQ(queue_class_label(QueueClass::LivePreviewActive), "live_preview_active");
    EXPECT_EQ(queue_class_label(QueueClass::SpeculativeStale), "speculative_stale");

    // Among one class: window position first, whatever the age; a window pre-render of a
    // photo beside the focus after any other speculative entry of its class.
    QueueFixture f;
    f.queue.set_window(qid(1), {qid(2), qid(3), qid(4)});
    f.queue.queue_speculative_render(qid(4), qstyle(50), SpeculativeKind::Prerender);
    f.clock += 1s;
    f.queue.queue_speculative_render(qid(2), qstyle(50), SpeculativeKind::SpeculativeWindow);
    f.clock += 1s;
    f.queue.queue_speculative_render(qid(3), qstyle(50), SpeculativeKind::Backfill);
    f.clock += 1s;
    f.queue.enqueue_styled_request(qid(9), qstyle(50), ReqKind::Thumb,
                                   qid(1));  // speculative stale
    f.queue.enqueue_styled_request(qid(1), qstyle(51), ReqKind::Thumb,
                                   qid(1));  // live thumb, focus
    std::vector<std::pair<int, int>> served;
    while (auto claim = f.queue.claim_next(qid(1))) {
        served.emplace_back(claim->asset_id.bytes()[15], claim->style.style_id.bytes()[15]);
        f.queue.settle_claim(*claim);
    }
    EXPECT_EQ(served,
              (std::vector<std::pair<int, int>>{{1, 51}, {3, 50}, {4, 50}, {2, 50}, {9, 50}}));
}

TEST(StyledQueueTest, OneRenderPerPhotoAndClaimsThatSettleOrAreReleased) {
    QueueFixture f;
    auto live = f.queue.subscribe_live_count();
    f.queue.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Preview, std::nullopt);
    f.queue.enqueue_styled_request(qid(10), qstyle(51), ReqKind::Thumb, std::nullopt);
    f.clock += 2s;
    auto first = f.queue.claim_next(std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->style.style_id, qid(50));
    EXPECT_EQ(first->kind, "live_preview");
    EXPECT_EQ(first->queued_live, 2u);
    EXPECT_EQ(first->claimed_at, f.clock);
    // The photo's other style waits while one renders.
    EXPECT_FALSE(f.queue.claim_next(std::nullopt));

    // Asked again while rendering: the settle keeps the newer request queued.
    f.queue.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Preview, std::nullopt);
    f.queue.settle_claim(*first);
    EXPECT_TRUE(f.find(10, 50));
    EXPECT_FALSE(f.queue.in_flight(qid(10), qid(50)));

    // A stale claim changes nothing, not even the live count's version.
    auto second = f.queue.claim_next(std::nullopt);
    ASSERT_TRUE(second);
    f.queue.release_claim(*second);
    EXPECT_TRUE(f.find(10, 50));  // released: kept for another try
    (void)live.has_changed();
    live.borrow_and_update();
    f.queue.settle_claim(*second);
    f.queue.release_claim(*second);
    EXPECT_FALSE(live.has_changed());
    EXPECT_EQ(f.queue.entries().size(), 2u);

    // An entry removed while it rendered: the settle only ends the claim.
    auto third = f.queue.claim_next(std::nullopt);
    ASSERT_TRUE(third);
    f.queue.remove_live_entry(third->asset_id, third->style.style_id);
    f.queue.settle_claim(*third);
    EXPECT_FALSE(f.find(third->asset_id.bytes()[15], third->style.style_id.bytes()[15]));
}

TEST(StyledQueueTest, BackgroundRendersAskWhetherToGiveWay) {
    struct Case {
        const char* name;
        std::function<void(StyledQueue&)> setup;
        bool wanted;  // is_wanted_nearby(10, 50)
        bool yield;   // should_yield(10, 50)
    };
    const Case cases[] = {
        {"no entry", [](StyledQueue&) {}, false, false},
        {"live, waiting",
         [](StyledQueue& q) {
             q.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Preview, {});
         },
         true, true},
        {"live, rendering",
         [](StyledQueue& q) {
             q.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Preview, {});
             (void)q.claim_next(std::nullopt);
         },
         true, false},
        {"speculative in the window, live work elsewhere",
         [](StyledQueue& q) {
             q.set_window(qid(1), {qid(10)});
             q.queue_speculative_render(qid(10), qstyle(50), SpeculativeKind::Backfill);
             q.enqueue_styled_request(qid(1), qstyle(50), ReqKind::Preview, qid(1));
         },
         true, true},
        {"speculative outside the window, every live photo busy",
         [](StyledQueue& q) {
             q.set_window(qid(1), {});
             q.queue_speculative_render(qid(10), qstyle(50), SpeculativeKind::Backfill);
             q.enqueue_styled_request(qid(1), qstyle(50), ReqKind::Preview, qid(1));
             q.enqueue_styled_request(qid(1), qstyle(51), ReqKind::Thumb, qid(1));
             (void)q.claim_next(qid(1));
         },
         false, false},
        {"displaced by a waiting live preview of another style",
         [](StyledQueue& q) {
             q.enqueue_styled_request(qid(10), qstyle(50), ReqKind::Preview, {});
             q.enqueue_styled_request(qid(10), qstyle(51), ReqKind::Preview, {});  // displaces 50
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFixture f;
        c.setup(f.queue);
        EXPECT_EQ(f.queue.is_wanted_nearby(qid(10), qid(50)), c.wanted);
        EXPECT_EQ(f.queue.should_yield(qid(10), qid(50)), c.yield);
    }
}

TEST(StyledQueueTest, SpeculativeProducersAndTheirPruning) {
    QueueFixture f;
    f.queue.set_window(qid(1), {qid(2)});
    EXPECT_TRUE(f.queue.queue_speculative_render(qid(2), qstyle(50), SpeculativeKind::Speculative));
    EXPECT_FALSE(f.queue.queue_speculative_render(qid(2), qstyle(50), SpeculativeKind::Prerender));
    EXPECT_EQ(f.find(2, 50)->kind, ReqKind::Thumb);
    EXPECT_FALSE(f.find(2, 50)->client_requested);
    EXPECT_EQ(f.queue.live_count(), 0u);
    // Numbers advance even when nothing was added.
    f.queue.enqueue_styled_request(qid(7), qstyle(50), ReqKind::Thumb, std::nullopt);
    EXPECT_EQ(f.find(7, 50)->enqueue_seq, 2u);
    f.queue.queue_speculative_render(qid(3), qstyle(50), SpeculativeKind::Prerender);
    f.queue.queue_speculative_render(qid(4), qstyle(50), SpeculativeKind::Backfill);
    f.queue.queue_speculative_render(qid(5), qstyle(50), SpeculativeKind::SpeculativeWindow);
    // The window moves on: the window pre-render of 2 is stale, the others stay.
    f.queue.set_window(qid(1), {});
    EXPECT_EQ(f.order(), (std::vector<std::pair<int, int>>{{7, 50}, {3, 50}, {4, 50}}));
    // The loop's own prune protects the photo it names.
    f.queue.queue_speculative_render(qid(6), qstyle(50), SpeculativeKind::Speculative);
    EXPECT_EQ(f.queue.drop_stale_speculative(qid(6)), 0u);
    EXPECT_EQ(f.queue.drop_stale_speculative(std::nullopt), 1u);
}

TEST(StyledQueueTest, RenderFailuresSaturateAndClearByStyle) {
    StyledQueue q;
    for (int i = 0; i < 300; ++i) q.record_render_failure(qid(10), qid(50));
    q.record_render_failure(qid(11), qid(50));
    q.record_render_failure(qid(10), qid(51));
    EXPECT_EQ(q.render_failure_count(qid(10), qid(50)), 255);
    q.clear_render_failures_for_style(qid(50));
    EXPECT_EQ(q.render_failure_count(qid(10), qid(50)), 0);
    EXPECT_EQ(q.render_failure_count(qid(11), qid(50)), 0);
    EXPECT_EQ(q.render_failure_count(qid(10), qid(51)), 1);
}

// The photo whose intermediate DNG the loop prepares beside a serve: never the claimed
// photo or one being rendered, never a window pre-render the user has left, and among the
// rest the smallest class, then the oldest.
TEST(StyledQueueTest, ThePrefetchTarget) {
    QueueFixture f;
    const auto target = [&](int claimed, std::optional<int> active) {
        auto t = f.queue.prefetch_target(
            qid(claimed), active ? std::optional<base::Uuid>(qid(*active)) : std::nullopt);
        return t ? static_cast<int>(t->asset_id.bytes()[15]) : 0;
    };
    EXPECT_EQ(target(10, std::nullopt), 0);  // nothing queued
    // A window pre-render of photo 20, outside the window and not the focus: not a target.
    f.queue.queue_speculative_render(qid(20), qstyle(50), SpeculativeKind::SpeculativeWindow);
    EXPECT_EQ(target(10, 30), 0);
    EXPECT_EQ(target(10, 20), 20);  // the focus
    // The backfill's and the preset pre-render's requests qualify anywhere; oldest first.
    f.clock += 1s;
    f.queue.queue_speculative_render(qid(21), qstyle(50), SpeculativeKind::Backfill);
    f.clock += 1s;
    f.queue.queue_speculative_render(qid(22), qstyle(50), SpeculativeKind::Prerender);
    EXPECT_EQ(target(10, 30), 21);
    // A client's request is of a better class than both, however young.
    f.clock += 1s;
    f.queue.enqueue_styled_request(qid(23), qstyle(50), ReqKind::Preview, std::nullopt);
    EXPECT_EQ(target(10, 30), 23);
    // Not the claimed photo, and not a photo with a render running.
    EXPECT_EQ(target(23, 30), 21);
    auto claim = f.queue.claim_next(std::nullopt);
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(claim->asset_id, qid(23));
    EXPECT_EQ(target(10, 30), 21);
    f.queue.settle_claim(*claim);
    EXPECT_EQ(target(10, 30), 21);
}

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
