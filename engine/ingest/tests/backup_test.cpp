// The background backup of an import into temporary backup roots: copies at the photos'
// project-relative paths, a root that keeps failing given up, a file at a target never
// replaced, copies that outlast their time, a stopped backup, two backups of one project,
// and what the running table holds afterwards.

#include "engine/ingest/backup.hpp"

#include <utility>  // before Asio, see the dependency notes

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/awaitable.hpp"
#include "db/tests/test_support.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::ingest {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

base::Uuid project_id() {
    base::Uuid::Bytes b{};
    b.fill(1);
    return base::Uuid(b);
}

// A copier that answers from a script: fails, or never ends, for the targets it is told.
class ScriptedCopier final : public FileCopier {
  public:
    std::vector<std::string> hang_under;
    std::vector<std::string> fail_under;
    std::vector<std::string> copied;
    asio::awaitable<base::Result<void>> copy(fs::path source, fs::path target) override {
        (void)source;
        for (const auto& h : hang_under) {
            if (target.string().starts_with(h)) {
                asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
                co_await forever.async_wait(asio::use_awaitable);
            }
        }
        for (const auto& f : fail_under)
            if (target.string().starts_with(f)) co_return base::Error("No space left on device");
        copied.push_back(target.string());
        co_return base::Result<void>();
    }
};

struct Event {
    std::string status;
    std::uint64_t backed_up = 0;
    std::uint64_t failed_files = 0;
    std::vector<std::string> failed_destinations;
};

class BackupTest : public ::testing::Test {
  protected:
    BackupTest() : notifier(sse::SseNotifier::create(shutdown.token())) {
        events = notifier->sender().subscribe();
        fs::create_directories(project);
    }

    BackupServices services(std::shared_ptr<FileCopier> copier) {
        return {io.get_executor(),       &blocking, notifier, running, std::move(copier),
                BackupOptions{50ms, {}}, {}};
    }

    // A photo in the project: its RAW file and sidecar.
    BackupBatch photo(int n) {
        const auto stem = project / "Day 1" / fmt::format("IMG_{:04}", n);
        fs::create_directories(stem.parent_path());
        std::ofstream(stem.string() + ".CR3") << "raw " << n;
        std::ofstream(stem.string() + ".XMP") << "xmp " << n;
        return {stem.string() + ".CR3", stem.string() + ".XMP"};
    }

    std::optional<BackupStart> start(std::shared_ptr<FileCopier> copier, std::uint64_t total,
                                     std::vector<fs::path> roots) {
        auto table = running->try_lock();
        EXPECT_TRUE(table.has_value());
        return start_background_backup(services(std::move(copier)), *table, project_id(), project,
                                       total, std::move(roots));
    }

    // Runs until nothing is left to run (or a generous bound passes).
    void run() {
        io.restart();
        io.run_for(20s);
    }
    // Runs until `done` holds, with the same bound; for backups that keep waiting for more.
    template <typename Pred>
    void run_until(Pred done, std::chrono::steady_clock::duration bound = 20s) {
        io.restart();
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
    }

