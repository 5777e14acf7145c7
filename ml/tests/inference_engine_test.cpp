// Building the inference engine from the model roots, and following `people_filter` to
// load the face-embedding model without a restart.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "capabilities/capabilities.hpp"
#include "ml/duplicate_models.hpp"
#include "ml/inference_engine.hpp"
#include "ml/onnx_model_slot.hpp"
#include "ml/tests/model_fixtures.hpp"

namespace tavo::ml {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::log::Level;
using capabilities::Capabilities;

constexpr const char* kUnavailableLine =
    "PeopleFilter capability unavailable at engine construction; face_embedding_v2 will load "
    "when the capability flips on.";
constexpr const char* kMidSessionLine =
    "face_embedding_v2 loaded mid-session; PeopleFilter capability is now active without restart";

std::shared_ptr<Capabilities> make_capabilities() {
    return std::make_shared<Capabilities>(
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        capabilities::PlatformRequirements::MetByBuild);
}
void people_filter(Capabilities& caps, bool on) {
    caps.update(on ? capabilities::AvailableModels{"face_embedding_v2"}
                   : capabilities::AvailableModels{});
}

template <typename Done>
void run_until(asio::io_context& ctx, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (ctx.stopped()) ctx.restart();
        ctx.run_for(5ms);
    }
}

std::size_t count_lines(base::log::CaptureSink& sink, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : sink.records()) n += r.message.find(text) != std::string::npos;
    return n;
}

// The pool is joined before the context goes, so that no finished job wakes a coroutine
// of a context that no longer exists. The runtime holds the pool weakly: the test owns it.
struct Listening {
    asio::io_context ctx;
    std::shared_ptr<base::BlockingPool> pool = std::make_shared<base::BlockingPool>("ml-test");
    base::StopSource shutdown;
    EngineRuntime runtime() { return {ctx.get_executor(), pool, shutdown.token()}; }

    // As the engine's run ends: the listener stops and a load still running finishes,
    // giving up its hold on the pool, so that the pool ends here, before the context.
    ~Listening() {
        shutdown.request_stop();
        ctx.restart();
        ctx.run_for(10s);  // returns as soon as no work is left
    }
};

// The duplicate-detection models hang on the engine and come from its model roots, built
// by the first run that asks for them.
TEST(InferenceEngineTest, DuplicateModelsLoadOnDemandFromTheEnginesRoots) {
    testing::ModelRoots roots;
    roots.add_engine_models(/*face_embedding=*/false);
    auto caps = make_capabilities();
    auto engine = InferenceEngine::create(*caps, roots.dirs());
    ASSERT_TRUE(engine.ok()) << engine.error().chain();
    DuplicateDetectionModels& models = (*engine)->duplicate_models();
    EXPECT_EQ(models.gaze(), nullptr);
    for (auto name : {"gaze", "body_detection", "pose_estimation"}) roots.add(name);
    // The segmenter's files are in no root: the run ends there, keeping the three.
    EXPECT_THROW(load_duplicate_detection_models(models), ModelMissing);
    EXPECT_NE(models.gaze(), nullptr);
    EXPECT_NE(models.body_detection(), nullptr);
    EXPECT_NE(models.pose_estimation(), nullptr);
    EXPECT_EQ(models.foreground_segmenter(), nullptr);
    EXPECT_EQ(&(*engine)->duplicate_models(), &models);
}

