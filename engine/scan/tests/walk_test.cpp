/*
 * Builds small trees in temporary folders, walks them and compares the entries, errors and log
 * lines with what was built. FolderWalker is driven directly, by calling next() until it returns
 * nothing, to check order, the limit on open folders, links and bad roots. spawn_walk is driven
 * through run_walk_test, which returns once the walk and its monitor have ended, so the log can be
 * read right after it. Paths are sorted or put in a map where the order within a folder could
 * differ between runs.
 */
#include "engine/scan/walk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>

#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/scan/tests/tree.hpp"

namespace tavo::engine::scan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::relative_sorted;
using testing::write_file;

struct Walked {
    std::vector<WalkEntry> entries;
    std::vector<WalkError> errors;
};

Walked walk_all(const fs::path& root, std::size_t max_open = FolderWalker::kDefaultMaxOpen,
                std::size_t* max_open_seen = nullptr) {
    Walked out;
    FolderWalker walker(root.native(), max_open);
    while (auto item = walker.next()) {
        if (auto* e = std::get_if<WalkEntry>(&*item))
            out.entries.push_back(*e);
        else
            out.errors.push_back(std::get<WalkError>(*item));
    }
    // Read after the walk has run dry, when it holds the peak of the whole walk.
    if (max_open_seen != nullptr) *max_open_seen = walker.max_open_seen();
    return out;
}

// Depth-first pre-order: every folder is followed at once by everything below it, and
// each entry's depth is its parent's plus one.
void expect_pre_order(const std::vector<WalkEntry>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The slash keeps siblings apart: without it "/r/d10" would count as lying below "/r/d1".
        const std::string prefix = entries[i].path + "/";
        std::size_t j = i + 1;
        // Steps over the unbroken run of descendants. They may be children or deeper, so their
        // depth is only compared as greater. What follows the run must not lie below entry i
        // again.
        while (j < entries.size() && entries[j].path.starts_with(prefix)) {
            EXPECT_GT(entries[j].depth, entries[i].depth) << entries[j].path;
            ++j;
        }
        for (std::size_t k = j; k < entries.size(); ++k)
            EXPECT_FALSE(entries[k].path.starts_with(prefix))
                << entries[k].path << " is not next to the rest of " << entries[i].path;
    }
}

// A 12-deep chain of folders, each holding a file and a second, shallow folder.
void write_deep_tree(const fs::path& root) {
    // Moves down one folder per round and ends at d0/d1/.../d11, so bottom.jpg has depth 13.
    fs::path level = root;
    for (int depth = 0; depth < 12; ++depth) {
        write_file(level / fmt::format("f{}.jpg", depth));
        write_file(level / fmt::format("side{}", depth) / "s.jpg");
        level /= fmt::format("d{}", depth);
    }
    write_file(level / "bottom.jpg");
}

TEST(FolderWalker, DeepTreesKeepFewFoldersOpenAndLoseNothing) {
    db::testing::TempDir dir;
    write_deep_tree(dir.path());
    std::size_t seen = 0;
    const Walked reference = walk_all(dir.path(), 64, &seen);
    ASSERT_THAT(reference.errors, IsEmpty());
    // A folder stays open until a read finds its end, so a parent counts even when its last entry
    // has been returned. The limit of 64 is not reached, which makes this the run without
    // buffering.
    EXPECT_EQ(seen, 13u);  // root and twelve levels
    // root + 12 chain folders + 12 side folders + 12 side files + 12 files + bottom
    ASSERT_EQ(reference.entries.size(), 1u + 12 + 12 + 12 + 12 + 1);
    expect_pre_order(reference.entries);

    std::vector<std::string> expected;
    for (const auto& e : reference.entries) expected.push_back(e.path);
    std::sort(expected.begin(), expected.end());
    // With a limit of 1, each step down closes the parent and buffers the rest of its entries.
    // Limits 2 and 10 are also below the 13 levels, so open and buffered folders are mixed on the
    // stack.
    for (std::size_t cap : {1u, 2u, 10u}) {
        SCOPED_TRACE(cap);
        const Walked w = walk_all(dir.path(), cap, &seen);
        EXPECT_THAT(w.errors, IsEmpty());
        EXPECT_LE(seen, cap);
        expect_pre_order(w.entries);
        std::vector<std::string> got;
        for (const auto& e : w.entries) got.push_back(e.path);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
}

TEST(FolderWalker, LinksAreEntriesOfTheirOwnExceptAtTheRoot) {
    db::testing::TempDir dir;
    const fs::path root = dir.path() / "root";
    write_file(root / "photo.jpg");
    write_file(dir.path() / "elsewhere" / "far.jpg");
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "to_elsewhere");
    fs::create_directory_symlink(root, root / "loop");  // must not make the walk go round
    fs::create_symlink(root / "gone.jpg", root / "dangling");

    const Walked inside = walk_all(root);
    EXPECT_THAT(inside.errors, IsEmpty());
    std::map<std::string, EntryKind> kinds;
    // Only the text of the path is used, so a link keeps its own name and the root becomes ".".
    for (const auto& e : inside.entries) kinds[fs::path(e.path).lexically_relative(root)] = e.kind;
    EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{".", EntryKind::Directory},
                                                       {"photo.jpg", EntryKind::File},
                                                       {"to_elsewhere", EntryKind::Symlink},
                                                       {"loop", EntryKind::Symlink},
                                                       {"dangling", EntryKind::Symlink}}));

    // A root that is a link to a folder is the link first, then the folder behind it.
    const Walked through = walk_all(root / "to_elsewhere");
    // The folder behind the link gets no Directory entry of its own, and its file is listed under
    // the link's path, not under the target's.
    ASSERT_EQ(through.entries.size(), 2u);
    EXPECT_EQ(through.entries[0].kind, EntryKind::Symlink);
    EXPECT_TRUE(through.entries[0].root_link_to_folder);
    EXPECT_EQ(through.entries[1].path, (root / "to_elsewhere" / "far.jpg").string());
    EXPECT_EQ(through.entries[1].depth, 1u);
}

