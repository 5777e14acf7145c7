/*
 * Runs the folder scan against real temporary directories and compares what comes back as paths
 * relative to the scanned folder. The grouping tests call the listing and grouping steps directly
 * through scan_blocking(), while scan_async() drives the coroutine over both, which adds the log
 * line and the wrapped error. The later tests cover the project walk, which also deletes leftover
 * temporary files, then the matching of walked names to stored spellings and the lookup of how a
 * volume treats case. Asset ids differ from scan to scan, so comparisons go through relative(),
 * which drops them.
 */
#include "engine/scan/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <set>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/scan/tests/tree.hpp"

namespace tavo::engine::scan {
namespace {

namespace fs = std::filesystem;
using data::FileType;
using ::testing::IsEmpty;
using testing::write_file;

// An asset as the tests write it: its path below the scanned folder and its files (path
// below the folder and kind), the files in any order.
struct Expected {
    std::string asset;
    // A set, so the order in which an asset's files were found does not matter. The order of the
    // assets does, because the tests compare vectors of Expected.
    std::set<std::pair<std::string, FileType::Value>> files;
    friend bool operator==(const Expected&, const Expected&) = default;
};

// GoogleTest prints a mismatch through this operator, so a failed comparison shows paths and kinds
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Expected& e) {
    os << e.asset << " {";
    for (const auto& [p, k] : e.files) os << ' ' << p << ':' << FileType(k).name();
    return os << " }";
}

// Drops ids and times and keeps the order of the assets. The root is cut off by text alone,
// without a look at the disk, so it has to be spelled as it was for the scan: "/t/day1/a" below
// "/t" gives "day1/a".
std::vector<Expected> relative(const fs::path& root, const std::vector<FoundAsset>& found) {
    std::vector<Expected> out;
    for (const auto& f : found) {
        Expected e{fs::path(f.asset.path).lexically_relative(root).string(), {}};
        for (const auto& file : f.files)
            e.files.emplace(fs::path(file.path).lexically_relative(root).string(), file.kind);
        out.push_back(std::move(e));
    }
    return out;
}

// A failed listing is recorded as a test failure and then treated as an empty list, so the caller
// goes on to its own comparison. The error chain is evaluated only when the check fails, so
// error() is not asked of a good result.
std::vector<FoundAsset> scan_blocking(const fs::path& folder, bool recursive) {
    auto files = list_asset_files(folder, recursive);
    EXPECT_TRUE(files.ok()) << files.error().chain();
    return group_asset_files(files.ok() ? std::move(files).value() : std::vector<AssetFile>{});
}

TEST(ScanDirForAssets, GroupsPhotoFilesIntoAssets) {
    struct Case {
        std::string name;
        std::vector<std::string> files;
        bool recursive;
        std::vector<Expected> assets;
    };
    // The assets stand in the order the scan must return them, that of the bytes in their paths:
    // "B" (0x42) before "a" (0x61), "a" before the longer "a.b", and "a.b" before "a0" because '.'
    // is 0x2e and '0' is 0x30. The name starting with 0xc3 comes last, which holds only if bytes
    // compare as unsigned. In the case of names that are not UTF-8, "d\xfe/ok.jpg" goes because of
    // its folder, though its own name is fine.
    const std::vector<Case> cases = {
        {"raw, jpeg and sidecar are one asset",
         {"IMG_0001.CR3", "IMG_0001.JPG", "IMG_0001.xmp"},
         false,
         {{"IMG_0001",
           {{"IMG_0001.CR3", FileType::RAW},
            {"IMG_0001.JPG", FileType::JPEG},
            {"IMG_0001.xmp", FileType::Sidecar}}}}},
        {"the extension's case matters for neither kind nor group",
         {"IMG_0001.cr3", "IMG_0001.JPG", "IMG_0002.heic"},
         false,
         {{"IMG_0001", {{"IMG_0001.cr3", FileType::RAW}, {"IMG_0001.JPG", FileType::JPEG}}},
          {"IMG_0002", {{"IMG_0002.heic", FileType::HEIF}}}}},
        {"the name's case does",
         {"IMG_0001.JPG", "img_0001.jpg"},
         false,
         {{"IMG_0001", {{"IMG_0001.JPG", FileType::JPEG}}},
          {"img_0001", {{"img_0001.jpg", FileType::JPEG}}}}},
        {"a lone sidecar",
         {"IMG_0002.xmp"},
         false,
         {{"IMG_0002", {{"IMG_0002.xmp", FileType::Sidecar}}}}},
        {"only the last extension goes",
         {"IMG_1.CR3", "IMG_1.CR3.xmp"},
         false,
         {{"IMG_1", {{"IMG_1.CR3", FileType::RAW}}},
          {"IMG_1.CR3", {{"IMG_1.CR3.xmp", FileType::Sidecar}}}}},
        {"hidden files and other kinds are left out",
         {"._IMG_0001.CR3", ".IMG_0003.JPG", "MVI_0001.MP4", "notes.txt", "Wedding.lrcat",
          "IMG_0004", "IMG_0005.NEF"},
         false,
         {{"IMG_0005", {{"IMG_0005.NEF", FileType::RAW}}}}},
        {"groups sorted by bytes, shorter prefixes first",
         {"b.jpg", "a.jpg", "B.jpg", "a0.jpg", "a.b.jpg", "\xc3\xa9.jpg"},
         false,
         {{"B", {{"B.jpg", FileType::JPEG}}},
          {"a", {{"a.jpg", FileType::JPEG}}},
          {"a.b", {{"a.b.jpg", FileType::JPEG}}},
          {"a0", {{"a0.jpg", FileType::JPEG}}},
          {"b", {{"b.jpg", FileType::JPEG}}},
          {"\xc3\xa9", {{"\xc3\xa9.jpg", FileType::JPEG}}}}},
        {"recursive: dot and .lrcat folders are not entered, LRCAT ones are",
         {"day1/a.jpg", "day1/.git/b.jpg", "Wedding.lrcat/c.jpg", "Wedding Previews.LRCAT/d.jpg",
          "top.jpg", "day1/deeper/e.ARW"},
         true,
         {{"Wedding Previews.LRCAT/d", {{"Wedding Previews.LRCAT/d.jpg", FileType::JPEG}}},
          {"day1/a", {{"day1/a.jpg", FileType::JPEG}}},
          {"day1/deeper/e", {{"day1/deeper/e.ARW", FileType::RAW}}},
          {"top", {{"top.jpg", FileType::JPEG}}}}},
        {"not recursive: only the folder's own files",
         {"day1/a.jpg", "top.jpg"},
         false,
         {{"top", {{"top.jpg", FileType::JPEG}}}}},
        {"paths that are not UTF-8 are skipped",
         {"bad\xff.jpg", "d\xfe/ok.jpg", "good.jpg"},
         true,
         {{"good", {{"good.jpg", FileType::JPEG}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no file of an earlier case can turn up in a later
        // listing.
        db::testing::TempDir dir;
        // Some cases name files in subfolders that nothing here creates, so write_file has to make
        // the parent folders too.
        for (const auto& f : c.files) write_file(dir.path() / f);
        const auto found = scan_blocking(dir.path(), c.recursive);
        EXPECT_EQ(relative(dir.path(), found), c.assets);
        // Version 4 ids are random, so the version is all that can be checked against a fixed
        // value.
        for (const auto& f : found) EXPECT_EQ(f.asset.id.version(), 4);
    }
}

TEST(ScanDirForAssets, LinksAreNeverListedButALinkedRootIsScanned) {
    db::testing::TempDir dir;
    const fs::path shoot = dir.path() / "shoot";
    write_file(shoot / "IMG_0001.JPG");
    write_file(dir.path() / "elsewhere" / "IMG_0009.JPG");
    // Were links followed, this one would add an asset IMG_0002, and the folder link below it
    // would add linked/IMG_0009.
    fs::create_symlink(shoot / "IMG_0001.JPG", shoot / "IMG_0002.JPG");
    fs::create_directory_symlink(dir.path() / "elsewhere", shoot / "linked");

    EXPECT_EQ(relative(shoot, scan_blocking(shoot, true)),
              (std::vector<Expected>{{"IMG_0001", {{"IMG_0001.JPG", FileType::JPEG}}}}));
    // The link's name both starts with a dot and ends in .lrcat, and either would keep the walk
    // out of a subfolder.
    const fs::path link = dir.path() / ".shoot.lrcat";  // the folder asked for is always walked
    fs::create_directory_symlink(shoot, link);
    // The paths must come back below the link as it was given. Had the scan resolved it, the asset
    // would read "../shoot/IMG_0001" here.
    EXPECT_EQ(relative(link, scan_blocking(link, true)),
              (std::vector<Expected>{{"IMG_0001", {{"IMG_0001.JPG", FileType::JPEG}}}}));
}

TEST(ScanDirForAssets, FileTimesComeFromTheFileSystem) {
    db::testing::TempDir dir;
    const fs::path photo = dir.path() / "IMG_0001.CR3";
    write_file(photo);
    // The first entry is the access time and the second the modification time. They differ, so a
    // mix-up of the two would fail the check: 1'600'000'000 seconds is 2020-09-13 12:26:40 UTC,
    // and 250'000'000 nanoseconds is the .250 after it.
    const timespec times[2] = {{1'700'000'000, 0}, {1'600'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);

    auto files = list_asset_files(dir.path(), false);
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 1u);
    // A reference into the listing, so files has to outlive it.
    const AssetFile& f = files->front();
    EXPECT_EQ(f.kind, FileType::RAW);
    ASSERT_TRUE(f.modified.has_value());
    EXPECT_EQ(base::format_rfc3339(*f.modified), "2020-09-13T12:26:40.250+00:00");
    if (f.created) {  // where the file system keeps it
        // utimensat has no slot for the creation time, so there is no exact value to expect, just
        // the bound that it does not lie in the future.
        EXPECT_LE(*f.created, base::now_utc());
    }
}

// Runs scan_dir_for_assets on an io_context with a blocking pool.
base::Result<std::vector<FoundAsset>> scan_async(const fs::path& folder, bool recursive) {
    boost::asio::io_context io;
    base::BlockingPool blocking("scan-test", 2);
    // Empty until the coroutine has its result, since there is no result to put in it before the
    // scan ends.
    std::optional<base::Result<std::vector<FoundAsset>>> out;
    auto body = [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await scan_dir_for_assets(blocking, folder, recursive));
    };
    boost::asio::co_spawn(io, body, boost::asio::detached);
    // Returns once the coroutine has no work left, and by then out is filled. The coroutine refers
    // to the locals here and to the caller's folder, which all live until after this call.
    io.run();
    return std::move(*out);
}

TEST(ScanDirForAssets, RunsOnTheBlockingPoolAndReportsWhatItFound) {
    db::testing::TempDir dir;
    // Two folders hold the same file name. The folder is part of an asset's path, so these three
    // files make two assets, not one.
    write_file(dir.path() / "a" / "IMG_1.JPG");
    write_file(dir.path() / "a" / "IMG_1.CR2");
    write_file(dir.path() / "b" / "IMG_1.JPG");

    // Has to exist before the scan starts, or the line logged at its end would be missed. It stays
    // in place for the later scans in this test.
    base::log::ScopedCapture capture;
    auto first = scan_async(dir.path(), true);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(relative(dir.path(), *first),
              (std::vector<Expected>{
                  {"a/IMG_1", {{"a/IMG_1.JPG", FileType::JPEG}, {"a/IMG_1.CR2", FileType::RAW}}},
                  {"b/IMG_1", {{"b/IMG_1.JPG", FileType::JPEG}}}}));
    // The number logged counts assets, not files: three files were written and 2 is expected.
    EXPECT_TRUE(capture->contains(
        base::log::Level::Info,
        fmt::format("Found 2 assets when scanning path {}", dir.path().string())));

    // Scanning again gives the same assets in the same order, with new ids.
    auto second = scan_async(dir.path(), true);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(relative(dir.path(), *second), relative(dir.path(), *first));
    // Both scans return the assets in the same order, so index i means the same asset in each.
    for (std::size_t i = 0; i < first->size(); ++i)
        EXPECT_NE((*first)[i].asset.id, (*second)[i].asset.id);

    // An empty folder gives a good result with no assets, which is what sets it apart from the
    // unreadable folders in the next test.
    fs::create_directory(dir.path() / "empty");
    auto empty = scan_async(dir.path() / "empty", true);
    ASSERT_TRUE(empty.ok());
    EXPECT_THAT(*empty, IsEmpty());
    EXPECT_TRUE(capture->contains(
        fmt::format("Found 0 assets when scanning path {}", (dir.path() / "empty").string())));
}

TEST(ScanDirForAssets, AFolderThatCannotBeReadIsAnErrorNotAnEmptyResult) {
    db::testing::TempDir dir;
    write_file(dir.path() / "file.JPG");
    struct Case {
        fs::path folder;
        int status;
    };
    // The first folder does not exist, and the second leads through a regular file as if it were a
    // folder. The system reports these as different errors, yet both must end as status 404.
    for (const auto& c :
         {Case{dir.path() / "card", 404}, Case{dir.path() / "file.JPG" / "x", 404}}) {
        SCOPED_TRACE(c.folder.string());
        auto r = scan_async(c.folder, true);
        ASSERT_FALSE(r.ok());
        // The outer message is the same sentence for both cases. The detail sits in the cause
        // below it, which must name the folder as well.
        EXPECT_EQ(r.error().message(),
                  fmt::format("Failed to scan directory {} for assets", c.folder.string()));
        EXPECT_EQ(r.error().status(), c.status);
        // Stops the test here when there is no cause, because the next check dereferences it.
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_THAT(r.error().cause()->message(), ::testing::HasSubstr(c.folder.string()));
    }
}

TEST(BasePath, DropsOnlyTheLastExtension) {
    // A dot counts only inside the last path component and not at its start: "/a.b/IMG_1" and
    // "/a/.hidden" stay whole, and so does "..". A trailing dot is an empty extension and goes.
    // Since "IMG_1.CR3.xmp" loses just ".xmp", such a sidecar gets a base path that differs from
    // its photo's.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/IMG_1.CR3", "/a/IMG_1"},
        {"/a/IMG_1.CR3.xmp", "/a/IMG_1.CR3"},
        {"/a.b/IMG_1", "/a.b/IMG_1"},
        {"/a/.hidden", "/a/.hidden"},
        {"/a/..", "/a/.."},
        {"IMG.JPG", "IMG"},
        {"/a/trailing.", "/a/trailing"},
    };
    for (const auto& [path, base] : cases) EXPECT_EQ(base_path(path), base) << path;
}

// The project walk enters every folder but hidden ones and catalogs' own, and unlike the
// ingest listing it takes hidden files; an unreadable project folder is an error, never an
// empty listing.
TEST(WalkProjectDir, TakesHiddenFilesAndFailsOnlyForTheFolderItself) {
    db::testing::TempDir dir;
    const fs::path shoot = dir.path() / "shoot";
    write_file(shoot / "IMG_0001.CR3");
    write_file(shoot / "._IMG_0001.CR3");
    // What a Mac leaves beside each photo it copies: the AppleDouble signature, then its
    // header; only the signature tells it from a photo whose name begins the same way.
    const std::string companion("\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        ", 24);
    // The length of 24 is given to the string above because its first byte is zero, and without it
    // the string would be empty. These two files carry the whole signature and must be left out,
    // unlike ._IMG_0001.CR3, which has a similar name but other content.
    for (const auto* name : {"._IMG_0002.CR3", "._IMG_0003.JPG"}) {
        // The stream is a temporary that closes at the end of the statement, so the bytes are on
        // disk before the walk reads them.
        std::ofstream(shoot / name, std::ios::binary) << companion;
    }
    // Three bytes are too few to hold the signature, so this file must still be listed. The next
    // one has the full signature but no "._" in its name and is listed too: it takes both to leave
    // a file out.
    std::ofstream(shoot / "._IMG_0004.JPG", std::ios::binary) << companion.substr(0, 3);
    std::ofstream(shoot / "IMG_0005.JPG", std::ios::binary) << companion;
    // Of the files from here on, just day2/IMG_0002.JPG may be listed. The others fall to their
    // kind, to a hidden or .lrcat folder, or to being reached through a link.
    write_file(shoot / "clip.MOV");
    write_file(shoot / "day2" / "IMG_0002.JPG");
    write_file(shoot / ".cache" / "IMG_0003.JPG");
    write_file(shoot / "Wedding.lrcat" / "IMG_0004.JPG");
    write_file(dir.path() / "elsewhere" / "IMG_0005.JPG");
    fs::create_directory_symlink(dir.path() / "elsewhere", shoot / "linked");
    fs::create_symlink(dir.path() / "elsewhere" / "IMG_0005.JPG", shoot / "IMG_0006.JPG");

    auto files = walk_project_dir(shoot);
    ASSERT_TRUE(files.ok()) << files.error().chain();
    std::vector<std::string> names;
    for (const auto& f : files->files) names.push_back(fs::path(f.path).lexically_relative(shoot));
    // Sorted here so that the test does not depend on the order of the walk. By bytes '.' comes
    // before 'I', and 'I' before 'd'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"._IMG_0001.CR3", "._IMG_0004.JPG", "IMG_0001.CR3",
                                               "IMG_0005.JPG", "day2/IMG_0002.JPG"}));

    auto missing = walk_project_dir(dir.path() / "gone");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().status(), 404);
}

