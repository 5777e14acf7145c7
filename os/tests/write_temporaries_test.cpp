/*
 * Checks the cleanup of what interrupted writers leave behind: temporary files beside photos and
 * partial export folders. Names are parsed first, giving the target and the writer's process id
 * where there is one; removal then depends on whether that process still runs and on the entry's
 * age. The removal tests use the id of a process that has ended and the test's own id as the
 * running one, and pass a later time instead of waiting.
 */
#include "os/write_temporaries.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"

namespace tavo::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The id of a process that has ended (and been reaped).
pid_t dead_pid() {
    // The child leaves through _exit, so it runs none of the exit handlers and flushes none of the
    // buffers it inherited from the test program.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Reaping matters: until it is waited for, an ended child stays a zombie whose id still counts
    // as an existing process.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A name taken for a temporary may be deleted later, so a user's file that merely resembles one
// has to be refused.
TEST(WriteTemporaryNames, RecognisesOnlyTheWritersOwnNames) {
    struct Case {
        std::string name;
        // Empty means the name isn't a temporary at all. An empty writer beside a filled target
        // means a valid name that carries no process id.
        std::optional<std::string> target;
        std::optional<pid_t> writer;
    };
    // The last marker in the name is the one that counts: ".a.tmp-1.tmp-12-abcdef" is a temporary
    // for "a.tmp-1" written by process 12. The ".tmp-" suffix has six characters, while ".part-"
    // needs a process id and twelve lowercase hex digits, so ten digits or capitals are refused.
    // Process id 0 is refused as well.
    const Case cases[] = {
        {".IMG_0041.JPG.tmp-4242-aB3xZ9", "IMG_0041.JPG", 4242},
        {".IMG_0041.JPG.tmp-aB3xZ9", "IMG_0041.JPG", std::nullopt},
        {".IMG 1.CR3.xmp.tmp-17-000000", "IMG 1.CR3.xmp", 17},
        {".IMG_1.CR3.xmp.tavo-tmp-99-100-3", "IMG_1.CR3.xmp", 99},
        {".a.tmp-1.tmp-12-abcdef", "a.tmp-1", 12},
        {".IMG_0041.JPG.part-4242-0123456789ab", "IMG_0041.JPG", 4242},
        {".a.tmp-1.part-12-0123456789ab", "a.tmp-1", 12},
        {".a.part-1.tmp-12-abcdef", "a.part-1", 12},
        // Not ours: a visible name, no target, a suffix mkstemp does not make, a pid that is
        // not a number, a desktop name without its thread and counter.
        {"IMG_0041.JPG.tmp-4242-aB3xZ9", std::nullopt, std::nullopt},
        {"..tmp-4242-aB3xZ9", std::nullopt, std::nullopt},
        {".notes.tmp-abc", std::nullopt, std::nullopt},
        {".notes.tmp-4242-abc-def", std::nullopt, std::nullopt},
        {".notes.tmp-x42-abcdef", std::nullopt, std::nullopt},
        {".notes.tmp-0-abcdef", std::nullopt, std::nullopt},
        {".IMG.xmp.tavo-tmp-99", std::nullopt, std::nullopt},
        {".IMG.xmp.tavo-tmp-99-1-x", std::nullopt, std::nullopt},
        {".IMG_0041.JPG", std::nullopt, std::nullopt},
        {".IMG.part-4242-0123456789", std::nullopt, std::nullopt},
        {".IMG.part-4242-0123456789AB", std::nullopt, std::nullopt},
        {".IMG.part-0123456789ab", std::nullopt, std::nullopt},
        {".IMG.0123456789ab.part", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_write_temporary(c.name);
        ASSERT_EQ(parsed.has_value(), c.target.has_value());
        // For a refused name there is nothing more to compare.
        if (!parsed) continue;
        EXPECT_EQ(parsed->target, *c.target);
        EXPECT_EQ(parsed->writer, c.writer);
    }
}

TEST(WriteTemporaryRemoval, RemovesADeadWritersAndOldOnesAndLeavesTheRest) {
    base::testing::TempDir dir("write-temporaries");
    const pid_t dead = dead_pid();
    const pid_t alive = ::getpid();
    const auto dead_engine = dir.write(fmt::format(".A.JPG.tmp-{}-abcdef", dead), "half");
    // This form ends in three numbers, of which the first is the process id.
    const auto dead_desktop =
        dir.write(fmt::format(".A.JPG.xmp.tavo-tmp-{}-{}-0", dead, dead), "h");
    const auto live_engine = dir.write(fmt::format(".B.JPG.tmp-{}-abcdef", alive), "half");
    // With no process id in the name, age alone can decide, and this file is new.
    const auto legacy_fresh = dir.write(".C.JPG.tmp-Q1w2E3", "half");
    const auto photo = dir.write("A.JPG", "jpeg");
    const auto hidden = dir.write(".A.JPG", "the user's own");
    // A folder and a link named exactly like a dead writer's temporaries have to stay, since
    // removal is for regular files.
    fs::create_directory(dir / fmt::format(".D.tmp-{}-abcdef", dead));
    fs::create_symlink(photo, dir / fmt::format(".E.tmp-{}-abcdef", dead));

    // Counts the two dead writers' files and nothing else, though both were written a moment ago:
    // a dead writer's file needs no minimum age.
    EXPECT_EQ(remove_stale_write_temporaries(dir.path()), 2U);
    EXPECT_FALSE(fs::exists(dead_engine));
    EXPECT_FALSE(fs::exists(dead_desktop));
    for (const auto& kept : {live_engine, legacy_fresh, photo, hidden})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::is_directory(dir / fmt::format(".D.tmp-{}-abcdef", dead)));
    EXPECT_TRUE(fs::is_symlink(dir / fmt::format(".E.tmp-{}-abcdef", dead)));

    // A day later the live writer's and the older name's are stale too; the rest stays.
    EXPECT_EQ(remove_stale_write_temporaries(dir.path(), std::chrono::system_clock::now() + 25h),
              2U);
    // The process is still running, so at this age a live id no longer protects the file.
    EXPECT_FALSE(fs::exists(live_engine));
    EXPECT_FALSE(fs::exists(legacy_fresh));
    EXPECT_TRUE(fs::exists(photo));
    EXPECT_TRUE(fs::exists(hidden));
}

TEST(WriteTemporaryRemoval, AnUnreadableOrMissingFolderHasNone) {
    EXPECT_EQ(remove_stale_write_temporaries("/nonexistent/folder"), 0U);
    // A file that is already gone is a success with the value false, meaning nothing was removed,
    // rather than an error.
    auto removed = remove_stale_write_temporary("/nonexistent/.a.tmp-1-abcdef");
    ASSERT_TRUE(removed.ok());
    EXPECT_FALSE(*removed);
}

// A killed export run leaves its partial folder in the destination; the next run there
// removes it with what it holds, and leaves a running one's and the user's folders alone.
TEST(ExportPartialRemoval, RemovesOnlyTheFoldersOfRunsThatAreGone) {
    // The result is the first number, the process id. The leading dot and the second number are
    // both required, as the three refusals show.
    EXPECT_EQ(parse_export_partial(".tavo-export-partial-12-1700000000000000000"), 12);
    EXPECT_FALSE(parse_export_partial(".tavo-export-partial-12"));
    EXPECT_FALSE(parse_export_partial(".tavo-export-partial-x-1"));
    EXPECT_FALSE(parse_export_partial("tavo-export-partial-12-1"));

    base::testing::TempDir dir("export-partials");
    const pid_t dead = dead_pid();
    const auto killed = dir / fmt::format(".tavo-export-partial-{}-1", dead);
    const auto running = dir / fmt::format(".tavo-export-partial-{}-2", ::getpid());
    // The name carries a dead process id, but the entry will be a link to the user's folder, so
    // neither the link nor its target may go.
    const auto linked = dir / fmt::format(".tavo-export-partial-{}-3", dead);
    fs::create_directories(killed / "sub");
    std::ofstream(killed / "IMG_0001.jpg") << "half an export";
    fs::create_directory(running);
    const auto outside = dir.write("keep.jpg", "the user's");
    fs::create_directory(dir / "photos");
    fs::create_directory_symlink(dir / "photos", linked);
    // This link lies inside the folder to be removed: the link goes with it, and the file it
    // points to has to survive.
    fs::create_symlink(outside, killed / "link-out");

    // One folder is removed with all it holds. The count is of partial folders, not of the entries
    // inside them.
    EXPECT_EQ(remove_stale_export_partials(dir.path()), 1U);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::is_directory(running));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_directory(dir / "photos"));

    // By this later time the running process's folder is stale too. The count is still 1, since
    // the link stays in place however old it is.
    EXPECT_EQ(remove_stale_export_partials(dir.path(), std::chrono::system_clock::now() + 25h), 1U);
    EXPECT_FALSE(fs::exists(running));
}

}  // namespace
}  // namespace tavo::os