TEST(FolderWalker, RootsThatCannotBeWalked) {
    db::testing::TempDir dir;
    write_file(dir.path() / "file.jpg");
    struct Case {
        std::string name;
        fs::path root;
        std::vector<EntryKind> entries;
        std::optional<int> root_errno;
    };
    // lstat fails with ENOENT for a name that does not exist and with ENOTDIR when a parent is a
    // file. Both must end up as status 404.
    const std::vector<Case> cases = {
        {"missing", dir.path() / "missing", {}, ENOENT},
        {"below a file", dir.path() / "file.jpg" / "x", {}, ENOTDIR},
        {"a file", dir.path() / "file.jpg", {EntryKind::File}, std::nullopt},
        {"empty folder", dir.path() / "empty", {EntryKind::Directory}, std::nullopt},
    };
    // The table holds just the path, so the folder can be made this late, but it must exist before
    // the loop walks it.
    fs::create_directory(dir.path() / "empty");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // walk_all destroys its walker before it returns, and here root_error() is asked after the
        // walk.
        FolderWalker walker(c.root.native());
        std::vector<EntryKind> kinds;
        std::vector<WalkError> errors;
        while (auto item = walker.next()) {
            if (auto* e = std::get_if<WalkEntry>(&*item))
                kinds.push_back(e->kind);
            else
                errors.push_back(std::get<WalkError>(*item));
        }
        EXPECT_EQ(kinds, c.entries);
        if (c.root_errno) {
            ASSERT_EQ(errors.size(), 1u);
            // The same failure is seen twice: as an item of the walk and afterwards through
            // root_error().
            EXPECT_TRUE(errors[0].at_root);
            ASSERT_TRUE(walker.root_error().has_value());
            EXPECT_EQ(walker.root_error()->os_error, *c.root_errno);
            EXPECT_EQ(walker.root_error()->to_error().status(), 404);
        } else {
            EXPECT_THAT(errors, IsEmpty());
            EXPECT_FALSE(walker.root_error().has_value());
        }
    }
}

// "/a/b/" loses its last slash and gives "b". "/" has nothing after its slash, and "." and ".."
// are refused as names, so these give nullopt.
TEST(WalkEntry, FileNames) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/a/b.jpg", "b.jpg"}, {"/a/.git", ".git"},     {"/a/b/", "b"},         {"rel", "rel"},
        {"/", std::nullopt},   {"/a/..", std::nullopt}, {"/a/.", std::nullopt},
    };
    for (const auto& [path, name] : cases) {
        WalkEntry e{path, EntryKind::Directory, 0, false};
        auto got = e.file_name();
        // file_name() returns a view into e.path, which is copied to a string so that both sides
        // have the same type.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, name) << path;
    }
}

// Runs `body` on an io_context with a blocking pool until every task, the walk's
// monitor included, has ended.
template <typename Body>
void run_walk_test(Body body) {
    boost::asio::io_context io;
    base::BlockingPool blocking("walk-test", 2);
    // A coroutine lambda reads its captures through its closure, so body must outlive the
    // coroutine. As a parameter of this function it lives until run() has returned.
    boost::asio::co_spawn(io, body(io.get_executor(), blocking), boost::asio::detached);
    io.run();
}

struct Streamed {
    std::vector<fs::path> paths;
    std::optional<WalkError> root_error;
};

Streamed stream_all(const fs::path& root) {
    Streamed out;
    run_walk_test([&](boost::asio::any_io_executor ex,
                      base::BlockingPool& blocking) -> boost::asio::awaitable<void> {
        auto rx = spawn_walk(root, blocking, ex);
        while (auto path = co_await rx.async_recv()) out.paths.push_back(std::move(*path));
        // Asked after the stream has ended: the walk job stores the root's error before it drops
        // its sender, so the error cannot be missed here.
        out.root_error = rx.root_error();
    });
    return out;
}

