/*
 * Exercises the warm-up of the scan models: which models a scan asks for, how ensure_scan_models
 * gates scans on them, and how prewarm_scan_models follows later changes. Fixture builds a real
 * inference engine, records the state changes it announces, and puts a steerable step in front of
 * the engine's own priming. Tests call the coroutines through run() when nothing has to happen
 * meanwhile, and through a LoopThread when the test must act while a warm-up is in progress. The
 * shared warm-up state (ready, complete, attempts and lock) is checked after each step.
 */
#include "engine/scan/scan_model_warmup.hpp"

#include <future>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "capabilities/capabilities.hpp"
#include "engine/scan/scan_task.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sentry_util/tests/recording_client.hpp"
#include "ml/inference_engine.hpp"
#include "ml/scan_models.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "xor-stream/tests/obfuscate.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;
using base::log::Level;
using capabilities::OsVersion;
using capabilities::PlatformRequirements;
using feature_flags::FeatureFlag;
using feature_flags::FeatureFlagKind;
using K = ScanModelKind;
using S = ml::ScanModelState;
using Event = std::pair<K, S>;

// The entries are positional, one per platform condition; the cases below switch them off singly
// or together.
constexpr ScanPlatformSupport kAll = {true, true, true, true};
const capabilities::AvailableModels kEveryModel = {"scene_ranking", "semantic_embedding",
                                                   "scene_semantic_tagging"};

// Takes the file name without its extension; the directory is set at build time.
std::vector<std::uint8_t> program(const std::string& stem) {
    return xor_stream::testing::read_file(std::string(TAVO_TEST_MODELS_DIR) + "/" + stem + ".onnx");
}

std::vector<FeatureFlag> flags_of(std::initializer_list<FeatureFlagKind> kinds) {
    std::vector<FeatureFlag> out;
    for (auto k : kinds) out.emplace_back(k);
    return out;
}

const std::vector<FeatureFlag> kEveryFlag = flags_of(
    {FeatureFlagKind::ScenePlusPlus26, FeatureFlagKind::ShootTypeDetection,
     FeatureFlagKind::EyeModelV2, FeatureFlagKind::MouthModelV2, FeatureFlagKind::Learn2Rank});

// What a priming call does for one model: the engine's own priming, or a throw.
enum class Priming { Engine, Throws, Blocks };

// A scan context over a real inference engine whose roots hold only the programs given
// (every other scan model settles unusable), with a priming the test steers per model.
struct Fixture {
    query::testing::TestDb db;
    ml::testing::ModelRoots roots;
    std::shared_ptr<capabilities::Capabilities> caps = std::make_shared<capabilities::Capabilities>(
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        PlatformRequirements::MetByBuild);
    std::shared_ptr<ml::InferenceEngine> engine;
    // Holding the sender keeps the engine's slot pending. Resetting it before anything was sent is
    // how a test plays a build that ended without an engine.
    std::optional<ml::InferenceEngineSlotSender> slot;
    std::shared_ptr<ScanContext> context;

    // Guards events and primed, which the engine's listener and the priming calls change while the
    // test thread reads them.
    std::mutex mu;
    std::vector<Event> events;     // as the engine announced them
    // Tests fill this in before starting the warm-up that looks it up.
    std::map<K, Priming> priming;  // Engine when absent
    std::map<K, int> primed;       // priming calls per model
    std::promise<void> unblock;    // for Priming::Blocks
    // Shared, so that more than one blocked priming call can wait on the same promise.
    std::shared_future<void> unblocked = unblock.get_future().share();

    // Each pair in programs names a model in the roots and the stem of the test program stored for
    // it. With publish false the slot stays empty and the context's receiver has no engine yet.
    explicit Fixture(std::vector<FeatureFlag> flags,
                     std::initializer_list<std::pair<const char*, const char*>> programs = {},
                     ScanPlatformSupport platform = kAll, bool publish = true) {
        for (const auto& [name, stem] : programs) roots.add_bytes(name, program(stem));
        caps->update(kEveryModel);
        auto built = ml::InferenceEngine::create(*caps, roots.dirs());
        // A constructor can't use gtest's fatal assertions, so a failed build is thrown and fails
        // the test that way.
        if (!built.ok()) throw std::runtime_error(built.error().chain());
        engine = *built;
        engine->set_scan_model_listener([this](K kind, S state) {
            std::lock_guard lock(mu);
            events.emplace_back(kind, state);
        });
        auto [tx, rx] = ml::make_inference_engine_slot();
        if (publish) tx.send(engine);
        slot = std::move(tx);
        context = testing::make_context(db.pool());
        context->flags = feature_flags::FeatureFlags(std::move(flags));
        context->capabilities = caps;
        context->engine = std::move(rx);
        // The hook captures this fixture, so no warm-up may still be priming when the fixture
        // goes.
        context->model_warmup = std::make_shared<ScanModelWarmup>(
            platform, [this](ml::InferenceEngine& e, K kind) { return prime(e, kind); });
    }
    // The listener uses mu and events, which are destroyed before the engine because they are
    // declared after it; clearing it first keeps a late announcement from reaching dead members.
    ~Fixture() { engine->set_scan_model_listener(nullptr); }

