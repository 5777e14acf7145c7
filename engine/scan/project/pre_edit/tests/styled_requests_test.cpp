// The styled-render service's request entry on a temporary database: answers for a
// styled preview (ready, ready after a refresh, 202 queued, 422 not producible, a failed
// read passed on), why a request cannot be produced, the window and preset pre-renders,
// and the warming plan of a project's styles with the loop that carries it out.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/scan/project/pre_edit/service_loop.hpp"
#include "engine/scan/project/pre_edit/state.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "features/active_asset_priority.hpp"
#include "ml/edit/packed_model.hpp"
#include "query/files.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::log::Level;
using data::PreEditStyle;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ReqKind = data::StyledRequestKind;

template <typename T>
T run_task(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return std::move(*out);
}

// A loader that resolves the styles it is told about and counts what it is asked.
class CountingLoader : public scan::PreEditModelLoader {
  public:
    std::vector<base::Uuid> resolvable;
    int loads = 0;
    int downloads = 0;
    asio::awaitable<base::Result<std::shared_ptr<const scan::EditModel>>> load_model(
        PreEditStyle, std::shared_ptr<const scan::ModelLoadContext>) override {
        ++loads;
        co_return std::make_shared<const scan::EditModel>();
    }
    [[nodiscard]] std::optional<base::Uuid> model_identifier(const PreEditStyle& s) const override {
        return s.model_id ? s.model_id : std::optional<base::Uuid>(uid(200));
    }
    [[nodiscard]] bool has_model_source(const PreEditStyle& s) const override {
        return std::find(resolvable.begin(), resolvable.end(), s.style_id) != resolvable.end();
    }
    asio::awaitable<base::Result<void>> download_model(
        PreEditStyle, std::shared_ptr<const scan::ModelLoadContext>) override {
        ++downloads;
        co_return base::ok();
    }
    [[nodiscard]] bool is_model_cached(const PreEditStyle&) const override { return false; }
};

PreEditStyle ref(int n, std::optional<int> model = std::nullopt) {
    return PreEditStyle{uid(n), model ? std::optional<base::Uuid>(uid(*model)) : std::nullopt};
}

// Project 1 with primary style 50 (model 60) and warm styles 51 and 50 (model 61); photo
// 10 has a RAW file, 11 a RAW file and its own style 52, 12 only a JPEG, 13 a RAW file
// whose styled render in 50 is on disk, 14 a RAW path that does not exist.
struct RequestsFixture {
    MonotonicInstant clock = MonotonicInstant{} + 1000h;
    TestDb db;
    base::testing::TempDir dir{"tavo-styled-requests"};
    std::shared_ptr<scan::EditModelLoaderSlot> slot = std::make_shared<scan::EditModelLoaderSlot>();
    std::shared_ptr<CountingLoader> loader = std::make_shared<CountingLoader>();
    std::shared_ptr<features::ActiveAssetPriority> active =
        std::make_shared<features::ActiveAssetPriority>();
    std::shared_ptr<StyledRenderService> service;

    explicit RequestsFixture(bool install = true) {
        service = std::make_shared<StyledRenderService>(
            std::make_shared<IntermediateDngCells>(),
            ModelLoading{slot, std::make_shared<const scan::ModelLoadContext>(),
                         [this] { return clock; }},
            StyledRequestServices{db.pool(), active, nullptr});
        if (install) slot->install(loader);
        db.project(1);
        set_styles(ref(50, 60).to_stored_text(),
                   data::styles_to_stored_text({ref(51), ref(50, 61)}));
        for (int n = 10; n <= 14; ++n) db.asset(n, 1, fmt::format("/p/IMG_{}", n));
        db.exec(fmt::format("UPDATE assets SET style = '{}' WHERE id = {}",
                            ref(52).to_stored_text(), lit(11)));
        for (int n : {10, 11, 13})
            add_file(n + 100, n, dir.write(fmt::format("{}.CR3", n), "raw"), 1);
        add_file(112, 12, dir.write("12.JPG", "jpeg"), 2);
        add_file(114, 14, dir.path() / "14.CR3", 1);
        add_file(150, 13, dir.write("13.styled.jpg", "styled"), 2, 50);
    }
    void set_styles(const std::string& primary, const std::string& warm) {
        db.exec(fmt::format("UPDATE projects SET primary_style = '{}', warm_styles = '{}'", primary,
                            warm));
    }
    void add_file(int id, int asset, const std::filesystem::path& path, int type,
                  std::optional<int> style_id = std::nullopt) {
        db.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type, style_id) VALUES "
                        "({}, {}, '{}', {}, {})",
                        lit(id), lit(asset), path.string(), type,
                        style_id ? lit(*style_id) : std::string("NULL")));
    }
    std::vector<data::File> files(int asset) {
        auto conn = db.pool().get();
        return *query::files::files_for_asset(**conn, uid(asset));
    }
    base::Result<StyledRequestOutcome> request(int asset, PreEditStyle s,
                                               ReqKind kind = ReqKind::Preview) {
        return run_task(
            service->queue_styled_request(uid(1), uid(asset), files(asset), std::move(s), kind));
    }
    std::size_t queued(int asset, int style_n) {
        std::size_t n = 0;
        for (const auto& e : service->queue().entries())
            n += e.asset_id == uid(asset) && e.style.style_id == uid(style_n);
        return n;
    }
};