    std::vector<Event> sent() {
        std::vector<Event> out;
        for (auto r = events.try_recv(); r.ok(); r = events.try_recv()) {
            EXPECT_EQ(r->name, "ingest_backup_status_changed");
            const auto doc = nlohmann::json::parse(http::serialize_jsonapi_document(r->document));
            const auto& a = doc["data"]["attributes"];
            out.push_back({a["status"], a["assets_backed_up"], a["failed_files"],
                           a["failed_destinations"].get<std::vector<std::string>>()});
        }
        return out;
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    db::testing::TempDir dir;
    fs::path project = dir.path() / "Wedding";
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> events;
    std::shared_ptr<RunningIngestions> running = std::make_shared<RunningIngestions>();
    // Before the pool, so that the pool's threads are joined while it still exists.
    asio::io_context io;
    base::BlockingPool blocking{"backup-test", 4};
};

TEST(BackupTimeout, ThirtySecondsAndOneMoreForEachWholeMiB) {
    const auto base = std::chrono::steady_clock::duration(30s);
    EXPECT_EQ(backup_timeout(base, 150u << 20), 180s);
    EXPECT_EQ(backup_timeout(base, (1u << 20) - 1), 30s);
    EXPECT_EQ(backup_timeout(base, std::nullopt), 30s);
}

TEST_F(BackupTest, NoDestinationsNoBackup) {
    EXPECT_FALSE(start(std::make_shared<ScriptedCopier>(), 3, {}).has_value());
    run();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(running->try_lock()->map().empty());
}

TEST_F(BackupTest, AFailingRootIsGivenUpAndTheOtherHoldsEveryPhoto) {
    const fs::path good = dir.path() / "Backup A";
    const fs::path bad = dir.path() / "Backup B";
    // A file where the bad root's folder "Day 1" should be.
    fs::create_directories(bad);
    std::ofstream(bad / "Day 1") << "in the way";
    // A different file already at one of the good root's targets is never replaced: the
    // copy takes the next free name beside it.
    fs::create_directories(good / "Day 1");
    std::ofstream(good / "Day 1" / "IMG_0004.XMP") << "older and longer sidecar";

    auto copier = std::make_shared<LocalFileCopier>(blocking);
    auto backup = start(copier, 5, {good, bad});
    ASSERT_TRUE(backup.has_value());
    for (int n = 1; n <= 5; ++n) backup->batches.send(photo(n));
    backup->batches = {};  // the import handed over every photo
    run();

    for (int n = 1; n <= 5; ++n) {
        const auto name = fmt::format("IMG_{:04}.CR3", n);
        EXPECT_EQ(read(good / "Day 1" / name), read(project / "Day 1" / name)) << name;
    }
    EXPECT_EQ(read(good / "Day 1" / "IMG_0004.XMP"), "older and longer sidecar");
    EXPECT_EQ(read(good / "Day 1" / "IMG_0004_1.XMP"), read(project / "Day 1" / "IMG_0004.XMP"));
    EXPECT_EQ(read(bad / "Day 1"), "in the way");

    const auto got = sent();
    ASSERT_EQ(got.size(), 7u);  // start, one per photo, the end
    EXPECT_EQ(got.front().status, "Copying");
    const auto& last = got.back();
    EXPECT_EQ(last.status, "CompletedWithErrors");
    EXPECT_EQ(last.backed_up, 5u);
    // Every file fails on the bad root (three, then given up), none on the good root.
    EXPECT_EQ(last.failed_files, 10u);
    EXPECT_EQ(last.failed_destinations, (std::vector<std::string>{bad.string()}));
    EXPECT_TRUE(running->try_lock()->map().empty());
}

// A backup root that another card or another project filled before: a file of the same
// name and size with other bytes keeps its place and this photo takes the next free name;
// one with this photo's bytes is its earlier copy. Both ways the backup is whole, and the
// end is handed to whoever stores the ingestions.
TEST_F(BackupTest, ASharedRootKeepsEveryPhotoOfBothCardsByTheirBytes) {
    const fs::path shared = dir.path() / "Backup";
    fs::create_directories(shared / "Day 1");
    std::ofstream(shared / "Day 1" / "IMG_0001.CR3") << "raw 9";  // the size of "raw 1"
    auto second = photo(2);
    fs::copy_file(second.front(), shared / "Day 1" / "IMG_0002.CR3");

    std::vector<bool> settled;
    auto services_with_settle = services(std::make_shared<LocalFileCopier>(blocking));
    services_with_settle.settle = [&settled](bool whole) -> base::Result<void> {
        settled.push_back(whole);
        return {};
    };
    std::optional<BackupStart> backup;
    {
        auto table = running->try_lock();
        backup = start_background_backup(services_with_settle, *table, project_id(), project, 2,
                                         {shared});
    }
    ASSERT_TRUE(backup.has_value());
    backup->batches.send(photo(1));
    backup->batches.send(std::move(second));
    backup->batches = {};
    run();

    EXPECT_EQ(read(shared / "Day 1" / "IMG_0001.CR3"), "raw 9");
    EXPECT_EQ(read(shared / "Day 1" / "IMG_0001_1.CR3"), "raw 1");
    EXPECT_EQ(read(shared / "Day 1" / "IMG_0002.CR3"), "raw 2");
    EXPECT_FALSE(fs::exists(shared / "Day 1" / "IMG_0002_1.CR3"));
    const auto got = sent();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().status, "Complete");
    EXPECT_EQ(got.back().failed_files, 0u);
    EXPECT_EQ(settled, std::vector<bool>{true});
}