    bool prime(ml::InferenceEngine& e, K kind) {
        Priming how = Priming::Engine;
        {
            std::lock_guard lock(mu);
            // Counted before the outcome is chosen, so calls that throw or block show up in
            // primed_count as well.
            ++primed[kind];
            if (auto it = priming.find(kind); it != priming.end()) how = it->second;
        }
        // The lock is released by now. If a blocked call still held it, primed_count would hang in
        // the very test that polls it to see that priming has begun.
        if (how == Priming::Throws) throw std::runtime_error("priming blew up");
        if (how == Priming::Blocks) unblocked.wait();
        return ml::prime_scan_model(e, kind);
    }
    std::vector<Event> take_events() {
        std::lock_guard lock(mu);
        // Empties the list, so the next call returns just what was announced since this one.
        return std::exchange(events, {});
    }
    int primed_count(K kind) {
        std::lock_guard lock(mu);
        return primed[kind];
    }
    ScanModelWarmup& warmup() { return *context->model_warmup; }
};

// Runs `body` to its end on a context of its own; what it throws is rethrown.
template <typename T>
T run(asio::awaitable<T> body) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T value) {
        failure = e;
        // When the coroutine throws, the value passed here is a mere placeholder, so it is dropped
        // and out stays empty.
        if (!e) out = std::move(value);
    });
    io.run();
    // Has to come before the dereference below, since out holds nothing after a failure.
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}
// Separate from the template because a coroutine without a result completes with the exception
// pointer alone.
void run(asio::awaitable<void> body) {
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

TEST(ScanPlatformSupportTest, VersionAndMachineDecideOnlyWhereThePlatformIsChecked) {
    struct Case {
        PlatformRequirements requirements;
        OsVersion version;
        std::optional<std::string_view> model;
        ScanPlatformSupport expected;
    };
    // Under Checked, version 14.0 is enough and 13.6 is not. A virtual Mac loses the second entry
    // alone, but on 13.6 the version has already ruled out all four. MetByBuild accepts even
    // version 0.0 with no model name.
    const Case cases[] = {
        {PlatformRequirements::MetByBuild, {0, 0}, std::nullopt, kAll},
        {PlatformRequirements::Checked, {13, 6}, "Mac14,3", {false, false, false, false}},
        {PlatformRequirements::Checked, {14, 0}, "Mac14,3", kAll},
        {PlatformRequirements::Checked, {14, 0}, "VirtualMac2,1", {true, false, true, true}},
        {PlatformRequirements::Checked, {15, 1}, std::nullopt, kAll},  // unreadable: not virtual
        {PlatformRequirements::Checked, {13, 6}, "VirtualMac2,1", {false, false, false, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan_platform_support_for(c.requirements, c.version, c.model), c.expected)
            << c.version.to_string() << " " << c.model.value_or("(none)");
    }
    // This build stands in for the platform frameworks itself.
    EXPECT_EQ(scan_platform_support(), kAll);
}

TEST(RequestedScanModelsTest, FlagsCapabilitiesAndPlatformTogether) {
    struct Case {
        const char* name;
        std::vector<FeatureFlag> flags;
        bool capabilities;
        ScanPlatformSupport platform;
        std::vector<K> expected;
    };
    const std::vector<K> every(capabilities::kScanModelKinds.begin(),
                               capabilities::kScanModelKinds.end());
    // Capabilities and platform gate different models. Without capabilities SemanticTags,
    // SemanticEmbedding and ConvnextFusion drop out and both Dinov3 models stay; with four false
    // platform entries SemanticEmbedding alone stays, and a false second entry removes Dinov3Eye.
    const Case cases[] = {
        {"everything", kEveryFlag, true, kAll, every},
        {"no flag", {}, true, kAll, {}},
        {"no capability", kEveryFlag, false, kAll, {K::Dinov3Eye, K::Dinov3Mouth}},
        {"older system", kEveryFlag, true, {false, false, false, false}, {K::SemanticEmbedding}},
        {"virtual machine",
         kEveryFlag,
         true,
         {true, false, true, true},
         {K::SemanticTags, K::SemanticEmbedding, K::Dinov3Mouth, K::ConvnextFusion}},
        {"eye and fusion flags",
         flags_of({FeatureFlagKind::EyeModelV2, FeatureFlagKind::Learn2Rank}),
         true,
         kAll,
         {K::Dinov3Eye, K::ConvnextFusion}},
    };
    for (const auto& c : cases) {
        Fixture f(c.flags);
        // Fixture has granted every capability in its constructor, so this case has to withdraw
        // them again.
        if (!c.capabilities) f.caps->update({});
        EXPECT_EQ(requested_scan_models(c.platform, *f.context), c.expected) << c.name;
    }
}

TEST(EnsureScanModelsTest, WithoutAnEngineScansAreReadyAtOnceWithoutTheLock) {
    Fixture f(kEveryFlag);
    f.context->engine.reset();
    ASSERT_TRUE(f.warmup().lock.try_lock());  // held: a warm-up that took it would hang
    run(ensure_scan_models(f.context));
    EXPECT_TRUE(f.warmup().ready.load());
    // No engine means the call returned before counting an attempt, unlike the empty request in
    // the next test, which counts one.
    EXPECT_EQ(f.warmup().attempts, 0u);
    f.warmup().lock.unlock();
}

TEST(EnsureScanModelsTest, AnEmptyRequestIsCompleteAtOnceAndSilent) {
    // Captures from Debug up, so that even a low-level record from the warm-up would break the
    // silence checked below.
    base::log::ScopedCapture capture(Level::Debug);
    Fixture f({});
    run(ensure_scan_models(f.context));
    EXPECT_TRUE(f.warmup().complete);
    EXPECT_TRUE(f.warmup().ready.load());
    EXPECT_EQ(f.warmup().attempts, 1u);
    EXPECT_TRUE(f.take_events().empty());
    for (const auto& r : capture->records())
        EXPECT_NE(r.target, "tavo_revera_engin::scan::models") << r.message;
}

TEST(EnsureScanModelsTest, WarmsEachModelOnceAndTheEngineAnnouncesEveryChange) {
    base::log::ScopedCapture capture(Level::Info);
    // The roots hold a program for the mouth model and none for the eye model, so one warm-up
    // shows both a usable and an unusable outcome.
    Fixture f(flags_of({FeatureFlagKind::EyeModelV2, FeatureFlagKind::MouthModelV2}),
              {{"dinov3_mouth", "prog_mouth17"}});
    run(ensure_scan_models(f.context));
    // Both models are announced as loading before either settles, and the outcomes then follow in
    // the order of the request.
    EXPECT_EQ(f.take_events(), (std::vector<Event>{{K::Dinov3Eye, S::Loading},
                                                   {K::Dinov3Mouth, S::Loading},
                                                   {K::Dinov3Eye, S::Failed},
                                                   {K::Dinov3Mouth, S::Loaded}}));
    // Complete means that each requested model has an outcome, not that it is usable: the failed
    // eye model doesn't hold scans back.
    EXPECT_TRUE(f.warmup().complete);
    EXPECT_TRUE(f.warmup().ready.load());
    EXPECT_TRUE(capture->contains(Level::Info, "scan model dinov3_eye unavailable in "));
    EXPECT_TRUE(capture->contains(Level::Info, "scan model dinov3_mouth ready in "));
    EXPECT_TRUE(capture->contains(Level::Info, "scan models ready: 1/2 usable in "));

    // Settled: later calls pass through, and a model already attempted yields no event.
    run(ensure_scan_models(f.context));
    EXPECT_EQ(f.warmup().attempts, 1u);
    // Asks for the models in reverse to show that the outcomes follow the caller's order and come
    // from the settled states, with no second priming.
    const auto outcomes =
        run(warm_scan_models(f.engine, {K::Dinov3Mouth, K::Dinov3Eye}, f.context));
    EXPECT_EQ(outcomes,
              (std::vector<std::pair<K, bool>>{{K::Dinov3Mouth, true}, {K::Dinov3Eye, false}}));
    EXPECT_TRUE(f.take_events().empty());
    EXPECT_EQ(f.primed_count(K::Dinov3Eye), 1);
    EXPECT_EQ(f.primed_count(K::Dinov3Mouth), 1);
}

TEST(EnsureScanModelsTest, ASetThatLostAModelToAPanicIsTriedOnceMore) {
    base::log::ScopedCapture capture(Level::Warn);
    // No programs are given, so the mouth model settles as failed, while the eye model throws and
    // gets no outcome at all.
    Fixture f(flags_of({FeatureFlagKind::EyeModelV2, FeatureFlagKind::MouthModelV2}));
    f.priming[K::Dinov3Eye] = Priming::Throws;

    run(ensure_scan_models(f.context));
    // The eye model goes back to not loaded; the mouth model settles.
    EXPECT_EQ(f.take_events(), (std::vector<Event>{{K::Dinov3Eye, S::Loading},
                                                   {K::Dinov3Mouth, S::Loading},
                                                   {K::Dinov3Eye, S::NotLoaded},
                                                   {K::Dinov3Mouth, S::Failed}}));
    EXPECT_FALSE(f.warmup().complete);
    // After a first incomplete attempt scans are still held, because the set gets one more try.
    EXPECT_FALSE(f.warmup().ready.load());
    // Being back at not loaded is what lets the next attempt prime this model again; a failed
    // state would have settled it.
    EXPECT_EQ(f.engine->scan_model_state(K::Dinov3Eye), S::NotLoaded);
    std::vector<base::log::Record> warnings;
    for (const auto& r : capture->records())
        if (r.target == "tavo_revera_engin::scan::models") warnings.push_back(r);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].message.starts_with(
        "scan model dinov3_eye warm-up task failed (panic or cancel): task "));
    EXPECT_TRUE(warnings[0].message.ends_with(" panicked with message \"priming blew up\""));

    // The second try fails the same way, and still the scans go ahead.
    run(ensure_scan_models(f.context));
    EXPECT_EQ(f.primed_count(K::Dinov3Eye), 2);
    EXPECT_EQ(f.primed_count(K::Dinov3Mouth), 1);  // settled the first time
    EXPECT_FALSE(f.warmup().complete);
    EXPECT_TRUE(f.warmup().ready.load());
    EXPECT_EQ(f.warmup().attempts, 2u);

    // The two tries are used up, so a third call goes straight through and the count of eye
    // primings stays at 2.
    run(ensure_scan_models(f.context));
    EXPECT_EQ(f.primed_count(K::Dinov3Eye), 2);
}