TEST(StyledRequestsTest, TheAnswersOfTheRequestEntry) {
    base::log::ScopedCapture logs;
    RequestsFixture f;
    // On file among the photo's files as read.
    auto ready = f.request(13, ref(50));
    ASSERT_TRUE(ready.ok());
    EXPECT_EQ(*ready, StyledRequestOutcome::Ready);

    // Not rendered yet: queued, every time, with one entry.
    for (int i = 0; i < 100; ++i) {
        auto queued = f.request(10, ref(50));
        ASSERT_FALSE(queued.ok());
        EXPECT_EQ(queued.error().status(), std::optional<int>(202));
        EXPECT_EQ(queued.error().message(), "styled render for asset " + uid(10).to_hyphenated() +
                                                " is still being generated");
    }
    EXPECT_EQ(f.queued(10, 50), 1u);
    EXPECT_TRUE(logs->contains(Level::Debug,
                               "Queueing styled Preview request: asset=" + uid(10).to_hyphenated() +
                                   " style=" + uid(50).to_hyphenated()));
    bool info_line = false;
    for (const auto& r : logs->records()) {
        if (r.message.rfind("styled request: asset=" + uid(10).to_hyphenated() +
                                " style=" + uid(50).to_hyphenated() + " producible_check_ms=",
                            0) == 0 &&
            r.message.ends_with(" outcome=queued") && r.level == Level::Info)
            info_line = r.target == kServiceTarget;
    }
    EXPECT_TRUE(info_line);

    // The render appeared since the caller read the files: a refresh, and the entry goes.
    const auto files_before = f.files(10);
    f.add_file(151, 10, f.dir.write("10.styled.jpg", "styled"), 2, 50);
    auto refreshed = run_task(
        f.service->queue_styled_request(uid(1), uid(10), files_before, ref(50), ReqKind::Thumb));
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().chain();
    EXPECT_EQ(*refreshed, StyledRequestOutcome::ReadyRefresh);
    EXPECT_EQ(f.queued(10, 50), 0u);
    EXPECT_TRUE(logs->contains(Level::Info, " outcome=ready"));

    // Not producible: no readable RAW file (only a JPEG, or a RAW path that is gone).
    for (int asset : {12, 14}) {
        auto refused = f.request(asset, ref(50));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().status(), std::optional<int>(422));
        EXPECT_EQ(refused.error().message(), "style " + uid(50).to_hyphenated() +
                                                 " cannot be produced for asset " +
                                                 uid(asset).to_hyphenated());
    }
    EXPECT_TRUE(
        logs->contains(Level::Debug, "Styled request not producible: no readable RAW file"));
}

TEST(StyledRequestsTest, AStyledRowThatIsNotARegularFileIsNotReady) {
    RequestsFixture f;
    // 13's styled file goes; a directory stands where another would be.
    std::filesystem::remove(f.dir.path() / "13.styled.jpg");
    std::filesystem::create_directory(f.dir.path() / "10.styled");
    f.add_file(151, 10, f.dir.path() / "10.styled", 2, 50);
    for (int asset : {13, 10}) {
        SCOPED_TRACE(asset);
        auto ready = f.service->is_styled_render_ready(uid(asset), uid(50));
        ASSERT_TRUE(ready.ok());
        EXPECT_FALSE(*ready);
        auto answer = f.request(asset, ref(50));
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().status(), std::optional<int>(202));
    }
}

