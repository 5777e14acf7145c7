// The start-up jobs: building and publishing the inference engine, the DNG Converter
// pre-download, and the auto pre-edit sweep as start-up and the debouncer run it.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "engine/lib/startup_jobs.hpp"
#include "engine/sentry_util/tests/recording_client.hpp"
#include "ml/scan_models.hpp"
#include "ml/tests/model_fixtures.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::lib {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::log::Level;

// Runs the context in short slices on the calling thread and tests `done` between them, so `done`
// may read plain variables that coroutines of this context write. After 20 seconds it returns
// without an error, which is why callers check their condition again afterwards.
template <typename Done>
void run_until(asio::io_context& ctx, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // A context that has run out of work is stopped, and run_for() would then return at once
        // without running handlers posted since. restart() has to come first.
        if (ctx.stopped()) ctx.restart();
        ctx.run_for(5ms);
    }
}

// The platform is made up, so the outcome does not depend on the host. No model is announced yet,
// and the people filter therefore starts unavailable.
std::shared_ptr<capabilities::Capabilities> make_capabilities() {
    return std::make_shared<capabilities::Capabilities>(
        capabilities::PlatformInfo{12, 0, 8, capabilities::OsKind::Linux,
                                   capabilities::ArchKind::X86_64},
        capabilities::PlatformRequirements::MetByBuild);
}
// Turns the people filter on by announcing its model as available, and off by announcing an empty
// set.
void people_filter(capabilities::Capabilities& caps, bool on) {
    caps.update(on ? capabilities::AvailableModels{"face_embedding_v2"}
                   : capabilities::AvailableModels{});
}

// Holds what the engine job needs and calls it on the test's own thread, so engine() and `exits`
// can be read as soon as run() returns. Coroutines that the job leaves on `ctx` make no progress
// until the test runs that context.
struct EngineJob {
    // The pool is joined before the context goes, so that no finished job wakes a
    // coroutine of a context that no longer exists.
    asio::io_context ctx;
    std::shared_ptr<base::BlockingPool> blocking = std::make_shared<base::BlockingPool>("job");
    std::pair<ml::InferenceEngineSlotSender, ml::InferenceEngineSlot> slot =
        ml::make_inference_engine_slot();
    // Statuses the job would have ended the process with, in order. Because the recorded exit
    // returns, the test can go on and look at the slot after a fatal error.
    std::vector<int> exits;

    // Drops the engine, which stops its listener, and lets the listener end.
    ~EngineJob() {
        // Sending null takes the engine out of the slot. The context may have stopped by now, so
        // it is restarted before the listener gets its chance to finish.
        slot.first.send(nullptr);
        ctx.restart();
        ctx.run_for(10s);  // returns as soon as no work is left
    }

    void run(std::shared_ptr<capabilities::Capabilities> caps, const ml::ModelDirs& dirs,
             ml::InferenceEngine::ScanModelListener listener = {}) {
        InferenceEngineJobOptions options;
        options.scan_model_listener = std::move(listener);
        options.model_dirs = dirs;
        options.exit_process = [this](int status) { exits.push_back(status); };
        build_inference_engine_job(std::move(caps), slot.first, {ctx.get_executor(), blocking, {}},
                                   std::move(options));
    }
    // Null until the job has published an engine, and again after the destructor's null has been
    // sent.
    std::shared_ptr<ml::InferenceEngine> engine() const { return slot.second.borrow(); }
};

