/*
 * Runs the automatic pre-edit pass as a coroutine on a local io_context, over a six-photo fixture
 * with its own database and workspace, and judges it by the files, rows, log lines and events it
 * leaves behind. A test builds the pass's inputs, spawns it, and decides through the shared ready
 * signal when the scan counts as finished. Streaming may render before that signal and the final
 * pass follows it, so the order of notify and run is part of what is tested. The last tests call
 * the pure helpers directly: concurrency settings, photo order and the bounds for keeping a
 * tentative JPEG.
 */
#include "engine/scan/project/pre_edit/preedit_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/cache/pre_edit_paths.hpp"
#include "engine/scan/context.hpp"
#include "engine/scan/project/pre_edit/final_pass.hpp"
#include "engine/scan/project/pre_edit/render_jpeg.hpp"
#include "engine/scan/project/pre_edit/service_loop.hpp"
#include "engine/scan/project/pre_edit/streaming.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/scan/project/pre_edit/tests/tentative_fixture.hpp"
#include "engine/scan/scan_model_warmup.hpp"
#include "engine/sse/notifier.hpp"
#include "ml/edit/packed_model.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::log::Level;
using query::testing::uid;

// Runs the io_context until nothing is left to do right now.
void settle(asio::io_context& io) {
    // An io_context that ran out of work stays stopped, and a later poll would return at once
    // without running anything. Restarting first lets one test settle the same context several
    // times.
    io.restart();
    // poll() runs only the handlers that are ready and never blocks, so a coroutine still
    // suspended in wait() stays suspended and the caller gets control back.
    io.poll();
}

// Both notify() calls come before any waiter exists, so the test also covers a permit that is kept
// until somebody asks for it. Two waits then compete for it, and the loser stays suspended until
// the third notify() moves the count from 1 to 2.
TEST(PreEditReadyTest, APermitIsStoredOnceAndTakenByOneWait) {
    asio::io_context io;
    PreEditReady ready;
    ready.notify();
    ready.notify();  // a second permit is not stored
    int woken = 0;
    // The closure has a name because the coroutine reads its captures through the closure object.
    // A temporary lambda would be gone by the time io runs the body.
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await ready.wait();
        ++woken;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    asio::co_spawn(io, waiter(), asio::detached);
    settle(io);
    EXPECT_EQ(woken, 1);
    ready.notify();
    settle(io);
    EXPECT_EQ(woken, 2);
}

// A scan context over the fixture's database with the AutoPreEdit settings given.
std::shared_ptr<scan::ScanContext> scan_context(
    ::tavo::db::ConnectionPool pool, std::shared_ptr<scan::EditModelLoaderSlot> slot,
    const std::string& flag, std::shared_ptr<sse::SseNotifier> events = nullptr) {
    // An empty flag text gives a context with no feature flags at all, which is how the tests
    // leave the autoPreEdit settings out.
    std::vector<feature_flags::FeatureFlag> flags;
    if (!flag.empty()) flags.push_back(feature_flags::FeatureFlag::parse(flag));
    // The scan models have settled: the stream does not wait for them.
    auto warmup = std::make_shared<scan::ScanModelWarmup>();
    warmup->ready.store(true);
    // The initialisers are positional, so their order has to follow the member order of
    // ScanContext. A member added in the middle there shifts everything after it here.
    return std::make_shared<scan::ScanContext>(scan::ScanContext{
        nullptr,
        std::move(pool),
        std::move(events),
        {},
        feature_flags::FeatureFlags(std::move(flags)),
        {},
        {},
        nullptr,
        nullptr,
        std::move(slot),
        {},
        std::make_shared<scan::ScanTimings>(scan::ScanTimings{std::chrono::steady_clock::now()}),
        std::move(warmup),
        std::make_shared<scan::BguReferenceStats>(),
        std::make_shared<std::atomic<bool>>(false),
        std::make_shared<scan::DuplicateProgress>(),
        nullptr,
        std::nullopt,
        nullptr});
}