TEST(StyledRequestsTest, AFailedReadinessCheckIsPassedOnAndNothingIsQueued) {
    RequestsFixture f;
    const auto files = f.files(10);
    // A producibility check that still reads the project, then a files table that is gone.
    f.db.exec("ALTER TABLE files RENAME TO files_gone");
    auto answer = run_task(
        f.service->queue_styled_request(uid(1), uid(10), files, ref(50), ReqKind::Preview));
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().status(), std::optional<int>(202));
    EXPECT_NE(answer.error().status(), std::optional<int>(422));
    EXPECT_TRUE(f.service->queue().entries().empty());
    // Without a database at all: the connection failure names the wait.
    StyledRenderService bare;
    auto none = bare.is_styled_render_ready(uid(10), uid(50));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "Failed to get DB connection for styled wait");
}

TEST(StyledRequestsTest, WhyARequestCannotBeProduced) {
    base::log::ScopedCapture logs;
    {
        RequestsFixture f(false);
        EXPECT_FALSE(f.service->check_producible(uid(1), ref(50), f.files(10)));
        EXPECT_TRUE(logs->contains(Level::Debug,
                                   "Styled request not producible: no edit model loader yet"));
    }
    RequestsFixture f;
    // The project's reference wins, the primary before the warm one of the same style.
    auto primary = f.service->check_producible(uid(1), ref(50, 99), f.files(10));
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->style, ref(50, 60));
    EXPECT_EQ(primary->raw_path, std::filesystem::canonical(f.dir.path() / "10.CR3"));
    EXPECT_EQ(f.service->check_producible(uid(1), ref(51, 99), f.files(10))->style, ref(51));

    // A style the project does not have: only when the loader resolves it, with the
    // request's own model.
    EXPECT_FALSE(f.service->check_producible(uid(1), ref(70, 71), f.files(10)));
    EXPECT_TRUE(
        logs->contains(Level::Debug, "Styled request not producible: style " +
                                         uid(70).to_hyphenated() + " not configured for project " +
                                         uid(1).to_hyphenated() + " and not otherwise resolvable"));
    f.loader->resolvable.push_back(uid(70));
    EXPECT_EQ(f.service->check_producible(uid(1), ref(70, 71), f.files(10))->style, ref(70, 71));

    // A model that failed 2 s ago once: not producible until 5 s have passed.
    f.service->record_model_load_failure(uid(50));
    f.clock += 2s;
    EXPECT_FALSE(f.service->check_producible(uid(1), ref(50), f.files(10)));
    EXPECT_TRUE(logs->contains(Level::Debug, "Styled request not producible: model for style " +
                                                 uid(50).to_hyphenated() +
                                                 " failed to load recently"));
    f.clock += 3s;
    EXPECT_TRUE(f.service->check_producible(uid(1), ref(50), f.files(10)));

    // Unreadable stored styles: one warning, then a project without styles.
    f.set_styles(ref(50).to_stored_text(), "[{not json");
    EXPECT_FALSE(f.service->check_producible(uid(1), ref(51), f.files(10)));
    EXPECT_TRUE(logs->contains(Level::Warn, "Failed to load persisted styles for project " +
                                                uid(1).to_hyphenated() + ": "));
    EXPECT_EQ(f.service->check_producible(uid(1), ref(70), f.files(10))->style, ref(70));
}