TEST(InferenceEngineJobTest, ThePublishedEngineAnnouncesScanModelChanges) {
    ml::testing::ModelRoots roots;  // no program model: priming settles each as unusable
    // Declared before `job`, so that it outlives the engine whose listener writes to it.
    std::vector<std::pair<capabilities::ScanModelKind, ml::ScanModelState>> seen;
    EngineJob job;
    job.run(make_capabilities(), roots.dirs(),
            [&](capabilities::ScanModelKind kind, ml::ScanModelState state) {
                seen.emplace_back(kind, state);
            });
    ASSERT_NE(job.engine(), nullptr);
    // Queueing announces Loading. Priming then finds no model file, announces Failed and returns
    // false, which gives the two expected entries in this order.
    EXPECT_TRUE(job.engine()->try_queue_scan_model(capabilities::ScanModelKind::Dinov3Mouth));
    EXPECT_FALSE(ml::prime_scan_model(*job.engine(), capabilities::ScanModelKind::Dinov3Mouth));
    using K = capabilities::ScanModelKind;
    using S = ml::ScanModelState;
    const std::vector<std::pair<K, S>> expected = {{K::Dinov3Mouth, S::Loading},
                                                   {K::Dinov3Mouth, S::Failed}};
    EXPECT_EQ(seen, expected);
    job.engine()->set_scan_model_listener(nullptr);
}

TEST(InferenceEngineJobTest, PublishesTheEngineAndLoadsFaceEmbeddingWhenPeopleFilterComesOn) {
    base::log::ScopedCapture capture(Level::Info);
    ml::testing::ModelRoots roots;
    roots.add_engine_models(/*face_embedding=*/true);
    auto caps = make_capabilities();
    EngineJob job;
    job.run(caps, roots.dirs());

    ASSERT_NE(job.engine(), nullptr);
    EXPECT_TRUE(job.exits.empty());
    // The model file is present, but the filter is off, so the engine comes up without this model.
    // The one background task is the listener waiting for the capability to turn on.
    EXPECT_EQ(job.engine()->face_embedding_v2(), nullptr);
    EXPECT_EQ(job.engine()->background_task_count(), 1u);
    EXPECT_TRUE(capture->contains(Level::Info,
                                  "PeopleFilter capability unavailable at engine "
                                  "construction; face_embedding_v2 will load when "
                                  "the capability flips on."));
    // regex_match() has to cover the entire message, with three decimals as in "inference engine
    // ready in 12.345ms".
    const std::regex ready(R"(inference engine ready in [0-9]+\.[0-9]{3}ms)");
    bool ready_logged = false;
    for (const auto& r : capture->records()) ready_logged |= std::regex_match(r.message, ready);
    EXPECT_TRUE(ready_logged);

    // The change alone loads nothing: the listener is a coroutine on `ctx` and sees it once
    // run_until() runs that context.
    people_filter(*caps, true);
    run_until(job.ctx, [&] { return job.engine()->face_embedding_v2() != nullptr; });
    EXPECT_NE(job.engine()->face_embedding_v2(), nullptr);
}

TEST(InferenceEngineJobTest, AModelThatAppearsAfterConstructionWithPeopleFilterOnIsLoaded) {
    // People filter is on, but the model file lands only after construction looked for
    // it, as when the capability turns on between construction and the subscription: the
    // second look after subscribing starts the loader.
    base::log::ScopedCapture capture(Level::Info);
    ml::testing::ModelRoots roots;
    roots.add_engine_models(/*face_embedding=*/false);
    auto caps = make_capabilities();
    people_filter(*caps, true);
    EngineJob job;
    job.run(caps, roots.dirs());
    ASSERT_NE(job.engine(), nullptr);
    // No file was there during construction, so the model is missing although the capability is
    // already on. No further capability change follows, and the load below has to come from the
    // loader that is already waiting to run.
    EXPECT_EQ(job.engine()->face_embedding_v2(), nullptr);
    // The loader was spawned on the runtime, which has not run yet.
    roots.add("face_embedding_v2");
    run_until(job.ctx, [&] { return job.engine()->face_embedding_v2() != nullptr; });
    EXPECT_NE(job.engine()->face_embedding_v2(), nullptr);
}