TEST(InferenceEngineTest, BuildsTheEagerSessionsAndLoadsFaceEmbeddingWhenPeopleFilterComesOn) {
    base::log::ScopedCapture capture(Level::Info);
    testing::ModelRoots roots;
    roots.add_engine_models(/*face_embedding=*/true);
    auto caps = make_capabilities();
    people_filter(*caps, false);

    auto engine = InferenceEngine::create(*caps, roots.dirs());
    ASSERT_TRUE(engine.ok()) << engine.error().chain();
    for (auto name : kEagerModels) EXPECT_NE((*engine)->model(name), nullptr) << name;
    EXPECT_EQ((*engine)->model("gaze"), nullptr);
    EXPECT_EQ((*engine)->face_embedding_v2(), nullptr);
    EXPECT_EQ(count_lines(capture.sink(), kUnavailableLine), 1u);
    for (auto kind : capabilities::kScanModelKinds) {
        EXPECT_EQ((*engine)->scan_model_state(kind), ScanModelState::NotLoaded);
    }

    Listening l;
    start_capability_listener(*engine, caps, caps->subscribe(), l.runtime());
    EXPECT_EQ((*engine)->background_task_count(), 1u);
    // Unrelated or "off" transitions load nothing.
    people_filter(*caps, false);
    l.ctx.run_for(50ms);
    EXPECT_EQ((*engine)->face_embedding_v2(), nullptr);

    people_filter(*caps, true);
    run_until(l.ctx, [&] { return (*engine)->face_embedding_v2() != nullptr; });
    ASSERT_NE((*engine)->face_embedding_v2(), nullptr);
    run_until(l.ctx, [&] { return count_lines(capture.sink(), kMidSessionLine) == 1; });

    // The listener's work is done: later transitions build and log nothing, and turning
    // the capability off keeps the loaded model.
    auto* loaded = (*engine)->face_embedding_v2();
    people_filter(*caps, false);
    people_filter(*caps, true);
    // The listener ends, so the context runs out of work: a fixed slice of it could end
    // first on a loaded machine, and the transitions would not have been looked at yet.
    l.ctx.restart();
    run_until(l.ctx, [&] { return l.ctx.stopped(); });
    EXPECT_EQ((*engine)->face_embedding_v2(), loaded);
    EXPECT_EQ(count_lines(capture.sink(), kMidSessionLine), 1u);
    EXPECT_TRUE(l.ctx.stopped());

    // The loaded session runs.
    auto* slot = (*engine)->model("mouth");
    const std::array<float, 3> x{1.0f, 3.0f, -1.0f};
    const TensorInput input{x, {1, 3}};
    auto y = slot->run(std::span(&input, 1));
    ASSERT_TRUE(y.ok()) << y.error().chain();
    EXPECT_EQ(y->values[0], 2.0f);
}

TEST(InferenceEngineTest, PeopleFilterOnAtConstructionLoadsFaceEmbeddingThere) {
    base::log::ScopedCapture capture(Level::Info);
    testing::ModelRoots roots;
    roots.add_engine_models(true);
    auto caps = make_capabilities();
    people_filter(*caps, true);
    auto engine = InferenceEngine::create(*caps, roots.dirs());
    ASSERT_TRUE(engine.ok()) << engine.error().chain();
    EXPECT_NE((*engine)->face_embedding_v2(), nullptr);
    EXPECT_EQ(count_lines(capture.sink(), kUnavailableLine), 0u);
    // A second load keeps the session in place.
    auto* first = (*engine)->face_embedding_v2();
    ASSERT_TRUE((*engine)->load_face_embedding_v2().ok());
    EXPECT_EQ((*engine)->face_embedding_v2(), first);
    EXPECT_EQ(count_lines(capture.sink(), kMidSessionLine), 0u);
}

TEST(InferenceEngineTest, AMissingModelIsLeftOutButABrokenOneFailsConstruction) {
    base::log::ScopedCapture capture(Level::Warn);
    auto caps = make_capabilities();
    {
        testing::ModelRoots roots;
        roots.add_engine_models(false);
        std::filesystem::remove(roots.dirs().binary_dir / "mouth_b.nml");
        auto engine = InferenceEngine::create(*caps, roots.dirs());
        ASSERT_TRUE(engine.ok()) << engine.error().chain();
        EXPECT_EQ((*engine)->model("mouth"), nullptr);
        EXPECT_NE((*engine)->model("head_direction"), nullptr);
        EXPECT_TRUE(capture->contains(Level::Warn, "Model mouth not found in any search root"));
    }
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool obfuscated;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"not obfuscated",
         {0xff, 0xff, 0xff, 0xff},
         false,
         "Failed to build the session of model mouth: the model file is empty or could not be "
         "read"},
        {"empty",
         {},
         false,
         "Failed to build the session of model mouth: the model file is empty or could not be "
         "read"},
        {"not a model",
         {1, 2, 3, 4, 5, 6, 7, 8},
         true,
         "Failed to build the session of model mouth: "},
    };
    for (const auto& c : cases) {
        testing::ModelRoots roots;
        roots.add_engine_models(false);
        roots.add_bytes("mouth", c.bytes, c.obfuscated);
        auto engine = InferenceEngine::create(*caps, roots.dirs());
        ASSERT_FALSE(engine.ok()) << c.what;
        EXPECT_TRUE(engine.error().chain().starts_with(c.expected))
            << c.what << ": " << engine.error().chain();
    }
}

