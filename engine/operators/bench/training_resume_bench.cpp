// One pass of the style resumption task over an account of 200 styles against the local
// fake cloud: every style waiting for one photo (listed, its manifest read, its upload
// prepared, sent and confirmed, one style after another), and every style already given up
// after three failures (listed and its manifest read only). The sharelink waits are instant.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/dng_convert.hpp"
#include "edit/style/cloud_client.hpp"
#include "edit/tests/training_fixture.hpp"
#include "edit/training/manifest.hpp"
#include "engine/operators/edit/training_resume.hpp"
#include "engine/operators/tests/training_resume_cloud.hpp"
#include "rurerizivo/lrcat_query/upload_failures.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;
namespace ops = engine::operators;
namespace training = tavo::edit::training;
using ops::resume_testing::CopyingConverter;
using ops::resume_testing::ResumeCloud;

// Also the item count per pass, so the reported rate is in styles.
constexpr int kStyles = 200;

// Sets up one account whose styles each have their own catalog, manifest and waiting link on the
// fake cloud, plus the threads that run a pass. Members are built in declaration order: cloud
// needs account, and work needs ioc.
struct ResumeFixture {
    base::testing::TempDir dir{"training-resume-bench"};
    base::Uuid account = base::Uuid::new_v4();
    ResumeCloud cloud{account};
    std::shared_ptr<engine::scan::EditEnvironment> env =
        std::make_shared<engine::scan::EditEnvironment>();
    boost::asio::io_context ioc;
    // Keeps the threads inside run() between passes, when the context has nothing to do.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        ioc.get_executor()};
    std::vector<std::thread> threads;
    ops::edit::ResumptionInputs inputs;
    std::vector<base::Uuid> styles;

    // With capped set, every style gets three recorded upload failures before the first pass;
    // otherwise the two setups are the same, so the benchmarks differ only in what the pass finds
    // in the manifests.
    explicit ResumeFixture(bool capped) {
        env->edit_workspace_dir = dir.path() / "edit";
        env->derived_data_dir = dir.path() / "edit" / "derived-data";
        env->converter = std::make_shared<CopyingConverter>();
        for (int s = 0; s < kStyles; ++s) {
            const base::Uuid style = base::Uuid::new_v4();
            styles.push_back(style);
            // Each style has its own catalog, c0 to c199, with a single photo, so a pass opens 200
            // separate manifests and none benefits from another's.
            const auto lrcat = training::testing::write_edited_indexed_catalog(
                dir.path(), env->derived_data_dir, "c" + std::to_string(s), {{1, 1}});
            const auto request = training::testing::training_request(lrcat, {1});
            const auto manifest =
                training::training_assets_manifest_path(env->edit_workspace_dir, style);
            (void)training::build_training_assets_manifest(
                manifest, style, {request},
                training::training_catalog_map({request}, env->derived_data_dir));
            // The asset ids are read back from the manifest just written, so the cloud waits for
            // exactly the ids that the pass will find there.
            std::vector<base::Uuid> ids;
            const auto files = training::read_manifest_training_files(manifest).value();
            for (const auto& file : files) {
                ids.push_back(file.asset_id());
            }
            cloud.add_style(style, ResumeCloud::Link::Waiting, ids);
            // The flag is part of the loop condition: without it the body never runs, with it
            // three failures are recorded in the style's manifest.
            for (int i = 0; capped && i < 3; ++i) {
                (void)rurerizivo::lrcat_query::record_upload_failure(
                    manifest, {std::nullopt, base::now_utc(), "earlier", 404});
            }
        }
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
        inputs.cloud = tavo::edit::style::build_cloud_http_client(
                           {cloud.fake.base_url() + "/", std::nullopt}, "t")
                           .value();
        inputs.account_id = account;
        inputs.environment = env;
        inputs.uploads = std::make_shared<ops::edit::UploadOperations>();
        inputs.blocking = std::make_shared<base::BlockingPool>("resume-bench", 4);
        inputs.executor = ioc.get_executor();
        // Finishes without suspending, whatever duration is asked for, so waits between looks at a
        // sharelink add nothing to the time.
        inputs.upload_timing.sleep = [](std::chrono::seconds) -> boost::asio::awaitable<void> {
            co_return;
        };
    }
    // The threads use ioc, a member, so they must be joined before the members are destroyed. The
    // context is not stopped; pending work is allowed to finish first.
    ~ResumeFixture() {
        work.reset();
        for (auto& t : threads) t.join();
    }
    // Blocks until the whole check is done, so passes never overlap.
    void pass() {
        (void)base::spawn_task(ioc.get_executor(), ops::edit::run_style_resumption_check(inputs),
                               "pass")
            .wait();
    }
    // The styles whose photo the last pass uploaded.
    [[nodiscard]] std::size_t uploaded() const {
        // Counts a style once however many uploads it received, so a repeated upload does not
        // raise the number.
        std::size_t n = 0;
        for (const auto& style : styles) n += cloud.puts(style) > 0 ? 1 : 0;
        return n;
    }
};

// Shared by both benchmarks. The fixture is built before the loop, and both the rearming and the
// check of the result sit in paused stretches, so only pass() is timed.
void run_pass(benchmark::State& state, bool capped) {
    // The pass's own log lines are not what is measured.
    base::log::ScopedCapture quiet(base::log::Level::Error);
    ResumeFixture fixture(capped);
    for (auto _ : state) {
        state.PauseTiming();
        // Has to come before each pass: the same fixture serves every iteration, and a style the
        // previous pass has finished must be ready to be handled again.
        fixture.cloud.rearm();
        state.ResumeTiming();
        fixture.pass();
        // A pass whose uploads failed would time only the failures.
        state.PauseTiming();
        // Uploading styles must all get through, 200 of 200, while given-up styles must upload
        // nothing. One upload in the capped case means the limit was not applied and the time
        // measures something else.
        const std::size_t expected = capped ? 0 : fixture.styles.size();
        if (fixture.uploaded() != expected) {
            state.SkipWithError(
                fmt::format("{} of {} styles uploaded", fixture.uploaded(), expected).c_str());
            return;
        }
        // Pairs with the pause above, so the timer is running again when the loop moves on.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kStyles);
}

void BM_ResumptionPassUploadingStyles(benchmark::State& state) { run_pass(state, false); }
void BM_ResumptionPassGivenUpStyles(benchmark::State& state) { run_pass(state, true); }

// The fixed iteration count keeps the library from calling the function repeatedly to find a
// suitable one, which would rebuild 200 catalogs each time. Real time is used because the work
// happens on other threads while this one waits.
BENCHMARK(BM_ResumptionPassUploadingStyles)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_ResumptionPassGivenUpStyles)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
