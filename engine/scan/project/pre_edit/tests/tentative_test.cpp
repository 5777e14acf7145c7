// The tentative pre-edit of a photo through the stand-in converter and a generated edit
// model: what it writes, when it gives way to the user, how it meets the final pass, and
// that a render dropped while it waits gives back every hold.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/scan/project/pre_edit/tentative.hpp"
#include "engine/scan/project/pre_edit/tests/tentative_fixture.hpp"
#include "ml/edit/packed_model.hpp"
#include "xmp/packet.hpp"
#include "xmp/sidecar.hpp"
#include "xmp/tests/test_support.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::log::Level;
using query::testing::uid;
using Kind = TentativeOutcomeKind;

using http::testing::run_sync;

// The queue as a test sets it: whether to give way, whether the photo is wanted nearby.
class FakeQueue final : public LiveLaneQueries {
  public:
    bool should_yield(const base::Uuid&, const base::Uuid&) const override {
        const int n = ++yield_asks;
        if (on_yield_ask) on_yield_ask(n);
        return yield_from != 0 && n >= yield_from;
    }
    bool is_wanted_nearby(const base::Uuid&, const base::Uuid&) const override {
        ++nearby_asks;
        return nearby;
    }
    int yield_from = 0;  // the ask from which it answers true; 0: never
    bool nearby = false;
    std::function<void(int)> on_yield_ask;
    mutable std::atomic<int> yield_asks{0};
    mutable std::atomic<int> nearby_asks{0};
};

class TentativeTest : public ::testing::Test {
  protected:
    TentativeTest() : fixture_(3), state_(fixture_.state()) {}

    TentativeInputs inputs() const {
        TentativeInputs in;
        auto common = xmp::XmpPacket::try_from_str(*fixture_.model()->pre_applied_parameters);
        EXPECT_TRUE(common.ok());
        if (common.ok()) in.common_xmp = std::move(common).value();
        in.post_processor = fixture_.cluster();
        return in;
    }
    TentativeOutcome render(int n, TentativeOptions options = {}) {
        return run_sync(
            render_tentative_pre_edit(state_, queue_, fixture_.asset(n), inputs(), options));
    }
    fs::path xmp(int n) const {
        return cache::auto_pre_edit_xmp_path(fixture_.workspace(), uid(1), uid(20),
                                             fixture_.asset(n));
    }
    fs::path jpeg(int n) const {
        return styled_jpeg_path(fixture_.workspace(), uid(1), uid(20), fixture_.asset(n));
    }
    fs::path dng(int n) const {
        return cache::intermediate_dng_path(fixture_.workspace(), uid(1), fixture_.asset(n));
    }
    std::size_t results() const { return state_->tentative_results.size(); }
    // Every lock of the state is free.
    void expect_released() const {
        EXPECT_EQ(state_->xmp_authority.lock.readers(), 0u);
        EXPECT_EQ(state_->authority_gate.lock.readers(), 0u);
        EXPECT_EQ(state_->authority_gate.lock.waiting(), 0u);
        EXPECT_EQ(state_->tentative_results_lock->available(), 1u);
    }

    testing::TentativeFixture fixture_;
    std::shared_ptr<ProjectPreEditState> state_;
    std::shared_ptr<FakeQueue> queue_ = std::make_shared<FakeQueue>();
};