// Hands out the fixture's packed style.
class FixtureLoader : public scan::PreEditModelLoader {
  public:
    explicit FixtureLoader(std::shared_ptr<const ml::EditModel> model) : model_(std::move(model)) {}
    // Answers the same shared model for any style and counts the call, so a test can tell a pass
    // that never reached the model from one that did.
    asio::awaitable<base::Result<std::shared_ptr<const scan::EditModel>>> load_model(
        data::PreEditStyle, std::shared_ptr<const scan::ModelLoadContext>) override {
        ++loads;
        co_return model_;
    }
    [[nodiscard]] std::optional<base::Uuid> model_identifier(
        const data::PreEditStyle&) const override {
        return uid(30);
    }
    // Together with is_model_cached() this presents the model as already available, so
    // download_model() has nothing to do and simply succeeds.
    [[nodiscard]] bool has_model_source(const data::PreEditStyle&) const override { return true; }
    asio::awaitable<base::Result<void>> download_model(
        data::PreEditStyle, std::shared_ptr<const scan::ModelLoadContext>) override {
        co_return base::ok();
    }
    [[nodiscard]] bool is_model_cached(const data::PreEditStyle&) const override { return true; }
    int loads = 0;

  private:
    std::shared_ptr<const ml::EditModel> model_;
};

// Wires the service and the scan context to the same loader slot, database pool and JPEG settings,
// as the pass expects to find them. The project is uid(1) and the style uid(20) throughout; the
// paths, log texts and assertions below rely on those two ids.
class PreEditTaskTest : public ::testing::Test {
  protected:
    // The 6 is the number of photos, and the expected rows, XMP files, events and log counts in
    // the tests all follow from it.
    PreEditTaskTest() : fixture_(6), state_(fixture_.state()) {
        loader_ = std::make_shared<FixtureLoader>(fixture_.model());
        // The slot is filled before the service is built, so a test that uses slot_ never has to
        // wait for a loader. The test of the late loader brings a slot of its own.
        slot_->install(loader_);
        service_ = std::make_shared<StyledRenderService>(
            state_->intermediate_dngs,
            ModelLoading{slot_, std::make_shared<const scan::ModelLoadContext>(), {}},
            StyledRequestServices{fixture_.db().pool(), nullptr, state_->jpeg->blocking});
        auto resources = std::make_shared<StyledServeResources>();
        resources->jpeg = state_->jpeg;
        resources->post_processor = fixture_.cluster();
        service_->set_serving(resources, 1);
    }
    // Without this call the project has no primary style and the pass skips its work. The style id
    // has to match the one in style_dir(), or the file checks would look in another folder.
    void set_primary_style() {
        fixture_.db().exec(fmt::format("UPDATE projects SET primary_style = '{}'",
                                       data::PreEditStyle{uid(20), std::nullopt}.to_stored_text()));
    }
    // Runs the pass with the scan ready from the start; answers its result.
    base::Result<scan::SharedPhaseProgress> run(const std::string& flag, bool ready = true) {
        // The scan context is built anew for each run, so it picks up the flag given and whatever
        // events_ holds at that moment. A test can therefore attach a notifier between two runs.
        auto inputs = PreEditTaskInputs{
            uid(1),
            service_,
            state_->jpeg->settings,
            scan_context(fixture_.db().pool(), slot_, flag, events_),
            std::make_shared<const std::vector<data::AssetGroup>>(fixture_.groups()),
            std::make_shared<PreEditReady>()};
        // Notifying before the pass starts works because the permit is stored: the wait inside the
        // pass finds it and goes straight on.
        if (ready) inputs.ready->notify();
        asio::io_context io;
        std::optional<base::Result<scan::SharedPhaseProgress>> result;
        auto body = [&]() -> asio::awaitable<void> {
            result = co_await preedit_task(std::move(inputs));
        };
        asio::co_spawn(io, body(), asio::detached);
        io.run();
        // The optional is dereferenced without a check, so the pass must have ended when io.run()
        // returns. That is why the scan is marked ready beforehand by default.
        return std::move(*result);
    }
    [[nodiscard]] fs::path style_dir() const {
        return cache::auto_pre_edit_asset_dir(fixture_.workspace(), uid(1), uid(20));
    }
    // Only rows with a style_id are counted, so file rows without a style do not disturb the
    // result.
    std::int64_t styled_rows() {
        auto conn = fixture_.db().pool().get();
        return *(*conn)->query_int("SELECT COUNT(*) FROM files WHERE style_id IS NOT NULL");
    }

