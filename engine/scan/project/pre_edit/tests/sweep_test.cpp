// The auto pre-edit sweep against a migrated database and a real workspace folder.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "data/pre_edit_style.hpp"
#include "engine/scan/project/pre_edit/sweep.hpp"
#include "engine/sentry_util/tests/recording_client.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::pre_edit {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::log::Level;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;

// Sets the immutable flag on a file so that even root cannot remove it, or, where the
// flag cannot be set, takes away write permission on its folder. Undone when dropped.
class Unremovable {
  public:
    // Puts a file inside `dir`, which must already exist, so a recursive delete of the folder
    // fails on that file and then on the folder, which is not empty.
    explicit Unremovable(const fs::path& dir) : dir_(dir), file_(dir / "locked.dng") {
        std::ofstream(file_) << "x";
        const int fd = ::open(file_.c_str(), O_RDONLY);
        int flags = 0;
        // Setting flags replaces the whole set, so the current ones are read first and only the
        // immutable bit is added.
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            // Stays false if the open, the read or the write of the flags fails. The fallback
            // below and the destructor both go by this value.
            immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
        // Unlinking a file needs write permission on its folder, not on the file. Read and execute
        // stay, so the folder can still be listed and entered.
        if (!immutable_) fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    }
    ~Unremovable() {
        if (immutable_) {
            const int fd = ::open(file_.c_str(), O_RDONLY);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                // An immutable file can still be opened read-only, which is all the ioctl needs.
                // Clearing just this bit leaves the file's other flags as they were.
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        } else {
            fs::permissions(dir_, fs::perms::owner_all);
        }
    }

  private:
    fs::path dir_;
    fs::path file_;
    bool immutable_ = false;
};

// Each test fills the database, the workspace folder and the render service, calls `sweep()`, then
// checks what is left in all three along with the captured log and reports. Log records and
// reports add up over a test, so a second sweep appends to those of the first.
class SweepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_ = fs::path(db_.path()).parent_path() / "edit-workspace";
        root_ = cache::auto_pre_edit_root(workspace_);
        fs::create_directories(root_);
    }

    // A project with `n` as every byte of its id, live or archived, with or without a
    // primary style.
    void project(int n, std::optional<base::Uuid> style, bool archived = false) {
        // The fragment carries its own quotes, because NULL must reach the statement bare: quoted,
        // it would be stored as text rather than as no style.
        const std::string column =
            style ? "'" + data::PreEditStyle{*style, std::nullopt}.to_stored_text() + "'" : "NULL";
        // A live project gets status 8. An archived one gets 16 | 8 = 24, so the two differ only
        // in the 16 bit.
        db_.exec(fmt::format(
            "INSERT INTO projects (id, status, created_at, name, path, primary_style) VALUES "
            "({}, {}, '2024-01-01 10:00:00', 'P', '/photos', {})",
            lit(n), archived ? 16 | 8 : 8, column));
    }
    // A file row of asset `asset` with the given style.
    void file_row(int id, int asset, std::optional<base::Uuid> style) {
        // The style goes in as a blob literal here, unlike the quoted text in the projects table.
        // The path is built from `id`, so rows with different ids have different paths.
        db_.exec(fmt::format(
            "INSERT INTO files (id, asset_id, path, type, style_id) VALUES "
            "({}, {}, '/f/{}', 0, {})",
            lit(id), lit(asset), id, style ? fmt::format("x'{}'", style->to_simple()) : "NULL"));
    }
    // Rows with a NULL style never match, because SQL equality with NULL is not true. Use `rows()`
    // to count those as well.
    std::int64_t styled_rows(int asset, const base::Uuid& style) {
        return db_.integer(
            fmt::format("SELECT COUNT(*) FROM files WHERE asset_id = {} AND "
                        "style_id = x'{}'",
                        lit(asset), style.to_simple()));
    }
    std::int64_t rows(int asset) {
        return db_.integer(
            fmt::format("SELECT COUNT(*) FROM files WHERE asset_id = {}", lit(asset)));
    }
    static void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    fs::path project_dir(int n) { return cache::auto_pre_edit_dir(workspace_, uid(n)); }

    // Runs one sweep to its end on the calling thread. An exception from the sweep is dropped by
    // `detached`, so it shows up as `done` staying false until the 20 second deadline.
    void sweep(std::optional<base::Uuid> excluded = std::nullopt) {
        auto& ctx = ctx_;
        bool done = false;
        SweepContext context{db_.pool(), workspace_, service_, blocking_};
        asio::co_spawn(
            ctx,
            [context, excluded, &done]() -> asio::awaitable<void> {
                co_await auto_pre_edit_sweep(context, excluded);
                done = true;
            },
            asio::detached);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // An `io_context` that runs out of work stops, and `run_for` then returns at once
            // without running anything. The restart lets it pick up a result that a pool thread
            // posts later.
            if (ctx.stopped()) ctx.restart();
            ctx.run_for(5ms);
        }
        ASSERT_TRUE(done);
    }

    TestDb db_;
    fs::path workspace_;
    fs::path root_;
    std::shared_ptr<StyledRenderService> service_ = std::make_shared<StyledRenderService>();
    // The pool's threads are joined before the context goes: a finished job may still be
    // handing its result to the context when the sweep has already ended.
    asio::io_context ctx_;
    // Members are destroyed in reverse order of declaration, so this has to stay below `ctx_`.
    base::BlockingPool pool_{"sweep"};
    // Shares nothing and deletes nothing: the owner is empty and only the pointer to `pool_` is
    // set. Copies are therefore valid only as long as the fixture's own pool.
    std::shared_ptr<base::BlockingPool> blocking_{std::shared_ptr<void>(), &pool_};
    base::log::ScopedCapture capture_{Level::Info};
    sentry_util::testing::ScopedRecordingClient reports_;
};

