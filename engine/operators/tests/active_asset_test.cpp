// The report of the photo on screen as the assets operator applies it: the engine's
// active-asset priority, the styled-render queue following the view and the speculative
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
#include "base/tests/temp_dir.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/assets.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "features/active_asset_priority.hpp"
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

// A loader that resolves every style; this file only queues, nothing loads.
class AnyStyleLoader : public scan::PreEditModelLoader {
  public:
    boost::asio::awaitable<base::Result<std::shared_ptr<const scan::EditModel>>> load_model(
        data::PreEditStyle, std::shared_ptr<const scan::ModelLoadContext>) override {
        co_return base::Error("not loaded in this test");
    }
    [[nodiscard]] std::optional<base::Uuid> model_identifier(
        const data::PreEditStyle& style) const override {
        return style.style_id;
    }
    [[nodiscard]] bool has_model_source(const data::PreEditStyle&) const override { return true; }
    boost::asio::awaitable<base::Result<void>> download_model(
        data::PreEditStyle, std::shared_ptr<const scan::ModelLoadContext>) override {
        co_return base::ok();
    }
    [[nodiscard]] bool is_model_cached(const data::PreEditStyle&) const override { return true; }
};

// The engine's styled-render service over the test database, reached by the assets
// operator through its hooks as start-up binds them.
struct QueueTest : ::testing::Test {
    QueueTest() {
        slot->install(loader);
        service = std::make_shared<scan::project::pre_edit::StyledRenderService>(
            std::make_shared<scan::project::pre_edit::IntermediateDngCells>(),
            scan::project::pre_edit::ModelLoading{
                slot, std::make_shared<const scan::ModelLoadContext>(), {}},
            scan::project::pre_edit::StyledRequestServices{main.pool(), priority, nullptr});
        StyledRenderHooks h;
        h.set_window = [s = service](const base::Uuid& focus, const std::vector<base::Uuid>& w) {
            return static_cast<std::size_t>(s->set_window(focus, w));
        };
        h.prerender_active_window = [s = service](const base::Uuid& project, const base::Uuid& a,
                                                  const std::vector<base::Uuid>& w) {
            s->prerender_active_window(project, a, w);
        };
        h.note_recent_asset = [s = service](const base::Uuid& a) { s->note_recent_asset(a); };
        hooks = std::make_shared<const StyledRenderHooks>(std::move(h));
    }
    // (asset, style) of every queued entry, as numbers.
    std::vector<std::pair<int, int>> pending() const {
        std::vector<std::pair<int, int>> out;
        for (const auto& r : service->queue().entries())
            out.emplace_back(r.asset_id.bytes()[0], r.style.style_id.bytes()[0]);
        return out;
    }
    // Waits until `count` entries are queued (the pre-render runs on the blocking pool).
    void settle(std::size_t count) {
        for (int i = 0; i < 500 && service->queue().entries().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(service->queue().entries().size(), count);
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
            main.exec(fmt::format(
                "INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, "
                "'{}', 1)",
                lit(n + 100), lit(n), dir.write(fmt::format("IMG_{}.CR3", n), "raw").string()));
        }
        main.exec(fmt::format(
            "INSERT INTO files (id, asset_id, path, type, style_id) VALUES "
            "({}, {}, '{}', 2, {})",
            lit(150), lit(12), dir.write("IMG_12.styled.jpg", "jpeg").string(), lit(50)));
    }

    TestDb main;
    base::testing::TempDir dir{"tavo-active-asset"};
    std::shared_ptr<scan::EditModelLoaderSlot> slot = std::make_shared<scan::EditModelLoaderSlot>();
    std::shared_ptr<AnyStyleLoader> loader = std::make_shared<AnyStyleLoader>();
    std::shared_ptr<features::ActiveAssetPriority> priority =
        std::make_shared<features::ActiveAssetPriority>();
    std::shared_ptr<scan::project::pre_edit::StyledRenderService> service;
    std::shared_ptr<const StyledRenderHooks> hooks;
};

TEST_F(QueueTest, TheOperatorAppliesAcceptedReportsOnly) {
    seed();
    auto blocking = std::make_shared<base::BlockingPool>("test-blocking", 2);
    AssetsOperator op(std::make_shared<engine::db::EngineDatabase>(main.pool()), nullptr, hooks,
                      base::mpsc::unbounded<scan::scanner::AssetsRequest>().first);
    op.set_active_asset_priority(priority);
    base::log::ScopedCapture capture;
    // A client's preview of a photo the user is about to leave.
    service->queue().enqueue_styled_request(uid(20), data::PreEditStyle{uid(50), std::nullopt},
                                            data::StyledRequestKind::Preview, std::nullopt);
    run_to_end(op.active_asset(uid(1), uid(11), {uid(11), uid(12), uid(13)}, 4, blocking));
    // 20 dropped; 11 queued in its project's primary style on the blocking pool (12 has its
    // render, 13 nothing to render from).
    settle(1);
    EXPECT_EQ(pending(), (std::vector<std::pair<int, int>>{{11, 50}}));
    EXPECT_TRUE(service->queue().entries()[0].speculative);
    EXPECT_EQ(service->current_project(), uid(1));
    EXPECT_EQ(http::testing::run_sync(op.active_asset_priority()->active_asset()), uid(11));
    EXPECT_TRUE(capture->contains(Level::Debug,
                                  "dropped 1 queued preview(s) for images the user has left"));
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
    EXPECT_EQ(pending(), (std::vector<std::pair<int, int>>{{11, 50}}));
    EXPECT_EQ(http::testing::run_sync(op.active_asset_priority()->active_asset()), uid(11));

    // A photo marked as on screen counts as recently viewed: its request is live although
    // another photo has the focus.
    op.mark_live_preview(uid(10));
    service->queue().enqueue_styled_request(uid(10), data::PreEditStyle{uid(50), std::nullopt},
                                            data::StyledRequestKind::Preview, uid(11));
    EXPECT_FALSE(service->queue().entries().back().speculative);
}

TEST_F(QueueTest, WithoutAServiceEveryStyleIsRefused) {
    AssetsOperator op(std::make_shared<engine::db::EngineDatabase>(main.pool()), nullptr, nullptr,
                      base::mpsc::unbounded<scan::scanner::AssetsRequest>().first);
    // Reports are still recorded; nothing is queued anywhere.
    run_to_end(op.active_asset(uid(1), uid(11), {uid(11)}, 1,
                               std::make_shared<base::BlockingPool>("test-blocking", 1)));
    EXPECT_EQ(http::testing::run_sync(op.active_asset_priority()->active_asset()), uid(11));
    auto refused = http::testing::run_sync(no_styled_render_service(
        uid(1), meta::AssetWithFiles{}, data::PreEditStyle{uid(50), std::nullopt},
        data::StyledRequestKind::Preview));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status(), std::optional<int>(422));
}

}  // namespace
}  // namespace tavo::engine::operators