TEST_F(TentativeTest, ARenderWritesThePreEditXmpAndTheStyledJpegAndKeepsItsResult) {
    base::log::ScopedCapture capture(Level::Trace);
    auto out = render(0);
    ASSERT_EQ(out.kind, Kind::Rendered) << (out.error ? out.error->chain() : "");
    EXPECT_TRUE(fs::exists(dng(0)));
    EXPECT_TRUE(fs::exists(jpeg(0)));
    EXPECT_FALSE(fs::exists(xmp(0).parent_path() / (uid(10).to_simple() + ".backup.xmp")));

    auto doc = xmp::XmpPacket::try_from_str(*xmp::read_utf8_file(xmp(0)));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->get_text(xmp::ns::tavo_core, "StyleId"), uid(20).to_hyphenated());
    EXPECT_EQ(doc->get_text(xmp::ns::crs, "LensProfileEnable"), "0");
    EXPECT_EQ(doc->get_text(xmp::ns::crs, "Exposure2012"), "0.100000");
    ASSERT_EQ(results(), 1u);
    const auto& stored = state_->tentative_results.begin()->second;
    EXPECT_EQ(stored.path, fs::canonical(fixture_.raw(0)));
    EXPECT_TRUE(stored.jpeg_rendered);
    EXPECT_EQ(doc->get_text(xmp::ns::tavo_core, "ImageId"), stored.output.image_id.to_hyphenated());
    EXPECT_EQ(stored.output.cluster_embedding.size(), 1280u);
    EXPECT_TRUE(stored.output.auto_level.has_value());
    EXPECT_GT(out.timings.intermediate_dng.count(), 0);
    EXPECT_GT(out.timings.inference.count(), 0);
    EXPECT_GT(out.timings.xmp.count(), 0);
    EXPECT_GT(out.timings.render.count(), 0);
    EXPECT_EQ(queue_->yield_asks, 3);  // before the DNG, the inference and the XMP
    EXPECT_TRUE(capture->contains(
        Level::Trace, "performing edit inference on '" + fs::canonical(fixture_.raw(0)).string()));
    expect_released();

    // A second render of the photo replaces its result.
    ASSERT_EQ(render(0).kind, Kind::Rendered);
    EXPECT_EQ(results(), 1u);
}

TEST_F(TentativeTest, ARenderGivesWayAtEachOfItsThreeChecksUnlessItRunsAhead) {
    struct Case {
        int yield_from;
        bool dng_made;
        bool xmp_written;
    };
    for (const Case c : {Case{1, false, false}, Case{2, true, false}, Case{3, true, false}}) {
        SCOPED_TRACE(c.yield_from);
        state_ = fixture_.state();
        queue_ = std::make_shared<FakeQueue>();
        queue_->yield_from = c.yield_from;
        const int n = c.yield_from - 1;
        EXPECT_EQ(render(n).kind, Kind::Yielded);
        EXPECT_EQ(fs::exists(dng(n)), c.dng_made);
        EXPECT_EQ(fs::exists(xmp(n)), c.xmp_written);
        EXPECT_EQ(results(), 0u);  // the inference result is dropped
        expect_released();
    }
    // Ahead of the user the queue is never asked.
    state_ = fixture_.state();
    queue_ = std::make_shared<FakeQueue>();
    queue_->yield_from = 1;
    auto out =
        render(0, {.skip_yield_checks = true, .bulk_lane_requested = true, .jpeg_ahead = true});
    EXPECT_EQ(out.kind, Kind::Rendered) << (out.error ? out.error->chain() : "");
    EXPECT_EQ(queue_->yield_asks, 0);
}

TEST_F(TentativeTest, FailuresNameTheirStepAndLeaveWhatTheStepsBeforeThemMade) {
    // Not a photo of the pass: nothing happens.
    auto missing = run_sync(render_tentative_pre_edit(state_, queue_, uid(99), inputs(), {}));
    ASSERT_EQ(missing.kind, Kind::Failed);
    EXPECT_EQ(missing.error->chain(), "asset not in raw_files");
    EXPECT_FALSE(fs::exists(cache::auto_pre_edit_dir(fixture_.workspace(), uid(1))));

    // A common XMP that does not parse fails the inference: no XMP, no JPEG, no result.
    auto broken = std::make_shared<ml::EditModel>(*fixture_.model());
    broken->pre_applied_parameters = std::make_shared<const std::string>("not xmp");
    state_->model = broken;
    auto inference = render(0);
    ASSERT_EQ(inference.kind, Kind::Failed);
    EXPECT_EQ(inference.error->message(), "tentative pre-edit inference failed");
    EXPECT_FALSE(fs::exists(xmp(0)));
    EXPECT_FALSE(fs::exists(jpeg(0)));
    EXPECT_EQ(results(), 0u);
    expect_released();

    // A JPEG that cannot be stored: the XMP and the result stay, the flag stays false.
    state_->model = fixture_.model();
    fs::create_directories(jpeg(1) / "in-the-way");
    auto jpeg_failed = render(1);
    ASSERT_EQ(jpeg_failed.kind, Kind::Failed);
    EXPECT_EQ(jpeg_failed.error->message(), "rendering tentative pre-edit JPEG failed");
    EXPECT_TRUE(fs::exists(xmp(1)));
    ASSERT_EQ(results(), 1u);
    EXPECT_FALSE(state_->tentative_results.begin()->second.jpeg_rendered);
    expect_released();
}

