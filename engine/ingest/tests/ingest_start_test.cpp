// Imports started through the ingest operator on a migrated data.db and temporary card,
// project and backup folders: a batch of two ingestions to its end (with the sweep and the
// backup), the refusals before anything is stored, a photo that fails to copy, and the
// backup destinations left out.

#include "engine/ingest/ingest_operator.hpp"

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/concurrency/awaitable.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;

// Nothing registered in the table (a table held by a task right now is not idle).
bool idle(RunningIngestions& table) {
    auto locked = table.try_lock();
    return locked && locked->map().empty();
}
using namespace std::chrono_literals;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

base::Uuid id(int a, int n) {
    base::Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(a);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// Every volume full: any photo is too many.
class FullVolumes final : public VolumeProbe {
  public:
    std::optional<os::VolumeSpace> space(const fs::path&) const override {
        return os::VolumeSpace{0, 100};
    }
    std::optional<std::int64_t> device(const fs::path&) const override { return 1; }
    std::optional<Mount> mount_of(const fs::path&) const override { return std::nullopt; }
    std::vector<os::DriveInfo> drives() const override { return {}; }
    base::Result<fs::path> current_dir() const override { return fs::path("/"); }
    std::optional<std::string> user_name() const override { return std::nullopt; }
};

class IngestStartTest : public ::testing::Test {
  protected:
    IngestStartTest() : notifier(sse::SseNotifier::create(shutdown.token())) {
        events = notifier->sender().subscribe();
        fs::create_directories(project);
        db.project(1, ", generate_previews", ", 0");
        db.exec("UPDATE projects SET path = '" + project.string() + "'");
        runtime =
            IngestRuntime{io.get_executor(), &blocking, notifier, system_volume_probe(), {}, {}};
    }

    IngestRequestItem item(int n, int photos, std::optional<std::string> destination,
                           std::optional<std::string> backups = std::nullopt) {
        IngestRequestItem it;
        it.ingestion = {id(0x50, n), uid(1), data::IngestStatus::Undefined,
                        false,       true,   card.string(),
                        destination, backups};
        for (int p = 0; p < photos; ++p) {
            const auto stem = card / fmt::format("IMG_{}{:03}", n, p);
            fs::create_directories(card);
            std::ofstream(stem.string() + ".JPG") << "jpeg " << n << p;
            PendingAsset a;
            a.asset.id = id(0xa0 + n, p);
            a.asset.path = stem.string();
            a.files = {{id(0xf0 + n, p),
                        a.asset.id,
                        stem.string() + ".JPG",
                        data::FileType::JPEG,
                        {},
                        {},
                        {}}};
            it.assets.push_back(std::move(a));
        }
        return it;
    }

    // Runs until the start has answered and the task and backup it spawned have ended.
    base::Result<StartResult> start(StartRequest request) {
        auto body = op.start(runtime, std::move(request));
        auto task = base::spawn_task(io.get_executor(), std::move(body), "start");
        io.restart();
        std::optional<base::Result<StartResult>> answer;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(20ms);
            if (!answer) {
                if (auto r = task.wait_for(0ms)) answer.emplace(std::move(*r));
            }
            if (answer && (!answer->ok() || idle(*op.running()))) break;
        }
        EXPECT_TRUE(answer.has_value());
        return answer ? std::move(*answer) : base::Error("no answer");
    }

    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto r = events.try_recv(); r.ok(); r = events.try_recv()) out.push_back(r->name);
        return out;
    }

    TestDb db;
    ::tavo::db::testing::TempDir dir;
    fs::path card = dir.path() / "card" / "DCIM";
    fs::path project = dir.path() / "Wedding";
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> events;
    // Before the pool, so that the pool's threads are joined while it still exists.
    boost::asio::io_context io;
    base::BlockingPool blocking{"ingest-start-test", 4};
    IngestRuntime runtime;
    IngestOperator op{std::make_shared<engine::db::EngineDatabase>(db.pool()), nullptr};
};

TEST_F(IngestStartTest, ABatchOfTwoRunsToItsEndWithTheSweepAndTheBackup) {
    const fs::path backup = dir.path() / "Backup";
    // A photo the user put into the second destination beforehand is swept in.
    fs::create_directories(project / "Day 2");
    std::ofstream(project / "Day 2" / "OWN_0001.JPG") << "the user's own";
    StartRequest request{
        uid(1),
        std::nullopt,
        {item(1, 2, "Day 1", "[\"" + backup.string() + "\"]"), item(2, 2, "Day 2")},
        false};
    auto started = start(std::move(request));
    ASSERT_TRUE(started.ok()) << started.error().chain();
    EXPECT_EQ(started->ingestions.size(), 2u);
    EXPECT_FALSE(started->ingest_size.has_value());

    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM ingestions"), 0);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets_to_ingest"), 0);
    EXPECT_EQ(
        db.integer("SELECT COUNT(*) FROM assets WHERE project_id = " + query::testing::lit(1)), 5);
    EXPECT_TRUE(fs::exists(project / "Day 1" / "IMG_1000.JPG"));
    EXPECT_TRUE(fs::exists(project / "Day 2" / "IMG_2001.JPG"));
    // The backup holds every photo at its place in the project.
    EXPECT_TRUE(fs::exists(backup / "Day 1" / "IMG_1000.JPG"));
    EXPECT_TRUE(fs::exists(backup / "Day 2" / "IMG_2001.JPG"));
    const auto sent = names();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "project_asset_added"), 5);
    EXPECT_GE(std::count(sent.begin(), sent.end(), "ingest_backup_status_changed"), 2);
    EXPECT_TRUE(idle(*op.running()));
}

