/*
 * Exercises the making, recording and pruning of a project's cover images, the counting of picked
 * photos from saved ratings, and the project-list refresh that draws on both. A refresh turns
 * photo paths into numbered cover files plus one JSON manifest, both named by a key taken from the
 * root folder, and the tests read those files back from disk. The covers directory is found
 * without reference to a test's temp folder, so tests share it and the fixture empties it after
 * use. The stub tool's mode and the saved ratings have to be in place before the refresh under
 * test runs.
 */
#include "desktop/folders/project_covers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/folders/project_refresh.hpp"
#include "desktop/photos/embedded_preview.hpp"
#include "desktop/photos/photo_probe.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/stub_vision_tool.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::StubVisionTool;
using testing::TempDir;

// Holds no zero byte, so building the string from a plain literal keeps its full 16 bytes. Finding
// exactly these bytes in a cover shows that it came from the tool and not from the photo.
const std::string kCoverStubJpeg = "\xFF\xD8\xFF\xE0stub-cover\xFF\xD9";

std::string cover_bytes_of(const testing::Bytes& b) { return {b.begin(), b.end()}; }

// Unknown keys, another key order, an empty photo list and a negative time are accepted. A missing
// key, a wrong element type, a fractional time or a repeated key refuses the whole text.
TEST(CoverManifest, ParsesStrictly) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"root_folder":"/S","photos":["/S/a.jpg"],"touched_ms":5})", true},
        {R"({"photos":[],"root_folder":"/S","touched_ms":-5,"other":1})", true},
        {R"({"root_folder":"/S","photos":[],"touched_ms":5,"touched_ms":6})", false},
        {R"({"root_folder":"/S","photos":[]})", false},
        {R"({"root_folder":"/S","photos":[1],"touched_ms":5})", false},
        {R"({"root_folder":"/S","photos":[],"touched_ms":5.5})", false},
        // A repeat is refused in any object, a text past its bounds unread.
        {R"({"root_folder":"/S","photos":[],"touched_ms":5,"x":[{"a":1,"a":2}]})", false},
        {R"({"root_folder":"/S","photos":[],"touched_ms":5,"x":)" + std::string(300, '[') +
             std::string(300, ']') + "}",
         false},
        {R"({"root_folder":"/S","photos":[],"touched_ms":5,"x":")" + std::string(70000, 'a') +
             "\"}",
         false},
        {R"([])", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_cover_manifest(c.text).ok(), c.ok) << c.text;
    const ProjectCoverManifest m{"/S", {"/S/ả.jpg"}, 1718000000500};
    // Pins the exact text: fixed key order, no spaces, and non-ASCII path characters written as
    // plain UTF-8 instead of escapes.
    EXPECT_EQ(serialize_cover_manifest(m),
              R"({"root_folder":"/S","photos":["/S/ả.jpg"],"touched_ms":1718000000500})");
    EXPECT_EQ(parse_cover_manifest(serialize_cover_manifest(m)).value(), m);
}

// The Shoot folder is named here but not created, so tests using this fixture directly show that
// covers can be made for a root that is not on disk. The covers directory does not belong to
// m_tmp, hence the explicit removal.
class CoverCache : public ::testing::Test {
  protected:
    void TearDown() override {
        // With the error_code overload a failed removal is not thrown out of TearDown.
        std::error_code ec;
        fs::remove_all(project_covers_dir(), ec);
    }
    fs::path cover(int i) const { return project_cover_path(root(), i); }
    fs::path manifest() const { return project_covers_dir() / (folder_key(root()) + ".json"); }
    std::string root() const { return (m_tmp / "Shoot").string(); }
    ProjectCoverManifest read_manifest() const {
        return parse_cover_manifest(testing::read_file(manifest())).value();
    }
    TempDir m_tmp;
    StubVisionTool m_tool;
};

// An empty photo list and a blank root must both return before the covers directory is created.
// The closing removal has no expectation: it passes by returning normally although the directory
// and the key are absent.
TEST_F(CoverCache, NothingToDoWritesNothing) {
    refresh_project_covers(root(), {}, m_tool.path());
    refresh_project_covers("   ", {(m_tmp / "a.jpg").string()}, m_tool.path());
    EXPECT_FALSE(fs::exists(project_covers_dir()));
    remove_project_cover_files(project_covers_dir(), "0123456789abcdef");
}