TEST_F(TentativeTest, WhileTheFinalPassWritesARenderDefersOrRendersDetached) {
    base::log::ScopedCapture capture(Level::Debug);
    auto final_pass = state_->xmp_authority.lock.try_write();
    ASSERT_TRUE(final_pass);

    auto deferred = render(0);
    EXPECT_EQ(deferred.kind, Kind::Deferred);
    EXPECT_TRUE(fs::exists(dng(0)));
    EXPECT_FALSE(fs::exists(xmp(0)));
    EXPECT_FALSE(fs::exists(jpeg(0)));
    EXPECT_TRUE(capture->contains(
        Level::Debug, fmt::format("Final pass holds XMP authority for style {}; deferring styled "
                                  "request for asset {}",
                                  uid(20).to_hyphenated(), fixture_.asset(0).to_hyphenated())));
    expect_released();

    queue_ = std::make_shared<FakeQueue>();
    queue_->nearby = true;
    int gate_readers_at_end = -1;
    queue_->on_yield_ask = [&](int n) {
        if (n == 3) gate_readers_at_end = static_cast<int>(state_->authority_gate.lock.readers());
    };
    auto detached = render(1);
    ASSERT_EQ(detached.kind, Kind::Rendered) << (detached.error ? detached.error->chain() : "");
    EXPECT_EQ(gate_readers_at_end, 1);  // held through the inference
    EXPECT_TRUE(fs::exists(jpeg(1)));
    EXPECT_FALSE(fs::exists(detached_xmp_path(xmp(1))));
    EXPECT_FALSE(fs::exists(xmp(1)));
    EXPECT_EQ(results(), 0u);
    EXPECT_TRUE(capture->contains(
        Level::Debug, fmt::format("Final pass holds XMP authority for style {}; rendering nearby "
                                  "asset {} detached",
                                  uid(20).to_hyphenated(), fixture_.asset(1).to_hyphenated())));
    final_pass->release();
    expect_released();
}

TEST_F(TentativeTest, OnceTheFinalXmpsExistOnlyTheJpegIsRendered) {
    ASSERT_EQ(render(0).kind, Kind::Rendered);  // leaves the photo's XMP in place
    fs::remove(jpeg(0));
    {
        auto final_pass = state_->xmp_authority.lock.try_write();
        ASSERT_TRUE(final_pass);
        state_->xmp_authority.value = true;
    }
    state_->tentative_results.clear();
    state_->model = nullptr;  // any model run would fail
    auto out = render(0);
    ASSERT_EQ(out.kind, Kind::Rendered) << (out.error ? out.error->chain() : "");
    EXPECT_TRUE(fs::exists(jpeg(0)));
    EXPECT_GT(out.timings.intermediate_dng.count(), 0);
    EXPECT_GT(out.timings.render.count(), 0);
    EXPECT_EQ(out.timings.inference.count(), 0);
    EXPECT_EQ(out.timings.session_wait.count(), 0);
    EXPECT_EQ(out.timings.xmp.count(), 0);
    EXPECT_EQ(results(), 0u);
    expect_released();
}

