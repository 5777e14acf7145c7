/*
 * Checks the disk preview cache against real files in a temporary folder: how its size limit is
 * derived, which folders and file names it accepts, what it evicts and how its running total
 * follows. Targets and files are a few hundred bytes at most in the write tests, so that each
 * eviction can be worked out by hand. Access times are set explicitly where their order matters,
 * and the database rows of evicted files are checked along with the files.
 */
#include "engine/cache/disk_preview_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>

#include "base/log.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::cache {
namespace {

namespace fs = std::filesystem;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

constexpr std::uint64_t kGiB = 1'073'741'824;

// "<id>.jpg" with every byte of the id `n`.
std::string name(int n) { return uid(n).to_hyphenated() + ".jpg"; }

// Makes the parent folders, so names in sub-folders work. The stream is a temporary that closes at
// the end of its statement, so the full size is on disk when the function returns.
void write_file(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Sets a file's access time to `atime` seconds after the epoch (mounts with relatime
// would not move it on a read).
void set_atime(const fs::path& path, std::int64_t atime) {
    // Only the access time is set; UTIME_OMIT leaves the modification time as it was.
    const timespec times[2] = {{atime, 0}, {0, UTIME_OMIT}};
    // A failed ASSERT leaves this helper only, not the test that called it; the failure is still
    // recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Lists files in sub-folders by their path relative to the folder and leaves directories out. The
// result is sorted by bytes, so expected lists must be written in that order: marker, ids, then
// names starting with letters.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (!e.is_directory()) out.push_back(e.path().lexically_relative(folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CacheTarget, AThirdOfTheMainDiskAtMostTenGiB) {
    struct Case {
        std::string name;
        std::vector<CacheVolume> volumes;
        std::optional<std::uint64_t> target;
    };
    // The target is a third of the free bytes, rounded down: 10 gives 3. A third of 60 GiB would
    // be 20 GiB, so that case lands on the cap. With volumes of 99, 30 and 60 bytes the result 10
    // shows that the USB disk is passed over and the first main disk taken, not the largest.
    const std::vector<Case> cases = {
        {"6 GiB free", {{"data", "/", 6 * kGiB}}, 2 * kGiB},
        {"60 GiB free", {{"data", "/", 60 * kGiB}}, kMaxCacheTarget},
        {"integer division", {{"data", "/", 10}}, 3},
        {"the Mac data volume", {{"Data", "/System/Volumes/Data", 9}}, 3},
        {"the first match wins", {{"usb", "/media/usb", 99}, {"a", "/", 30}, {"b", "/", 60}}, 10},
        {"a data volume listed first", {{"Data", "/System/Volumes/Data", 3}, {"a", "/", 30}}, 1},
        {"no main disk", {{"usb", "/media/usb", 99}, {"home", "/home", 99}}, std::nullopt},
        {"nothing listed", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::log::ScopedCapture capture;
        EXPECT_EQ(cache_target_for(c.volumes), c.target);
        // The warning must appear exactly when there is no target, so a successful choice has to
        // stay quiet.
        EXPECT_EQ(capture->contains(base::log::Level::Warn,
                                    "could not find the main disk, only found:\n'["),
                  !c.target.has_value());
        if (!c.target) {
            // The warning has to name each volume that was found; with an empty list this loop
            // checks nothing.
            for (const auto& v : c.volumes) EXPECT_TRUE(capture->contains(v.mount_point));
        }
    }
}

// Runs against the real volumes of the machine, so the exact target is unknown; the test asks only
// that a main disk is found and the cap is kept.
TEST(CacheTarget, ThisMachineHasAMainDisk) {
    const auto volumes = list_local_volumes();
    const auto target = cache_target_for(volumes);
    ASSERT_TRUE(target.has_value());
    EXPECT_LE(*target, kMaxCacheTarget);
}

// This rule separates the cache's own files from others, and eviction relies on it. The
// hexadecimal digits may be in either case, while the extension must be in lower case.
TEST(CacheFileName, OnlyIdsWithTheJpgExtension) {
    for (const std::string& good :
         {name(1), std::string("67E55044-10B1-426F-9247-BB680E5FE0C8.jpg")})
        EXPECT_TRUE(is_cache_file_name(good)) << good;
    // Each name misses the form in one way, such as no hyphens, another extension, a leading extra
    // character, an underscore for a hyphen or a last digit that is not hexadecimal. The marker
    // file must not pass either, or it could be evicted like an image.
    for (const std::string& bad :
         {std::string("IMG_0001.jpg"), uid(1).to_simple() + ".jpg", uid(1).to_hyphenated() + ".JPG",
          uid(1).to_hyphenated() + ".jpeg", uid(1).to_hyphenated(), "x" + name(1),
          std::string("67e55044_10b1-426f-9247-bb680e5fe0c8.jpg"),
          std::string("67e55044-10b1-426f-9247-bb680e5fe0cg.jpg"), std::string(kCacheMarkerName)})
        EXPECT_FALSE(is_cache_file_name(bad)) << bad;
}

// Points HOME at a folder of the test's own while it lives.
class ScopedHome {
  public:
    // HOME belongs to the whole process, so nothing else may read or change it on another thread
    // meanwhile. The old value is copied into a string, because setenv may invalidate the pointer
    // that getenv returned.
    explicit ScopedHome(const fs::path& home) {
        if (const char* old = std::getenv("HOME")) m_saved = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    // A variable that was not set before is removed again, since an empty HOME is not the same as
    // none.
    ~ScopedHome() {
        if (m_saved)
            ::setenv("HOME", m_saved->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    // A copy would restore HOME a second time, possibly after a later change.
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

  private:
    // Empty when HOME was not set at the start.
    std::optional<std::string> m_saved;
};

// Gives each test a database, a temporary directory and the path of a cache folder inside it.
// Tests build their own caches, since target and existing files differ.
class DiskPreviewCacheTest : public ::testing::Test {
  protected:
    // The folder is only named here, not created, so a test can fill it before a cache measures it
    // or leave the creation to the cache.
    DiskPreviewCacheTest() : engine(main.pool()) { folder = dir.path() / "previews"; }

    // Writes filler bytes, of which only the number matters, under a path relative to `folder`. A
    // test that changes `folder` redirects this helper too. The photo name given here is the one
    // that shows up in error messages.
    base::Result<void> write(DiskPreviewCache& cache, const fs::path& relative, std::size_t size) {
        std::vector<std::uint8_t> bytes(size, 0x5A);
        return cache.write_image_blocking((folder / relative).string(), bytes, "IMG_0001.CR3",
                                          engine);
    }
    // A `files` row for a cache file, belonging to asset 2 of project 1.
    void row(int id, const fs::path& path) {
        main.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES ({}, {}, '{}', 2)",
                        lit(id), lit(2), path.string()));
    }
    std::int64_t rows() { return main.integer("SELECT COUNT(*) FROM files"); }

    // Must stay declared before `engine`, which is built from its pool; members are initialised in
    // this order and destroyed in reverse.
    TestDb main;
    db::EngineDatabase engine;
    ::tavo::db::testing::TempDir dir;
    fs::path folder;
};

// The folder has files but no marker yet, and is still accepted because the visible ones have
// cache names.
TEST_F(DiskPreviewCacheTest, CreationMeasuresAndMarksTheFolder) {
    // Files an earlier run left, in sub-folders too; hidden files do not count.
    write_file(folder / name(1), 100);
    write_file(folder / "sub" / name(2), 50);
    write_file(folder / ".DS_Store", 7);
    // Has to exist before create() runs, or the messages checked below are lost.
    base::log::ScopedCapture capture;
    auto cache = DiskPreviewCache::create(folder, {{"disk", "/", 3000}});
    ASSERT_NE(cache, nullptr);
    // A third of the 3000 free bytes is 1000. The total is 100 + 50 = 150, without the 7 bytes of
    // the hidden file.
    EXPECT_EQ(cache->target_bytes(), 1000u);
    EXPECT_EQ(cache->total_bytes(), 150u);
    EXPECT_TRUE(fs::is_regular_file(folder / kCacheMarkerName));
    EXPECT_TRUE(
        capture->contains(base::log::Level::Info,
                          fmt::format("creating new preview cache at '{}'", folder.string())));
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "Creating preview cache with target 1000 and current size 150"));

    // A missing folder is made.
    auto fresh = DiskPreviewCache::create(dir.path() / "a" / "b", {{"disk", "/", 3000}});
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->total_bytes(), 0u);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "a" / "b" / kCacheMarkerName));

    // The cover cache's owner lowers the target; it is never raised.
    fresh->limit_target(209'715'200);
    // The limit is far above 1000, so nothing changes; the cache of the larger disk below starts
    // at the cap and does come down to the limit.
    EXPECT_EQ(fresh->target_bytes(), 1000u);
    auto big = DiskPreviewCache::create(dir.path() / "covers", {{"disk", "/", 60 * kGiB}});
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->target_bytes(), kMaxCacheTarget);
    big->limit_target(209'715'200);
    EXPECT_EQ(big->target_bytes(), 209'715'200u);
}

