/*
 * Runs the whole project scan against a temporary database and a real folder, with a fake asset
 * loop in place of the scanning itself. A test prepares the project row and the files, calls
 * run(), then compares the stored status, the loop's recorded calls, the log, the events and the
 * completion reports. The fixture is new for each test but shared by the cases inside one, so
 * looping tests must reset the status, calls or events they compare.
 */
#include "engine/scan/project/project_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "base/concurrency/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "capabilities/capabilities.hpp"
#include "engine/scan/project/pre_edit/styled_render_service.hpp"
#include "engine/scan/project/tests/project_fixtures.hpp"
#include "engine/scan/project/tests/scan_entry_fakes.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"

namespace tavo::engine::scan::project::project_scan_test {
namespace {

namespace asio = boost::asio;
using data::AssetStatus;
using data::ProjectStatus;
using testing::FakeLoopState;
using testing::ProjectScanHarness;
using testing::uid;

// The expected log and error texts are built from this form of the id, which differs from the
// dashed form in the status update's messages.
const std::string kProject1 = uid(1).to_simple();

// Compares level and whole message; the tests use contains() where only part of a message is
// fixed.
bool logged(base::log::ScopedCapture& logs, base::log::Level level, const std::string& message) {
    const auto records = logs->records();
    return std::any_of(records.begin(), records.end(), [&](const base::log::Record& r) {
        return r.level == level && r.message == message;
    });
}

// The fake loop's state and the styled render service are shared pointers handed to every scan, so
// a test can set them up beforehand and still question them after the scan has consumed its
// inputs.
class ProjectScanTest : public ::testing::Test {
  protected:
    ProjectScanTest() {
        set_path(folder.path().string());
        // Counts the events sent before the loop is entered. Counting drains them, so a later
        // events() call returns only what was sent from the loop's entry on.
        loop->on_entry = [this] { events_before_loop = h.events().size(); };
    }

    // Needs no WHERE clause, as the harness creates project 1 alone; the same holds for
    // set_status() and stored_status().
    void set_path(const std::string& path) {
        h.db.exec(fmt::format("UPDATE projects SET path = '{}'", path));
    }
    void set_status(std::int32_t status) {
        h.db.exec(fmt::format("UPDATE projects SET status = {}", status));
    }
    // The temporary stream closes at the end of the statement, so the empty file is on disk before
    // a scan starts.
    void add_file(const std::string& name) { std::ofstream(folder / name) << ""; }
    std::int64_t stored_status() { return h.db.integer("SELECT status FROM projects"); }
    // Matches on the extensionless path; a stem that was never discovered matches no row and
    // changes nothing.
    void set_asset_status(const std::string& stem, AssetStatus status) {
        h.db.exec(fmt::format("UPDATE assets SET status = {} WHERE path = '{}'", status.to_i32(),
                              path_of(stem)));
    }
    // A photo's asset path: its files' path without the extension.
    std::string path_of(const std::string& stem) { return (folder / stem).string(); }

    ProjectScanInputs inputs(ScanReason reason, const base::Uuid& id) {
        return ProjectScanInputs{h.context, nullptr,           styled, nullptr,
                                 id,        std::move(reason), nullptr};
    }
    // Built anew for each run, so people_services set by a test takes effect at its next run().
    ProjectScanServices services() {
        ProjectScanServices s;
        s.scanning.local = testing::fake_loop(loop);
        s.scanning.people = people_services;
        s.blocking = blocking;
        s.report_completion = [this](const ScanContext&, const data::Project& project,
                                     const ScanReason& reason) {
            // The status is copied as a number at the moment of the report, so later changes to
            // the project do not show here.
            reports.emplace_back(reason, project.status);
        };
        return s;
    }

    // Drives one scan to its end on the harness. The result stays empty if the hang limit passes
    // first, and that becomes an error of its own instead of a read of an empty optional.
    base::Result<void> run(ScanReason reason = ScanReason::update(),
                           const base::Uuid& id = uid(1)) {
        std::optional<base::Result<void>> out;
        h.run([&]() -> asio::awaitable<void> {
            auto in = inputs(reason, id);
            auto sv = services();
            out = co_await scan(std::move(in), std::move(sv));
        });
        if (!out) return base::Error("the scan did not end");
        return *out;
    }