TEST(InferenceEngineTest, AFailedMidSessionLoadIsRetriedOnTheNextTransition) {
    base::log::ScopedCapture capture(Level::Info);
    testing::ModelRoots roots;
    roots.add_engine_models(false);
    roots.add_bytes("face_embedding_v2", {1, 2, 3, 4, 5, 6, 7, 8});  // not a model
    auto caps = make_capabilities();
    auto engine = InferenceEngine::create(*caps, roots.dirs());
    ASSERT_TRUE(engine.ok()) << engine.error().chain();

    Listening l;
    start_capability_listener(*engine, caps, caps->subscribe(), l.runtime());
    people_filter(*caps, true);
    run_until(l.ctx, [&] {
        return capture->contains(Level::Error,
                                 "failed to load face_embedding_v2 after PeopleFilter→true "
                                 "transition: Failed to build the session of model "
                                 "face_embedding_v2");
    });
    EXPECT_EQ((*engine)->face_embedding_v2(), nullptr);

    // A missing file ends that load task in failure; the listener still goes on.
    std::filesystem::remove(roots.dirs().user_data_dir / "face_embedding_v2_b.nml");
    people_filter(*caps, false);
    people_filter(*caps, true);
    run_until(l.ctx, [&] {
        return capture->contains(Level::Error,
                                 "face_embedding_v2 load task failed (panic or cancel): Model "
                                 "face_embedding_v2 not found in any search root");
    });

    roots.add("face_embedding_v2");
    people_filter(*caps, false);
    people_filter(*caps, true);
    run_until(l.ctx, [&] { return (*engine)->face_embedding_v2() != nullptr; });
    EXPECT_NE((*engine)->face_embedding_v2(), nullptr);
}

TEST(InferenceEngineTest, ALaggingListenerReconcilesWithTheCurrentState) {
    base::log::ScopedCapture capture(Level::Info);
    testing::ModelRoots roots;
    roots.add_engine_models(true);
    auto caps = make_capabilities();
    auto engine = InferenceEngine::create(*caps, roots.dirs());
    ASSERT_TRUE(engine.ok()) << engine.error().chain();

    Listening l;
    start_capability_listener(*engine, caps, caps->subscribe(), l.runtime());
    // More transitions than the channel keeps arrive before the listener first runs.
    for (int i = 0; i < 20; ++i) people_filter(*caps, i % 2 == 0);
    people_filter(*caps, true);
    run_until(l.ctx, [&] { return (*engine)->face_embedding_v2() != nullptr; });
    EXPECT_TRUE(capture->contains(Level::Warn, "capability listener lagged by"));
    EXPECT_NE((*engine)->face_embedding_v2(), nullptr);
}

TEST(InferenceEngineTest, DroppingTheEngineEndsItsListener) {
    testing::ModelRoots roots;
    roots.add_engine_models(false);
    auto caps = make_capabilities();
    auto engine = InferenceEngine::create(*caps, roots.dirs());
    ASSERT_TRUE(engine.ok());
    Listening l;
    start_capability_listener(*engine, caps, caps->subscribe(), l.runtime());
    l.ctx.run_for(20ms);
    EXPECT_FALSE(l.ctx.stopped());  // waiting for transitions
    engine = base::Error("dropped");
    run_until(l.ctx, [&] { return l.ctx.stopped(); });
    EXPECT_TRUE(l.ctx.stopped());
}

TEST(InferenceEngineTest, TheShutdownSignalEndsTheListenerWhileTheEngineLives) {
    testing::ModelRoots roots;
    roots.add_engine_models(false);
    auto caps = make_capabilities();
    auto engine = InferenceEngine::create(*caps, roots.dirs());
    ASSERT_TRUE(engine.ok());
    Listening l;
    start_capability_listener(*engine, caps, caps->subscribe(), l.runtime());
    l.ctx.run_for(20ms);
    EXPECT_FALSE(l.ctx.stopped());  // waiting for transitions
    // The engine is still held (as the slot holds it until the route tree goes), yet the
    // runtime's owner can run its executor dry.
    l.shutdown.request_stop();
    run_until(l.ctx, [&] { return l.ctx.stopped(); });
    EXPECT_TRUE(l.ctx.stopped());
    // A transition after the shutdown loads nothing.
    roots.add("face_embedding_v2");
    people_filter(*caps, true);
    l.ctx.restart();
    l.ctx.run_for(50ms);
    EXPECT_EQ((*engine)->face_embedding_v2(), nullptr);
}