TEST_F(TentativeTest, ASidecarCropSkipsLevellingAndItsImageIdIsKept) {
    const std::string image_id = "4f0e5a8c-2b7d-4c1e-9a3f-6d8b0c2e1f47";
    xmp::testing::write_file(
        fixture_.sidecar(0),
        xmp::testing::xmp_doc("tavo_core:ImageId=\"" + image_id +
                              "\" crs:HasCrop=\"True\" crs:CropLeft=\"0.1\" crs:CropTop=\"0\" "
                              "crs:CropRight=\"0.9\" crs:CropBottom=\"1\" crs:CropAngle=\"0\""));
    xmp::testing::write_file(fixture_.sidecar(1),
                             xmp::testing::xmp_doc("tavo_core:ImageId=\"not-a-uuid\""));
    ASSERT_EQ(render(0).kind, Kind::Rendered);
    ASSERT_EQ(render(1).kind, Kind::Rendered);
    const auto& first = state_->tentative_results.at(fs::canonical(fixture_.raw(0)));
    EXPECT_EQ(first.output.image_id.to_hyphenated(), image_id);
    EXPECT_FALSE(first.output.auto_level.has_value());
    const auto& second = state_->tentative_results.at(fs::canonical(fixture_.raw(1)));
    EXPECT_NE(second.output.image_id.to_hyphenated(), "not-a-uuid");
    EXPECT_TRUE(second.output.auto_level.has_value());
    // The pre-edit XMP never backs up the copied sidecar beside it.
    EXPECT_FALSE(
        fs::exists(xmp(0).parent_path() / (fixture_.asset(0).to_simple() + ".backup.xmp")));
}

// Runs the render until `ready` holds, then drops it; answers whether `ready` was seen.
bool drop_when(const std::shared_ptr<ProjectPreEditState>& state,
               std::shared_ptr<const LiveLaneQueries> queue, const base::Uuid& asset,
               TentativeInputs inputs, const std::function<bool()>& ready) {
    using namespace asio::experimental::awaitable_operators;
    bool seen = false;
    auto watch = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 60'000; ++i) {
            if (ready()) {
                seen = true;
                // Lets the render reach its wait.
                timer.expires_after(std::chrono::milliseconds(20));
                co_await timer.async_wait(asio::use_awaitable);
                co_return;
            }
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
    };
    auto race = [&]() -> asio::awaitable<void> {
        try {
            co_await (
                render_tentative_pre_edit(state, std::move(queue), asset, std::move(inputs), {}) ||
                watch());
        } catch (const std::exception&) {
        }
    };
    asio::io_context io;
    asio::co_spawn(io, race, asio::detached);
    io.run();
    return seen;
}

TEST_F(TentativeTest, ARenderDroppedWhileItWaitsGivesBackEveryHold) {
    // Waiting for the gate while the final pass drains it.
    {
        auto drain = state_->authority_gate.lock.try_write();
        ASSERT_TRUE(drain);
        EXPECT_TRUE(drop_when(state_, queue_, fixture_.asset(0), inputs(),
                              [&] { return state_->authority_gate.lock.waiting() == 1; }));
        EXPECT_EQ(state_->authority_gate.lock.waiting(), 0u);
    }
    expect_released();

    // Holding the XMP authority, waiting to store its result.
    {
        queue_ = std::make_shared<FakeQueue>();
        std::atomic<bool> inferred = false;
        queue_->on_yield_ask = [&](int n) {
            if (n == 3) inferred = true;
        };
        auto results_held = state_->tentative_results_lock->try_acquire();
        ASSERT_TRUE(results_held);
        EXPECT_TRUE(drop_when(state_, queue_, fixture_.asset(1), inputs(), [&] {
            return inferred.load() && state_->xmp_authority.lock.readers() == 1;
        }));
    }
    expect_released();
    EXPECT_TRUE(state_->xmp_authority.lock.try_write().has_value());

    // A detached render holding the gate, waiting to mark its JPEG.
    {
        queue_ = std::make_shared<FakeQueue>();
        queue_->nearby = true;
        auto final_pass = state_->xmp_authority.lock.try_write();
        ASSERT_TRUE(final_pass);
        auto results_held = state_->tentative_results_lock->try_acquire();
        ASSERT_TRUE(results_held);
        EXPECT_TRUE(drop_when(state_, queue_, fixture_.asset(2), inputs(), [&] {
            return fs::exists(jpeg(2)) && !fs::exists(detached_xmp_path(xmp(2))) &&
                   state_->authority_gate.lock.readers() == 1;
        }));
        EXPECT_EQ(state_->authority_gate.lock.readers(), 0u);
    }
    expect_released();
}

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