TEST(EnsureScanModelsTest, ANewRequestedSetHoldsScansUntilItIsWarmed) {
    Fixture f(flags_of({FeatureFlagKind::MouthModelV2}));
    run(ensure_scan_models(f.context));
    ASSERT_TRUE(f.warmup().ready.load());

    // Set before the flags change, so the first priming of the eye model already blocks.
    f.priming[K::Dinov3Eye] = Priming::Blocks;
    f.context->flags.replace(
        flags_of({FeatureFlagKind::MouthModelV2, FeatureFlagKind::EyeModelV2}));
    testing::LoopThread loop;
    auto task = spawn_scan_task(loop.io().get_executor(), ensure_scan_models(f.context));
    // Once the eye model's priming has been counted, the warm-up is under way and can't finish
    // until unblock is set, so the checks below see it halfway.
    ASSERT_TRUE(testing::eventually([&] { return f.primed_count(K::Dinov3Eye) == 1; }));
    EXPECT_FALSE(f.warmup().ready.load());
    // The first set had used one attempt too; reading 1 here rather than 2 shows that the count
    // starts over for a new set.
    EXPECT_EQ(f.warmup().attempts, 1u);
    // A photo scan meanwhile waits behind the warm-up.
    auto second = spawn_scan_task(loop.io().get_executor(), ensure_scan_models(f.context));
    // Must come before the two receives, since both tasks depend on the blocked priming and would
    // otherwise time out.
    f.unblock.set_value();
    EXPECT_EQ(task.outcome.recv_for(testing::kHang).status(), base::RecvStatus::Value);
    EXPECT_EQ(second.outcome.recv_for(testing::kHang).status(), base::RecvStatus::Value);
    EXPECT_TRUE(f.warmup().ready.load());
    EXPECT_TRUE(f.warmup().complete);
    // The second task added neither an attempt nor a priming: by the time it got its turn the set
    // was complete.
    EXPECT_EQ(f.warmup().attempts, 1u);
    EXPECT_EQ(f.primed_count(K::Dinov3Eye), 1);
    loop.finish();
}

