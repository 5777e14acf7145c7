// How long a cloud scan of 1,000 photos takes from the first upload to the last saved
// result, against a fake cloud service and object store on 127.0.0.1 that answer at once
// and turn each confirmed photo into a result two listings later. The service's pace is
// the scan's own: results are asked for every second and the project's status every five,
// so the figure is the engine's work plus those waits.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/concurrency/stop.hpp"
#include "base/concurrency/watch.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/fake_cloud_project.hpp"
#include "cloud/tests/run_sync.hpp"
#include "engine/scan/project/cloud_scan.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"
#include "engine/sse/notifier.hpp"
#include "features/active_asset_priority.hpp"
#include "image/util.hpp"
#include "query/tests/test_db.hpp"

namespace {

using namespace tavo;

// Each iteration builds its own database, photo folder and fake services with the timer paused,
// and the timer restarts just before the scan is run. Nothing carries over from one iteration to
// the next, so an earlier scan's rows or uploads cannot shorten a later one.
void BM_CloudScanEndToEnd(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto options = query::testing::TestDb::small_pool();
        options.pool.max_size = 16;
        query::testing::TestDb db(options);
        db.project(1, ", project_type, name", ", 1, 'Bench'");
        // mkdtemp overwrites the six trailing X characters in place, so the pattern has to be a
        // mutable string, and dir may be built from it only after the call.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "cloud-scan-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        const std::filesystem::path dir(pattern);
        // One flat image of 160 x 120 pixels at 3 bytes each, 57,600 bytes in all, is encoded
        // once. Every photo on disk then holds the same JPEG bytes.
        image::Rgb8Image pixels;
        pixels.width = 160;
        pixels.height = 120;
        pixels.pixels.assign(160 * 120 * 3, 90);
        const auto jpeg = image::encode_jpeg(pixels, 85).value();
        std::vector<data::AssetGroup> work;
        // A single transaction around the loop makes the inserts share one commit instead of
        // paying for one per photo.
        db.exec("BEGIN");
        for (int n = 0; n < count; ++n) {
            data::AssetGroup g;
            g.asset.id = base::Uuid::new_v4();
            // Zero padding to five digits gives IMG_00000.JPG up to IMG_00999.JPG for a count of
            // 1,000.
            g.asset.path = (dir / fmt::format("IMG_{:05}.JPG", n)).string();
            std::ofstream(g.asset.path, std::ios::binary)
                .write(reinterpret_cast<const char*>(jpeg.data()),
                       static_cast<std::streamsize>(jpeg.size()));
            data::File f;
            f.path = g.asset.path;
            f.file_type = data::FileType::JPEG;
            g.files.push_back(f);
            // The row takes the same id and path as the work-list entry, so what the scan saves by
            // id finds its row. The id's 32 hex digits form a 16-byte blob literal.
            db.exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, 0, '{}')",
                g.asset.id.to_simple(), query::testing::lit(1), g.asset.path));
            work.push_back(std::move(g));
        }
        db.exec("COMMIT");

        cloud::testing::FakeCloud service;
        cloud::testing::FakeCloud store;
        cloud::testing::FakeCloudProjects projects(service, store,
                                                   base::Uuid::new_v4().to_hyphenated(), 2);
        cloud::AuthStore auth;
        auth.set({"tok", "1", "user"});
        const std::string base_url = service.base_url();
        auto session = cloud::Session::create(
            boost::urls::url(boost::urls::parse_uri(base_url).value()), auth, std::nullopt);
        base::StopSource shutdown;
        auto notifier = engine::sse::SseNotifier::create(shutdown.token());
        auto context = engine::scan::testing::make_context(db.pool(), notifier);
        context->cloud = std::make_shared<const cloud::Session>(std::move(*session));
        // order_tx is not used again, but its binding keeps the channel's sender alive until the
        // iteration ends, past the end of the scan.
        auto [order_tx, order_rx] = base::watch::channel(engine::scan::ScanOrder{});
        engine::scan::ProjectScanInputs inputs;
        inputs.context = context;
        inputs.project_id = query::testing::uid(1);
        inputs.scan_order =
            std::make_shared<engine::scan::ScanOrderHandle>(engine::scan::ScanOrderHandle{
                order_rx, std::make_shared<features::ActiveAssetPriority>()});
        data::Project project;
        project.id = inputs.project_id;
        project.name = "Bench";
        project.project_type = data::ProjectType::Cloud;
        state.ResumeTiming();

        // The work list is moved into the scan, which is one reason it is rebuilt in every
        // iteration.
        auto scanned = cloud::testing::run_sync(
            engine::scan::project::run_cloud_scan(std::move(work), project, inputs));

        // Paused again so that deleting the photo folder does not count towards the scan's time.
        state.PauseTiming();
        if (!scanned.ok()) state.SkipWithError(scanned.error().chain().c_str());
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
        // SkipWithError only marks the run as failed; leaving the loop takes an explicit break.
        if (!scanned.ok()) break;
    }
    state.counters["photos"] = count;
}

// Wall-clock time is reported because CPU time would miss the scan's waits. The fixed single
// iteration stops the library from choosing a repeat count itself.
BENCHMARK(BM_CloudScanEndToEnd)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