TEST_F(SweepTest, WithoutARootFolderNothingIsWrittenOrReported) {
    // `fs::remove` deletes a folder only when it is empty, which the root still is straight after
    // `SetUp`.
    fs::remove(root_);
    project(1, base::Uuid::new_v4());
    sweep();
    // The capture starts at Info, so this rules out informational lines as well as warnings.
    EXPECT_TRUE(capture_->records().empty());
    EXPECT_TRUE(reports_->reports().empty());
    EXPECT_FALSE(fs::exists(root_));
}

TEST_F(SweepTest, KeepsWhatLiveProjectsUseAndRemovesEverythingElse) {
    const auto s = base::Uuid::new_v4();
    const auto t = base::Uuid::new_v4();
    // Project 1: live with primary style S.
    project(1, s);
    db_.asset(10, 1);
    // Three rows, one with the primary style, one with another style and one with none. Only the
    // second should go, leaving 3 - 1 = 2.
    file_row(100, 10, s);
    file_row(101, 10, t);
    file_row(102, 10, std::nullopt);
    touch(project_dir(1) / s.to_simple() / "render.jpg");
    touch(project_dir(1) / t.to_simple() / "render.jpg");
    touch(project_dir(1) / "0001.reference.jpg");
    touch(project_dir(1) / "notes.txt");
    // Intermediate DNGs serve every style and later runs; leftovers of conversions and
    // atomic writes that a crash or a cancelled task left go.
    const std::string dng = uid(10).to_simple() + ".v2.dng";
    touch(project_dir(1) / dng);
    touch(project_dir(1) / (uid(10).to_simple() + ".v2.tmp-" + uid(11).to_simple() + ".dng"));
    touch(project_dir(1) / (uid(10).to_simple() + ".reference." + uid(12).to_simple() + ".tmp"));
    // Has the ending of an intermediate DNG, but the part before it is not an asset id, so it must
    // go.
    touch(project_dir(1) / "x.v2.dng");
    auto cell_1 = service_->once_cell(uid(1), uid(10));
    cell_1.reset();  // idle, but a project with a style keeps its cells
    // Project 2: live without a primary style.
    project(2, std::nullopt);
    db_.asset(20, 2);
    file_row(200, 20, s);
    file_row(201, 20, std::nullopt);
    touch(project_dir(2) / s.to_simple() / "render.jpg");
    // The returned handle is dropped at once, so this cell is idle, while the next one is held for
    // the rest of the test. Afterwards only the held cell should count.
    service_->once_cell(uid(2), uid(20));
    auto held = service_->once_cell(uid(2), uid(21));
    // Project 3: archived; its rows are not the sweep's business.
    project(3, s, /*archived=*/true);
    db_.asset(30, 3);
    file_row(300, 30, t);
    // The folder matches the project's stored primary style, yet it must go because the project is
    // archived.
    touch(project_dir(3) / s.to_simple() / "render.jpg");
    service_->once_cell(uid(3), uid(30));
    // Folders of projects no longer in the database, in every UUID text form.
    const auto gone = base::Uuid::new_v4();
    // Project folders are named in the plain form without hyphens, so these three spellings never
    // equal the name of a kept folder.
    touch(root_ / gone.to_hyphenated() / "x");
    touch(root_ / ("{" + base::Uuid::new_v4().to_hyphenated() + "}") / "x");
    touch(root_ / ("urn:uuid:" + base::Uuid::new_v4().to_hyphenated()) / "x");
    service_->once_cell(gone, uid(40));
    // Stray entries, one with a name that is not UTF-8, and a link that must not be
    // followed out of the workspace.
    touch(root_ / "stray.txt");
    touch(root_ / std::string("\xff\xfe", 2));
    const fs::path outside = fs::path(db_.path()).parent_path() / "outside";
    touch(outside / "keep.me");
    fs::create_directory_symlink(outside, root_ / "link");
    // The excluded project's folder stays even though no such project exists.
    const auto excluded = base::Uuid::new_v4();
    // Without the exclusion this would be removed like the other folders that have no project.
    touch(root_ / excluded.to_simple() / "x");

    sweep(excluded);

    EXPECT_TRUE(fs::exists(project_dir(1) / s.to_simple() / "render.jpg"));
    EXPECT_TRUE(fs::exists(project_dir(1) / "0001.reference.jpg"));
    EXPECT_FALSE(fs::exists(project_dir(1) / t.to_simple()));
    EXPECT_FALSE(fs::exists(project_dir(1) / "notes.txt"));
    // Comparing the full listing also catches leftovers not checked by name, such as the temporary
    // files. Both sides are sorted because directory order is unspecified and the style id is
    // random.
    std::vector<std::string> project_1;
    for (const auto& e : fs::directory_iterator(project_dir(1))) {
        project_1.push_back(e.path().filename());
    }
    std::sort(project_1.begin(), project_1.end());
    std::vector<std::string> kept{"0001.reference.jpg", dng, s.to_simple()};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(project_1, kept);
    EXPECT_EQ(styled_rows(10, s), 1);
    EXPECT_EQ(styled_rows(10, t), 0);
    EXPECT_EQ(rows(10), 2);
    EXPECT_EQ(service_->once_cell_count(uid(1)), 1u);

    EXPECT_FALSE(fs::exists(project_dir(2)));
    // Of the two rows only the one without a style remains: with no primary style, a styled row
    // has nothing to match.
    EXPECT_EQ(rows(20), 1);
    EXPECT_EQ(styled_rows(20, s), 0);
    EXPECT_EQ(service_->once_cell_count(uid(2)), 1u);  // the held cell stays

    EXPECT_FALSE(fs::exists(project_dir(3)));
    // Row 300 has a style other than the primary one and still stays, although the folder and the
    // idle cell of the same project are gone.
    EXPECT_EQ(rows(30), 1);
    EXPECT_EQ(service_->once_cell_count(uid(3)), 0u);
    EXPECT_EQ(service_->once_cell_count(gone), 0u);

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    // Ten entries were placed in the root: three projects, three unknown ids, two stray files, the
    // link and the excluded folder. Two may remain.
    std::vector<std::string> expected{excluded.to_simple(), uid(1).to_simple()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(outside / "keep.me"));

    // Removing stale data is normal work, so even this many deletions must not raise a warning or
    // a report.
    EXPECT_EQ(capture_->count(Level::Warn), 0u);
    EXPECT_EQ(capture_->count(Level::Error), 0u);
    EXPECT_TRUE(reports_->reports().empty());
}