    // Declared first because state_ is initialised from it and the constructor body takes its
    // model, pool and cluster. Members are initialised in declaration order, so moving it below
    // state_ would break the fixture.
    testing::TentativeFixture fixture_;
    std::shared_ptr<ProjectPreEditState> state_;
    std::shared_ptr<scan::EditModelLoaderSlot> slot_ =
        std::make_shared<scan::EditModelLoaderSlot>();
    std::shared_ptr<FixtureLoader> loader_;
    std::shared_ptr<StyledRenderService> service_;
    std::shared_ptr<sse::SseNotifier> events_;  // none: the pass sends no events
};

// Without a primary style the pass waits for the scan, then ends reporting no stage, and
// has created no folder, loaded no model and registered nothing.
TEST_F(PreEditTaskTest, WithoutAPrimaryStyleThePassWaitsForTheScanAndTouchesNothing) {
    base::log::ScopedCapture capture(Level::Info);
    auto inputs =
        PreEditTaskInputs{uid(1),
                          service_,
                          state_->jpeg->settings,
                          scan_context(fixture_.db().pool(), slot_, ""),
                          std::make_shared<const std::vector<data::AssetGroup>>(fixture_.groups()),
                          std::make_shared<PreEditReady>()};
    // Keeps a second reference to the signal, because inputs is moved into the pass once the
    // coroutine starts.
    auto ready = inputs.ready;
    asio::io_context io;
    std::optional<base::Result<scan::SharedPhaseProgress>> result;
    auto body = [&]() -> asio::awaitable<void> {
        result = co_await preedit_task(std::move(inputs));
    };
    asio::co_spawn(io, body(), asio::detached);
    // Gives the pass 300 ms of real time in which it could wrongly end. The result must still be
    // empty afterwards, which shows that it waits for the scan even with no work to do.
    io.run_for(300ms);
    EXPECT_FALSE(result.has_value());
    ready->notify();
    // run_for() may have stopped the context by running out of work, so it has to be restarted
    // before the woken pass can continue.
    io.restart();
    io.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().chain();
    // Success with a null progress pointer is how the pass says that it has no stage to report, as
    // distinct from an error.
    EXPECT_EQ(result->value(), nullptr);
    EXPECT_TRUE(capture->contains(Level::Info, "No primary style configured, skipping pre-edit"));
    EXPECT_FALSE(fs::exists(fixture_.workspace() / "auto-pre-edit"));
    EXPECT_EQ(loader_->loads, 0);
    EXPECT_EQ(service_->registered_pre_edit_context(uid(1)), nullptr);
}