TEST_F(IngestStartTest, RefusalsComeBeforeAnythingIsStored) {
    // A task that has not ended holds the project.
    auto [task, mark] = SpawnedTask::make();
    op.running()->try_lock()->map()[uid(1)].task = task;
    auto busy = start({uid(1), std::nullopt, {item(1, 1, std::nullopt)}, false});
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().message(), "An ingestion is already running for this project");
    EXPECT_EQ(busy.error().status(), 409);
    op.running()->try_lock()->map().clear();

    for (const std::string outside : {"/other/place", "../../etc"}) {
        auto refused = start({uid(1), std::nullopt, {item(1, 1, outside)}, false});
        ASSERT_FALSE(refused.ok()) << outside;
        EXPECT_EQ(refused.error().status(), 400) << outside;
        EXPECT_EQ(refused.error().message(),
                  "One or more destination paths are not within the project directory");
    }
    runtime.volumes = std::make_shared<FullVolumes>();
    auto full = start({uid(1), std::nullopt, {item(1, 1, std::nullopt)}, true});
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().status(), 507);
    const auto* kind = full.error().find_kind<InsufficientStorage>();
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->problems.size(), 1u);
    EXPECT_GT(kind->space_required, 0u);

    auto unknown = start({uid(9), std::nullopt, {item(1, 1, std::nullopt)}, false});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "Failed to retrieve project linked to ingestion");
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM ingestions"), 0);
}

TEST_F(IngestStartTest, APhotoThatFailsStopsTheBatchInterrupted) {
    auto first = item(1, 5, std::nullopt);
    fs::remove(first.assets[2].files[0].path);
    auto second = item(2, 1, std::nullopt);
    auto started = start({uid(1), std::nullopt, {first, second}, false});
    ASSERT_TRUE(started.ok()) << started.error().chain();
    // Photos 1 and 2 are registered; 4 and 5 were not tried; the second ingestion waits.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), 2);
    EXPECT_EQ(db.integer("SELECT status FROM ingestions WHERE id = x'" +
                         first.ingestion.id.to_simple() + "'"),
              -1);
    EXPECT_EQ(db.integer("SELECT status FROM ingestions WHERE id = x'" +
                         second.ingestion.id.to_simple() + "'"),
              0);
    EXPECT_FALSE(fs::exists(project / "IMG_1003.JPG"));
    EXPECT_TRUE(idle(*op.running()));
}

// Two starts for one project at once: one runs and the other is refused with 409, leaving no
// rows behind. On a busy machine the first import can end before the second start looks, and
// then both rightly run, one after the other; such a round imports both and the test goes on
// to a fresh pair until the two meet.
TEST_F(IngestStartTest, OfTwoStartsAtOnceOneRunsAndTheOtherTakesItsRowsBack) {
    constexpr int kRounds = 12;
    bool met = false;
    for (int round = 0; round < kRounds && !met; ++round) {
        SCOPED_TRACE(round);
        const auto assets_before = db.integer("SELECT COUNT(*) FROM assets");
        auto one = base::spawn_task(
            io.get_executor(),
            op.start(
                runtime,
                {uid(1), std::nullopt, {item(2 * round + 1, 2, fmt::format("A{}", round))}, false}),
            "one");
        auto two = base::spawn_task(
            io.get_executor(),
            op.start(
                runtime,
                {uid(1), std::nullopt, {item(2 * round + 2, 2, fmt::format("B{}", round))}, false}),
            "two");
        io.restart();
        std::optional<base::Result<StartResult>> first;
        std::optional<base::Result<StartResult>> second;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(20ms);
            if (!first) {
                if (auto r = one.wait_for(0ms)) first.emplace(std::move(*r));
            }
            if (!second) {
                if (auto r = two.wait_for(0ms)) second.emplace(std::move(*r));
            }
            if (first && second && idle(*op.running())) break;
        }
        ASSERT_TRUE(first && second);
        ASSERT_TRUE(idle(*op.running()));
        if (first->ok() && second->ok()) {
            // One after the other: both imported.
            EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), assets_before + 4);
            continue;
        }
        met = true;
        ASSERT_NE(first->ok(), second->ok());
        const auto& lost = first->ok() ? *second : *first;
        EXPECT_EQ(lost.error().status(), 409);
        // The winner's photos are in the project; the loser left no rows behind.
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM ingestions"), 0);
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets_to_ingest"), 0);
        EXPECT_EQ(db.integer("SELECT COUNT(*) FROM assets"), assets_before + 2);
    }
    EXPECT_TRUE(met) << "in " << kRounds << " rounds the two starts never met";
}

TEST(PartitionBackupDestinations, RepeatsAndOverlapsAreLeftOut) {
    IngestRequestItem a;
    a.ingestion.backup_destinations =
        R"(["/Volumes/B/bk","/Volumes/B/bk","/Volumes/B/bk/inner","/Projects/Wedding/copy"])";
    IngestRequestItem b;
    b.ingestion.backup_destinations = R"(["/Projects","/Volumes/C"])";
    IngestRequestItem c;
    c.ingestion.backup_destinations = R"({"not": "an array"})";
    const auto got = partition_backup_destinations({a, b, c}, "/Projects/Wedding");
    EXPECT_EQ(got.kept, (std::vector<fs::path>{"/Volumes/B/bk", "/Volumes/C"}));
    EXPECT_EQ(got.skipped, (std::vector<fs::path>{"/Volumes/B/bk/inner", "/Projects/Wedding/copy",
                                                  "/Projects"}));
}

}  // namespace
}  // namespace tavo::engine::ingest