TEST_F(SweepTest, AProjectWithARunningRenderPassIsLeftAlone) {
    const auto s = base::Uuid::new_v4();
    project(1, std::nullopt);
    db_.asset(10, 1);
    file_row(100, 10, s);
    touch(project_dir(1) / s.to_simple() / "render.jpg");
    // Kept in an optional so the pass can be ended in the middle of the test by `reset()`.
    auto pass = std::make_optional(service_->begin_project(uid(1)));

    sweep();
    EXPECT_TRUE(fs::exists(project_dir(1) / s.to_simple() / "render.jpg"));
    EXPECT_EQ(rows(10), 1);
    EXPECT_TRUE(capture_->contains(Level::Info, "Skipping auto pre-edit sweep for project " +
                                                    uid(1).to_hyphenated() +
                                                    ": render pass active"));

    // With the pass over, the same data is swept. The project has no primary style, so its folder
    // and its only row both go.
    pass.reset();
    sweep();
    EXPECT_FALSE(fs::exists(project_dir(1)));
    EXPECT_EQ(rows(10), 0);
}

TEST_F(SweepTest, AnEntryThatCannotBeRemovedIsWarnedCountedAndReportedOnce) {
    const auto s = base::Uuid::new_v4();
    const auto t = base::Uuid::new_v4();
    project(1, s);
    // Style T is not the primary one, so the sweep will try to remove this folder.
    const fs::path stuck = project_dir(1) / t.to_simple();
    fs::create_directories(stuck);
    touch(project_dir(1) / "other.txt");
    {
        // The scope ends the lock right after the first sweep, so the last sweep of the test can
        // remove the folder.
        Unremovable lock(stuck);
        sweep();
    }
    // One entry that fails must not stop the removal of the others in the same folder.
    EXPECT_FALSE(fs::exists(project_dir(1) / "other.txt"));
    const auto records = capture_->records();
    std::vector<std::string> warnings;
    for (const auto& r : records) {
        if (r.level == Level::Warn) warnings.push_back(r.target + " | " + r.message);
    }
    // An assertion rather than an expectation, because the lines below index into the list.
    ASSERT_EQ(warnings.size(), 2u);
    // Only the start is compared: the system error after the colon depends on which of the two
    // locks was in force.
    EXPECT_TRUE(
        warnings[0].starts_with("tavo_ai_edit | Failed to remove auto pre-edit session "
                                "entry \"" +
                                stuck.string() + "\": "))
        << warnings[0];
    EXPECT_EQ(warnings[1],
              "tavo_revera_engin | Auto pre-edit sweep: Failed to remove 1 auto "
              "pre-edit session entries for project " +
                  uid(1).to_hyphenated());
    EXPECT_EQ(reports_->reports(),
              std::vector<std::string>{"Auto pre-edit sweep left 1 entries behind; retrying next "
                                       "launch"});

    // The next sweep finishes the job.
    sweep();
    EXPECT_FALSE(fs::exists(stuck));
}