// With the final pass on, every RAW photo gets its final XMP, its styled JPEG and its
// styled file row, and the pass is deregistered when it ends; without the flag's settings
// no XMP is written and the renders stay on demand.
TEST_F(PreEditTaskTest, TheFinalPassGivesEveryPhotoItsXmpJpegAndStyledRow) {
    base::log::ScopedCapture capture(Level::Info);
    set_primary_style();
    // The style is set but no flag is given, so this run shows that a primary style alone does not
    // turn the final pass on. It still succeeds and leaves no styled rows or XMP files for the
    // second run to trip over.
    auto off = run("");
    ASSERT_TRUE(off.ok()) << off.error().chain();
    EXPECT_TRUE(capture->contains(Level::Info, "Auto pre-edit final pass disabled for project " +
                                                   uid(1).to_hyphenated() +
                                                   "; styled renders stay on demand"));
    EXPECT_EQ(styled_rows(), 0);
    for (int n = 0; n < 6; ++n)
        EXPECT_FALSE(fs::exists(style_dir() / (fixture_.asset(n).to_simple() + ".xmp"))) << n;

    // The notifier is created only now, so the disabled run had none and every event counted below
    // comes from the second run.
    events_ = sse::SseNotifier::create(base::StopToken{});
    // The subscription is taken before the run, so the events sent during it are waiting in the
    // receiver when the test drains it afterwards.
    auto events = events_->sender().subscribe();
    auto on = run(R"({"autoPreEdit":{"finalPass":true,"streaming":false}})");
    ASSERT_TRUE(on.ok()) << on.error().chain();
    ASSERT_NE(on.value(), nullptr);
    // The final pass's inference reports its progress: one increment per photo, then one
    // progress event with every outcome.
    std::map<std::string, int> inference_events;
    // Drains what has arrived until a receive fails. Events with other names are passed over, so
    // only the inference events take part in the counts.
    for (auto got = events.try_recv(); got.ok(); got = events.try_recv())
        if (got->name.starts_with("edit_inference_")) ++inference_events[got->name];
    EXPECT_EQ(inference_events["edit_inference_increment"], 6);
    EXPECT_EQ(inference_events["edit_inference_progress"], 1);
    for (int n = 0; n < 6; ++n) {
        EXPECT_TRUE(fs::is_regular_file(style_dir() / (fixture_.asset(n).to_simple() + ".xmp")))
            << n;
        EXPECT_TRUE(fs::is_regular_file(
            styled_jpeg_path(fixture_.workspace(), uid(1), uid(20), fixture_.asset(n))))
            << n;
    }
    // One row per photo. The run before left 0, so all 6 come from this pass.
    EXPECT_EQ(styled_rows(), 6);
    EXPECT_TRUE(capture->contains(Level::Info, "Running auto pre-edit for project " +
                                                   uid(1).to_hyphenated() + " with primary style " +
                                                   uid(20).to_hyphenated()));
    EXPECT_TRUE(capture->contains(Level::Info, "Persisted 6 styled file record(s) for project " +
                                                   uid(1).to_hyphenated() + " style " +
                                                   uid(20).to_hyphenated()));
    EXPECT_TRUE(capture->contains(
        Level::Info, "Auto pre-edit processing complete for project " + uid(1).to_hyphenated()));
    EXPECT_EQ(service_->registered_pre_edit_context(uid(1)), nullptr);
}

// A scan resumed at start-up reaches its pre-edit before the edit operator has installed
// its model loader: the pass waits for the loader instead of skipping the project.
TEST_F(PreEditTaskTest, APassThatComesBeforeTheModelLoaderWaitsForIt) {
    base::log::ScopedCapture capture(Level::Info);
    set_primary_style();
    // This empty slot goes only to the scan context; service_ keeps slot_, which is already
    // filled. The wait under test is thus the one on the context's slot.
    auto late = std::make_shared<scan::EditModelLoaderSlot>();
    auto inputs = PreEditTaskInputs{
        uid(1),
        service_,
        state_->jpeg->settings,
        scan_context(fixture_.db().pool(), late,
                     R"({"autoPreEdit":{"finalPass":true,"streaming":false}})", events_),
        std::make_shared<const std::vector<data::AssetGroup>>(fixture_.groups()),
        std::make_shared<PreEditReady>()};
    // The scan is ready from the start, which leaves the missing loader as the thing that holds
    // the pass up.
    inputs.ready->notify();
    asio::io_context io;
    std::optional<base::Result<scan::SharedPhaseProgress>> result;
    auto pass = [&]() -> asio::awaitable<void> {
        result = co_await preedit_task(std::move(inputs));
    };
    // The loader arrives once the pass says it waits for it, as the operator's set-up
    // would install it a little later.
    auto installer = [&]() -> asio::awaitable<void> {
        // The pass and the installer share one io_context and one thread, so the installer has to
        // suspend between looks at the log. A blocking sleep here would keep the pass from ever
        // reaching its message.
        asio::steady_timer timer(io);
        while (!capture->contains(Level::Info,
                                  "Waiting for the edit model loader before the auto pre-edit")) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Checked just before the install, when the pass has announced its wait: no model may have
        // been loaded by then.
        EXPECT_EQ(loader_->loads, 0);
        late->install(loader_);
    };
    asio::co_spawn(io, pass(), asio::detached);
    asio::co_spawn(io, installer(), asio::detached);
    io.run();
    ASSERT_TRUE(result && result->ok()) << (result ? result->error().chain() : "no result");
    // The warning belongs to the outcome in which the project is skipped. Its absence, with loads
    // above 0 and six rows, shows that the pass went on to do its work.
    EXPECT_FALSE(capture->contains(Level::Warn,
                                   "Edit model loader not yet installed; skipping auto pre-edit"));
    EXPECT_GT(loader_->loads, 0);
    EXPECT_EQ(styled_rows(), 6);
}