TEST_F(DiskPreviewCacheTest, FoldersThatAreNoCache) {
    // A photo folder given by mistake.
    const fs::path photos = dir.path() / "photos";
    // One foreign name is enough to refuse the folder, even with a proper cache file beside it.
    write_file(photos / "IMG_0001.JPG", 10);
    write_file(photos / name(1), 10);
    // A folder path that is a file.
    write_file(dir.path() / "file", 10);
    // The home folder and the folders above it.
    const fs::path home = dir.path() / "home" / "user";
    fs::create_directories(home);
    // Set after the folders exist and kept until the test ends, so that create() compares with
    // this home and not with the real one.
    const ScopedHome scoped_home(home);

    struct Case {
        fs::path folder;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {photos, fmt::format("Failed to create preview cache, '{}' holds files that the cache "
                             "did not write",
                             photos.string())},
        {dir.path() / "file",
         fmt::format("Failed to create preview cache, couldn't get size for path {}",
                     (dir.path() / "file").string())},
        {home, fmt::format("Failed to create preview cache, refusing to use '{}' as a cache "
                           "folder",
                           home.string())},
        {dir.path() / "home",
         fmt::format("Failed to create preview cache, refusing to use '{}' as a cache folder",
                     (dir.path() / "home").string())},
        {"/", "Failed to create preview cache, refusing to use '/' as a cache folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        base::log::ScopedCapture capture;
        EXPECT_EQ(DiskPreviewCache::create(c.folder, {{"disk", "/", 3000}}), nullptr);
        EXPECT_TRUE(capture->contains(base::log::Level::Warn, c.warning));
    }
    // A refused folder must not be marked, since the marker is what permits eviction later.
    EXPECT_FALSE(fs::exists(photos / kCacheMarkerName));

    // Nothing in an unmarked folder is ever removed, whatever its files are called.
    folder = photos;
    // Uses the constructor directly, because create() returns null for this folder. The total is
    // 10 and not 20: the foreign photo is not counted.
    DiskPreviewCache unmarked(photos, 25);
    EXPECT_EQ(unmarked.total_bytes(), 10u);
    auto r = write(unmarked, "IMG_0002.JPG", 1);
    EXPECT_FALSE(r.ok());
    // The image alone fits, but 10 + 20 = 30 is over the target of 25, so the cache has to evict
    // and stops at the missing marker. Both files must still be there afterwards.
    r = write(unmarked, name(2), 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "collecting cached file list");
    EXPECT_THAT(r.error().chain(), HasSubstr("has no marker file"));
    EXPECT_TRUE(fs::exists(photos / name(1)));
    EXPECT_TRUE(fs::exists(photos / "IMG_0001.JPG"));
}

// Covers the refusals that come before any eviction: an image too large, a path outside the folder
// and a name of the wrong form.
TEST_F(DiskPreviewCacheTest, RefusedWritesChangeNothing) {
    DiskPreviewCache cache(folder, 100);
    write_file(folder / name(9), 60);
    set_atime(folder / name(9), 1000);
    // A second cache on the same folder measures it anew and so starts at 60; the first was built
    // before the file was written.
    DiskPreviewCache full(folder, 100);
    ASSERT_EQ(full.total_bytes(), 60u);
    write_file(dir.path() / "outside" / "keep", 1);
    // A path through this link looks as if it were inside the folder, but leads out of it.
    fs::create_directory_symlink(dir.path() / "outside", folder / "escape");

    struct Case {
        std::string output;
        std::size_t size;
        std::string message;
    };
    const std::string outside = (dir.path() / name(1)).string();
    const std::string climbing = (folder / ".." / name(1)).string();
    const std::string linked = (folder / "escape" / name(1)).string();
    // An image as large as the target is already refused. The 50-byte cases would need an
    // eviction, as 60 + 50 = 110 reaches 100, so a check made too late would cost name(9). The
    // linked case, 60 + 10 = 70, would fit, so only the path check can stop it.
    const std::vector<Case> cases = {
        {(folder / name(1)).string(), 100,
         "generated image was bigger than the cache target! size: 100, target: 100"},
        {outside, 50,
         fmt::format("cache path '{}' is not an ancestor of output_path '{}'", folder.string(),
                     outside)},
        {climbing, 50,
         fmt::format("cache path '{}' is not an ancestor of output_path '{}'", folder.string(),
                     climbing)},
        {folder.string(), 50,
         fmt::format("cache path '{}' is not an ancestor of output_path '{}'", folder.string(),
                     folder.string())},
        {(folder / "IMG_0001.jpg").string(), 50,
         "cache file name 'IMG_0001.jpg' is not of the form <id>.jpg"},
        {linked, 10,
         fmt::format("cache path '{}' is not an ancestor of output_path '{}'", folder.string(),
                     linked)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto r =
            full.write_image_blocking(c.output, std::vector<std::uint8_t>(c.size), "x", engine);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_TRUE(fs::exists(folder / name(9)));  // nothing was evicted first
        EXPECT_EQ(full.total_bytes(), 60u);
    }
    // The refused paths outside the folder must not have been written either, neither beside it
    // nor behind the link.
    EXPECT_FALSE(fs::exists(dir.path() / name(1)));
    EXPECT_FALSE(fs::exists(dir.path() / "outside" / name(1)));
}

// Pins the comparison at the limit: eviction starts when total plus new size equals the target,
// not only above it. So 40 + 60 = 100 evicts and 40 + 59 = 99 does not.
TEST_F(DiskPreviewCacheTest, SizesAtTheTarget) {
    struct Case {
        std::string name;
        std::size_t existing;  // bytes already in the cache
        std::size_t size;
        bool evicts;
    };
    const std::vector<Case> cases = {
        {"one byte under the target in an empty cache", 0, 99, false},
        {"total plus size at the target evicts", 40, 60, true},
        {"one byte less does not", 40, 59, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so each starts by removing what the last one left. The old
        // file must be written before the cache is built, because that is when the total is
        // measured.
        fs::remove_all(folder);
        if (c.existing > 0) write_file(folder / name(9), c.existing);
        DiskPreviewCache cache(folder, 100);
        ASSERT_TRUE(write(cache, name(1), c.size).ok());
        // When nothing existed before, name(9) is expected to be absent as well.
        EXPECT_EQ(fs::exists(folder / name(9)), c.existing > 0 && !c.evicts);
        EXPECT_EQ(cache.total_bytes(), c.size + (c.evicts ? 0 : c.existing));
        EXPECT_EQ(fs::file_size(folder / name(1)), c.size);
    }
}

// Checks the order of eviction, that it stops as soon as the new file fits, and that the row of an
// evicted file goes with it.
TEST_F(DiskPreviewCacheTest, LeastRecentlyUsedFilesGoFirstWithTheirRows) {
    DiskPreviewCache cache(folder, 250);
    main.project(1);
    main.asset(2, 1);
    // Written first but read last; written later and never read; in a sub-folder, oldest.
    ASSERT_TRUE(write(cache, name(1), 60).ok());
    ASSERT_TRUE(write(cache, name(2), 60).ok());
    ASSERT_TRUE(write(cache, fs::path("sub") / name(3), 60).ok());
    // Set after the writes, which would otherwise leave all three files with nearly the same,
    // current time.
    set_atime(folder / name(1), 3000);
    set_atime(folder / name(2), 2000);
    set_atime(folder / "sub" / name(3), 1000);
    // Rows 11, 12 and 13 belong to names 1, 2 and 3, so the rows that are left show which files
    // went.
    for (int id : {1, 2}) row(10 + id, folder / name(id));
    row(13, folder / "sub" / name(3));
    // Someone else's file in the folder is never a candidate.
    write_file(folder / "notes.txt", 5);
    // Three files of 60 bytes; the 5 bytes of the foreign file are not counted.
    EXPECT_EQ(cache.total_bytes(), 180u);

    // 180 + 100 >= 250: the sub-folder's file goes, then 120 + 100 < 250.
    ASSERT_TRUE(write(cache, name(4), 100).ok());
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{std::string(kCacheMarkerName), name(1),
                                                          name(2), name(4), "notes.txt"}));
    // 180 - 60 + 100 = 220, and only row 13 is gone.
    EXPECT_EQ(cache.total_bytes(), 220u);
    EXPECT_EQ(rows(), 2);

    // 220 + 150 >= 250: name(2) (never read) goes before name(1) (read recently), then
    // name(4), whose time is now; 60 + 150 < 250 stops there.
    set_atime(folder / name(4), 2500);
    // The access times are now 2000 for name(2), 2500 for name(4) and 3000 for name(1). Removing
    // name(2) leaves 160, and 160 + 150 = 310 is still too much, so name(4) goes as well. Since
    // name(4) never had a row, this also shows that a file without one can be evicted.
    ASSERT_TRUE(write(cache, name(5), 150).ok());
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{std::string(kCacheMarkerName), name(1),
                                                          name(5), "notes.txt"}));
    EXPECT_EQ(cache.total_bytes(), 210u);
    // Row 11 is that of name(1), the one old file that is still there.
    EXPECT_EQ(main.integer(fmt::format("SELECT COUNT(*) FROM files WHERE id = {}", lit(11))), 1);
    EXPECT_EQ(rows(), 1);
}