TEST_F(SweepTest, FailuresBeforeTheLoopTouchNothingAndAreReported) {
    // A stored status the engine cannot read makes the style table unloadable.
    project(1, std::nullopt);
    db_.exec(fmt::format("UPDATE projects SET status = 4096 WHERE id = {}", lit(1)));
    // A sweep that reaches its loop removes this file, so finding it afterwards shows that the
    // sweep stopped earlier.
    touch(root_ / "stray.txt");
    sweep();
    EXPECT_TRUE(fs::exists(root_ / "stray.txt"));
    ASSERT_EQ(reports_->reports().size(), 1u);
    EXPECT_TRUE(
        reports_->reports()[0].starts_with("Loading primary styles for the auto pre-edit sweep: "));
    EXPECT_TRUE(capture_->contains(Level::Error,
                                   "Loading primary styles for the auto pre-edit sweep\n\nCaused "
                                   "by:"));

    // A root that is not a folder cannot be listed.
    db_.exec("DELETE FROM projects");
    fs::remove_all(root_);
    touch(root_);
    sweep();
    // The report from the first sweep is still in the list, so the new one is at index 1.
    ASSERT_EQ(reports_->reports().size(), 2u);
    EXPECT_EQ(reports_->reports()[1],
              "Reading the auto pre-edit directory: Not a directory (os error 20)");
    EXPECT_TRUE(fs::is_regular_file(root_));
}

TEST(RemoveAutoPreEditData, RemovesTheProjectFolderAndIgnoresAMissingOne) {
    const fs::path workspace =
        fs::path(::testing::TempDir()) / ("pre-edit-remove-" + std::to_string(::getpid()));
    const auto project = base::Uuid::new_v4();
    const fs::path dir = cache::auto_pre_edit_dir(workspace, project);
    fs::create_directories(dir / "style");
    std::ofstream(dir / "style" / "a.jpg") << "x";
    std::ofstream(dir / "b.reference.jpg") << "x";
    const auto other = cache::auto_pre_edit_dir(workspace, base::Uuid::new_v4());
    fs::create_directories(other);

    ASSERT_TRUE(remove_auto_pre_edit_data(workspace, project).ok());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(other));  // only the project's own folder goes
    // The folder is already gone by now, and a second removal must still succeed.
    EXPECT_TRUE(remove_auto_pre_edit_data(workspace, project).ok());
    fs::remove_all(workspace);
}

}  // namespace
}  // namespace tavo::engine::scan::project::pre_edit
