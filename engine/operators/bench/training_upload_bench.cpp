// A style's training upload stage over 1,000 edited catalog photos (small generated DNGs):
// each photo staged, given its catalog develop settings and converted by the stand-in DNG
// converter, then streamed to a local fake cloud whose sharelink requires every one of them
// once; and the progress reports of a 3,000-photo pass (the schedule, the estimate and the
// event built for each report).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/stop.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/tests/temp_dir.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "edit/style/cloud_client.hpp"
#include "engine/operators/edit/training_upload.hpp"
#include "engine/sse/edit_events.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "rurerizivo/tests/support/index_build_fixture.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;
namespace ops = engine::operators;
namespace training = tavo::edit::training;
using cloud::testing::FakeReply;

// Prepares the photos, the catalog and a fake cloud with one sharelink; run() then sends
// everything through the upload stage. The status handler captures this, so the fixture must stay
// at one address.
struct TrainingUploadFixture {
    explicit TrainingUploadFixture(int photos) {
        catalog = rurerizivo::testing::write_edited_catalog(
            dir.path() / "photos", {{photos, "s = { Exposure2012 = 0.5 }", false}});
        libraw::testing::DngLayout layout;
        // Generated once and written under every photo's name, so the files differ in path and id
        // but not in content.
        const auto dng = libraw::testing::make_dng(layout).bytes;
        for (int n = 1; n <= photos; ++n) {
            training::TrainingFile file;
            file.lrcat_path = catalog;
            // Ids start at 20001 for the first photo.
            file.source.image_id = 20000 + n;
            file.source.image_uuid = base::Uuid::new_v4();
            file.source.file_path =
                dir.path() / "photos" / "Shoot" / "Ceremony" / fmt::format("IMG_{:05}.CR3", n);
            libraw::testing::write_file(file.source.file_path, dng);
            files.push_back(std::move(file));
        }
        fake.act_as_object_store();
        const std::string status =
            fmt::format("/api/select/projects/{}/relationships/sharelinks/{}/status",
                        style.to_hyphenated(), sharelink.to_hyphenated());
        // The first look after a reset lists every photo as required, and later looks list none,
        // which tells the uploader that nothing is missing any more. The post-increment returns
        // the old value, so only the look that finds 0 builds the list.
        fake.answer("GET", status, [this](const cloud::testing::SeenRequest&) {
            std::string assets;
            if (looks++ == 0) {
                for (const auto& file : files) {
                    // The comma is added only once something precedes the entry, so the joined
                    // text is a valid JSON array body. Doubled braces are literal ones in the
                    // format string.
                    assets += fmt::format(
                        R"({}{{"data":{{"type":"assets","id":"a","attributes":{{"asset-id":"{}","upload-url":"{}/bucket/{}"}}}}}})",
                        assets.empty() ? "" : ",", file.asset_id().to_hyphenated(), fake.base_url(),
                        file.asset_id().to_hyphenated());
                }
            }
            return FakeReply::json(
                200, fmt::format(R"({{"data":{{"type":"status","id":"{}","attributes":)"
                                 R"({{"server-status":"sharelink_process_waiting_for_assets",)"
                                 R"("required-assets":[{}]}}}}}})",
                                 sharelink.to_hyphenated(), assets));
        });
        auto environment = std::make_shared<engine::scan::EditEnvironment>();
        environment->edit_workspace_dir = dir.path() / "edit";
        environment->derived_data_dir = dir.path() / "edit";
        environment->converter = std::make_shared<tavo::edit::ProgramDngConverter>(
            TAVO_DNG_CONVERT_BINARY, std::chrono::minutes(2));
        env = environment;
        auto client = tavo::edit::style::build_cloud_http_client(
            {fake.base_url() + "/", std::nullopt}, "bench-token");
        cloud = std::move(client).value();
    }