// A kill during a write of a sidecar or of a photo's metadata leaves a hidden temporary
// file beside the photo; the next scan of the folder removes it once its writer is gone,
// and leaves a write still in progress alone.
TEST(WalkProjectDir, RemovesTheTemporaryFilesOfKilledWrites) {
    db::testing::TempDir dir;
    const fs::path shoot = dir.path() / "shoot";
    // Yields a process id that belonged to a real process but no longer does. The child leaves
    // through _exit, so it runs none of the test program's exit handlers and flushes none of its
    // buffers. The waitpid matters as well: until it is reaped, an ended child still holds its id.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto dead = std::to_string(child);
    // The test's own process plays the writer that is still at work.
    const auto alive = std::to_string(::getpid());
    write_file(shoot / "IMG_0041.JPG");
    write_file(shoot / "IMG_0041.JPG.xmp");
    // The process id in the name is what tells a dead writer from a live one. Both name forms are
    // covered, ".tmp-" and ".tavo-tmp-", and the two files in day2 have no photo beside them, so
    // removal must not depend on one.
    write_file(shoot / (".IMG_0041.JPG.tmp-" + dead + "-Xy12Ab"));
    write_file(shoot / "day2" / (".IMG_0042.CR3.xmp.tmp-" + dead + "-000aaa"));
    write_file(shoot / "day2" / (".IMG_0042.CR3.xmp.tavo-tmp-" + dead + "-7-0"));
    write_file(shoot / (".IMG_0043.JPG.tmp-" + alive + "-Xy12Ab"));

    auto walked = walk_project_dir(shoot);
    ASSERT_TRUE(walked.ok()) << walked.error().chain();
    // One file in shoot and two in day2 carry the dead id.
    EXPECT_EQ(walked->removed_temporaries, 3U);
    std::vector<std::string> left;
    // Reads the disk itself, hidden files included, so that the removals are proven apart from the
    // count the walk reports.
    for (const auto& e : fs::recursive_directory_iterator(shoot))
        if (e.is_regular_file()) left.push_back(e.path().lexically_relative(shoot));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".IMG_0043.JPG.tmp-" + alive + "-Xy12Ab",
                                              "IMG_0041.JPG", "IMG_0041.JPG.xmp"}));
    // The live writer's temporary file stays on disk but must not show up in the listing, although
    // the walk takes other hidden files.
    std::vector<std::string> listed;
    for (const auto& f : walked->files)
        listed.push_back(fs::path(f.path).lexically_relative(shoot));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"IMG_0041.JPG", "IMG_0041.JPG.xmp"}));
}

