#include "engine/scan/project_watcher.hpp"

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "engine/scan/tests/scan_fixtures.hpp"

namespace tavo::engine::scan {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::log::Level;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using namespace testing;
using Clock = std::chrono::steady_clock;

class Folder {
  public:
    Folder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("tavo-project-watch-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void touch(const fs::path& path) { std::ofstream(path, std::ios::app) << "x"; }

std::size_t count(const base::log::CaptureSink& capture, Level level, const std::string& text) {
    std::size_t n = 0;
    for (const auto& record : capture.records())
        if (record.level == level && record.message.find(text) != std::string::npos) ++n;
    return n;
}

TEST(RemovesWatchedFolder, OnlyTheRemovalOfTheWatchedFolderItself) {
    using Kind = os::FolderEvent::Kind;
    using Detail = os::FolderEvent::Detail;
    struct Case {
        const char* name;
        std::vector<fs::path> paths;
        Kind kind;
        Detail detail;
        bool expected;
    };
    const std::vector<Case> cases{
        {"the folder itself", {"/photos/shoot"}, Kind::Removed, Detail::Folder, true},
        {"written with a trailing separator",
         {"/photos/shoot/"},
         Kind::Removed,
         Detail::Folder,
         true},
        {"with a dot component", {"/photos/./shoot"}, Kind::Removed, Detail::Folder, true},
        {"among other paths",
         {"/photos/shoot/a", "/photos/shoot"},
         Kind::Removed,
         Detail::Folder,
         true},
        {"a sub-folder", {"/photos/shoot/day1"}, Kind::Removed, Detail::Folder, false},
        {"a name that only starts like it",
         {"/photos/shoot2"},
         Kind::Removed,
         Detail::Folder,
         false},
        {"a file of that name", {"/photos/shoot"}, Kind::Removed, Detail::File, false},
        {"renamed away", {"/photos/shoot"}, Kind::Modified, Detail::Name, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WatchedProjectUpdate update{"/photos/shoot", uid(1), c.paths, c.kind, c.detail};
        EXPECT_EQ(removes_watched_folder(update), c.expected);
    }
}

// The watcher loop between a command channel and a project queue that the test holds,
// over a database whose projects point into temporary folders.
class ProjectWatcherTest : public ::testing::Test {
  protected:
    explicit ProjectWatcherTest(std::chrono::milliseconds delay = 200ms,
                                ::tavo::db::DbPoolOptions pool = TestDb::small_pool())
        : db(pool), delay(delay) {
        auto [c_tx, c_rx] = base::mpsc::bounded<WatchCmd>(1);
        auto [q_tx, q_rx] = base::mpsc::unbounded<ProjectScanRequest>();
        commands.emplace(std::move(c_tx));
        queue.emplace(std::move(q_rx));
        ProjectWatcherOptions options;
        options.delay = delay;
        options.select = base::FairSelect(7);
        asio::co_spawn(
            loop.io(),
            project_watcher_loop(db.pool(), std::move(c_rx), std::move(q_tx), std::move(options)),
            asio::detached);
    }
    ~ProjectWatcherTest() override {
        // The loop ends with its commands, and the rescans still waiting for an answer
        // once their requests are dropped.
        commands.reset();
        queue.reset();
    }

    // A project row whose folder is `folder`.
    void project(int n, const fs::path& folder) {
        db.project(n);
        db.exec(
            fmt::format("UPDATE projects SET path = '{}' WHERE id = {}", folder.string(), lit(n)));
    }
    void send(WatchCmd::Kind kind, int n) { commands->send(WatchCmd{kind, uid(n)}); }
    // Returns once every command sent before was handled: the channel holds one command,
    // so the second of two more can be queued only after the loop took the first, which
    // it does only after finishing everything sent before.
    void settle() {
        send(WatchCmd::Kind::Unwatch, 99);
        send(WatchCmd::Kind::Unwatch, 99);
    }
    void watch(int n) {
        send(WatchCmd::Kind::Watch, n);
        settle();
    }
    // The next scan request, which must come.
    ProjectScanRequest next_request() {
        auto r = queue->recv_for(kHang);
        EXPECT_TRUE(r.ok()) << "no scan request";
        if (!r.ok()) return ProjectScanRequest{};
        return std::move(r).value();
    }
    // The projects of the requests up to and including the first request for `last`;
    // each request is answered with success.
    std::multiset<base::Uuid> requests_until(int last) {
        std::multiset<base::Uuid> seen;
        for (;;) {
            auto request = next_request();
            if (request.project_id.is_nil()) return seen;
            request.completion.send(base::Result<void>());
            seen.insert(request.project_id);
            if (request.project_id == uid(last)) return seen;
        }
    }

    base::log::ScopedCapture capture{Level::Trace};
    TestDb db;
    std::chrono::milliseconds delay;
    std::optional<base::mpsc::Sender<WatchCmd>> commands;
    std::optional<base::mpsc::Receiver<ProjectScanRequest>> queue;
    LoopThread loop;
};

TEST_F(ProjectWatcherTest, ABurstOfChangesGivesOneRescanAfterTheLastChange) {
    Folder shoot;
    Folder other;
    project(1, shoot.path());
    project(2, other.path());
    watch(1);
    watch(2);

    for (int i = 0; i < 19; ++i) touch(shoot.path() / fmt::format("IMG_{:04}.CR3", i));
    // Taken before the last change: the watcher sees it no earlier than this.
    const auto last_change = Clock::now();
    touch(shoot.path() / "IMG_0019.CR3");
    auto request = next_request();
    // Never earlier than the quiet time after the last change.
    EXPECT_GE(Clock::now() - last_change, delay);
    EXPECT_EQ(request.project_id, uid(1));
    EXPECT_EQ(request.reason, ScanReason::update());
    EXPECT_EQ(request.ingest_feed, nullptr);
    request.completion.send(base::Result<void>());

    // Any further request for the burst would have been queued before this one.
    touch(other.path() / "a.jpg");
    EXPECT_EQ(requests_until(2), (std::multiset<base::Uuid>{uid(2)}));
    EXPECT_TRUE(capture->contains(
        Level::Trace, "enqueueing a project scan for project '" + uid(1).to_simple() + "'"));
}

// A longer quiet time, so that a change can come in the middle of it.
class SlowWatcherTest : public ProjectWatcherTest {
  protected:
    SlowWatcherTest() : ProjectWatcherTest(2000ms) {}
};

TEST_F(SlowWatcherTest, AChangeWhileARescanWaitsRestartsTheCountdown) {
    Folder shoot;
    Folder other;
    project(1, shoot.path());
    project(2, other.path());
    watch(1);
    watch(2);

    touch(shoot.path() / "first.jpg");
    ASSERT_TRUE(eventually([&] { return capture->contains(Level::Trace, "enqueueing"); }));
    std::this_thread::sleep_for(delay / 4);  // spaces the two changes; asserts nothing
    // Taken before the change: the watcher sees the change, and restarts its countdown, no
    // earlier than this.
    const auto second_change = Clock::now();
    touch(shoot.path() / "second.jpg");
    auto request = next_request();
    // The first countdown would have ended a quarter of the delay too early.
    EXPECT_GE(Clock::now() - second_change, delay);
    EXPECT_EQ(request.project_id, uid(1));
    request.completion.send(base::Result<void>());

    touch(other.path() / "a.jpg");
    EXPECT_EQ(requests_until(2), (std::multiset<base::Uuid>{uid(2)}));
}

TEST_F(ProjectWatcherTest, ChangesInsideTheFolderGiveARescanButItsOwnRemovalDoesNot) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> act;
        bool rescan;
    };
    const std::vector<Case> cases{
        {"file created", [](const fs::path& d) { touch(d / "new.cr3"); }, true},
        {"file deleted", [](const fs::path& d) { fs::remove(d / "a.jpg"); }, true},
        {"sub-folder deleted", [](const fs::path& d) { fs::remove(d / "day1"); }, true},
        {"file renamed", [](const fs::path& d) { fs::rename(d / "a.jpg", d / "b.jpg"); }, true},
        {"file read",
         [](const fs::path& d) {
             std::ifstream in(d / "a.jpg");
             std::string all((std::istreambuf_iterator<char>(in)), {});
             EXPECT_EQ(all, "x");
         },
         false},
    };
    Folder sentinel;
    project(2, sentinel.path());
    watch(2);
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder shoot;
        touch(shoot.path() / "a.jpg");
        fs::create_directory(shoot.path() / "day1");
        project(++n, shoot.path());
        watch(n);
        c.act(shoot.path());
        touch(sentinel.path() / fmt::format("after-{}", n));
        const auto seen = requests_until(2);
        if (c.rescan && seen.count(uid(n)) == 0) {
            // Changes of different watches may reach the loop in either order.
            auto late = next_request();
            EXPECT_EQ(late.project_id, uid(n));
            late.completion.send(base::Result<void>());
        }
        EXPECT_EQ(seen.count(uid(2)), 1u);
        EXPECT_LE(seen.count(uid(n)), c.rescan ? 1u : 0u);
        send(WatchCmd::Kind::Unwatch, n);
        settle();
    }
    // Removing an empty watched folder is not a change of the project's photos.
    Folder parent;
    const fs::path gone = parent.path() / "shoot";
    fs::create_directory(gone);
    project(30, gone);
    watch(30);
    fs::remove(gone);
    touch(sentinel.path() / "after-removal");
    EXPECT_EQ(requests_until(2).count(uid(30)), 0u);
}

TEST_F(ProjectWatcherTest, WatchAndUnwatchCommands) {
    Folder shoot;
    Folder other;
    project(1, shoot.path());
    project(2, other.path());
    watch(1);
    watch(1);
    EXPECT_EQ(count(capture.sink(), Level::Debug,
                    "project " + uid(1).to_hyphenated() + " is already being watched"),
              1u);
    watch(2);

    // Unwatching a project that is not watched does nothing and logs nothing.
    const auto records = capture->records().size();
    send(WatchCmd::Kind::Unwatch, 5);
    settle();
    EXPECT_EQ(capture->records().size(), records);

    send(WatchCmd::Kind::Unwatch, 1);
    settle();
    touch(shoot.path() / "after-unwatch.jpg");
    touch(other.path() / "a.jpg");
    EXPECT_EQ(requests_until(2).count(uid(1)), 0u);
    EXPECT_FALSE(capture->contains(Level::Warn, "project watcher erred when unwatching"));
}

// Archived projects and packages are never watched, whoever asks.
TEST_F(ProjectWatcherTest, ArchivedProjectsAndPackagesAreNotWatched) {
    Folder archived;
    Folder package;
    Folder shoot;
    project(1, archived.path());
    db.exec(fmt::format("UPDATE projects SET status = {} WHERE id = {}", 0x16f | 0x10, lit(1)));
    project(2, package.path());
    db.exec(fmt::format("UPDATE projects SET project_type = 2 WHERE id = {}", lit(2)));
    project(3, shoot.path());
    watch(1);
    watch(2);
    watch(3);
    EXPECT_TRUE(capture->contains(Level::Debug, "project " + uid(1).to_hyphenated() +
                                                    " is archived or a package; not watched"));
    touch(archived.path() / "IMG_0001.JPG");
    touch(package.path() / "IMG_0001.JPG");
    touch(shoot.path() / "IMG_0001.JPG");
    EXPECT_EQ(requests_until(3), (std::multiset<base::Uuid>{uid(3)}));
}

TEST_F(ProjectWatcherTest, AProjectThatCannotBeWatchedIsSkippedAndTheLoopGoesOn) {
    Folder parent;
    Folder other;
    project(1, parent.path() / "missing");
    project(2, other.path());
    watch(1);
    watch(9);  // no such project
    EXPECT_TRUE(capture->contains(
        Level::Warn, "Could not watch project " + uid(1).to_hyphenated() + ": Couldn't watch " +
                         (parent.path() / "missing").string() + ": No such file or directory"));
    EXPECT_TRUE(capture->contains(
        Level::Warn, "Could not watch project " + uid(9).to_hyphenated() + ": Record not found"));

    // The folder appearing later is not watched: the watch was dropped, not retried.
    fs::create_directory(parent.path() / "missing");
    watch(2);
    touch(parent.path() / "missing" / "a.jpg");
    touch(other.path() / "a.jpg");
    EXPECT_EQ(requests_until(2).count(uid(1)), 0u);
}

TEST_F(ProjectWatcherTest, AProjectDeletedWhileWatchedIsNoLongerWatched) {
    Folder shoot;
    Folder other;
    project(1, shoot.path());
    project(2, other.path());
    watch(1);
    watch(2);
    db.exec(fmt::format("DELETE FROM projects WHERE id = {}", lit(1)));
    std::ofstream(shoot.path() / "a.jpg");  // created empty: one change
    ASSERT_TRUE(eventually([&] {
        return capture->contains(Level::Warn, "Could not rescan watched project " +
                                                  uid(1).to_hyphenated() + ": Record not found");
    }));
    // Its watch went with it: even with the project back, its changes give nothing.
    project(1, shoot.path());
    std::ofstream(shoot.path() / "b.jpg");
    // The loop goes on for the other projects.
    touch(other.path() / "a.jpg");
    EXPECT_EQ(requests_until(2).count(uid(1)), 0u);
    EXPECT_EQ(count(capture.sink(), Level::Warn, "Could not rescan watched project"), 1u);
}

TEST_F(ProjectWatcherTest, ARescanThatIsNeverAnsweredIsLogged) {
    Folder shoot;
    project(1, shoot.path());
    watch(1);
    touch(shoot.path() / "a.jpg");
    {
        auto failed = next_request();
        failed.completion.send(base::Result<void>(base::Error("scan failed")));
    }
    touch(shoot.path() / "b.jpg");
    {
        auto dropped = next_request();
    }  // superseded: dropped unanswered
    ASSERT_TRUE(eventually([&] {
        return capture->contains(Level::Warn, "Watched project rescan failed: channel closed");
    }));
    // A scan that failed is reported by the scan engine, not here.
    EXPECT_EQ(count(capture.sink(), Level::Warn, "Watched project rescan failed"), 1u);
}

TEST_F(ProjectWatcherTest, ARescanWaitingWhenTheCommandsCloseStillGoesOut) {
    Folder shoot;
    project(1, shoot.path());
    watch(1);
    touch(shoot.path() / "a.jpg");
    ASSERT_TRUE(eventually([&] { return capture->contains(Level::Trace, "enqueueing"); }));
    commands.reset();
    ASSERT_TRUE(
        eventually([&] { return capture->contains(Level::Info, "exiting project watcher loop"); }));
    EXPECT_TRUE(capture->contains(Level::Info, "WatchCmd sender has closed"));
    EXPECT_EQ(next_request().project_id, uid(1));
}

TEST_F(ProjectWatcherTest, ARescanWithNowhereToGoIsLogged) {
    Folder shoot;
    project(1, shoot.path());
    watch(1);
    queue.reset();  // the priority loop is gone
    touch(shoot.path() / "a.jpg");
    EXPECT_TRUE(eventually([&] {
        return capture->contains(Level::Warn,
                                 "Cannot send scan task from project watcher: channel closed");
    }));
}

// A pool whose connections the test can use up.
class ExhaustedPoolTest : public ProjectWatcherTest {
  protected:
    static ::tavo::db::DbPoolOptions quick_pool() {
        auto options = TestDb::small_pool();
        options.pool.connection_timeout = 100ms;
        return options;
    }
    ExhaustedPoolTest() : ProjectWatcherTest(200ms, quick_pool()) {}
};

TEST_F(ExhaustedPoolTest, NoConnectionInTimeSkipsTheWatchOrTheChange) {
    Folder shoot;
    project(1, shoot.path());
    project(2, shoot.path() / "sub");
    fs::create_directory(shoot.path() / "sub");
    watch(1);
    {
        auto held = db.pool().get();  // with the test's own, every connection is taken
        ASSERT_TRUE(held.ok());
        watch(2);
        EXPECT_TRUE(capture->contains(
            Level::Warn, "Could not watch project " + uid(2).to_hyphenated() +
                             ": Failed to get database connection while trying to create a "
                             "ProjectWatcher"));
        touch(shoot.path() / "a.jpg");
        ASSERT_TRUE(eventually([&] {
            return capture->contains(Level::Warn,
                                     "Could not rescan watched project " + uid(1).to_hyphenated() +
                                         ": Could not connect to db from project watcher before "
                                         "rescan");
        }));
    }
    // The watch itself stays: the next change gives a rescan.
    touch(shoot.path() / "b.jpg");
    EXPECT_EQ(next_request().project_id, uid(1));
}

}  // namespace
}  // namespace tavo::engine::scan
