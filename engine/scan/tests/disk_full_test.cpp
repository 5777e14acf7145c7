// Telling a full disk from a failed write, and the library disk's state: said once per
// change, on the event stream as well as in the log.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/stop.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/scan/disk_full.hpp"
#include "engine/sse/notifier.hpp"

namespace tavo::engine::scan {
namespace {

TEST(DiskFull, TheErrorOrOneOfItsCausesSaysTheDiskIsFull) {
    struct Case {
        const char* name;
        base::Error error;
        bool full;
    };
    const std::vector<Case> cases{
        {"SQLite's full database", base::Error("database or disk is full"), true},
        {"a cause of the status write",
         base::Error("database or disk is full")
             .context("Failed to update status for project 1")
             .context("Failed inference"),
         true},
        {"the system's no space", base::Error(std::strerror(ENOSPC)).context("Failed to copy"),
         true},
        {"another write failure", base::Error("disk I/O error"), false},
        {"a full queue", base::Error("the queue is full"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_disk_full(c.error), c.full) << c.name;
}

TEST(DiskFull, EachChangeOfTheLibraryDiskIsSaidOnce) {
    base::StopSource shutdown;
    const auto notifier = sse::SseNotifier::create(shutdown.token());
    auto window = notifier->sender().subscribe();
    base::log::ScopedCapture capture(base::log::Level::Info);
    const base::testing::TempDir dir("disk-full");
    LibraryDisk disk((dir / "data.db").string(), notifier);

    EXPECT_FALSE(disk.full());
    EXPECT_FALSE(disk.note_failure(base::Error("disk I/O error")));
    EXPECT_TRUE(disk.note_failure(base::Error("database or disk is full")));
    EXPECT_TRUE(disk.full());
    // Every photo of a scan may fail the same way: the change is told once.
    EXPECT_FALSE(disk.note_failure(base::Error("database or disk is full")));
    EXPECT_TRUE(disk.set_full(false));
    EXPECT_FALSE(disk.set_full(false));

    std::vector<std::string> events;
    for (auto e = window.try_recv(); e.ok(); e = window.try_recv()) {
        events.push_back(sse::event_frame(e.value()));
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].starts_with("event:library_disk_changed\n")) << events[0];
    EXPECT_NE(events[0].find(R"("attributes":{"full":true})"), std::string::npos) << events[0];
    EXPECT_NE(events[1].find(R"("attributes":{"full":false})"), std::string::npos) << events[1];
    EXPECT_EQ(capture->count(base::log::Level::Warn), 1u);
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "has room again"));

    // The test's own folder has room; an in-memory library has no volume to measure.
    EXPECT_EQ(disk.has_room(), true);
    EXPECT_EQ(LibraryDisk(":memory:", nullptr).has_room(), std::nullopt);
}

}  // namespace
}  // namespace tavo::engine::scan