// The XMP folder cannot be made (a file stands where it goes): a set-up error with the
// step's whole chain, nothing registered.
TEST_F(PreEditTaskTest, ASetUpFailureIsReturnedWithItsWholeChain) {
    set_primary_style();
    // Makes the folder two levels above the style folder, so that the level between can be taken
    // by a regular file. Creating the style folder beneath that file must then fail.
    fs::create_directories(style_dir().parent_path().parent_path());
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // pass starts.
    std::ofstream(style_dir().parent_path()) << "not a folder";
    auto failed = run(R"({"autoPreEdit":{"finalPass":true,"streaming":false}})");
    ASSERT_FALSE(failed.ok());
    // Only the beginning of the message is compared, since what follows the last colon comes from
    // the failing directory call.
    EXPECT_TRUE(failed.error().message().starts_with(
        "Pre-edit setup failed: Creating auto pre-edit XMP directory failed: "))
        << failed.error().message();
    EXPECT_EQ(service_->registered_pre_edit_context(uid(1)), nullptr);
}

// The stream renders every photo's tentative JPEG, then finds them on disk; the final
// pass that follows reuses its inference and keeps its JPEGs.
TEST_F(PreEditTaskTest, TheStreamRendersAheadAndTheFinalPassKeepsItsJpegs) {
    base::log::ScopedCapture capture(Level::Info);
    set_primary_style();
    auto inputs =
        PreEditTaskInputs{uid(1),
                          service_,
                          state_->jpeg->settings,
                          scan_context(fixture_.db().pool(), slot_,
                                       R"({"autoPreEdit":{"finalPass":true,"streaming":true}})"),
                          std::make_shared<const std::vector<data::AssetGroup>>(fixture_.groups()),
                          std::make_shared<PreEditReady>()};
    auto ready = inputs.ready;
    asio::io_context io;
    std::optional<base::Result<scan::SharedPhaseProgress>> result;
    auto body = [&]() -> asio::awaitable<void> {
        result = co_await preedit_task(std::move(inputs));
    };
    asio::co_spawn(io, body(), asio::detached);
    // The summary has to match in every counter: all six photos rendered by the stream itself,
    // none found on disk and none failed. A photo handled in another way would change the text and
    // the wait below would run out.
    const std::string finished = "Streaming pre-edit finished for project " +
                                 uid(1).to_hyphenated() + " style " + uid(20).to_hyphenated() +
                                 ": rendered=6 rendered_ahead=0 on_disk=0 claimed_elsewhere=0 "
                                 "failed=0 unstreamed=0";
    // Runs the pass in slices of 50 ms, at most 1200 of them or about 60 seconds, and stops as
    // soon as the summary is logged. The scan is not ready yet, so what is rendered here comes
    // from the stream and not from the final pass.
    for (int i = 0; i < 1200 && !capture->contains(finished); ++i) io.run_for(50ms);
    EXPECT_TRUE(capture->contains(Level::Info, finished));
    EXPECT_TRUE(capture->contains(Level::Info, "Streaming tentative pre-edit for project " +
                                                   uid(1).to_hyphenated() + " style " +
                                                   uid(20).to_hyphenated() + " (concurrency "));
    // Only now may the final pass begin. With the stream finished, all six inferences and JPEGs
    // are there for it to take over.
    ready->notify();
    io.restart();
    io.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().chain();
    EXPECT_TRUE(capture->contains(Level::Info,
                                  "Reusing 6 tentative inference result(s) for the "
                                  "final pass of style " +
                                      uid(20).to_hyphenated()));
    EXPECT_TRUE(capture->contains(Level::Info, "Kept 6 tentative pre-edit JPEG(s) for project "));
    EXPECT_EQ(styled_rows(), 6);
    for (int n = 0; n < 6; ++n)
        EXPECT_TRUE(fs::is_regular_file(style_dir() / (fixture_.asset(n).to_simple() + ".xmp")))
            << n;

    // Streamed again, every JPEG is on disk.
    auto again = std::make_shared<PreEditRunContext>(service_, fixture_.state(),
                                                     std::vector<base::Uuid>{}, nullptr);
    // Stays empty unless the stream returns, so a coroutine that never finished is told apart from
    // one that returned zero counts.
    auto counts = std::optional<StreamingCounts>();
    // No stop is ever requested on this source; the stream needs a token but has to run to its
    // end.
    base::StopSource never;
    // Built outside the coroutine: some optimising compilers destroy the members of a braced
    // aggregate made inside one twice.
    StreamingInputs in{again, std::nullopt, fixture_.cluster(), never.token(), 2, 1, nullptr};
    auto stream = [&]() -> asio::awaitable<void> {
        counts = co_await run_streaming_pre_edit(std::move(in));
    };
    io.restart();
    asio::co_spawn(io, stream(), asio::detached);
    io.run();
    ASSERT_TRUE(counts.has_value());
    // The counters are the reverse of the first stream's: on_disk goes from 0 to 6 and rendered
    // from 6 to 0, because the JPEGs kept by the final pass are found and not made again.
    EXPECT_EQ(counts->on_disk, 6u);
    EXPECT_EQ(counts->rendered, 0u);
    EXPECT_EQ(counts->unstreamed, 0u);
}