TEST(StyledRequestsTest, TheWarmingPlan) {
    base::log::ScopedCapture logs;
    RequestsFixture f;
    int backfill_resets = 0;
    f.service->set_model_loaded_hooks(ModelLoadedHooks{{}, {}, [&] { ++backfill_resets; }});
    std::vector<PreEditStyle> warm;
    for (int n = 51; n <= 56; ++n) warm.push_back(ref(n));
    warm.push_back(ref(50, 61));  // the primary's style again
    f.set_styles(ref(50, 60).to_stored_text(), data::styles_to_stored_text(warm));
    const auto plan = f.service->plan_style_warming(uid(1));
    ASSERT_EQ(plan.size(), 7u);
    EXPECT_EQ(plan[0], ref(50, 60));
    EXPECT_EQ(plan[6], ref(56));
    auto kept = f.service->warm_styles();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<base::Uuid>{uid(50), uid(51), uid(52), uid(53)}));
    EXPECT_EQ(backfill_resets, 1);
    EXPECT_TRUE(logs->contains(
        Level::Info,
        fmt::format("Warming 7 style(s) for project {}: [{}, {}, {}, {}, {}, {}, {}]",
                    uid(1).to_hyphenated(), uid(50).to_hyphenated(), uid(51).to_hyphenated(),
                    uid(52).to_hyphenated(), uid(53).to_hyphenated(), uid(54).to_hyphenated(),
                    uid(55).to_hyphenated(), uid(56).to_hyphenated())));

    // Unreadable styles: a warning and an empty plan, which empties the warm set.
    f.set_styles("{", "[]");
    EXPECT_TRUE(f.service->plan_style_warming(uid(1)).empty());
    EXPECT_TRUE(f.service->warm_styles().empty());
    EXPECT_TRUE(logs->contains(
        Level::Warn, "Failed to load styles to warm for project " + uid(1).to_hyphenated() + ": "));
    EXPECT_TRUE(logs->contains(
        Level::Info, "Warming 0 style(s) for project " + uid(1).to_hyphenated() + ": []"));
}

TEST(StyledRequestsTest, TheLoopWarmsRequestedProjectsUntilShutdown) {
    base::log::ScopedCapture logs;
    RequestsFixture f;
    f.set_styles(ref(50).to_stored_text(), "[]");
    asio::io_context io;
    base::StopSource stop;
    asio::co_spawn(io, run_styled_service(f.service, stop.token()), asio::detached);
    f.service->request_style_warm(uid(1));
    for (int i = 0; i < 200 && f.loader->loads == 0; ++i) io.run_for(5ms);
    EXPECT_EQ(f.loader->loads, 1);  // the primary is a warm style: loaded, not downloaded
    EXPECT_EQ(f.loader->downloads, 0);
    // A second loop has nothing to take.
    asio::co_spawn(io, run_styled_service(f.service, stop.token()), asio::detached);
    stop.request_stop();
    io.run();
    f.service->request_style_warm(uid(1));
    EXPECT_TRUE(logs->contains(
        Level::Debug,
        "styled-render service is gone; dropping warm request for " + uid(1).to_hyphenated()));
}

