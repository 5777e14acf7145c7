// The photo file cache: misses, hits, refreshes on any change of the modification time,
// keys compared by path component, eviction, failures, concurrency and cancellation.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/thread_pool.hpp"
#include "base/log.hpp"
#include "libraw/tests/dng_writer.hpp"
#include "rodazoz/raw_file_cache.hpp"

namespace tavo::rodazoz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using libraw::testing::DngLayout;
using libraw::testing::TempDir;

// Writing the same name again replaces the file; the model string lets a test tell which content a
// record came from.
std::filesystem::path write_dng(const TempDir& dir, const std::string& name,
                                std::string model = "Test Camera") {
    DngLayout layout;
    layout.model = std::move(model);
    const auto path = dir.path() / name;
    libraw::testing::write_file(path, libraw::testing::make_dng(layout).bytes);
    return path;
}

void set_mtime(const std::filesystem::path& path, std::int64_t sec, long nsec) {
    // The first element is the access time and the second the modification time; both get the same
    // value.
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Tests tell a miss, a hit and a refresh apart by the exact trace text, so changing those messages
// in the cache breaks them.
bool logged(base::log::ScopedCapture& capture, const char* text) {
    for (const auto& r : capture->records()) {
        if (r.level == base::log::Level::Trace && r.target == "rodazoz" && r.message == text) {
            return true;
        }
    }
    return false;
}

TEST(CacheKeyTest, ComparesPathsByComponent) {
    EXPECT_EQ(cache_key("a//b"), cache_key("a/b"));
    EXPECT_EQ(cache_key("a/b/"), cache_key("a/b"));
    EXPECT_EQ(cache_key("a/./b"), cache_key("a/b"));
    EXPECT_EQ(cache_key("/x//y/"), cache_key("/x/y"));
    EXPECT_NE(cache_key("./a"), cache_key("a"));
    EXPECT_NE(cache_key("a"), cache_key("/a"));
    // ".." stays in the key, since dropping it with the component before it could name another
    // file when that component is a symbolic link.
    EXPECT_NE(cache_key("a/../b"), cache_key("b"));
}

TEST(RawFileCacheTest, MissThenHitWithoutOpeningTheFileAgain) {
    TempDir dir;
    const auto path = write_dng(dir, "a.dng");
    set_mtime(path, 1'700'000'000, 100);
    RawFileCache cache;
    base::log::ScopedCapture capture;
    auto first = cache.open_file_blocking(path);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    EXPECT_TRUE(logged(capture, "Cache miss"));
    EXPECT_EQ(first->metadata.modified, (FileTime{1'700'000'000, 100}));

    // Garbage under the same modification time: a hit cannot have opened it.
    libraw::testing::write_file(path, {'x'});
    // Writing the garbage moved the modification time, so it is set back to the stored value;
    // otherwise this would be a refresh.
    set_mtime(path, 1'700'000'000, 100);
    // Drops the messages of the first open, so that the check below sees only those of the second.
    capture->clear();
    // The extra "." component gives a different spelling with the same key, which is why the size
    // stays 1 at the end.
    auto second = cache.open_file_blocking(dir.path() / "." / "a.dng");
    ASSERT_TRUE(second.ok()) << second.error().chain();
    EXPECT_TRUE(logged(capture, "Cache hit"));
    EXPECT_EQ(second->metadata, first->metadata);
    EXPECT_EQ(second->path, dir.path() / "." / "a.dng");  // as the caller wrote it
    EXPECT_EQ(cache.size(), 1u);
}

// A DNG whose preview cannot be read, as in a partly copied card file: what LibRaw read of
// the file stays in the record. LibRaw takes the 160x120 strip of IFD0 as the preview; with
// its offset past the end of the file LibRaw's thumbnail read fails and clears all it read.
// A JPEG in IFD1 declared longer than the file is not the preview and changes nothing.
TEST(RawFileCacheTest, UnreadableThumbnailKeepsTheRecord) {
    TempDir dir;
    DngLayout layout;
    layout.jpeg_thumbnail.assign(4000, 0x55);
    // The bytes FF D8 are the JPEG start-of-image marker; the rest is filler.
    layout.jpeg_thumbnail[0] = 0xFF;
    layout.jpeg_thumbnail[1] = 0xD8;
    const auto whole = libraw::testing::make_dng(layout).bytes;
    // Sets the value of the first entry `tag`, LONG, count 1 (IFD0 comes first in the file).
    auto with_value = [&whole](std::uint16_t tag, std::uint32_t value) {
        auto bytes = whole;
        const std::uint8_t entry[] = {static_cast<std::uint8_t>(tag & 0xFF),
                                      static_cast<std::uint8_t>(tag >> 8),
                                      0x04,
                                      0x00,
                                      0x01,
                                      0x00,
                                      0x00,
                                      0x00};
        auto at = std::search(bytes.begin(), bytes.end(), std::begin(entry), std::end(entry));
        EXPECT_NE(at, bytes.end()) << tag;
        // EXPECT does not stop the lambda, so this return keeps the loop below from writing past
        // the end.
        if (at == bytes.end()) return bytes;
        for (int i = 0; i < 4; ++i) at[8 + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return bytes;
    };
    const auto past_end = static_cast<std::uint32_t>(whole.size()) + 1'000'000;

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool preview_read;
    };
    const Case cases[] = {
        {"whole", whole, true},
        // JPEGInterchangeFormatLength (514)
        {"IFD1 JPEG past the end", with_value(514, past_end), true},
        // StripOffsets (273) of IFD0
        {"preview strip past the end", with_value(273, past_end), false},
    };
    for (const Case& c : cases) {
        const auto path = dir.path() / "a.dng";
        libraw::testing::write_file(path, c.bytes);
        // The cases share one path, so each gets an empty cache; a record from the previous case
        // could otherwise be served if the times matched.
        RawFileCache cache;
        auto opened = cache.open_file_blocking(path);
        ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().chain();
        const auto& m = opened->metadata;
        // These fields must hold in all three cases, including the one where the thumbnail read
        // fails; only the preview length may differ.
        EXPECT_EQ(m.make, "Tavo") << c.name;
        EXPECT_EQ(m.model, "Test Camera") << c.name;
        EXPECT_EQ(m.iso, 400.0f) << c.name;
        EXPECT_NEAR(m.aperture, 2.8f, 1e-4) << c.name;
        EXPECT_NEAR(m.shutter_speed, 1.0f / 125, 1e-6) << c.name;
        EXPECT_TRUE(m.capture_time.has_value()) << c.name;
        EXPECT_EQ(m.raw_width, 64) << c.name;
        EXPECT_EQ(m.raw_height, 64) << c.name;
        EXPECT_TRUE(m.mini_thumb.has_value()) << c.name;
        EXPECT_EQ(m.preview_length != 0, c.preview_read) << c.name;
    }
}

TEST(RawFileCacheTest, AnyChangeOfTheModificationTimeRefreshes) {
    TempDir dir;
    const auto path = write_dng(dir, "a.dng", "First");
    set_mtime(path, 1'700'000'000, 100);
    RawFileCache cache;
    ASSERT_EQ(cache.open_file_blocking(path)->metadata.model, "First");

    DngLayout second;
    second.model = "Second";
    libraw::testing::write_file(path, libraw::testing::make_dng(second).bytes);
    // Seconds are equal and only the nanoseconds differ, 100 against 101, so comparing whole
    // seconds would miss the change.
    set_mtime(path, 1'700'000'000, 101);  // one nanosecond later
    base::log::ScopedCapture capture;
    auto refreshed = cache.open_file_blocking(path);
    ASSERT_TRUE(refreshed.ok());
    EXPECT_TRUE(logged(capture, "Cache refresh"));
    EXPECT_EQ(refreshed->metadata.model, "Second");
    // The third open shows that the refresh replaced the stored record and did not merely return a
    // new one.
    EXPECT_EQ(cache.open_file_blocking(path)->metadata.model, "Second");
    EXPECT_EQ(cache.size(), 1u);
}

TEST(RawFileCacheTest, FailuresAreNotCachedAndAFailedRefreshKeepsTheStaleEntry) {
    TempDir dir;
    const auto text = dir.path() / "x.CR2";
    // Three thousand letters are no RAW format, so LibRaw refuses to open the file and nothing is
    // inserted.
    std::vector<std::uint8_t> lines(3000, 'a');
    libraw::testing::write_file(text, lines);
    RawFileCache cache;
    auto bad = cache.open_file_blocking(text);
    ASSERT_FALSE(bad.ok());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(bad.error().message().rfind("LibRaw Error: ", 0), 0u);
    EXPECT_EQ(cache.size(), 0u);

    const auto path = write_dng(dir, "a.dng");
    set_mtime(path, 1'700'000'000, 0);
    ASSERT_TRUE(cache.open_file_blocking(path).ok());
    std::filesystem::remove(path);  // the time is now absent: refresh, which fails
    // The second round shows that the first failure neither dropped the entry nor turned it into a
    // hit: the stored time still differs from the absent one.
    for (int i = 0; i < 2; ++i) {
        auto gone = cache.open_file_blocking(path);
        ASSERT_FALSE(gone.ok());
        EXPECT_TRUE(cache.contains(path));
    }
}

TEST(RawFileCacheTest, EvictsTheLeastRecentlyUsedEntry) {
    TempDir dir;
    RawFileCache cache(3);
    std::vector<std::filesystem::path> paths;
    for (const char* name : {"a.dng", "b.dng", "c.dng", "d.dng"})
        paths.push_back(write_dng(dir, name));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache.open_file_blocking(paths[i]).ok());
    // After three opens the order is c, b, a. This hit moves a to the front, giving a, c, b, so
    // opening d evicts b.
    ASSERT_TRUE(cache.open_file_blocking(paths[0]).ok());  // a is now the most recent
    ASSERT_TRUE(cache.open_file_blocking(paths[3]).ok());
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.contains(paths[0]));
    EXPECT_FALSE(cache.contains(paths[1]));
    EXPECT_TRUE(cache.contains(paths[2]));
    EXPECT_TRUE(cache.contains(paths[3]));
}

TEST(RawFileCacheTest, CoroutinesAndThreadsOnSameAndDifferentPaths) {
    TempDir dir;
    const auto shared = write_dng(dir, "shared.dng", "Shared");
    std::vector<std::filesystem::path> own;
    for (int i = 0; i < 4; ++i) own.push_back(write_dng(dir, "own" + std::to_string(i) + ".dng"));
    RawFileCache cache;
    base::ThreadPool pool("cache-async", 4);
    base::BlockingPool blocking("cache-blocking", 4);
    std::vector<base::TaskHandle<OpenedRawFile>> tasks;
    for (int i = 0; i < 8; ++i) {
        // Even indexes all open the shared file, while 1, 3, 5 and 7 open own[0] to own[3]. The
        // threads below use the same split, so each own file is opened by one coroutine and one
        // thread.
        const auto path = i % 2 == 0 ? shared : own[i / 2];
        tasks.push_back(base::spawn_task(
            pool.executor(),
            [&cache, &blocking, path]() -> asio::awaitable<base::Result<OpenedRawFile>> {
                auto work = cache.open_file(blocking, path);
                auto r = co_await std::move(work);
                co_return r;
            },
            "open"));
    }
    std::vector<std::thread> threads;
    std::atomic<int> thread_ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto r = cache.open_file_blocking(i % 2 == 0 ? shared : own[i / 2]);
            thread_ok += r.ok();
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // The wait is bounded, so a lost wake-up fails the test instead of hanging it.
        auto r = tasks[i].wait_for(30s);
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->ok()) << r->error().chain();
        if (i % 2 == 0) {
            EXPECT_EQ((*r)->metadata.model, "Shared");
        }
    }
    EXPECT_EQ(thread_ok, 8);
    // One shared file and four own files make five entries, however many callers missed on the
    // same key at once.
    EXPECT_EQ(cache.size(), 5u);
}

TEST(RawFileCacheTest, CancelledWhileWaitingToInsertLeavesTheTableUnchanged) {
    TempDir dir;
    const auto path = write_dng(dir, "a.dng");
    RawFileCache cache;
    // A single worker runs both the coroutine and the posted signal, so the cancellation cannot
    // overlap with a running step of the coroutine.
    base::ThreadPool pool("cache-cancel", 1);
    base::BlockingPool blocking("cache-cancel-blocking", 1);
    // Keep the only blocking thread busy so the call waits for its modification time
    // right after its lookup.
    std::latch release_blocking(1);
    blocking.post([&] { release_blocking.wait(); });

    asio::cancellation_signal signal;
    std::atomic<int> outcome{0};  // 1 finished, 2 cancelled
    asio::co_spawn(
        pool.executor(),
        [&]() -> asio::awaitable<void> {
            try {
                auto work = cache.open_file(blocking, path);
                auto r = co_await std::move(work);
                outcome = 1;
            } catch (const boost::system::system_error&) {
                outcome = 2;
            }
        },
        asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));

    // The lookup took and released the mutex once; the call now waits for the time.
    for (int i = 0; i < 2000 && (cache.mutex().acquisitions() < 1 || cache.mutex().locked()); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(cache.mutex().acquisitions(), 1u);
    // Held by the test from here, so the call has to queue when it comes back to insert.
    auto held = cache.mutex().lock_blocking();
    // Lets the time be read; the call then misses, reads the file and reaches the second lock.
    release_blocking.count_down();
    for (int i = 0; i < 2000 && cache.mutex().waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(cache.mutex().waiting(), 1u);  // set-up done, waiting to insert
    asio::post(pool.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
    for (int i = 0; i < 2000 && outcome == 0; ++i) std::this_thread::sleep_for(1ms);
    // Outcome 2 means that the wait for the mutex threw, so the insert after it did not run.
    EXPECT_EQ(outcome, 2);
    held.release();
    EXPECT_FALSE(cache.contains(path));
    EXPECT_EQ(cache.size(), 0u);
    // The release found no waiter to pass the mutex to, so it must end up free.
    EXPECT_FALSE(cache.mutex().locked());
}

}  // namespace
}  // namespace tavo::rodazoz