TEST_F(CoverCache, CoverBytesComeFromTheToolThenTheFileThenTheEmbeddedPreview) {
    const std::string small = cover_bytes_of(testing::jpeg_file(testing::ExifFacts{}));
    std::string large = small;
    // Zero padding after the valid image keeps the JPEG start intact, so size alone rules out a
    // direct copy.
    large.resize(600 * 1024, '\0');
    testing::write_file(m_tmp / "small.jpg", small);
    testing::write_file(m_tmp / "large.jpg", large);
    testing::write_file(m_tmp / "raw.NEF", testing::tiff_raw_file(testing::ExifFacts{}, 3000));
    testing::write_file(m_tmp / "notes.png", std::string_view("\x89PNG\r\n\x1a\n"));
    const auto raw = probe_photo_file(m_tmp / "raw.NEF").value();
    {
        // Make the stored preview start like a real JPEG (FF D8 FF).
        std::string bytes = testing::read_file(m_tmp / "raw.NEF");
        // One byte is replaced in place, so the offset and length probed before the edit still
        // hold.
        bytes[raw.preview_offset + 2] = '\xFF';
        testing::write_file(m_tmp / "raw.NEF", bytes);
    }
    // Read after the patch, because the expected cover must contain the changed byte.
    const auto embedded =
        read_embedded_jpeg(m_tmp / "raw.NEF", raw.preview_offset, raw.preview_length).value();

    struct Case {
        const char* mode;
        const char* photo;
        // An empty value means that neither a cover nor a manifest may be written.
        std::optional<std::string> cover;
    } cases[] = {
        {"jpeg", "large.jpg", kCoverStubJpeg},
        {"png", "small.jpg", small},  // a PNG from the tool is no cover
        {"empty", "small.jpg", small},
        {"fail", "large.jpg", std::nullopt},  // too large to copy, and no embedded preview
        {"fail", "raw.NEF", embedded},
        {"fail", "notes.png", std::nullopt},
    };
    for (const auto& c : cases) {
        // The cover name depends on the root and position, not on the photo. Without this wipe,
        // the cover left by the "empty" row would still be there when the next row expects none.
        TearDown();
        ScopedEnv mode("TAVO_STUB_MODE", c.mode);
        const std::string photo = (m_tmp / c.photo).string();
        refresh_project_covers(root(), {photo}, m_tool.path());
        if (c.cover) {
            EXPECT_EQ(testing::read_file(cover(0)), *c.cover) << c.mode << " " << c.photo;
            EXPECT_EQ(read_manifest().photos, std::vector<std::string>{photo});
        } else {
            EXPECT_FALSE(fs::exists(cover(0))) << c.mode << " " << c.photo;
            EXPECT_FALSE(fs::exists(manifest()));
        }
    }
}

// A cover's number is its place in the given list, even when an earlier photo is missing. p0 is
// not written to disk, so covers 1 and 2 appear and 0 stays free; p3 exists but gets no cover,
// since three positions are used.
TEST_F(CoverCache, PositionsFollowTheGivenListAndOldCoversStay) {
    ScopedEnv mode("TAVO_STUB_MODE", "jpeg");
    std::vector<std::string> photos;
    for (int i = 0; i < 5; ++i) {
        photos.push_back((m_tmp / fmt::format("p{}.jpg", i)).string());
        if (i > 0) testing::write_file(photos.back(), std::string_view("x"));
    }
    // The trailing slash must not change the key: the files are looked up under root() without it.
    // The leading space further down checks the same for blanks.
    refresh_project_covers(root() + "/", photos, m_tool.path());
    EXPECT_FALSE(fs::exists(cover(0)));
    EXPECT_TRUE(fs::exists(cover(1)));
    EXPECT_TRUE(fs::exists(cover(2)));
    EXPECT_FALSE(fs::exists(project_covers_dir() / (folder_key(root()) + "_3.jpg")));
    auto m = read_manifest();
    EXPECT_EQ(m.root_folder, root());
    EXPECT_EQ(m.photos, (std::vector<std::string>{photos[1], photos[2]}));
    // The time is in milliseconds; a clock value in seconds, about 1.7 billion, would fail here.
    EXPECT_GT(m.touched_ms, 1700000000000);

    // The second photo vanishes: its cover and its place in the manifest stay.
    fs::remove(photos[1]);
    // Marks the existing file, so a cover that was rendered again or replaced would show.
    testing::write_file(cover(1), std::string_view("old"));
    refresh_project_covers(" " + root(), photos, m_tool.path());
    EXPECT_EQ(testing::read_file(cover(1)), "old");
    EXPECT_EQ(read_manifest().photos, (std::vector<std::string>{photos[1], photos[2]}));
}