// The loop claims each queued request and settles the ones that need no render: a styled
// file on disk already, a photo nobody knows, a photo without a RAW file to render from.
TEST(StyledRequestsTest, TheLoopServesRequestsThatNeedNoRender) {
    struct Case {
        int asset;
        std::string line;
    };
    const std::vector<Case> cases = {
        {13, "Styled request for asset " + uid(13).to_hyphenated() + " already on disk"},
        {99, "Skipping styled request for unknown asset " + uid(99).to_hyphenated()},
        {12, "Skipping styled request for asset " + uid(12).to_hyphenated() + " (not producible)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asset);
        base::log::ScopedCapture logs;
        RequestsFixture f;
        auto pool = std::make_shared<base::BlockingPool>("styled-loop-test", 2);
        auto serving = std::make_shared<StyledServeResources>();
        serving->jpeg = std::make_shared<const PreEditJpegContext>(
            PreEditJpegContext{.settings = nullptr, .blocking = pool, .db = f.db.pool()});
        f.service->set_serving(serving, 2);
        f.service->queue().enqueue_styled_request(uid(c.asset), ref(50), ReqKind::Preview,
                                                  std::nullopt);
        ASSERT_EQ(f.service->queue().entries().size(), 1u);
        asio::io_context io;
        base::StopSource stop;
        asio::co_spawn(io, run_styled_service(f.service, stop.token()), asio::detached);
        for (int i = 0; i < 400 && !f.service->queue().entries().empty(); ++i) io.run_for(5ms);
        stop.request_stop();
        io.run();
        EXPECT_TRUE(f.service->queue().entries().empty());
        EXPECT_FALSE(f.service->queue().in_flight(uid(c.asset), uid(50)));
        EXPECT_TRUE(logs->contains(c.line)) << c.line;
        EXPECT_EQ(f.loader->loads, 0);  // no model was needed
    }
}

// A post-processor that cannot be built drops each claim it was needed for, with its line;
// the next claim tries the build again, and once built it is kept.
TEST(StyledRequestsTest, TheLoopBuildsItsPostProcessorOnFirstNeedAndDropsClaimsWhileItFails) {
    base::log::ScopedCapture logs;
    RequestsFixture f;
    auto pool = std::make_shared<base::BlockingPool>("styled-loop-test", 2);
    auto serving = std::make_shared<StyledServeResources>();
    serving->jpeg = std::make_shared<const PreEditJpegContext>(
        PreEditJpegContext{.settings = nullptr, .blocking = pool, .db = f.db.pool()});
    int builds = 0;
    serving->build_post_processor = [&]() -> base::Result<std::shared_ptr<ml::OnnxModelSlot>> {
        if (++builds <= 2) return base::Error("model edit_cluster_embedding is unreadable");
        return std::shared_ptr<ml::OnnxModelSlot>();
    };
    f.service->set_serving(serving, 1);
    asio::io_context io;
    base::StopSource stop;
    asio::co_spawn(io, run_styled_service(f.service, stop.token()), asio::detached);
    const auto serve = [&](int asset) {
        f.service->queue().enqueue_styled_request(uid(asset), ref(50), ReqKind::Preview,
                                                  std::nullopt);
        for (int i = 0; i < 400 && !f.service->queue().entries().empty(); ++i) io.run_for(5ms);
        EXPECT_TRUE(f.service->queue().entries().empty());
    };
    for (int asset : {10, 13}) serve(asset);
    EXPECT_EQ(builds, 2);
    for (int asset : {10, 13}) {
        EXPECT_TRUE(logs->contains(
            Level::Warn,
            "styled-render service failed to build its post-processor, skipping "
            "styled request for asset " +
                uid(asset).to_hyphenated() + ": model edit_cluster_embedding is unreadable"));
    }
    // Built at the third claim, which is served (its render is on disk), and never again.
    serve(13);
    serve(13);
    EXPECT_EQ(builds, 3);
    EXPECT_TRUE(
        logs->contains("Styled request for asset " + uid(13).to_hyphenated() + " already on disk"));
    EXPECT_EQ(f.loader->loads, 0);
    stop.request_stop();
    io.run();
}

// The backfill of the project the user has open: 4 renders per step nearest the focus,
// the last step's renders checked first, photos that twice came to nothing left out, and
// nothing at all while the project is scanned, its pass runs or no loader is installed.
TEST(StyledRequestsTest, TheBackfillQueuesMissingRendersNearestTheFocusFirst) {
    base::log::ScopedCapture logs;
    RequestsFixture f;
    // Photos 20 to 29 with RAW files, after 10 to 14 in file-name order.
    for (int n = 20; n <= 29; ++n) {
        f.db.asset(n, 1, fmt::format("/p/IMG_{}", n));
        f.add_file(n + 100, n, f.dir.write(fmt::format("{}.CR3", n), "raw"), 1);
    }
    const auto step = [&] {
        auto queued = f.service->backfill_step();
        EXPECT_TRUE(queued.ok()) << queued.error().chain();
        return queued.ok() ? *queued : 0u;
    };
    const auto backfilled = [&] {
        std::vector<int> out;
        for (const auto& e : f.service->queue().entries()) {
            EXPECT_TRUE(e.origin_backfill);
            EXPECT_TRUE(e.speculative);
            for (int n = 10; n <= 29; ++n)
                if (e.asset_id == uid(n)) out.push_back(n);
        }
        return out;
    };

    // No current project yet.
    EXPECT_EQ(step(), 0u);
    f.service->prerender_active_window(uid(1), uid(24), {});
    f.service->queue().remove_live_entry(uid(24), uid(50));
    f.service->set_window(uid(24), {});
    ASSERT_TRUE(f.service->queue().entries().empty());

    // Not fully scanned: no candidates, and none looked for again until a reset.
    EXPECT_EQ(step(), 0u);
    f.db.exec("UPDATE projects SET status = 111");
    EXPECT_EQ(step(), 0u);
    f.service->reset_backfill();

    // Scanned, or with its pass running: nothing.
    {
        auto scan = f.service->begin_project(uid(1));
        EXPECT_EQ(step(), 0u);
    }
    auto pass = std::make_shared<ProjectPreEditState>();
    pass->project_id = uid(1);
    pass->primary_style = ref(50);
    f.service->register_pre_edit_state(pass);
    EXPECT_EQ(step(), 0u);
    f.service->deregister_pre_edit_state(pass);
    EXPECT_TRUE(f.service->queue().entries().empty());

    // Photo 25 came to nothing twice already. Candidates by distance from 24 (list order
    // among equals): 24, 23, 22, 26, 21, 27, 20, 28, 29, 11 (own style 52), 10.
    f.service->queue().record_render_failure(uid(25), uid(50));
    f.service->queue().record_render_failure(uid(25), uid(50));
    EXPECT_EQ(step(), 4u);
    EXPECT_EQ(backfilled(), (std::vector<int>{24, 23, 22, 26}));
    EXPECT_TRUE(logs->contains(Level::Info, "Backfilling 4 styled render(s) for project " +
                                                uid(1).to_hyphenated() + ", 7 more listed"));
    // Still queued: progress; 4 more.
    EXPECT_EQ(step(), 4u);
    EXPECT_EQ(backfilled().size(), 8u);
    // All 8 served without a styled file except 24, whose render is now on disk.
    f.add_file(160, 24, f.dir.write("24.styled.jpg", "styled"), 2, 50);
    for (int n : {24, 23, 22, 26, 21, 27, 20, 28})
        f.service->queue().remove_live_entry(uid(n), uid(50));
    // The last step's 4 (21, 27, 20, 28) all came to nothing: counted, and the step stops.
    logs->clear();
    EXPECT_EQ(step(), 0u);
    EXPECT_TRUE(
        logs->contains(Level::Debug, "Pre-edit backfill for project " + uid(1).to_hyphenated() +
                                         " rendered nothing; waiting before the next look"));
    for (int n : {21, 27, 20, 28})
        EXPECT_EQ(f.service->queue().render_failure_count(uid(n), uid(50)), 1) << n;
    EXPECT_EQ(f.service->queue().render_failure_count(uid(23), uid(50)), 0);
    // The next step goes on with what is left, in the photos' own styles.
    EXPECT_EQ(step(), 3u);
    EXPECT_EQ(f.queued(29, 50), 1u);
    EXPECT_EQ(f.queued(11, 52), 1u);
    EXPECT_EQ(f.queued(10, 50), 1u);
    EXPECT_TRUE(logs->contains(Level::Info, "Backfilling 3 styled render(s) for project " +
                                                uid(1).to_hyphenated() + ", 0 more listed"));

    // A style in model back-off is consumed without being queued.
    f.service->queue().remove_live_entry(uid(29), uid(50));
    f.service->queue().remove_live_entry(uid(11), uid(52));
    f.service->queue().remove_live_entry(uid(10), uid(50));
    f.service->reset_backfill();
    f.service->record_model_load_failure(uid(50));
    EXPECT_EQ(step(), 1u);
    EXPECT_EQ(f.queued(11, 52), 1u);
    EXPECT_EQ(f.service->queue().entries().size(), 1u);

    // Without a loader nothing runs.
    RequestsFixture bare(/*install=*/false);
    bare.service->prerender_active_window(uid(1), uid(10), {});
    bare.db.exec("UPDATE projects SET status = 111");
    bare.service->queue().remove_live_entry(uid(10), uid(50));
    auto none = bare.service->backfill_step();
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0u);
}