TEST_F(DiskPreviewCacheTest, RunningTotalStaysTrue) {
    DiskPreviewCache cache(folder, 1000);
    // Replacing a file counts only the new one.
    ASSERT_TRUE(write(cache, name(1), 300).ok());
    // The total must be 200 and not 500, as the new file takes the place of the old one.
    ASSERT_TRUE(write(cache, name(1), 200).ok());
    EXPECT_EQ(cache.total_bytes(), 200u);
    EXPECT_EQ(fs::file_size(folder / name(1)), 200u);

    // A replacement that fits once the old file is gone evicts nothing.
    ASSERT_TRUE(write(cache, name(2), 700).ok());
    // Without the old file, 200 + 750 = 950 stays under 1000. Counting it as well would give 900 +
    // 750 = 1650 and evict name(1) for nothing.
    ASSERT_TRUE(write(cache, name(2), 750).ok());
    EXPECT_TRUE(fs::exists(folder / name(1)));
    EXPECT_EQ(cache.total_bytes(), 950u);

    // Emptied behind the cache's back: the stale total is dropped and the write goes in.
    fs::remove(folder / name(1));
    fs::remove(folder / name(2));
    // The remembered total is still 950, so 950 + 100 asks for an eviction that finds no files.
    // The write must survive that, and the total starts again from the new file alone.
    ASSERT_TRUE(write(cache, name(3), 100).ok());
    EXPECT_EQ(cache.total_bytes(), 100u);

    // No temporary file is left behind.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{std::string(kCacheMarkerName), name(3)}));
}