// A stream whose renders cannot end (every blocking worker is held) does not drain: after
// the drain time the pass warns, aborts it (no summary line) and still runs the final pass.
TEST_F(PreEditTaskTest, AStreamThatDoesNotDrainIsAbortedAndTheFinalPassStillRuns) {
    base::log::ScopedCapture capture(Level::Info);
    set_primary_style();
    std::promise<void> release;
    // A shared future can be copied into each job, so a single set_value() on the promise lets all
    // the held workers go.
    std::shared_future<void> released = release.get_future().share();
    auto& pool = *state_->jpeg->blocking;
    // Counts the jobs that have actually started. Posting them is not enough, since a job still in
    // the queue holds no worker.
    auto holding = std::make_shared<std::atomic<std::size_t>>(0);
    // One blocking job for each thread the pool may have, posted before the pass exists, so the
    // stream's renders find no free worker.
    for (std::size_t i = 0; i < pool.max_threads(); ++i)
        pool.post([released, holding] {
            ++*holding;
            released.wait();
        });
    auto inputs =
        PreEditTaskInputs{uid(1),
                          service_,
                          state_->jpeg->settings,
                          scan_context(fixture_.db().pool(), slot_,
                                       R"({"autoPreEdit":{"finalPass":true,"streaming":true}})"),
                          std::make_shared<const std::vector<data::AssetGroup>>(fixture_.groups()),
                          std::make_shared<PreEditReady>()};
    // Shortens the drain time so that the abort comes quickly. The renders cannot finish within
    // it, because the workers are released only after the abort is logged.
    inputs.stream_drain_time = 200ms;
    auto ready = inputs.ready;
    const std::string aborted = "Streaming pre-edit did not drain in time; aborting";
    // The scan gets ready once the stream has a render waiting for a worker: with every
    // worker holding one of the jobs above, a queued job is the stream's. The workers go
    // back once the abort is logged (or, failing that, after a while).
    std::thread releaser([&] {
        // The order of the conditions matters: until all workers hold a job, a queued job could be
        // one of the holders and not a render.
        const auto render_waits = [&] {
            return *holding == pool.max_threads() && pool.queued() > 0 &&
                   capture->contains("Streaming tentative pre-edit for");
        };
        // Waits at most 2000 times 10 ms, about 20 seconds; the second loop has the same limit
        // with 400 times 50 ms. This runs on its own thread because io.run() occupies the test's
        // thread.
        for (int i = 0; i < 2000 && !render_waits(); ++i) std::this_thread::sleep_for(10ms);
        // EXPECT and not ASSERT: a fatal assertion would return from the lambda here, the signal
        // and the promise would never be set, and the test would hang.
        EXPECT_TRUE(render_waits());
        ready->notify();
        for (int i = 0; i < 400 && !capture->contains(aborted); ++i)
            std::this_thread::sleep_for(50ms);
        // Done whether or not the abort was seen. The final pass needs the workers back, and the
        // pool's threads would otherwise stay blocked.
        release.set_value();
    });
    asio::io_context io;
    std::optional<base::Result<scan::SharedPhaseProgress>> result;
    auto body = [&]() -> asio::awaitable<void> {
        result = co_await preedit_task(std::move(inputs));
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    // Joined before the first ASSERT, because returning from the test with a joinable thread would
    // terminate the program.
    releaser.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().chain();
    EXPECT_TRUE(capture->contains(Level::Warn, aborted));
    EXPECT_FALSE(capture->contains("Streaming pre-edit finished for project "));
    EXPECT_TRUE(capture->contains(
        Level::Info, "Auto pre-edit processing complete for project " + uid(1).to_hyphenated()));
    for (int n = 0; n < 6; ++n)
        EXPECT_TRUE(fs::is_regular_file(style_dir() / (fixture_.asset(n).to_simple() + ".xmp")))
            << n;
}

// A setting that is not a whole non-negative number, or is missing, falls back to a default taken
// from the lane width; a valid one is held within limits. The two functions differ in both the
// default and the lower limit.
TEST(StreamingTest, TheConcurrencySettings) {
    struct Case {
        const char* value;
        std::size_t concurrency;  // lane width 2
    };
    // At lane width 2 the default is 4. A 0 is a valid value and stays 0, 40 is cut to 16, and a
    // leading plus is accepted. A sign alone, trailing letters, a negative number and a number too
    // large to hold all give the default.
    const Case cases[] = {{"0", 0},  {"40", 16}, {"+3", 3},
                          {"-1", 4}, {"+", 4},   {"", 4},
                          {"3a", 4}, {"16", 16}, {"99999999999999999999", 4}};
    for (const auto& c : cases)
        EXPECT_EQ(streaming_concurrency(c.value, 2), c.concurrency) << c.value;
    // A null value means the setting is absent: twice the lane width, so 3 gives 6.
    EXPECT_EQ(streaming_concurrency(nullptr, 3), 6u);

    // Here 0 is raised to 1, unlike above, while the upper limit is again 16.
    EXPECT_EQ(fast_stream_parallelism("0", 2, false), 1u);
    EXPECT_EQ(fast_stream_parallelism("25", 2, false), 16u);
    // With the last argument false the default is five per lane, 5 for width 1 and 10 for width 2.
    // With it true the values are much lower: 2 for width 1 and 5 for width 4. The cast gives the
    // list a single element type, which a bare nullptr would prevent.
    for (const char* v : {"-3", "ab", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(fast_stream_parallelism(v, 1, false), 5u);
        EXPECT_EQ(fast_stream_parallelism(v, 1, true), 2u);
        EXPECT_EQ(fast_stream_parallelism(v, 2, false), 10u);
        EXPECT_EQ(fast_stream_parallelism(v, 4, true), 5u);
    }
    EXPECT_TRUE(fast_commit_enabled("true"));
    EXPECT_TRUE(fast_commit_enabled("1"));
    // Only the exact texts "true" and "1" switch it on; the comparison is case-sensitive, and an
    // absent value counts as off.
    for (const char* v : {"TRUE", "yes", "", "0", static_cast<const char*>(nullptr)})
        EXPECT_FALSE(fast_commit_enabled(v));
}

TEST(FinalPassTest, NeighboursAndTheOrderOfAttention) {
    std::vector<base::Uuid> order;
    for (int n = 0; n < 6; ++n) order.push_back(uid(40 + n));  // A to F
    const auto ids = [](const std::vector<base::Uuid>& v) {
        std::vector<int> out;
        // The ids were made from 40 + n and carry that number in their last byte, so subtracting
        // 40 gives back the position in the order.
        for (const auto& id : v) out.push_back(id.bytes()[15] - 40);
        return out;
    };
    // From position 2 the steps are +1, -1, +2, +3, -2, giving 3, 1, 4, 5, 0. Steps that leave the
    // list are skipped.
    EXPECT_EQ(ids(interleave_neighbours(order, 2, 9)), (std::vector<int>{2, 3, 1, 4, 5, 0}));
    EXPECT_EQ(ids(interleave_neighbours(order, 0, 9)), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // At the end of the list only the three photos before it follow. The side that is missing is
    // not made up for: 1 and 0 stay out although the limit of 9 is not reached.
    EXPECT_EQ(ids(interleave_neighbours(order, 5, 9)), (std::vector<int>{5, 4, 3, 2}));
    std::vector<base::Uuid> long_order;
    for (int n = 0; n < 20; ++n) long_order.push_back(uid(40 + n));
    // In the middle of a long list all nine places are filled: the photo itself, five after it and
    // three before it, with two steps forward for each step back after the first pair.
    EXPECT_EQ(ids(interleave_neighbours(long_order, 10, 9)),
              (std::vector<int>{10, 11, 9, 12, 13, 8, 14, 15, 7}));

    // C on screen, the client showing E and A: C, the window, then D, B, F.
    std::unordered_set<base::Uuid> remaining(order.begin(), order.end());
    const std::vector<base::Uuid> window{order[4], order[0]};
    std::vector<int> picked;
    // Each pick also takes the photo out of remaining, which is what ends the loop. After C come E
    // and A as the client listed them; the neighbours of C would be D, B, E, F, A, and without the
    // two already taken that leaves D, B, F.
    while (auto next = pick_next_photo(remaining, order, order[2], window, {}))
        picked.push_back(next->bytes()[15] - 40);
    EXPECT_EQ(picked, (std::vector<int>{2, 4, 0, 3, 1, 5}));
    // Without a photo on screen: the reported window, then project order.
    remaining = {order.begin(), order.end()};
    picked.clear();
    const std::vector<base::Uuid> reported{order[3]};
    while (auto next = pick_next_photo(remaining, order, std::nullopt, window, reported))
        picked.push_back(next->bytes()[15] - 40);
    // D comes first from the reported window, then the rest in project order. E and A are still
    // passed as the client's window but get no preference here, since no photo is on screen.
    EXPECT_EQ(picked, (std::vector<int>{3, 0, 1, 2, 4, 5}));
}

TEST(FinalPassTest, TheTentativeJpegIsKeptWithinEveryBoundInclusive) {
    // The values differ from field to field and include negative ones. The colour temperature of
    // 5000 K is 200 mired, a million divided by the kelvins.
    const ml::EditInferenceOutput t{5000, 10, 0.5f, 20, -30, 40, 5, -5};
    struct Case {
        const char* name;
        ml::EditInferenceOutput f;
        bool kept;
    };
    // Copies the tentative output and changes one field, so each case tests a single bound with
    // all other differences at zero.
    auto with = [&](auto change) {
        auto f = t;
        change(f);
        return f;
    };
    // The pairs sit on either side of a bound: exposure between 0.07 and 0.08, tint 2 and 3,
    // contrast 4 and 5, and 6 and 7 for the tone fields. Temperature is compared in mired: 5025 K
    // is 199.0, about 1 away from 200, while 5100 K is 196.1, about 3.9 away. Some changes go
    // down, so the sign of a difference must not matter.
    const Case cases[] = {
        {"same", t, true},
        {"exposure +0.07", with([](auto& f) { f.exposure += 0.07f; }), true},
        {"exposure +0.08", with([](auto& f) { f.exposure += 0.08f; }), false},
        {"5025 K (about 1 mired)", with([](auto& f) { f.color_temp = 5025; }), true},
        {"5100 K (about 3.9 mired)", with([](auto& f) { f.color_temp = 5100; }), false},
        {"tint 2", with([](auto& f) { f.tint += 2; }), true},
        {"tint 3", with([](auto& f) { f.tint -= 3; }), false},
        {"contrast 4", with([](auto& f) { f.contrast += 4; }), true},
        {"contrast 5", with([](auto& f) { f.contrast += 5; }), false},
        {"highlights 6", with([](auto& f) { f.highlights -= 6; }), true},
        {"shadows 7", with([](auto& f) { f.shadows += 7; }), false},
        {"whites 7", with([](auto& f) { f.whites += 7; }), false},
        {"blacks 6", with([](auto& f) { f.blacks -= 6; }), true},
    };
    for (const auto& c : cases) EXPECT_EQ(keeps_tentative_jpeg(t, c.f), c.kept) << c.name;
}

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