TEST(InferenceEngineJobTest, ABrokenModelIsFatal) {
    base::log::ScopedCapture capture(Level::Info);
    sentry_util::testing::ScopedRecordingClient reports;
    ml::testing::ModelRoots roots;
    roots.add_engine_models(false);
    // Eight bytes that form no model. The other engine models are in place, so the failure can be
    // pinned to this name.
    roots.add_bytes("mouth", {1, 2, 3, 4, 5, 6, 7, 8});
    EngineJob job;
    job.run(make_capabilities(), roots.dirs());
    EXPECT_EQ(job.exits, std::vector<int>{1});
    // A failed build leaves the slot empty; no partly built engine is published.
    EXPECT_EQ(job.engine(), nullptr);
    EXPECT_TRUE(capture->contains(Level::Error,
                                  "Fatal: failed to create inference engine: Failed to build the "
                                  "session of model mouth: "));
    ASSERT_EQ(reports->reports().size(), 1u);
    // The report starts with the cause itself, without the "Fatal: failed to create inference
    // engine: " that the log line puts in front.
    EXPECT_TRUE(reports->reports()[0].starts_with("Failed to build the session of model mouth"));
}

TEST(InferenceEngineJobTest, ASpawnedJobRunsOnItsPoolAndEndingThePoolWaitsForIt) {
    ml::testing::ModelRoots roots;
    roots.add_engine_models(false);
    asio::io_context ctx;
    auto pool = std::make_shared<base::BlockingPool>("job");
    // Watches the pool without keeping it alive, so that expired() can show that nobody else held
    // a reference.
    const std::weak_ptr<base::BlockingPool> weak = pool;
    auto [tx, rx] = ml::make_inference_engine_slot();
    InferenceEngineJobOptions options;
    options.model_dirs = roots.dirs();
    spawn_inference_engine_job(make_capabilities(), std::move(tx), {ctx.get_executor(), pool, {}},
                               options);
    // The job holds no reference to the pool it runs on: dropping the owner's reference
    // ends the pool here, after the job has published the engine.
    pool.reset();
    EXPECT_TRUE(weak.expired());
    // The sender was moved into the job, but the receiver still yields the last value sent. `ctx`
    // never runs in this test, so the background task counted below has been spawned but has not
    // advanced.
    const auto engine = rx.borrow();
    ASSERT_NE(engine, nullptr);
    for (auto name : ml::kEagerModels) EXPECT_NE(engine->model(name), nullptr) << name;
    EXPECT_EQ(engine->background_task_count(), 1u);
}

// Runs the job with the process's own exit on a model root whose `eyes` is empty.
void run_with_the_default_exit(const ml::ModelDirs& dirs) {
    auto caps = make_capabilities();
    asio::io_context ctx;
    auto pool = std::make_shared<base::BlockingPool>("x");
    ml::EngineRuntime runtime{ctx.get_executor(), pool, {}};
    auto [tx, rx] = ml::make_inference_engine_slot();
    InferenceEngineJobOptions options;
    options.model_dirs = dirs;
    // exit_process is left unset, so a fatal error takes the default way out and does not return
    // here.
    build_inference_engine_job(caps, tx, runtime, options);
    // Reached only if the job returns. Status 0 then differs from the expected 1 and makes the
    // death test fail.
    std::exit(0);
}