TEST(StyledRequestsTest, TheWindowPreRender) {
    base::log::ScopedCapture logs;
    RequestsFixture f;
    asio::io_context io;
    base::StopSource stop;
    // The window: 10 on screen, then 11 (its own style), 12 (JPEG only), 13 (rendered).
    const std::vector<base::Uuid> window{uid(11), uid(12), uid(13), uid(10)};
    // As the client's report arrives: the queue follows the view, then the pre-render.
    f.service->set_window(uid(10), window);
    f.service->prerender_active_window(uid(1), uid(10), window);
    EXPECT_EQ(f.service->current_project(), uid(1));
    EXPECT_EQ(f.queued(10, 50), 1u);
    EXPECT_EQ(f.queued(11, 52), 1u);
    EXPECT_EQ(f.service->queue().entries().size(), 2u);
    for (const auto& e : f.service->queue().entries()) {
        EXPECT_TRUE(e.speculative);
        EXPECT_FALSE(e.client_requested);
    }
    EXPECT_TRUE(logs->contains(
        Level::Debug, "Queueing speculative styled render: asset=" + uid(11).to_hyphenated() +
                          " style=" + uid(52).to_hyphenated()));
    // The project changed (from none): one warm request went to the loop.
    asio::co_spawn(io, run_styled_service(f.service, stop.token()), asio::detached);
    for (int i = 0; i < 200 && f.loader->loads == 0; ++i) io.run_for(5ms);
    EXPECT_GE(f.loader->loads, 1);
    EXPECT_TRUE(
        logs->contains(Level::Info, "Warming 2 style(s) for project " + uid(1).to_hyphenated()));

    // The same report again queues nothing, even after its entries went.
    f.service->queue().remove_live_entry(uid(10), uid(50));
    f.service->prerender_active_window(uid(1), uid(10), window);
    EXPECT_EQ(f.queued(10, 50), 0u);
    // A style in back-off is left out.
    f.service->record_model_load_failure(uid(50));
    f.service->prerender_active_window(uid(1), uid(10), {uid(11)});
    EXPECT_EQ(f.queued(10, 50), 0u);

    // A project without styles queues nothing, not even a photo's own style; unreadable
    // styles are logged.
    f.db.exec("UPDATE projects SET primary_style = NULL, warm_styles = '[]'");
    f.service->queue().remove_live_entry(uid(11), uid(52));
    f.service->prerender_active_window(uid(1), uid(11), {});
    EXPECT_TRUE(f.service->queue().entries().empty());
    f.db.exec("UPDATE projects SET warm_styles = '[{'");
    f.service->prerender_active_window(uid(1), uid(10), {});
    EXPECT_TRUE(logs->contains(Level::Warn, "Failed to load styles to pre-render for project " +
                                                uid(1).to_hyphenated() + ": "));
    stop.request_stop();
    io.run();
}