TEST(EnsureScanModelsTest, AnAbandonedEngineBuildFailsTheWarmUpAndReleasesTheLock) {
    base::log::ScopedCapture capture(Level::Warn);
    sentry_util::testing::ScopedRecordingClient reports;
    Fixture f(flags_of({FeatureFlagKind::MouthModelV2}), {}, kAll, /*publish=*/false);
    f.slot.reset();  // the build ends without an engine

    // The failure reaches the caller as an exception; the next check shows that the lock was
    // released while it unwound.
    EXPECT_THROW(run(ensure_scan_models(f.context)), std::runtime_error);
    EXPECT_TRUE(f.warmup().lock.try_lock());
    f.warmup().lock.unlock();
    EXPECT_FALSE(f.warmup().complete);
    EXPECT_FALSE(f.warmup().ready.load());
    // The attempt is counted although no model was reached, so the background try below brings the
    // count to 2.
    EXPECT_EQ(f.warmup().attempts, 1u);

    // In the background the failure is logged and reported.
    testing::LoopThread loop;
    spawn_scan_model_warmup(loop.io().get_executor(), f.context);
    ASSERT_TRUE(testing::eventually([&] { return reports->reports().size() == 1; }));
    // Waits for the background task to end, so that the log records and the attempt count read
    // below are final.
    loop.finish();
    const std::string expected_end =
        "panicked with message \"engine build task dropped without resolving the handle\"";
    EXPECT_TRUE(reports->reports()[0].ends_with(expected_end)) << reports->reports()[0];
    bool logged = false;
    for (const auto& r : capture->records()) {
        if (r.message.starts_with("scan model warm-up task failed (panic or cancel): task ") &&
            r.message.ends_with(expected_end))
            logged = true;
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(f.warmup().attempts, 2u);
}

TEST(PrewarmScanModelsTest, WithoutAnEngineItEndsAtOnce) {
    Fixture f(kEveryFlag);
    f.context->engine.reset();
    run(prewarm_scan_models(f.context));
    EXPECT_TRUE(f.take_events().empty());
}

TEST(PrewarmScanModelsTest, WarmsWhatIsRequestedAndMoreOnEachChangeUntilAllFiveHaveAnOutcome) {
    base::log::ScopedCapture capture(Level::Info);
    Fixture f(flags_of({FeatureFlagKind::MouthModelV2}), {{"dinov3_mouth", "prog_mouth17"}});
    // Without capabilities the mouth model's flag alone takes effect, which makes the first
    // request exactly one model.
    f.caps->update({});  // nothing that needs a capability yet
    testing::LoopThread loop;
    auto task = spawn_scan_task(loop.io().get_executor(), prewarm_scan_models(f.context));
    ASSERT_TRUE(testing::eventually(
        [&] { return f.engine->scan_model_state(K::Dinov3Mouth) == S::Loaded; }));
    EXPECT_TRUE(capture->contains(Level::Info, "pre-warming 1 scan model(s)"));

    // A flag change adds the eye model; the capabilities then bring the other three, after
    // more changes than the broadcast keeps (the receiver lags, which counts as a change).
    f.context->flags.replace(kEveryFlag);
    // Waiting here makes the eye model settle from the flag change alone, before the capabilities
    // start to change.
    ASSERT_TRUE(
        testing::eventually([&] { return f.engine->scan_model_state(K::Dinov3Eye) == S::Failed; }));
    // Even steps grant the models and odd steps withdraw them. Step 19 leaves them withdrawn, so
    // the update after the loop is what guarantees that the final state has them.
    for (int i = 0; i < 20; ++i)
        f.caps->update(i % 2 == 0 ? kEveryModel : capabilities::AvailableModels{});
    f.caps->update(kEveryModel);
    // The task ends by itself once the five models have an outcome; nothing here cancels it.
    EXPECT_EQ(task.outcome.recv_for(testing::kHang).status(), base::RecvStatus::Value);
    EXPECT_TRUE(capture->contains(Level::Info, "scan model pre-warm complete"));
    for (auto kind : capabilities::kScanModelKinds) {
        // The mouth model is the one with a program in the roots, so the other four settle as
        // failed, which still counts as an outcome.
        EXPECT_EQ(f.engine->scan_model_state(kind), kind == K::Dinov3Mouth ? S::Loaded : S::Failed)
            << capabilities::scan_model_name(kind);
        // One priming per model, despite more than twenty changes: models that are already settled
        // are not warmed again.
        EXPECT_EQ(f.primed_count(kind), 1) << capabilities::scan_model_name(kind);
    }
    loop.finish();
}

}  // namespace
}  // namespace tavo::engine::scan