// Photos handed over together are copied together, yet named as one after another would
// be: a photo pushed to the next free name that another photo of the same batch holds in
// the project leaves that one the name after.
TEST_F(BackupTest, FilesCopiedTogetherAreNamedInTheOrderTheyCame) {
    const fs::path root = dir.path() / "Backup";
    fs::create_directories(root / "Day 1");
    std::ofstream(root / "Day 1" / "IMG_0001.CR3") << "another card's raw";
    const auto first = photo(1);
    const auto suffixed = project / "Day 1" / "IMG_0001_1.CR3";
    std::ofstream(suffixed) << "the project's own IMG_0001_1";
    auto backup = start(std::make_shared<LocalFileCopier>(blocking), 2, {root});
    ASSERT_TRUE(backup.has_value());
    backup->batches.send(first);
    backup->batches.send({suffixed.string()});
    backup->batches = {};
    run();

    EXPECT_EQ(read(root / "Day 1" / "IMG_0001.CR3"), "another card's raw");
    EXPECT_EQ(read(root / "Day 1" / "IMG_0001_1.CR3"), "raw 1");
    EXPECT_EQ(read(root / "Day 1" / "IMG_0001_1_1.CR3"), "the project's own IMG_0001_1");
    EXPECT_EQ(read(root / "Day 1" / "IMG_0001.XMP"), "xmp 1");
    // No temporary is left; the one hidden file says which photo each renamed copy holds.
    const fs::path record = root / "Day 1" / ".tavo-backup-names.jsonl";
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(root / "Day 1")) {
        if (e.path() == record) continue;
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
        ++entries;
    }
    EXPECT_EQ(entries, 4u);
    EXPECT_EQ(read(record),
              fmt::format("{{\"photo\":\"{}\",\"stored_as\":\"IMG_0001_1.CR3\"}}\n"
                          "{{\"photo\":\"{}\",\"stored_as\":\"IMG_0001_1_1.CR3\"}}\n",
                          (project / "Day 1" / "IMG_0001.CR3").string(), suffixed.string()));
    const auto got = sent();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().status, "Complete");
    EXPECT_EQ(got.back().backed_up, 2u);
}

TEST_F(BackupTest, OutcomesGiveTheFinalStatus) {
    const fs::path a = dir.path() / "A";
    const fs::path b = dir.path() / "B";
    const struct {
        const char* label;
        std::vector<std::string> fail;
        std::vector<std::string> hang;
        std::vector<fs::path> roots;
        const char* status;
        std::uint64_t failed_files;
    } cases[] = {
        {"all copied", {}, {}, {a, b}, "Complete", 0},
        {"all failing", {a.string(), b.string()}, {}, {a, b}, "Failed", 8},
        {"one root timing out", {}, {b.string()}, {a, b}, "CompletedWithErrors", 4},
        {"the project itself", {}, {}, {project}, "Complete", 0},
    };
    for (const auto& c : cases) {
        auto copier = std::make_shared<ScriptedCopier>();
        copier->fail_under = c.fail;
        copier->hang_under = c.hang;
        auto backup = start(copier, 2, c.roots);
        ASSERT_TRUE(backup.has_value());
        backup->batches.send(photo(1));
        backup->batches.send(photo(2));
        backup->batches = {};
        run();
        const auto got = sent();
        ASSERT_FALSE(got.empty()) << c.label;
        EXPECT_EQ(got.back().status, c.status) << c.label;
        EXPECT_EQ(got.back().failed_files, c.failed_files) << c.label;
        if (c.roots.front() == project) EXPECT_TRUE(copier->copied.empty()) << c.label;
    }
}