TEST(InferenceEngineJobDeathTest, TheDefaultExitEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ml::testing::ModelRoots roots;
    // The child makes roots of its own and leaves through quick_exit(), which runs no
    // destructor: it removes them on its way out.
    static std::filesystem::path made;
    // The handler has to be a plain function pointer and so cannot capture anything, which is why
    // the path lives in a static variable. It is set before the handler is registered.
    made = roots.root();
    std::at_quick_exit([] {
        // The error_code overload reports a failed removal through `ec` rather than by throwing,
        // since an exception leaving an exit handler would terminate the process.
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    roots.add_engine_models(false);
    roots.add_bytes("eyes", {}, /*obfuscated=*/false);
    EXPECT_EXIT(run_with_the_default_exit(roots.dirs()), ::testing::ExitedWithCode(1), "");
}

// An installer whose runs finish when the test opens the gate, counting its runs.
class GatedInstaller final : public edit::DngConverterInstaller {
  public:
    explicit GatedInstaller(base::Result<edit::DngConverterInstallation> outcome)
        : outcome_(std::move(outcome)), gate_(base::watch::channel(false)) {}
    asio::awaitable<base::Result<edit::DngConverterInstallation>> install(
        const fs::path&, const edit::DngConverterRelease&) override {
        // Counted on entry, before the wait, so a second run would show up even while the gate is
        // closed.
        ++runs;
        // Reading marks the current value as seen, so the wait that follows wakes on the next
        // change. If the gate is already open, the loop ends without waiting.
        auto rx = gate_.first.subscribe();
        while (!rx.borrow_and_update()) co_await base::async_changed(rx);
        co_return outcome_;
    }
    void open() { gate_.first.send(true); }
    std::atomic<int> runs{0};

  private:
    base::Result<edit::DngConverterInstallation> outcome_;
    std::pair<base::watch::Sender<bool>, base::watch::Receiver<bool>> gate_;
};

std::shared_ptr<EditEnvironment> edit_environment(std::shared_ptr<GatedInstaller> installer) {
    auto env = std::make_shared<EditEnvironment>();
    // Nothing exists at this path, so the converter does not count as installed and the installer
    // is asked. The program path is derived from the folder, so both must be changed together, as
    // later tests do.
    env->dng_converter.install_dir = "/nonexistent/dng-converter/x";
    env->dng_converter.program = edit::dng_converter_executable(env->dng_converter.install_dir);
    if (installer) env->dng_converter.set_installer(std::move(installer));
    return env;
}

TEST(PreDownloadTest, AFailedInstallationIsLoggedWithItsCauseAndAnEditWaitsForTheSameRun) {
    base::log::ScopedCapture capture(Level::Info);
    auto installer = std::make_shared<GatedInstaller>(base::Error("server answered 503"));
    auto env = edit_environment(installer);
    asio::io_context ctx;
    bool job_done = false;
    asio::co_spawn(
        ctx,
        [env, &job_done]() -> asio::awaitable<void> {
            co_await pre_download_dng_converter(env);
            job_done = true;
        },
        asio::detached);
    // Gives the pre-download time to reach the closed gate, so that the edit below arrives while
    // the installation is in progress.
    ctx.run_for(20ms);
    // An edit asks for the converter while the pre-download holds the installation.
    std::optional<base::Result<fs::path>> edit;
    asio::co_spawn(
        ctx,
        [env, &edit]() -> asio::awaitable<void> {
            edit = co_await env->dng_converter.dng_converter_path();
        },
        asio::detached);
    // The waiting coroutine may leave the context without runnable work and hence stopped, so it
    // is restarted for the newly spawned edit.
    ctx.restart();
    ctx.run_for(20ms);
    installer->open();
    run_until(ctx, [&] { return job_done && edit; });
    ASSERT_TRUE(job_done && edit);
    // One run for two callers shows that the edit joined the installation in progress, and both
    // received its error.
    EXPECT_EQ(installer->runs.load(), 1);
    EXPECT_FALSE(edit->ok());

    std::vector<std::string> lines;
    for (const auto& r : capture->records()) {
        // Keeps lines of other modules out of the exact comparison below, which also shows that
        // the failed edit adds no line under this target.
        if (r.target == "tavo_revera_engin") lines.push_back(r.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "pre-downloading DNG Converter...",
                         "DNG Converter failed to download on launch: Failed to download DNG "
                         "Converter: server answered 503"}));
}

TEST(PreDownloadTest, AnInstallationInPlaceCompletesWithoutADownload) {
    base::log::ScopedCapture capture(Level::Info);
    auto env = edit_environment(nullptr);  // this platform's installer
    const fs::path dir = fs::temp_directory_path() / ("dng-" + base::Uuid::new_v4().to_simple());
    env->dng_converter.install_dir = dir;
    env->dng_converter.program = edit::dng_converter_executable(dir);
    fs::create_directories(env->dng_converter.program.parent_path());
    // The file's presence is what matters. The temporary stream closes it at the end of the
    // statement, before the job looks for it.
    std::ofstream(env->dng_converter.program) << "#!/bin/sh\n";

    asio::io_context ctx;
    spawn_pre_download_dng_converter(ctx.get_executor(), env);
    // Waiting for either word ends the loop early on a failure too, instead of after the full 20
    // seconds.
    run_until(ctx, [&] { return capture->contains("complete") || capture->contains("failed"); });
    EXPECT_TRUE(capture->contains(Level::Info, "pre-downloading DNG Converter..."));
    EXPECT_TRUE(capture->contains(Level::Info, "...pre-downloading of DNG Converter complete"));
    EXPECT_EQ(capture->count(Level::Error), 0u);
    fs::remove_all(dir);
}

TEST(PreDownloadTest, ThePlatformsKnownAbsenceIsOneInfoLineAndNoError) {
    base::log::ScopedCapture capture(Level::Info);
    auto env = edit_environment(nullptr);  // this platform's installer, nothing installed
    const fs::path dir = fs::temp_directory_path() / ("dng-" + base::Uuid::new_v4().to_simple());
    env->dng_converter.install_dir = dir;
    // The folder is named but not created, so nothing counts as installed; the last check confirms
    // that the job did not create it either.
    env->dng_converter.program = edit::dng_converter_executable(dir);

    asio::io_context ctx;
    spawn_pre_download_dng_converter(ctx.get_executor(), env);
    run_until(ctx, [&] { return capture->contains("not available"); });
    std::vector<std::string> lines;
    for (const auto& r : capture->records()) {
        if (r.target == "tavo_revera_engin") lines.push_back(r.message);
    }
    // The exact list shows that the usual "pre-downloading" line is left out when there is nothing
    // to fetch.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "DNG Converter is not available, nothing to pre-download: no DNG "
                         "Converter release is published for Linux, and none is installed in " +
                         dir.string()}));
    EXPECT_EQ(capture->count(Level::Error), 0u);
    EXPECT_FALSE(fs::exists(dir));
}

