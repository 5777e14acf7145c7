// The report of the photo on screen as the assets operator applies it: the engine's
// active-asset priority, the re-ranking of the styled-render queue and the speculative
// pre-render of the window, on a temporary database.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/assets.hpp"
#include "engine/operators/styled_render.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::operators {
namespace {

using base::log::Level;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

// Runs a coroutine without a result to its end on a fresh io_context.
void run_to_end(boost::asio::awaitable<void> work) {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, std::move(work), [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
    });
    ioc.run();
}

// A running styled-render queue over the test database.
struct QueueTest : ::testing::Test {
    QueueTest()
        : notifier(sse::SseNotifier::create(base::StopToken{})),
          queue(
              StyledRenderQueue::create(main.pool(), nullptr, notifier->sender(), {}, nullptr, 1)) {
        boost::asio::co_spawn(ioc, queue->run(stop.token()), boost::asio::detached);
        runner = std::thread([this] { ioc.run(); });
    }
    ~QueueTest() override {
        stop.request_stop();
        runner.join();
    }
    // Waits until the loop has taken `count` requests into the queue.
    void settle(std::size_t count) {
        for (int i = 0; i < 500 && queue->queued() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(queue->queued(), count);
    }
    static StyledRenderRequest request(int asset, bool speculative) {
        return StyledRenderRequest{uid(1), uid(asset), uid(50), std::nullopt, false, speculative};
    }
    std::vector<std::pair<int, int>> pending() const {  // (asset, style) as numbers
        std::vector<std::pair<int, int>> out;
        for (const auto& r : queue->pending())
            out.emplace_back(r.asset_id.bytes()[0], r.style_id.bytes()[0]);
        return out;
    }
    // Project 1 pre-renders styles 50 and 51; photos 10 to 12 have a RAW file, 12 already
    // has its render in style 50, 13 has no file at all.
    void seed() {
        main.project(1);
        const std::string primary = data::PreEditStyle{uid(50), std::nullopt}.to_stored_text();
        const std::string warm = data::styles_to_stored_text(
            {data::PreEditStyle{uid(51), std::nullopt}, data::PreEditStyle{uid(50), std::nullopt}});
        main.exec(fmt::format("UPDATE projects SET primary_style = '{}', warm_styles = '{}'",
                              primary, warm));
        for (int n = 10; n <= 13; ++n) main.asset(n, 1, fmt::format("/p/IMG_{}", n));
        for (int n = 10; n <= 12; ++n) {
            main.exec(
                fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, "
                            "'/p/IMG_{}.CR3', 1)",
                            lit(n + 100), lit(n), n));
        }
        main.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type, style_id) VALUES "
                        "({}, {}, '/p/IMG_12.styled.jpg', 2, {})",
                        lit(150), lit(12), lit(50)));
    }

    TestDb main;
    std::shared_ptr<sse::SseNotifier> notifier;
    std::shared_ptr<StyledRenderQueue> queue;
    boost::asio::io_context ioc;
    base::StopSource stop;
    std::thread runner;
};

TEST_F(QueueTest, DemotionDropsSpeculativeRendersOutsideTheWindowAndRanksTheRest) {
    base::log::ScopedCapture capture;
    for (const auto& r :
         {request(21, false), request(20, true), request(11, true), request(10, false)}) {
        ASSERT_EQ(queue->requests().try_send(r), base::SendStatus::Sent);
    }
    settle(4);
    // 20 goes (speculative, left behind); 10 (on screen) and 11 (window) move ahead of 21.
    EXPECT_EQ(queue->demote_outside_window(uid(10), {uid(11), uid(12)}), 3u);
    EXPECT_EQ(pending(), (std::vector<std::pair<int, int>>{{10, 50}, {11, 50}, {21, 50}}));
    EXPECT_TRUE(capture->contains(Level::Debug,
                                  "dropped 1 queued preview(s) for images the user has left"));
    EXPECT_EQ(queue->demote_outside_window(uid(10), {uid(11), uid(12)}), 0u);
    // An empty window: every other photo's speculative render goes, the rest stays.
    EXPECT_EQ(queue->demote_outside_window(uid(21), {}), 3u);
    EXPECT_EQ(pending(), (std::vector<std::pair<int, int>>{{21, 50}, {10, 50}}));
}

TEST_F(QueueTest, PrerenderQueuesEachWindowPhotoInEachStyleOnce) {
    seed();
    base::log::ScopedCapture capture;
    queue->prerender_window(uid(1), uid(10), {uid(10), uid(11), uid(12), uid(13)});
    settle(5);
    // 12 already has style 50; 13 has nothing to render from.
    EXPECT_EQ(pending(),
              (std::vector<std::pair<int, int>>{{10, 50}, {10, 51}, {11, 50}, {11, 51}, {12, 51}}));
    for (const auto& r : queue->pending()) EXPECT_TRUE(r.speculative);
    EXPECT_TRUE(capture->contains(
        Level::Debug, fmt::format("Queueing speculative styled render: asset={} style={}",
                                  uid(10).to_hyphenated(), uid(50).to_hyphenated())));
    // The same window again, or one whose renders are all queued, adds nothing.
    queue->prerender_window(uid(1), uid(10), {uid(10), uid(11), uid(12), uid(13)});
    queue->prerender_window(uid(1), uid(11), {uid(11)});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(queue->queued(), 5u);
    // A project whose styles cannot be read is only logged.
    main.exec("ALTER TABLE projects RENAME TO projects_gone");
    queue->prerender_window(uid(1), uid(12), {uid(12)});
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to load styles to pre-render for project " +
                                                   uid(1).to_hyphenated() + ": "));
}

TEST_F(QueueTest, TheOperatorAppliesAcceptedReportsOnly) {
    seed();
    auto blocking = std::make_shared<base::BlockingPool>("test-blocking", 2);
    AssetsOperator op(std::make_shared<engine::db::EngineDatabase>(main.pool()), nullptr, queue,
                      base::mpsc::unbounded<scan::AssetsRequest>().first);
    base::log::ScopedCapture capture;
    // A render of a photo the user is about to leave, queued ahead of need.
    ASSERT_EQ(queue->requests().try_send(request(20, true)), base::SendStatus::Sent);
    settle(1);
    run_to_end(op.active_asset(uid(1), uid(11), {uid(11)}, 4, blocking));
    settle(2);  // 20 dropped, 11 in styles 50 and 51 queued on the blocking pool
    EXPECT_EQ(pending(), (std::vector<std::pair<int, int>>{{11, 50}, {11, 51}}));
    EXPECT_EQ(http::testing::run_sync(op.active_asset_priority()->active_asset()), uid(11));
    EXPECT_TRUE(capture->contains(Level::Debug,
                                  "Demoted 1 styled request(s) the client has moved away from"));
    bool right_target = false;
    for (const auto& r : capture->records()) {
        if (r.message.rfind("Demoted ", 0) == 0)
            right_target = r.target == "tavo_revera_engin::operators::assets";
    }
    EXPECT_TRUE(right_target);

    // The same number again at once is stale: nothing changes and nothing is pre-rendered.
    run_to_end(op.active_asset(uid(1), uid(10), {uid(10)}, 4, blocking));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(queue->queued(), 2u);
    EXPECT_EQ(http::testing::run_sync(op.active_asset_priority()->active_asset()), uid(11));
}

}  // namespace
}  // namespace tavo::engine::operators