// The seeds are 199 readable manifests and one broken one. The first refresh makes 201, and the
// broken one goes; the second makes 201 again, and the oldest, with time 1000, goes. A manifest's
// cover is deleted along with it.
TEST_F(CoverCache, PruningKeepsTheNewest200AndDropsUnreadableFirst) {
    ScopedEnv mode("TAVO_STUB_MODE", "jpeg");
    const fs::path dir = project_covers_dir();
    for (int i = 0; i < 199; ++i) {
        const std::string key = fmt::format("{:016x}", i);
        // Times rise with the key from 1000 to 1198, far below the present clock, so key 0 is the
        // oldest and freshly refreshed projects are the newest.
        testing::write_file(dir / (key + ".json"),
                            serialize_cover_manifest({"/x", {"/x/a.jpg"}, 1000 + i}));
        testing::write_file(dir / (key + "_0.jpg"), kCoverStubJpeg);
    }
    testing::write_file(dir / "garbage.json", std::string_view("{"));
    testing::write_file(dir / "garbage_0.jpg", kCoverStubJpeg);
    testing::write_file(m_tmp / "a.jpg", std::string_view("x"));

    refresh_project_covers(root(), {(m_tmp / "a.jpg").string()}, m_tool.path());
    EXPECT_FALSE(fs::exists(dir / "garbage.json"));
    EXPECT_FALSE(fs::exists(dir / "garbage_0.jpg"));
    EXPECT_TRUE(fs::exists(dir / "0000000000000000.json"));
    EXPECT_TRUE(fs::exists(manifest()));

    refresh_project_covers((m_tmp / "Other").string(), {(m_tmp / "a.jpg").string()}, m_tool.path());
    EXPECT_FALSE(fs::exists(dir / "0000000000000000.json"));
    EXPECT_FALSE(fs::exists(dir / "0000000000000000_0.jpg"));
    EXPECT_TRUE(fs::exists(dir / "0000000000000001.json"));
    EXPECT_TRUE(fs::exists(manifest()));
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper; the
// calling test carries on.
void save_ratings(const std::string& folder, const FolderCullState& state) {
    ASSERT_TRUE(save_folder_cull_state(folder, state).ok());
}

TEST(PickedCount, RatingsUnderOneStemCountOnceAndRejectsNever) {
    // In these positional values the first number is the stars, the second the flag (1 picked, -1
    // rejected) and the last the time of the rating. A pick or a star counts, but a rejection
    // outweighs even five stars.
    const SavedPhotoRating pick{0, 1, "", 1, "manual", 10};
    const SavedPhotoRating star{1, 0, "", 1, "manual", 10};
    const SavedPhotoRating none{0, 0, "", 1, "manual", 10};
    const SavedPhotoRating reject5{5, -1, "", 1, "manual", 10};
    struct Case {
        FolderCullState state;
        std::uint64_t picked;
    } cases[] = {
        {{{"IMG_0001", pick}, {"IMG_0001.CR3", pick}}, 1},
        {{{"IMG_0001", pick}, {"IMG_0002.CR3", none}}, 1},
        {{{"IMG_0001", pick}, {"IMG_0002", star}}, 2},
        {{{"IMG_0003.CR3", reject5}, {"IMG_0004.CR3", star}}, 1},
        {{{"a/IMG_0001", pick}, {"a/IMG_0001.JPG", star}, {"b/.hidden", pick}}, 2},
        {{}, 0},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        save_ratings(tmp.path().string(), c.state);
        // No photo files exist in the folder, so the number comes from the saved ratings alone.
        EXPECT_EQ(count_picked_photos(tmp.path().string()), c.picked);
        EXPECT_EQ(count_picked_photos("  " + tmp.path().string() + "\n"), c.picked);
    }
    EXPECT_EQ(count_picked_photos("   "), 0u);
}

// The same photo is rated in the parent's state as sub/IMG_1.JPG at time 10, and in the
// subfolder's own state without a pick. At 20 the subfolder's entry is later and cancels the pick;
// at 10, a tie, and at 5 the pick stands.
TEST(PickedCount, TheLaterOfTwoRatingsForOnePhotoCounts) {
    struct Case {
        std::int64_t sub_time;
        std::uint64_t picked;
    } cases[] = {{20, 0}, {10, 1}, {5, 1}};
    for (const auto& c : cases) {
        TempDir tmp;
        save_ratings(tmp.path().string(), {{"sub/IMG_1.JPG", {0, 1, "", 1, "manual", 10}}});
        save_ratings((tmp / "sub").string(), {{"IMG_1.JPG", {0, 0, "", 1, "manual", c.sub_time}}});
        EXPECT_EQ(count_picked_photos(tmp.path().string()), c.picked) << c.sub_time;
    }
}

class ProjectRefresh : public CoverCache {
  protected:
    void SetUp() override {
        const auto jpeg = testing::jpeg_file(testing::ExifFacts{});
        for (const char* name : {"Shoot/IMG_1.JPG", "Shoot/IMG_2.JPG", "Extra/IMG_3.JPG"})
            testing::write_file(m_tmp / name, jpeg);
        save_ratings(root(), {{"IMG_1.JPG", {0, 1, "", 1, "manual", 10}}});
        save_ratings(extra(), {{"IMG_3.JPG", {2, 0, "", 1, "manual", 10}}});
    }
    std::string extra() const { return (m_tmp / "Extra").string(); }
    StudioProject project() const {
        StudioProject p;
        p.root_folder = root();
        // The root is listed again as an extra folder on purpose, to show what is counted twice
        // and what is not.
        p.extra_folders = {extra(), root()};
        return p;
    }
};

TEST_F(ProjectRefresh, ANewProjectIsCountedAndGetsCovers) {
    ScopedEnv mode("TAVO_STUB_MODE", "jpeg");
    std::vector<StudioProject> list{project()};
    refresh_project_list(list, m_tool.path());
    const StudioProject& p = list[0];
    EXPECT_TRUE(p.folder_exists);
    EXPECT_EQ(p.photo_count, 5u);  // the root walked twice counts twice
    // Picks double like photos: one in the root, one starred in Extra, and the root's once more.
    EXPECT_EQ(p.picked_count, 3u);
    ASSERT_EQ(p.cover_photos.size(), 3u);  // each path once
    EXPECT_EQ(p.cover_photos[2], (m_tmp / "Extra/IMG_3.JPG").string());
    EXPECT_EQ(p.cover_photo_path, p.cover_photos[0]);
    EXPECT_EQ(testing::read_file(cover(0)), kCoverStubJpeg);

    // The next refresh, with the count filled, counts the picks the same way.
    refresh_project_list(list, m_tool.path());
    EXPECT_EQ(list[0].picked_count, 3u);
}

TEST_F(ProjectRefresh, AMissingFirstCoverIsRenderedWithoutARecount) {
    ScopedEnv mode("TAVO_STUB_MODE", "jpeg");
    StudioProject p = project();
    // Differs from the 5 that a walk would find, so its survival proves that no recount took
    // place.
    p.photo_count = 120;
    p.cover_photos = {(m_tmp / "Shoot/IMG_2.JPG").string()};
    std::vector<StudioProject> list{p};
    refresh_project_list(list, m_tool.path());
    EXPECT_EQ(list[0].photo_count, 120u);
    EXPECT_EQ(list[0].cover_photos, p.cover_photos);
    EXPECT_FALSE(list[0].cover_photo_path);
    EXPECT_EQ(testing::read_file(cover(0)), kCoverStubJpeg);
}

// With the root gone, the stored photo count is kept and no cover is rendered, while picks are
// still counted: one flagged and one with three stars give 2.
TEST_F(ProjectRefresh, ADeletedRootKeepsItsCountsAndCovers) {
    ScopedEnv mode("TAVO_STUB_MODE", "jpeg");
    StudioProject p;
    p.root_folder = root();
    p.photo_count = 7;
    p.cover_photos = {(m_tmp / "Shoot/IMG_1.JPG").string()};
    // The app-level copy of the cull state outlives the folder.
    const auto stored = serialize_folder_cull_state(
        {{"A.JPG", {0, 1, "", 1, "manual", 10}}, {"B.JPG", {3, 0, "", 1, "manual", 10}}});
    ASSERT_TRUE(write_state_file(global_cull_state_path(root()), stored.value(), false).ok());
    fs::remove_all(root());
    std::vector<StudioProject> list{p};
    refresh_project_list(list, m_tool.path());
    EXPECT_FALSE(list[0].folder_exists);
    EXPECT_EQ(list[0].picked_count, 2u);
    EXPECT_EQ(list[0].photo_count, 7u);
    EXPECT_FALSE(fs::exists(project_covers_dir()));
}

}  // namespace
}  // namespace tavo::desktop