// Walked names matched to stored ones as the volume compares names: on a folding volume a
// listing in lower case takes the stored spelling, a new file of a stored photo takes its
// photo's spelling, and nothing is respelled where it could join two listed files into one
// or where the volume keeps case apart.
TEST(RespellAsStored, ListedNamesTakeTheStoredSpellingOnlyWhereTheVolumeTakesThemAsOne) {
    const std::vector<std::string> stored_files{"/p/IMG_0001.JPG", "/p/IMG_0001.CR3",
                                                "/p/Day 2/IMG_0002.JPG", "/p/IMG_0004.JPG"};
    // The stored photos' paths without their extension. A listed file that matches no stored file
    // can still match one of these: "/p/img_0001.xmp" has the base "/p/img_0001", which folds to
    // "/p/IMG_0001", so it becomes "/p/IMG_0001.xmp" and keeps its own extension.
    const std::vector<std::string> stored_assets{"/p/IMG_0001", "/p/Day 2/IMG_0002", "/p/IMG_0004"};
    // In the case of two spellings, both listed names fold to "/p/IMG_0004.JPG". Respelling them
    // would give two entries with one path, so both stay as listed.
    const struct {
        const char* what;
        bool folds;
        std::vector<std::string> listed;
        std::vector<std::string> want;
    } cases[] = {
        {"a lower-case listing",
         true,
         {"/p/img_0001.jpg", "/p/img_0001.cr3", "/p/day 2/img_0002.jpg"},
         {"/p/IMG_0001.JPG", "/p/IMG_0001.CR3", "/p/Day 2/IMG_0002.JPG"}},
        {"a new sidecar of a stored photo",
         true,
         {"/p/img_0001.jpg", "/p/img_0001.xmp"},
         {"/p/IMG_0001.JPG", "/p/IMG_0001.xmp"}},
        {"a new photo", true, {"/p/img_0003.jpg"}, {"/p/img_0003.jpg"}},
        {"the stored spelling listed too",
         true,
         {"/p/IMG_0001.JPG", "/p/img_0001.jpg"},
         {"/p/IMG_0001.JPG", "/p/img_0001.jpg"}},
        {"two spellings of one stored name",
         true,
         {"/p/img_0004.jpg", "/p/Img_0004.jpg"},
         {"/p/img_0004.jpg", "/p/Img_0004.jpg"}},
        {"a volume keeping case apart", false, {"/p/img_0001.jpg"}, {"/p/img_0001.jpg"}},
    };
    // All files get the kind JPEG, even the .cr3 and .xmp names, because only the paths are
    // compared.
    for (const auto& c : cases) {
        std::vector<AssetFile> files;
        for (const auto& p : c.listed)
            files.push_back({p, FileType::JPEG, std::nullopt, std::nullopt});
        // Changes the paths in place and keeps their order, so got lines up with want entry by
        // entry. Folding is passed in rather than read from the disk, so the cases hold on any
        // volume.
        respell_as_stored(files, stored_files, stored_assets,
                          os::VolumeNaming{.folds_case = c.folds});
        std::vector<std::string> got;
        for (const auto& f : files) got.push_back(f.path);
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(NamingByLookup, TellsAVolumeKeepingCaseApartAndWritesNothingIntoTheFolder) {
    db::testing::TempDir dir;
    const fs::path shoot = dir.path() / "shoot";
    // The temporary folder has to lie on a volume that keeps case apart. On a folding one the
    // third write would land in the second file, and the lookup would rightly report folding.
    write_file(shoot / "IMG_0001.JPG");
    write_file(shoot / "IMG_0002.JPG");
    write_file(shoot / "img_0002.jpg");
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(shoot))
            names.insert(entry.path().filename().string());
        return names;
    };
    // Taken before the first lookup, to be compared with the listing after the last one.
    const auto before = listing();
    // IMG_0002 exists in both spellings, so finding the other one proves nothing about the volume.
    // IMG_0001.JPG settles it, because no img_0001.jpg exists. The last case passes no files at
    // all, and with nothing to look up the answer must be that case is kept apart.
    const struct {
        const char* what;
        std::vector<std::string> walked;
    } cases[] = {
        {"a photo looked up in the other case", {"IMG_0001.JPG"}},
        {"both spellings listed, then one that tells",
         {"IMG_0002.JPG", "img_0002.jpg", "IMG_0001.JPG"}},
        {"names with no letter to change", {}},
    };
    for (const auto& c : cases) {
        std::vector<AssetFile> files;
        for (const auto& name : c.walked)
            files.push_back({(shoot / name).string(), FileType::JPEG, std::nullopt, std::nullopt});
        EXPECT_FALSE(naming_by_lookup(files).folds_case) << c.what;
    }
    // A scan of a watched folder must not make a file there: the watcher would scan again.
    EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace tavo::engine::scan