TEST(StartupSweepTest, StartUpSweepsEverythingAndTheDebouncedSweepSparesItsProject) {
    query::testing::TestDb db;
    auto env = std::make_shared<EditEnvironment>();
    env->edit_workspace_dir = fs::path(db.path()).parent_path() / "workspace";
    const fs::path root = env->edit_workspace_dir / "auto-pre-edit";
    // The id is never added to the database, so its folder belongs to no known project and
    // survives only while a sweep is told to spare it.
    const auto kept = base::Uuid::new_v4();
    fs::create_directories(root / kept.to_simple());
    std::ofstream(root / "stray.txt") << "x";

    auto context = make_sweep_context(
        db.pool(), *env, std::make_shared<scan::project::pre_edit::StyledRenderService>(),
        std::make_shared<base::BlockingPool>("sweep"));
    asio::io_context ctx;
    auto sweep = debounced_sweep(context);
    bool done = false;
    asio::co_spawn(
        ctx,
        [&sweep, kept, &done]() -> asio::awaitable<void> {
            co_await sweep(kept);
            done = true;
        },
        asio::detached);
    run_until(ctx, [&] { return done; });
    EXPECT_TRUE(fs::exists(root / kept.to_simple()));
    // The stray file's removal proves that the sweep did its work, so the surviving folder was
    // spared and not merely overlooked.
    EXPECT_FALSE(fs::exists(root / "stray.txt"));

    spawn_startup_sweep(ctx.get_executor(), context, env->edit_workspace_dir / "derived-data");
    // The start-up sweep is given no project to spare and hands back nothing to wait on, so the
    // test watches for its effect on the disk.
    run_until(ctx, [&] { return !fs::exists(root / kept.to_simple()); });
    EXPECT_FALSE(fs::exists(root / kept.to_simple()));
}

}  // namespace
}  // namespace tavo::engine::lib
