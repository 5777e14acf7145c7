/*
 * Makes real changes in temporary folders and compares the events a FolderWatch reports with the
 * expected ones. The watch's handler puts each result into a queue, and the test takes them out
 * one at a time or up to a sentinel file. The sentinel lets a test show that nothing was reported
 * without waiting for a timeout, and it relies on events arriving in order. Each test declares its
 * folders before its watch, so the watch is destroyed before the folders are deleted.
 */
#include "os/folder_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/mpsc.hpp"

namespace tavo::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FolderEvent::Kind;
using Detail = FolderEvent::Detail;

// Long enough never to be reached by a working watch.
constexpr auto kHang = 20s;
// No test action may create a file of this name, or until_sentinel would stop too early.
constexpr const char* kSentinel = "zz-sentinel";

class Folder {
  public:
    Folder() {
        std::random_device rd;
        // The random number keeps folders apart when one test holds two of them or test runs
        // overlap.
        path_ = fs::temp_directory_path() / ("tavo-folder-watch-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~Folder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Append mode creates a missing file and adds to an existing one without truncating it, so the
// "file written" case makes a plain write and no other change to the data.
void write_text(const fs::path& path, const std::string& text = "bytes") {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A watch whose handler queues what it is given.
struct Recorder {
    Recorder() {
        auto [tx, rx] = base::mpsc::unbounded<base::Result<FolderEvent>>();
        received = std::move(rx);
        auto created = FolderWatch::create(
            [tx = std::move(tx)](base::Result<FolderEvent> e) mutable { tx.send(std::move(e)); });
        EXPECT_TRUE(created.ok());
        watch = std::move(created).value();
    }

    // The events up to the creation of the sentinel file in `folder` (which is made
    // here), in order; a watch error fails the test.
    std::vector<FolderEvent> until_sentinel(const fs::path& folder) {
        // Everything done before this call is reported ahead of the sentinel. Call it once per
        // folder: a second call would append to the existing file, which causes no Created event,
        // and would run into the timeout.
        write_text(folder / kSentinel);
        std::vector<FolderEvent> out;
        for (;;) {
            auto next = received.recv_for(kHang);
            if (!next.ok()) {
                ADD_FAILURE() << "no sentinel";
                return out;
            }
            // An error is recorded as a failure but reading goes on, so the events after it still
            // show up in the caller's comparison.
            if (!next.value().ok()) {
                ADD_FAILURE() << next.value().error().message();
                continue;
            }
            FolderEvent event = std::move(next.value()).value();
            // The sentinel itself is not returned. Its text is written after its creation, so a
            // Modified event for it may still be queued; tests therefore make this their last read
            // from a Recorder.
            if (event.kind == Kind::Created && event.paths.size() == 1 &&
                event.paths[0] == folder / kSentinel)
                return out;
            out.push_back(std::move(event));
        }
    }

    // The next event, which must come.
    FolderEvent next_event() {
        auto next = received.recv_for(kHang);
        EXPECT_TRUE(next.ok());
        // A timeout or a watch error gives a default event, which fails the caller's comparison
        // with an event that names a path.
        if (!next.ok() || !next.value().ok()) return {};
        return std::move(next.value()).value();
    }

    base::mpsc::Receiver<base::Result<FolderEvent>> received;
    // Declared after `received`, so it is destroyed first and the handler does not outlive the
    // queue's receiving end.
    std::unique_ptr<FolderWatch> watch;
};

TEST(FolderWatch, ReportsEachChangeBelowTheFolderAndNothingForReads) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> act;
        std::vector<FolderEvent> expected;  // paths relative to the folder
    };
    // A rename is expected as two events of one path each, the old name first. A file opened for
    // writing and closed empty is a single Created event, with no Modified after it.
    const std::vector<Case> cases{
        {"file created",
         [](const fs::path& d) { std::ofstream(d / "new.cr3"); },
         {{Kind::Created, Detail::File, {"new.cr3"}}}},
        {"folder created",
         [](const fs::path& d) { fs::create_directory(d / "day2"); },
         {{Kind::Created, Detail::Folder, {"day2"}}}},
        {"file written",
         [](const fs::path& d) { write_text(d / "a.jpg", "more"); },
         {{Kind::Modified, Detail::Data, {"a.jpg"}}}},
        {"attributes changed",
         [](const fs::path& d) { ::chmod((d / "a.jpg").c_str(), 0600); },
         {{Kind::Modified, Detail::Metadata, {"a.jpg"}}}},
        {"file renamed",
         [](const fs::path& d) { fs::rename(d / "a.jpg", d / "b.jpg"); },
         {{Kind::Modified, Detail::Name, {"a.jpg"}}, {Kind::Modified, Detail::Name, {"b.jpg"}}}},
        {"file deleted",
         [](const fs::path& d) { fs::remove(d / "a.jpg"); },
         {{Kind::Removed, Detail::File, {"a.jpg"}}}},
        {"folder deleted",
         [](const fs::path& d) { fs::remove(d / "sub"); },
         {{Kind::Removed, Detail::Folder, {"sub"}}}},
        {"file created in an existing sub-folder",
         [](const fs::path& d) { std::ofstream(d / "sub" / "x.jpg"); },
         {{Kind::Created, Detail::File, {"sub/x.jpg"}}}},
        {"file read",
         [](const fs::path& d) {
             std::ifstream in(d / "a.jpg");
             std::string all((std::istreambuf_iterator<char>(in)), {});
             EXPECT_EQ(all, "bytes");
         },
         {}},
        {"folder listed", [](const fs::path& d) { (void)fs::directory_iterator(d); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        // The starting files are made before the watch begins, so their creation is not among the
        // events.
        write_text(folder.path() / "a.jpg");
        fs::create_directory(folder.path() / "sub");
        Recorder recorder;
        ASSERT_TRUE(recorder.watch->watch(folder.path()).ok());
        c.act(folder.path());
        std::vector<FolderEvent> expected = c.expected;
        // Just the first path is made absolute, so an expected event must name exactly one.
        for (auto& e : expected) e.paths[0] = folder.path() / e.paths[0];
        EXPECT_EQ(recorder.until_sentinel(folder.path()), expected);
    }
}

TEST(FolderWatch, FoldersCreatedOrMovedInBelowAreWatchedToo) {
    Folder folder;
    // Both folders lie in the same temporary directory, because the renames below work only within
    // one file system.
    Folder outside;
    fs::create_directories(outside.path() / "card" / "DCIM");
    Recorder recorder;
    ASSERT_TRUE(recorder.watch->watch(folder.path()).ok());

    fs::create_directory(folder.path() / "new");
    // The watch on the new folder is in place before its creation is reported.
    EXPECT_EQ(recorder.next_event(),
              (FolderEvent{Kind::Created, Detail::Folder, {folder.path() / "new"}}));
    // Left empty on purpose: a write would queue a Modified event, and the next next_event would
    // return that instead of the card's arrival.
    std::ofstream(folder.path() / "new" / "f.jpg");
    EXPECT_EQ(recorder.next_event(),
              (FolderEvent{Kind::Created, Detail::File, {folder.path() / "new" / "f.jpg"}}));

    // One side of this move is outside the watch, so it gives one Name event for the new path
    // instead of a pair.
    fs::rename(outside.path() / "card", folder.path() / "card");
    EXPECT_EQ(recorder.next_event(),
              (FolderEvent{Kind::Modified, Detail::Name, {folder.path() / "card"}}));
    // Two levels below the moved folder, so this event comes only if the whole tree was taken up,
    // not just its top.
    std::ofstream(folder.path() / "card" / "DCIM" / "g.jpg");
    EXPECT_EQ(
        recorder.next_event(),
        (FolderEvent{Kind::Created, Detail::File, {folder.path() / "card" / "DCIM" / "g.jpg"}}));

    // Moved out, a folder is no longer watched under its old name.
    fs::rename(folder.path() / "card", outside.path() / "card");
    EXPECT_EQ(recorder.next_event(),
              (FolderEvent{Kind::Modified, Detail::Name, {folder.path() / "card"}}));
    const auto watched = recorder.watch->watched_folders();
    EXPECT_EQ(std::count(watched.begin(), watched.end(), folder.path() / "card" / "DCIM"), 0);
    // The list holds subfolders as well as the folder passed to watch(). "new" must remain, which
    // shows that just the moved tree was dropped.
    EXPECT_EQ(std::count(watched.begin(), watched.end(), folder.path() / "new"), 1);
}

TEST(FolderWatch, TheWatchedFolderItselfRemovedIsReportedAsAFolderRemoval) {
    Folder parent;
    // A subfolder of the temporary folder, so that the watched folder itself can be deleted while
    // its parent stays.
    const fs::path folder = parent.path() / "shoot";
    fs::create_directory(folder);
    Recorder recorder;
    ASSERT_TRUE(recorder.watch->watch(folder).ok());
    fs::remove(folder);
    EXPECT_EQ(recorder.next_event(), (FolderEvent{Kind::Removed, Detail::Folder, {folder}}));
    // Its watch is gone with it; unwatching it afterwards still succeeds.
    EXPECT_TRUE(recorder.watch->unwatch(folder).ok());
}

TEST(FolderWatch, UnwatchedFoldersReportNothingMore) {
    Folder a;
    Folder b;
    fs::create_directory(a.path() / "sub");
    Recorder recorder;
    ASSERT_TRUE(recorder.watch->watch(a.path()).ok());
    ASSERT_TRUE(recorder.watch->watch(b.path()).ok());
    ASSERT_TRUE(recorder.watch->unwatch(a.path()).ok());
    // The exact list shows that a/sub went together with `a`, though unwatch was given the parent
    // alone.
    EXPECT_EQ(recorder.watch->watched_folders(), std::vector<fs::path>{b.path()});

    std::ofstream(a.path() / "x.jpg");
    std::ofstream(a.path() / "sub" / "y.jpg");
    // Events arrive in order on one instance: had `a` still been watched, its events
    // would come before the sentinel's.
    EXPECT_TRUE(recorder.until_sentinel(b.path()).empty());
}

TEST(FolderWatch, RefusedWatchesAreErrors) {
    Folder folder;
    write_text(folder.path() / "file.jpg");
    Recorder recorder;
    struct Case {
        const char* name;
        fs::path path;
        std::string message;
    };
    const std::vector<Case> cases{
        {"missing", folder.path() / "gone",
         "Couldn't watch " + (folder.path() / "gone").string() + ": No such file or directory"},
        {"a file", folder.path() / "file.jpg",
         "Couldn't watch " + (folder.path() / "file.jpg").string() + ": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto watched = recorder.watch->watch(c.path);
        ASSERT_FALSE(watched.ok());
        EXPECT_EQ(watched.error().message(), c.message);
    }
    // A refused watch must leave no entry behind.
    EXPECT_TRUE(recorder.watch->watched_folders().empty());
    // This folder exists but was not watched, which is an error, unlike unwatching a folder that
    // was watched and then deleted.
    auto unwatched = recorder.watch->unwatch(folder.path());
    ASSERT_FALSE(unwatched.ok());
    EXPECT_EQ(unwatched.error().message(), folder.path().string() + " is not watched");
}

TEST(FolderWatch, AnOverflowingEventQueueIsReportedAsAnError) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 16384;
    // If the file cannot be opened, the stream has already failed and the extraction leaves 16384
    // in place.
    limit_file >> limit;
    Folder folder;
    write_text(folder.path() / "a.jpg");
    write_text(folder.path() / "b.jpg");

    // The handler holds its thread on the first event, so the kernel's queue fills.
    auto [gate_tx, gate_rx] = base::mpsc::unbounded<int>();
    auto [error_tx, error_rx] = base::mpsc::unbounded<std::string>();
    auto created = FolderWatch::create(
        [gate = gate_rx, errors = error_tx, held = false](base::Result<FolderEvent> e) mutable {
            // Just the first call waits, until the gate opens or kHang runs out; later calls pass
            // straight through.
            if (!held) {
                held = true;
                (void)gate.recv_for(kHang);
            }
            if (!e.ok()) errors.send(e.error().message());
        });
    ASSERT_TRUE(created.ok());
    auto watch = std::move(created).value();
    ASSERT_TRUE(watch->watch(folder.path()).ok());
    // Alternating files, so that the kernel cannot merge neighbouring events.
    for (long i = 0; i < limit + 8192; ++i)
        ::chmod((folder.path() / (i % 2 == 0 ? "a.jpg" : "b.jpg")).c_str(), i % 2 ? 0600 : 0644);
    // With a limit of 16384 the loop has made 24576 changes. The 8192 extra leave room for events
    // read before the handler blocked. Opening the gate earlier would let the queue drain while it
    // was being filled.
    gate_tx.send(1);
    // The handler drops ordinary changes and forwards errors alone, so the first message here is
    // the overflow, however many events were queued ahead of it.
    auto error = error_rx.recv_for(kHang);
    ASSERT_TRUE(error.ok());
    EXPECT_EQ(error.value(), "inotify event queue overflowed; changes were lost");
}

}  // namespace
}  // namespace tavo::os