TEST_F(BackupTest, AStoppedBackupCountsOnlyWhatItFinished) {
    auto copier = std::make_shared<ScriptedCopier>();
    auto backup = start(copier, 4, {dir.path() / "A"});
    ASSERT_TRUE(backup.has_value());
    backup->batches.send(photo(1));
    run_until([&] { return copier->copied.size() == 2; });
    backup->stop.cancel();
    backup->batches.send(photo(2));
    run();
    const auto got = sent();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().status, "Interrupted");
    EXPECT_EQ(got.back().backed_up, 1u);
}

TEST_F(BackupTest, ABackupEndingWhileItsIngestionRunsLeavesTheTask) {
    auto [task, mark] = SpawnedTask::make();
    {
        auto table = running->try_lock();
        table->map()[project_id()].task = task;
    }
    auto backup = start(std::make_shared<ScriptedCopier>(), 0, {dir.path() / "A"});
    backup->batches = {};
    run();
    auto table = running->try_lock();
    ASSERT_EQ(table->map().count(project_id()), 1u);
    EXPECT_TRUE(table->map()[project_id()].task.has_value());
    EXPECT_FALSE(table->map()[project_id()].backup.has_value());
    EXPECT_TRUE(table->is_running(project_id()));
}

TEST_F(BackupTest, ANewerBackupOfTheProjectWaitsAndSpeaksForBoth) {
    auto copier = std::make_shared<ScriptedCopier>();
    auto first = start(copier, 1, {dir.path() / "A"});
    auto second = start(copier, 1, {dir.path() / "B"});
    ASSERT_TRUE(first && second);
    // The two share the project's stop; each has its own.
    second->batches.send(photo(2));
    second->batches = {};
    // The first starts; the second waits for it, which has not ended yet.
    run_until([&] { return !copier->copied.empty(); }, 300ms);
    EXPECT_TRUE(copier->copied.empty());
    EXPECT_TRUE(sent().empty());
    first->batches.send(photo(1));
    first->batches = {};
    run();
    const auto got = sent();
    // The first, superseded, reports its progress only; the second starts once it ended.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].status, "Copying");
    EXPECT_EQ(got[1].status, "Copying");
    EXPECT_EQ(got[2].status, "Copying");
    EXPECT_EQ(got[3].status, "Complete");
    EXPECT_EQ(copier->copied.front(), (dir.path() / "A" / "Day 1" / "IMG_0001.CR3").string());
    EXPECT_TRUE(running->try_lock()->map().empty());
}

TEST_F(BackupTest, ProgressComesAboutOncePerPercent) {
    for (const std::uint64_t total : {99u, 1000u}) {
        auto backup = start(std::make_shared<ScriptedCopier>(), total, {dir.path() / "A"});
        const BackupBatch outside{"/elsewhere/IMG.CR3"};  // skipped, uncounted, still drained
        for (std::uint64_t i = 0; i < total; ++i) backup->batches.send(outside);
        backup->batches = {};
        run();
        const auto got = sent();
        EXPECT_EQ(got.size(), (total == 99 ? 99u : 100u) + 2) << total;
        EXPECT_EQ(got.back().status, "Complete");
    }
}

}  // namespace
}  // namespace tavo::engine::ingest