    base::Result<void> run() {
        // Without this reset a second run would be told at its first look that nothing is required
        // and would upload no photo.
        looks = 0;
        training::SharelinkUploadTiming instant;
        // Replaces the waits between status looks with a coroutine that returns at once.
        instant.sleep = [](std::chrono::seconds) -> boost::asio::awaitable<void> { co_return; };
        ops::edit::TrainingUploadServices services{
            cloud, blocking, runtime.executor(), env, style, nullptr, instant, {}, {}};
        training::TrainingUploadTarget target;
        // Copied rather than moved, because the status handler still reads files and a further run
        // needs them again.
        target.files = files;
        target.project.project.id = style;
        target.project.sharelink_id = sharelink;
        // Preparation returns a callable that takes the target and yields the coroutine to run. It
        // is kept in a local variable, and the wait ends before that variable is destroyed, so it
        // outlives the upload.
        auto stage = ops::edit::prepare_upload_training_data(std::move(services));
        return base::spawn_task(runtime.executor(), stage(std::move(target)), "bench upload")
            .wait();
    }

    // Members are destroyed in reverse order, so the directory goes last, after the threads and
    // the cloud that may still use its files.
    base::testing::TempDir dir{"training-upload-bench"};
    fs::path catalog;
    std::vector<training::TrainingFile> files;
    cloud::testing::FakeCloud fake;
    base::Uuid style = base::Uuid::new_v4();
    base::Uuid sharelink = base::Uuid::new_v4();
    // Changed by the status handler and reset by run(), which may be on different threads.
    std::atomic<int> looks{0};
    engine::scan::EngineSettings env;
    std::shared_ptr<const cloud::CloudApi> cloud;
    std::shared_ptr<base::BlockingPool> blocking =
        std::make_shared<base::BlockingPool>("training-upload-bench", 32);
    // Declared last so that it is destroyed first, while everything its tasks refer to still
    // exists.
    base::ThreadPool runtime{"training-upload-bench", 4};
};

// The setup, which writes every photo, is outside the timed loop. One iteration covers the whole
// stage, from staging to the last confirmed upload.
void BM_PrepareAndUploadTrainingPhotos(benchmark::State& state) {
    const int photos = static_cast<int>(state.range(0));
    TrainingUploadFixture fixture(photos);
    for (auto _ : state) {
        auto done = fixture.run();
        if (!done.ok()) {
            state.SkipWithError(done.error().chain().c_str());
            return;
        }
    }
    // The library multiplies the value by the iterations and divides by the elapsed time, so 1,000
    // photos in 20 seconds show as 50 per second.
    state.counters["photos_per_s"] = benchmark::Counter(
        static_cast<double>(photos), benchmark::Counter::kIsIterationInvariantRate);
    // Adds one for each PUT the cloud saw. The requests are not cleared between runs, so the
    // figure equals the uploads of one pass only because a single iteration is registered.
    std::size_t puts = 0;
    for (const auto& request : fixture.fake.requests()) puts += request.method == "PUT";
    state.counters["puts"] = static_cast<double>(puts);
}
// One iteration is enough for a run measured in seconds, and it keeps the photos from being
// generated again. Real time is needed since this thread only waits.
BENCHMARK(BM_PrepareAndUploadTrainingPhotos)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Walks a pass photo by photo without doing any photo work, so the time is that of the schedule,
// the estimates and the events. The listener is subscribed before the loop so that the events have
// a receiver.
void BM_TrainingProgressSchedule(benchmark::State& state) {
    const auto total = static_cast<std::uint64_t>(state.range(0));
    base::StopSource stop;
    auto notifier = engine::sse::SseNotifier::create(stop.token());
    auto listener = notifier->sender().subscribe();
    const base::Uuid style = base::Uuid::new_v4();
    std::uint64_t reports = 0;
    for (auto _ : state) {
        // Reset on each iteration, so the counter shows the reports of one pass and not their sum.
        reports = 0;
        for (std::uint64_t n = 1; n <= total; ++n) {
            // Asked for every photo, due or not, so the cost of the 3,000 checks is part of the
            // result.
            if (!engine::sse::training_progress_due(n, total)) continue;
            // The first argument follows the photo number by integer division: photo 25 gives 2
            // and photo 3,000 gives 300, while photos 1 to 9 give 0.
            const auto remaining = engine::sse::training_remaining_seconds(n / 10, n, total);
            engine::sse::notify_edit_training_preprocessing_progress(*notifier, style, n, total,
                                                                     remaining);
            ++reports;
        }
        // Empties the queue until a receive fails, so events do not pile up from one iteration to
        // the next. This is inside the timed loop and counts towards the result.
        while (listener.try_recv().ok()) {
        }
    }
    state.counters["reports"] = static_cast<double>(reports);
}
BENCHMARK(BM_TrainingProgressSchedule)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