TEST(SpawnWalk, StreamsEveryEntryThatIsNotAFolder) {
    db::testing::TempDir dir;
    const fs::path root = dir.path() / ".shoot";  // the root itself may be a dot-folder
    write_file(root / "IMG_0001.CR3");
    write_file(root / ".hidden.jpg");
    write_file(root / "day2" / "IMG_0002.JPG");
    // This folder and .git are skipped with their contents, while .hidden.jpg is sent: a leading
    // dot matters for folders, not for files.
    write_file(root / "day2" / ".Trashes" / "old.jpg");
    write_file(root / ".git" / "config");
    write_file(root / "day2" / "d\xff" / "bad\xfe.jpg");  // not UTF-8: still sent
    write_file(dir.path() / "outside" / "o.jpg");
    // Inside the walk the link is sent as one path, and o.jpg behind it must not appear.
    fs::create_directory_symlink(dir.path() / "outside", root / "link");
    fs::create_directory(root / "empty");

    base::log::ScopedCapture capture;
    const Streamed got = stream_all(root);
    // The sort is by byte, so a dot comes before capitals and capitals before small letters.
    EXPECT_THAT(relative_sorted(root, got.paths),
                ElementsAre(".hidden.jpg", "IMG_0001.CR3", "day2/IMG_0002.JPG",
                            "day2/d\xff/bad\xfe.jpg", "link"));
    EXPECT_FALSE(got.root_error.has_value());
    EXPECT_TRUE(capture->contains(fmt::format("ignoring dir {}", (root / ".git").string())));
    EXPECT_TRUE(capture->contains(fmt::format("walk was successful {}", root.string())));
    EXPECT_EQ(capture->count(base::log::Level::Warn), 0u);

    // A root that is a file, or a link to a folder.
    EXPECT_THAT(relative_sorted(dir.path(), stream_all(root / "IMG_0001.CR3").paths),
                ElementsAre(".shoot/IMG_0001.CR3"));
    // As the root the same link is followed, so o.jpg now appears below it.
    EXPECT_THAT(relative_sorted(dir.path(), stream_all(root / "link").paths),
                ElementsAre(".shoot/link", ".shoot/link/o.jpg"));
    EXPECT_THAT(stream_all(root / "empty").paths, IsEmpty());
}

TEST(SpawnWalk, MissingRootIsAnEmptyStreamWithOneWarningAndItsError) {
    db::testing::TempDir dir;
    base::log::ScopedCapture capture;
    const Streamed got = stream_all(dir.path() / "card");
    EXPECT_THAT(got.paths, IsEmpty());
    ASSERT_TRUE(got.root_error.has_value());
    EXPECT_EQ(got.root_error->os_error, ENOENT);
    EXPECT_EQ(capture->count(base::log::Level::Warn), 1u);
    // The path shows up twice: first as the root of the walk, then inside the error's own text.
    EXPECT_TRUE(capture->contains(
        base::log::Level::Warn,
        fmt::format("walk entry erred, continuing {}: failed to read "
                    "metadata of '{}': No such file or directory",
                    (dir.path() / "card").string(), (dir.path() / "card").string())));
}

TEST(SpawnWalk, DroppingTheReceiverStopsTheWalk) {
    db::testing::TempDir dir;
    // Has to exceed what the channel can hold. With fewer files the walk could finish without a
    // send that finds the receiver gone.
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i) write_file(dir.path() / fmt::format("IMG_{:04}.JPG", i));

    base::log::ScopedCapture capture;
    std::optional<fs::path> first;
    run_walk_test([&](boost::asio::any_io_executor ex,
                      base::BlockingPool& blocking) -> boost::asio::awaitable<void> {
        auto rx = spawn_walk(dir.path(), blocking, ex);
        first = co_await rx.async_recv();
    });  // the receiver is gone here; run() returned once the walk had ended
    ASSERT_TRUE(first.has_value());

    std::size_t found = 0;
    bool stopped = false;
    for (const auto& r : capture->records()) {
        if (r.message.starts_with("found file ")) ++found;
        if (r.message.starts_with("receiver dropped while processing ") &&
            r.message.ends_with(fmt::format(", stopping walk of {}", dir.path().string())))
            stopped = true;
    }
    EXPECT_TRUE(stopped);
    // One read, at most a full channel waiting, and the one that found nobody to take it.
    EXPECT_LE(found, 1u + WalkReceiver::kCapacity + 1u);
    // Stopping early is a normal return of the job, so the monitor still logs success.
    EXPECT_TRUE(capture->contains(fmt::format("walk was successful {}", dir.path().string())));
}

}  // namespace
}  // namespace tavo::engine::scan