TEST(StyledRequestsTest, ThePresetPreRender) {
    RequestsFixture f;
    // JPEG only: nothing.
    auto jpeg = f.service->prerender_asset_styles(uid(12), {ref(50), ref(51)});
    ASSERT_TRUE(jpeg.ok());
    EXPECT_EQ(*jpeg, 0u);
    // 13 has 50 on disk; 52 is queued already; 53 is in back-off.
    f.service->queue().enqueue_styled_request(uid(13), ref(52), ReqKind::Thumb, std::nullopt);
    f.service->record_model_load_failure(uid(53));
    auto queued = f.service->prerender_asset_styles(
        uid(13), {ref(50), ref(51), ref(52), ref(53), ref(54), ref(51)});
    ASSERT_TRUE(queued.ok()) << queued.error().chain();
    EXPECT_EQ(*queued, 2u);
    EXPECT_EQ(f.queued(13, 51), 1u);
    EXPECT_EQ(f.queued(13, 54), 1u);
    for (const auto& e : f.service->queue().entries()) {
        if (e.style.style_id != uid(52)) EXPECT_TRUE(e.origin_prerender);
    }
    StyledRenderService bare;
    auto none = bare.prerender_asset_styles(uid(13), {ref(50)});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "Failed to get DB connection for preset pre-render");
}

TEST(StyledRequestsTest, ALoadedModelLetsTheStylesFailedRendersBeTriedAgain) {
    RequestsFixture f;
    f.service->queue().record_render_failure(uid(10), uid(50));
    f.service->queue().record_render_failure(uid(10), uid(51));
    const auto loaded = run_task(f.service->ensure_model(ref(50), f.loader));
    ASSERT_NE(loaded.model, nullptr);
    EXPECT_EQ(f.service->queue().render_failure_count(uid(10), uid(50)), 0);
    EXPECT_EQ(f.service->queue().render_failure_count(uid(10), uid(51)), 1);
}

TEST(StyledRequestsTest, WithoutALoaderTheRunningPassLetsItsOwnPhotosBePreRendered) {
    RequestsFixture f(false);
    f.service->set_window(uid(10), {uid(11)});
    f.service->prerender_active_window(uid(1), uid(10), {uid(11)});
    EXPECT_TRUE(f.service->queue().entries().empty());
    // The project's pass renders photo 10 in style 50, whose model it holds.
    auto pass = std::make_shared<ProjectPreEditState>();
    pass->project_id = uid(1);
    pass->primary_style = ref(50, 60);
    pass->raw_files.emplace(uid(10), RawFileRecord{data::Asset{}, f.dir.path() / "10.CR3"});
    f.service->register_pre_edit_state(pass);
    f.service->prerender_active_window(uid(1), uid(10), {uid(11), uid(12)});
    EXPECT_EQ(f.queued(10, 50), 1u);
    EXPECT_EQ(f.service->queue().entries().size(), 1u);  // 11's own style is not the pass's
}

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