TEST_F(DiskPreviewCacheTest, FailedWritesKeepWhatWasThere) {
    DiskPreviewCache cache(folder, 1000);
    ASSERT_TRUE(write(cache, name(1), 100).ok());
    // A folder where the file should go: the write fails, named after the photo.
    fs::create_directories(folder / name(2) / "inside");
    // The folder at this path is not empty, so a file cannot be moved over it.
    auto r = write(cache, name(2), 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to save generated preview JPEG of IMG_0001.CR3");
    // The underlying error is kept as the cause, so the log can tell more than the photo's name.
    EXPECT_NE(r.error().cause(), nullptr);
    // A file where a folder should go.
    write_file(folder / "blocked", 1);
    r = write(cache, fs::path("blocked") / name(3), 100);
    EXPECT_FALSE(r.ok());
    // Neither failed write is added to the total, and the foreign file `blocked` is not counted.
    EXPECT_EQ(cache.total_bytes(), 100u);
    // The folder named like name(2) is missing from this list because directories are left out; a
    // temporary file left by a failed write would show up here.
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{std::string(kCacheMarkerName), name(1), "blocked"}));
}

// Entries come back with the least recently read first, which is the order eviction follows. An
// absent or empty folder is an error and not an empty list.
TEST_F(DiskPreviewCacheTest, CollectEntries) {
    auto none = DiskPreviewCache::collect_entries(folder);
    ASSERT_FALSE(none.ok());  // not there at all
    DiskPreviewCache cache(folder, 1000);
    // The cache has made the folder by now, so the error is a different one: the marker alone does
    // not count as an item.
    none = DiskPreviewCache::collect_entries(folder);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "no items found in cache when some were expected");

    write_file(folder / name(1), 10);
    write_file(folder / "deep" / "er" / name(2), 20);
    write_file(folder / "IMG_0001.jpg", 30);
    // The link has a proper cache name and leads to a proper file, yet it must be skipped, or the
    // 10 bytes would count twice.
    fs::create_symlink(folder / name(1), folder / name(3));
    set_atime(folder / name(1), 2000);
    set_atime(folder / "deep" / "er" / name(2), 1000);
    auto entries = DiskPreviewCache::collect_entries(folder);
    ASSERT_TRUE(entries.ok());
    // Two of the four names remain: the foreign name and the link are left out.
    ASSERT_EQ(entries->size(), 2u);
    // The nested file has the older time, 1000 against 2000, and so comes first even though it was
    // written second.
    EXPECT_EQ((*entries)[0].path, folder / "deep" / "er" / name(2));
    EXPECT_EQ((*entries)[0].len, 20u);
    EXPECT_EQ(base::to_unix_seconds((*entries)[0].time), 1000);
    EXPECT_EQ((*entries)[1].path, folder / name(1));
}

TEST_F(DiskPreviewCacheTest, WritesFromCoroutinesRunOnTheBlockingPool) {
    DiskPreviewCache cache(folder, 1000);
    boost::asio::io_context io;
    base::BlockingPool blocking("cache-test", 2);
    // Stays empty if the coroutine never reaches its end, also when it throws, since a detached
    // coroutine drops its exception; the ASSERT below catches both.
    std::optional<base::Result<void>> written;
    // Captures the test's locals by reference, which holds because io.run() returns only after the
    // coroutine has ended, before those locals go.
    auto body = [&]() -> boost::asio::awaitable<void> {
        written.emplace(co_await cache.write_image(blocking, (folder / name(1)).string(),
                                                   std::vector<std::uint8_t>(42, 1), "x", engine));
    };
    boost::asio::co_spawn(io, body, boost::asio::detached);
    io.run();
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(written->ok());
    EXPECT_EQ(fs::file_size(folder / name(1)), 42u);
    EXPECT_EQ(cache.total_bytes(), 42u);
}

}  // namespace
}  // namespace tavo::engine::cache