TEST(InferenceEngineTest, AnEndedBlockingPoolRunsNoLoad) {
    // The pool's owner has ended it: the loader and the listener build nothing and end,
    // instead of keeping the pool alive.
    testing::ModelRoots roots;
    roots.add_engine_models(true);
    auto caps = make_capabilities();
    auto engine = InferenceEngine::create(*caps, roots.dirs());
    ASSERT_TRUE(engine.ok());
    Listening l;
    const auto runtime = l.runtime();
    l.pool.reset();
    spawn_face_embedding_loader(*engine, runtime);
    start_capability_listener(*engine, caps, caps->subscribe(), runtime);
    people_filter(*caps, true);
    run_until(l.ctx, [&] { return l.ctx.stopped(); });
    EXPECT_TRUE(l.ctx.stopped());
    EXPECT_EQ((*engine)->face_embedding_v2(), nullptr);
}

TEST(InferenceEngineTest, TheSlotHoldsNothingUntilTheEngineIsPublished) {
    auto [tx, rx] = make_inference_engine_slot();
    EXPECT_EQ(rx.borrow(), nullptr);
    testing::ModelRoots roots;
    roots.add_engine_models(false);
    auto caps = make_capabilities();
    auto engine = InferenceEngine::create(*caps, roots.dirs());
    ASSERT_TRUE(engine.ok());
    tx.send(*engine);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), *engine);
}

TEST(InferenceEngineTest, WaitForReturnsThePublishedEngine) {
    testing::ModelRoots roots;
    roots.add_engine_models(false);
    auto caps = make_capabilities();
    auto engine = InferenceEngine::create(*caps, roots.dirs());
    ASSERT_TRUE(engine.ok());

    asio::io_context ctx;
    auto wait = [&](InferenceEngineSlot slot,
                    std::optional<base::Result<std::shared_ptr<InferenceEngine>>>& out) {
        asio::co_spawn(
            ctx, [slot, &out]() -> asio::awaitable<void> { out.emplace(co_await wait_for(slot)); },
            asio::detached);
    };
    {
        // Two waiters before publication wake on it.
        auto [tx, rx] = make_inference_engine_slot();
        std::optional<base::Result<std::shared_ptr<InferenceEngine>>> a, b;
        wait(rx, a);
        wait(rx, b);
        ctx.run_for(20ms);
        EXPECT_FALSE(a.has_value());
        tx.send(*engine);
        run_until(ctx, [&] { return a && b; });
        ASSERT_TRUE(a && a->ok() && b && b->ok());
        EXPECT_EQ(**a, *engine);
        EXPECT_EQ(**b, *engine);
        // After publication, at once: the first poll already answers.
        std::optional<base::Result<std::shared_ptr<InferenceEngine>>> c;
        wait(rx, c);
        ctx.restart();
        ctx.poll();
        ASSERT_TRUE(c && c->ok());
        EXPECT_EQ(**c, *engine);
    }
    {
        // The build task ended without publishing.
        auto [tx, rx] = make_inference_engine_slot();
        std::optional<base::Result<std::shared_ptr<InferenceEngine>>> d;
        wait(rx, d);
        ctx.restart();
        ctx.run_for(20ms);
        {
            auto gone = std::move(tx);
        }
        run_until(ctx, [&] { return d.has_value(); });
        ASSERT_TRUE(d.has_value());
        ASSERT_FALSE(d->ok());
        EXPECT_EQ(d->error().chain(), kEngineBuildDropped);
    }
}

TEST(InferenceEngineTest, ABrokenFaceEmbeddingFileAtStartUpLeavesTheSlotEmpty) {
    // People matching is then unavailable until a later load succeeds; the engine serves.
    base::log::ScopedCapture capture(Level::Error);
    testing::ModelRoots roots;
    roots.add_engine_models(false);
    roots.add_bytes("face_embedding_v2", {1, 2, 3, 4, 5, 6, 7, 8});
    auto caps = make_capabilities();
    people_filter(*caps, true);
    auto engine = InferenceEngine::create(*caps, roots.dirs());
    ASSERT_TRUE(engine.ok()) << engine.error().chain();
    EXPECT_EQ((*engine)->face_embedding_v2(), nullptr);
    EXPECT_TRUE(capture->contains(Level::Error,
                                  "failed to load face_embedding_v2 at engine construction: "
                                  "Failed to build the session of model face_embedding_v2"));
    roots.add("face_embedding_v2");
    auto loaded = (*engine)->load_face_embedding_v2();
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(*loaded);
    EXPECT_NE((*engine)->face_embedding_v2(), nullptr);
}

}  // namespace
}  // namespace tavo::ml