    ProjectScanHarness h;
    base::testing::TempDir folder;
    // A pool apart from the one in the harness's context, which is replaced after every run.
    std::shared_ptr<base::BlockingPool> blocking =
        std::make_shared<base::BlockingPool>("scan-test", 4);
    std::shared_ptr<pre_edit::StyledRenderService> styled =
        std::make_shared<pre_edit::StyledRenderService>();
    std::shared_ptr<FakeLoopState> loop = std::make_shared<FakeLoopState>();
    PeopleIdentificationServices people_services;
    std::optional<std::size_t> events_before_loop;
    // The completion reports: the scope and the project's status as reported.
    std::vector<std::pair<ScanReason, std::int32_t>> reports;
};

// Follows a project from status 0 to the end: discovery, the loop, the people step and the report.
TEST_F(ProjectScanTest, AFreshProjectIsDiscoveredScannedAndCompleted) {
    base::log::ScopedCapture logs(base::log::Level::Debug);
    add_file("B.JPG");
    add_file("A.CR3");
    add_file("A.JPG");

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().chain();
    // 367 is 0x16f, that is 0x6f for discovery and scanning plus 0x100 for the people step.
    EXPECT_EQ(stored_status(), 367);
    // Three files but two photos: A.CR3 and A.JPG share a stem and become one asset.
    EXPECT_EQ(h.db.integer("SELECT count(*) FROM assets"), 2);

    ASSERT_EQ(loop->calls.size(), 1u);
    const auto& call = loop->calls[0];
    EXPECT_EQ(call.paths.size(), 2u);
    // The loop already sees the discovered status, so discovery was recorded before scanning
    // began.
    EXPECT_EQ(call.project_status, ProjectStatus::DISCOVERED.to_i32());
    // The project counts as scanning while the loop runs, and no longer once the scan has
    // returned.
    EXPECT_TRUE(call.registered);
    EXPECT_FALSE(styled->project_is_scanning(uid(1)));

    EXPECT_TRUE(logged(logs, base::log::Level::Info,
                       fmt::format("Initializing scan for project {} to state {}", kProject1,
                                   ProjectStatus::UNDEFINED.debug())));
    EXPECT_TRUE(logged(logs, base::log::Level::Debug,
                       fmt::format("Starting discovery for project {}", kProject1)));
    EXPECT_TRUE(logged(logs, base::log::Level::Debug,
                       fmt::format("Scan for project {} advancing to Scanning state", kProject1)));
    // The message goes on after these words, so only its beginning is compared.
    EXPECT_TRUE(logs->contains(base::log::Level::Info, "Completed full scan for project in "));
    EXPECT_FALSE(logs->contains(base::log::Level::Warn, "illogical state"));
    EXPECT_TRUE(h.context->timings->stamps().discovered.has_value());
    // One report, carrying the final status: 0x16f is the 367 stored above.
    EXPECT_EQ(reports,
              (std::vector<std::pair<ScanReason, std::int32_t>>{{ScanReason::update(), 0x16f}}));
}

// Both cases end with success before discovery: a package because of its type, a complete project
// because all bits of 0x16f are set. Only the package logs a reason.
TEST_F(ProjectScanTest, PackagesAndCompleteProjectsEndWithoutWork) {
    struct Case {
        const char* name;
        int project_type;
        std::int32_t status;
        bool skip_logged;
    };
    for (const Case c : {Case{"package", 2, 0, true}, Case{"complete", 0, 0x16f, false}}) {
        SCOPED_TRACE(c.name);
        base::log::ScopedCapture logs(base::log::Level::Debug);
        add_file("A.JPG");
        // Set in both cases, since the second would otherwise inherit the package type from the
        // first.
        h.db.exec(fmt::format("UPDATE projects SET project_type = {}", c.project_type));
        set_status(c.status);
        (void)h.events();

        auto result = run();
        ASSERT_TRUE(result.ok()) << result.error().chain();
        EXPECT_TRUE(loop->calls.empty());
        EXPECT_EQ(stored_status(), c.status);
        // A.JPG lies in the folder, so a count of 0 shows that discovery did not run.
        EXPECT_EQ(h.db.integer("SELECT count(*) FROM assets"), 0);
        // Earlier events were drained just before the run, so even a single status event from this
        // scan would show.
        EXPECT_TRUE(h.events().empty());
        EXPECT_EQ(
            logged(logs, base::log::Level::Debug,
                   fmt::format("Skipping scan for project {}: packages are read-only", kProject1)),
            c.skip_logged);
        EXPECT_FALSE(logs->contains("Completed full scan"));
        EXPECT_TRUE(reports.empty());
        EXPECT_FALSE(styled->project_is_scanning(uid(1)));
    }
}

// Status 2 has the metadata bit without the discovered bit 1, a state the scan does not resume
// from. It warns and discovers the folder again instead of failing.
TEST_F(ProjectScanTest, AnIllogicalStatusIsLoggedAndTheProjectDiscoveredAgain) {
    base::log::ScopedCapture logs(base::log::Level::Debug);
    add_file("A.JPG");
    set_status(ProjectStatus::METADATAREAD.to_i32());

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_TRUE(logged(
        logs, base::log::Level::Warn,
        fmt::format("Scan for project {} tried to initialize from illogical state 2; restarting",
                    kProject1)));
    ASSERT_EQ(loop->calls.size(), 1u);
    // Discovery adds its bit to the stored one and does not replace it: 2 with 1 gives 3.
    EXPECT_EQ(loop->calls[0].project_status, 0x3);
    EXPECT_EQ(loop->calls[0].paths, std::vector<std::string>{path_of("A")});
    EXPECT_EQ(stored_status(), 0x16f);
}

TEST_F(ProjectScanTest, ADiscoveredProjectResumesFromItsStoredPhotos) {
    // Discovery would fail on this folder: a resumed scan never walks it.
    set_path("/nonexistent/folder");
    // The first status is just past discovery with metadata read; the second, 0x6f, lacks only the
    // people bit 0x100.
    for (const std::int32_t status : {0x3, 0x6f}) {
        SCOPED_TRACE(status);
        loop->calls.clear();
        // The same two photos are stored in each round, so the earlier rows must go first.
        h.db.exec("DELETE FROM assets");
        // Stored in the order 3, 2, so that the expected order 2, 3 can come only from the query.
        h.store({testing::photo(3, AssetStatus::COMPLETE), testing::photo(2)});
        set_status(status);
        (void)h.events();
        // Cleared so that a loop that is never entered leaves no value, not the 0 of the round
        // before.
        events_before_loop.reset();

        auto result = run(ScanReason::resume());
        ASSERT_TRUE(result.ok()) << result.error().chain();
        ASSERT_EQ(loop->calls.size(), 1u);
        // In the query's order (by path), complete photos included.
        EXPECT_EQ(loop->calls[0].paths,
                  (std::vector<std::string>{"/shoot/IMG_0002", "/shoot/IMG_0003"}));
        EXPECT_EQ(loop->calls[0].project_status, status);
        // No status was written before the stage.
        EXPECT_EQ(events_before_loop, std::optional<std::size_t>(0));
        EXPECT_EQ(stored_status(), 0x16f);
    }
}

// The first run only puts A, B and C in the database; their statuses are then set by hand. An
// update should pass on new D and unfinished B, while a forced scan passes on all four. C,
// completed with an error, counts as complete here.
TEST_F(ProjectScanTest, AnUpdateLeavesOutUnchangedPhotosThatAreComplete) {
    add_file("A.JPG");
    add_file("B.JPG");
    add_file("C.JPG");
    ASSERT_TRUE(run().ok());
    // A finished earlier, B half way; D is new.
    set_asset_status("A", AssetStatus::COMPLETE);
    set_asset_status("B", AssetStatus::METADATA_AND_FACES_FOUND);
    set_asset_status("C", AssetStatus::COMPLETED_WITH_ERROR);
    add_file("D.JPG");

    struct Case {
        ScanReason reason;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {ScanReason::update(), {path_of("D"), path_of("B")}},
        {ScanReason::force(), {path_of("D"), path_of("A"), path_of("B"), path_of("C")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reason.name()));
        loop->calls.clear();
        // The previous run left the project complete, and a complete project ends without work; 0
        // sends it through discovery again.
        set_status(0);
        auto result = run(c.reason);
        ASSERT_TRUE(result.ok()) << result.error().chain();
        ASSERT_EQ(loop->calls.size(), 1u);
        auto paths = loop->calls[0].paths;
        // The write list comes first; the unchanged list's order is discovery's.
        ASSERT_FALSE(paths.empty());
        EXPECT_EQ(paths.front(), path_of("D"));
        // Only the part after the first path is sorted, so D's place at the front is still checked
        // while the order of the others is left open.
        std::sort(paths.begin() + 1, paths.end());
        EXPECT_EQ(paths, c.expected);
    }
}

// The people step is allowed to fail: its error becomes a warning, and the scan still completes
// and reports.
TEST_F(ProjectScanTest, AMissingPeopleFilterOrAFailedPeopleStepDoesNotFailTheScan) {
    base::log::ScopedCapture logs(base::log::Level::Debug);
    add_file("A.JPG");
    h.context->flags.replace(
        {feature_flags::FeatureFlag(feature_flags::FeatureFlagKind::FaceEmbeddingV2)});
    auto caps = std::make_shared<capabilities::Capabilities>(
        capabilities::PlatformInfo{12, 0, 8}, capabilities::PlatformRequirements::MetByBuild);
    caps->update({});  // no models: "people_filter" is unavailable
    h.context->capabilities = caps;
    int pipeline_runs = 0;
    people_services = PeopleIdentificationServices{
        blocking.get(),
        {},
        [&](::tavo::db::ConnectionPool, const base::Uuid&, const std::atomic<bool>&,
            people::ProgressReporter&) -> base::Result<people::IdentificationOutcome> {
            // Counts the calls, to show that the step goes ahead although the filter is
            // unavailable.
            ++pipeline_runs;
            return base::Error("no faces to match");
        }};

    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(pipeline_runs, 1);
    EXPECT_TRUE(logs->contains(base::log::Level::Warn, "no faces to match"));
    // The people bit 0x100 is set even though the pipeline returned an error.
    EXPECT_EQ(stored_status(), 0x16f);
    EXPECT_EQ(reports.size(), 1u);
}

// Each block breaks one step and checks the outermost message; the cause is looked for in chain().
// The blocks share one project, so each undoes its damage for those after it.
TEST_F(ProjectScanTest, FailuresEndTheScanWithTheirMessages) {
    add_file("A.JPG");
    {
        SCOPED_TRACE("missing project");
        // No row has this id, so the scan fails before there is a project to work on.
        auto result = run(ScanReason::update(), uid(9));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(),
                  fmt::format("Couldn't fetch project {} from database to start scan",
                              uid(9).to_simple()));
        EXPECT_FALSE(styled->project_is_scanning(uid(9)));
    }
    {
        SCOPED_TRACE("discovery");
        set_path((folder / "gone").string());
        auto result = run();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Failed discovery");
        EXPECT_NE(result.error().chain().find("is not available on the filesystem"),
                  std::string::npos);
        EXPECT_TRUE(loop->calls.empty());
        // Nothing was written, as the discovered bit is stored only after discovery succeeds.
        EXPECT_EQ(stored_status(), 0);
        EXPECT_FALSE(styled->project_is_scanning(uid(1)));
        set_path(folder.path().string());
    }
    {
        SCOPED_TRACE("inference");
        loop->error = base::Error("the loop broke");
        auto result = run();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Failed inference");
        EXPECT_NE(result.error().chain().find("the loop broke"), std::string::npos);
        // DISCOVERED stays written.
        EXPECT_EQ(stored_status(), 0x1);
        EXPECT_FALSE(styled->project_is_scanning(uid(1)));
        // The error would otherwise stay in the shared loop state for later scans.
        loop->error.reset();
    }
    {
        SCOPED_TRACE("resume query");
        // With the discovered bit set the scan takes the resume path, which reads the photos from
        // the database.
        set_status(0x1);
        // Breaks the query for the photos while the project row can still be read, so the failure
        // comes from the resume step.
        h.db.exec("ALTER TABLE files RENAME TO files_elsewhere");
        auto result = run();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Failed to get assets to resume project scan");
        h.db.exec("ALTER TABLE files_elsewhere RENAME TO files");
    }
    {
        SCOPED_TRACE("no connection");
        // The test holds one of the pool's two connections; this takes the other.
        auto held = h.db.pool().get();
        ASSERT_TRUE(held.ok());
        // Fails once the wait for a connection reaches the two-second limit of the harness's
        // default pool.
        auto result = run();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Failed to get DB connection");
    }
    // Covers all the blocks above: a scan that fails reports no completion.
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(styled->project_is_scanning(uid(1)));
}

// Uses its own io_context instead of run(), because the signal has to be sent while the scan is
// suspended inside the loop.
TEST_F(ProjectScanTest, CancellingTheScanEndsTheRegistration) {
    add_file("A.JPG");
    loop->wait_forever = true;
    asio::io_context io;
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto in = inputs(ScanReason::update(), uid(1));
            auto sv = services();
            (void)co_await scan(std::move(in), std::move(sv));
        },
        asio::bind_cancellation_slot(cancel.slot(),
                                     [&](const std::exception_ptr&) { ended = true; }));
    // Runs until the loop waits.
    while (loop->calls.empty() && !ended) io.run_one_for(scan::testing::kHang);
    ASSERT_EQ(loop->calls.size(), 1u);
    EXPECT_TRUE(styled->project_is_scanning(uid(1)));

    // Coroutines started with co_spawn react to terminal cancellation by default.
    cancel.emit(asio::cancellation_type::terminal);
    // Gives the cancelled scan the chance to unwind, which is what ends its registration. The
    // completion handler ignores the exception and only notes the end.
    io.run_for(scan::testing::kHang);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(styled->project_is_scanning(uid(1)));
}

}  // namespace
}  // namespace tavo::engine::scan::project::project_scan_test
