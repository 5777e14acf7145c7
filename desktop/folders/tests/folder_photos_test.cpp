/*
 * Builds a small photo shoot on disk and checks what the folder walk finds in it, then how that
 * walk becomes the list other commands use. A folder goes through validate_photo_folder, which
 * refuses or grants it, scans it, merges stored and pending ratings into the photos and keeps the
 * list in the cache of an AppSharedState. The lookups by id, path or name work on such a list, and
 * the preview index is filled from one. The fixture makes a new tree for each test, so a test may
 * delete or extend it freely, while steps within a test often build on the state left by earlier
 * ones.
 */
#include "desktop/folders/folder_photos.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/unicode.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/folders/folder_scan.hpp"
#include "desktop/folders/photo_list_completion.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;

// Keeps the order of the list, so one ElementsAre on the result checks both which photos were
// found and how they were sorted.
std::vector<std::string> photo_ids(const std::vector<PhotoItemMetadata>& photos) {
    std::vector<std::string> out;
    for (const auto& p : photos) out.push_back(p.id);
    return out;
}

// A shoot of three levels and more, with everything a walk must leave out.
class PhotoTree : public ::testing::Test {
  protected:
    // Fourteen photo names go in and six come out of a walk. Left out are the logo, the hidden
    // file, and what lies in .cache, node_modules, out, Shoot.lrdata and Library, as well as
    // deep5.jpg, which sits one folder too deep. Library and library must stay two folders, so the
    // tree needs a file system that tells case apart.
    void SetUp() override {
        const auto jpeg = testing::jpeg_file(testing::ExifFacts{});
        for (const char* name :
             {"IMG_1.JPG", "Logo.PNG", "b2/logo.png.jpg", ".hidden.jpg", ".cache/x.jpg",
              "a/IMG_1.JPG", "b/IMG_1.JPG", "node_modules/x.jpg", "out/y.jpg", "Shoot.lrdata/z.jpg",
              "c/d/e/f/deep4.jpg", "c/d/e/f/g/deep5.jpg", "Library/l.jpg", "library/k.jpg"}) {
            testing::write_file(root() / name, jpeg);
        }
        testing::write_file(root() / "notes.txt", std::string_view("x"));
        // The presence of this marker makes out an export folder. Without it y.jpg would be
        // listed, since the name out is not skipped for itself.
        testing::write_file(root() / "out/.tavo_export_output", std::string_view(""));
    }
    // One level below the temporary folder, so a test can name a neighbour such as m_tmp / "gone"
    // that is certain to lie outside the tree.
    fs::path root() const { return m_tmp / "Shoot"; }
    TempDir m_tmp;
};

// Checks the same tree twice, through the full listing and through the bare walk, so the two
// cannot drift apart in what they count as a photo.
TEST_F(PhotoTree, WalkSkipsHiddenLogoExportAndSkipListFoldersAndStopsAtFourLevels) {
    auto listed = run_folder_analysis(root().string(), false);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    // The near misses matter here: b2/logo.png.jpg stays because its whole name is not that of the
    // logo, and library/k.jpg stays because skipped folder names compare with case.
    EXPECT_THAT(photo_ids(*listed),
                ElementsAre("IMG_1.JPG", "a/IMG_1.JPG", "b/IMG_1.JPG", "b2/logo.png.jpg",
                            "c/d/e/f/deep4.jpg", "library/k.jpg"));
    // Index 1 is a/IMG_1.JPG in the order checked above. The id is relative to the opened folder,
    // while file_path is the full path and file_name drops the folders.
    EXPECT_EQ((*listed)[1].file_path, (root() / "a/IMG_1.JPG").string());
    EXPECT_EQ((*listed)[1].file_name, "IMG_1.JPG");

    std::size_t count = 0;
    std::vector<std::string> samples;
    // The second argument is the depth of the starting folder. The walk adds to count and samples
    // rather than resetting them, and samples stops at three paths while count goes on to six.
    walk_photo_folder(root(), 0, count, samples);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0], (root() / "IMG_1.JPG").string());

    // A walk that starts deeper reaches less.
    count = 0;
    samples.clear();
    // Starting c at depth 2 puts d at 3, e at 4 and f at 5, past the limit of four, so deep4.jpg
    // is out of reach. From the root, f is at depth 4 and the photo is found.
    walk_photo_folder(root() / "c", 2, count, samples);
    EXPECT_EQ(count, 0u);
}

TEST_F(PhotoTree, WalkStopsCountingAtTheLimit) {
    // Starts two short of the limit, so of the six photos in the tree two are counted and then the
    // walk ends. A sample is taken only for a photo that is counted, which is why two paths come
    // back and not three.
    std::size_t count = kWalkPhotoLimit - 2;
    std::vector<std::string> samples;
    walk_photo_folder(root(), 0, count, samples);
    EXPECT_EQ(count, kWalkPhotoLimit);
    EXPECT_EQ(samples.size(), 2u);
}

// Two rules are told apart here. Whole names compare with case, so target is skipped and Target is
// not. Library endings such as .lrdata compare without case and need their dot, so Cat.LRDATA is
// skipped and a folder named just lrdata is not.
TEST(FolderWalk, SkippedFolderNames) {
    struct Case {
        const char* name;
        bool skipped;
    } cases[] = {
        {"target", true},
        {"Target", false},
        {"Library", true},
        {"_Loai_Bo", true},
        {"_Thung_Rac", true},
        {"01_Anh_Xuat", true},
        {"node_modules", true},
        {"Applications", true},
        {"System Volume Information", true},
        {"Cat.LRDATA", true},
        {"x.lrcat-data", true},
        {"Photos.photoslibrary", true},
        {"lrdata", false},
        {"", false},
        {"01_Anh_Chon", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_skipped_dir_name(c.name), c.skipped) << c.name;
}

// Spaces and trailing slashes do not hide a drive root, and a link is judged by the folder it
// leads to. The match is on the whole path: /media/user/CARD is a usable folder, and so is a
// temporary path that merely ends in media/user/CARD.
TEST(FolderWalk, WholeDrives) {
    TempDir tmp;
    fs::create_directory_symlink("/usr", tmp / "usr-link");
    fs::create_directories(tmp / "media/user/CARD");
    struct Case {
        std::string folder;
        bool whole;
    } cases[] = {
        {"", true},
        {"/", true},
        {"///", true},
        {"/home", true},
        {"/home/", true},
        {" /media", true},
        {"/run/media", true},
        {"/mnt", true},
        {(tmp / "usr-link").string(), true},
        {(tmp / "media/user/CARD").string(), false},
        {"/media/user/CARD", false},
        {"/home/lan/Pictures", false},
        {tmp.path().string(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_whole_drive(c.folder), c.whole) << c.folder;
    // The analysis applies the same check itself, so a link to a system folder is refused with a
    // message before any photo is listed.
    const auto refused = run_folder_analysis((tmp / "usr-link").string(), false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "Vui lòng chọn thư mục bộ ảnh cụ thể thay vì toàn bộ ổ đĩa");
}

// The steps run in order on one state: refusals first, then a real scan that fills the cache, then
// the same folder again with its files gone.
TEST_F(PhotoTree, OpenFolderRefusesChecksGrantsAndThenServesFromTheCache) {
    AppSharedState state;
    struct Case {
        std::string folder;
        std::string message;
    } cases[] = {
        {"", "Đường dẫn thư mục trống"},
        {"/System", "Thư mục ảnh không hợp lệ hoặc không được cấp quyền"},
        {"/", "Thư mục ảnh không hợp lệ hoặc không được cấp quyền"},
        {(m_tmp / "gone").string(), "Thư mục không tồn tại: " + (m_tmp / "gone").string()},
    };
    // The permission check comes before the check that the folder exists. That is why / gets the
    // permission message although it exists, and why a refused folder never reaches the grants.
    for (const auto& c : cases) {
        const auto r = validate_photo_folder(state, c.folder);
        ASSERT_FALSE(r.ok()) << c.folder;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Only the missing folder passed the check, and stays granted after its scan failed.
    ASSERT_EQ(state.granted_folders.pairs().size(), 1u);
    // The second half of a pair holds the path here. The refused folders left no pair behind, so
    // index 0 is the folder that was not found.
    EXPECT_EQ(state.granted_folders.pairs()[0].second, (m_tmp / "gone").string());

    // The first successful call scans the disk and stores the list. With the tree then removed, an
    // equal second list can only have come from the cache.
    const auto first = validate_photo_folder(state, root().string());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->size(), 6u);
    fs::remove_all(root());
    const auto second = validate_photo_folder(state, root().string());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *first);
    // Another spelling of the folder is the same entry.
    const auto spelled = validate_photo_folder(state, " " + root().string() + "//");
    ASSERT_TRUE(spelled.ok());
    EXPECT_EQ(*spelled, *first);
}

// Ratings reach a photo from two places, the state stored in a folder and the ratings saved during
// this run. The time in a pending rating, set against the start of the scan, decides whether it
// overrides the stored one.
TEST_F(PhotoTree, StoredRatingsAndThisRunsSavesAreMergedIntoTheList) {
    // The fields are stars, pick flag, colour label, quick bin, source and time, in that order.
    // The checks on photos[1] and photos[2] below depend on it.
    SavedPhotoRating four{4, 0, "Red", 2, "manual", 1000};
    SavedPhotoRating picked{0, 1, "", 1, "manual", 1000};
    ASSERT_TRUE(save_folder_cull_state(root().string(), {{"a/IMG_1.JPG", four}}).ok());
    // Stored under b as a folder of its own, with an id relative to b. Listing the parent must
    // still find it and apply it to b/IMG_1.JPG, which is photos[2].
    ASSERT_TRUE(save_folder_cull_state((root() / "b").string(), {{"IMG_1.JPG", picked}}).ok());

    AppSharedState state;
    // INT64_MAX is later than any scan start and 1 is earlier than any, so the outcome does not
    // depend on the clock or on how long the scan takes.
    SavedPhotoRating later{5, 1, "Blue", 3, "manual", INT64_MAX};
    SavedPhotoRating older{1, 0, "None", 1, "manual", 1};
    state.pending_ratings.with([&](auto& map) {
        // A pending rating is keyed by folder and photo id. The folder is written without a
        // trailing slash here and with one in the call below, so both must be normalised to the
        // same key.
        map[{root().string(), "IMG_1.JPG"}] = later;
        map[{root().string(), "c/d/e/f/deep4.jpg"}] = older;
    });
    // The folder as the page may send it: one key for the list and the pending ratings.
    const auto listed = validate_photo_folder(state, root().string() + "/");
    ASSERT_TRUE(listed.ok());
    const auto& photos = *listed;
    EXPECT_EQ(photos[0].stars, 5);  // saved after the scan started
    EXPECT_EQ(photos[0].color_label, "Blue");
    EXPECT_EQ(photos[1].stars, 4);
    EXPECT_EQ(photos[1].color_label, "Red");
    EXPECT_EQ(photos[1].quick_bin, 2);
    EXPECT_EQ(photos[2].pick_flag, 1);
    EXPECT_EQ(photos[2].color_label, "");
    EXPECT_EQ(photos[4].id, "c/d/e/f/deep4.jpg");
    EXPECT_EQ(photos[4].stars, 0);  // older than the scan: the stored state holds it
    // A list for other commands drops no pending rating.
    const auto left = state.pending_ratings.with([](auto& map) { return map.size(); });
    EXPECT_EQ(left, 2u);
}

TEST_F(PhotoTree, AnUnusableCacheStillListsWithoutCaching) {
    AppSharedState state;
    // The exception passes through with to the caller and leaves the cache unusable afterwards.
    // Listing has to treat that as having no cache, not as a failure of its own.
    EXPECT_THROW(state.photo_list_cache.with([](auto&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    const auto listed = validate_photo_folder(state, root().string());
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 6u);
}

// Ids and full paths are compared without regard to case or to how an accent is encoded, and a
// bare file name works as long as one photo has it. A name shared by several photos is an error
// that asks for the full id, since picking the first could act on the wrong photo.
TEST(PhotoLookup, ByIdPathAndName) {
    auto make = [](std::string id, std::string name) {
        PhotoItemMetadata p;
        p.id = std::move(id);
        p.file_name = std::move(name);
        // Gives each photo the path /Shoot/ plus its id, so the case with /shoot/B/img_1.JPG can
        // match by path alone.
        p.file_path = "/Shoot/" + p.id;
        return p;
    };
    // "Ảnh" decomposed in the second name.
    const std::vector<PhotoItemMetadata> photos = {
        make("a/IMG_1.JPG", "IMG_1.JPG"), make("b/IMG_1.JPG", "IMG_1.JPG"),
        make("A\xCC\x89nh.jpg", "A\xCC\x89nh.jpg"), make("x/Y.JPG", "Y.JPG")};
    // An index means the lookup must succeed with that photo; nullopt means it must fail with
    // exactly the message. For instance, the composed capital letter in the fifth row is one code
    // point, while photos[2] holds A followed by a combining mark, and both come to the same match
    // key.
    struct Case {
        std::string wanted;
        std::optional<std::size_t> index;
        std::string message;
    } cases[] = {
        {"a/IMG_1.JPG", 0, ""},
        {"a/img_1.jpg", 0, ""},
        {"B/IMG_1.jpg", 1, ""},
        {"/shoot/B/img_1.JPG", 1, ""},
        {"\xE1\xBA\xA2NH.JPG", 2, ""},
        {"y.jpg", 3, ""},
        {"IMG_1.JPG", std::nullopt,
         "Tên ảnh IMG_1.JPG trùng ở nhiều thư mục con, cần mã ảnh đầy đủ"},
        {"IMG_2.JPG", std::nullopt, "Không tìm thấy ảnh IMG_2.JPG trong thư mục đang mở"},
    };
    for (const auto& c : cases) {
        const auto r = find_photo_by_name(photos, c.wanted);
        if (c.index) {
            ASSERT_TRUE(r.ok()) << c.wanted;
            EXPECT_EQ(*r, *c.index) << c.wanted;
        } else {
            ASSERT_FALSE(r.ok()) << c.wanted;
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

// Each wanted name gets its own answer, a photo or a message, in the order asked. One name that is
// not found leaves the others and the call as a whole successful.
TEST_F(PhotoTree, BatchLookupAnswersEachNameInOrder) {
    AppSharedState state;
    const auto r = resolve_photo_in_folder(state, root().string(),
                                           {"img_1.jpg", "missing.jpg", "DEEP4.JPG",
                                            (root() / "B/IMG_1.JPG").string(), "B/img_1.jpg"});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ((*r)[0].first, "img_1.jpg");
    // Three photos in the tree are called IMG_1.JPG, yet this is no ambiguous name: the photo at
    // the root has exactly this id, and a match by id goes before a match by file name.
    EXPECT_EQ(std::get<PhotoItemMetadata>((*r)[0].second).id, "IMG_1.JPG");
    EXPECT_EQ(std::get<std::string>((*r)[1].second),
              "Không tìm thấy ảnh missing.jpg trong thư mục đang mở");
    EXPECT_EQ(std::get<PhotoItemMetadata>((*r)[2].second).id, "c/d/e/f/deep4.jpg");
    // Full paths compare by match key too.
    EXPECT_EQ(std::get<PhotoItemMetadata>((*r)[3].second).id, "b/IMG_1.JPG");
    EXPECT_EQ(std::get<PhotoItemMetadata>((*r)[4].second).id, "b/IMG_1.JPG");

    // The path is not folded to IMG_1.JPG first, so the root photo is not returned. The call still
    // succeeds and the message sits in the answer for that name.
    const auto dup = resolve_photo_in_folder(state, root().string(), {"lib/../IMG_1.JPG"});
    ASSERT_TRUE(dup.ok());
    EXPECT_TRUE(std::holds_alternative<std::string>((*dup)[0].second));
    EXPECT_FALSE(resolve_photo_in_folder(state, "", {"x"}).ok());
}

// A new scan knows the files but not the analysis, which is carried over from the previous list by
// id. Whether a previous record counts as analysed is decided for the record as a whole, and then
// its analysis fields are copied together.
TEST(AnalysisCarryOver, OnlyAnalysedRecordsAreCopiedAndTheLastDuplicateWins) {
    auto record = [](std::string id, float green, float overall, std::size_t faces) {
        PhotoItemMetadata p;
        p.id = std::move(id);
        p.green_sharpness = green;
        p.overall_cull_score = overall;
        // The focus score is absent when green is zero. IMG_1 uses that to show that an absent
        // value is copied too and replaces one that was there.
        p.focus_score = green > 0 ? std::optional<float>(0.7f) : std::nullopt;
        p.faces.resize(faces);
        for (auto& f : p.faces) f.ear_score = 0.25f;
        p.burst_group_id = 7;
        p.af_point_x = 0.1f;
        p.stars = 5;
        return p;
    };
    // The new records start with a focus score of 0.5 and two faces, so both outcomes show: a
    // record that is left alone keeps two faces, and one that is copied ends with what the
    // previous list had.
    std::vector<PhotoItemMetadata> fresh(4);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        fresh[i].id = "IMG_" + std::to_string(i);
        fresh[i].focus_score = 0.5f;
        fresh[i].faces.resize(2);
    }
    const std::vector<PhotoItemMetadata> previous = {
        record("IMG_0", 0, 0.8f, 0),     // not analysed: nothing copied
        record("IMG_1", 0, 0.3f, 1),     // one face: everything copied
        record("IMG_2", 0.9f, 0.6f, 0),  // first of two
        record("IMG_2", 0, 0.1f, 0),     // the last wins, and it is not analysed
        record("IMG_9", 0.9f, 0.6f, 0),
    };
    // A high overall score does not make IMG_0 analysed, while a single face is enough for IMG_1.
    // For IMG_2 the later record replaces the earlier one before the test for analysis, so the 0.6
    // of the first never arrives.
    carry_over_photo_analysis(fresh, previous);
    EXPECT_EQ(fresh[0].overall_cull_score, 0);
    EXPECT_EQ(fresh[0].faces.size(), 2u);
    EXPECT_EQ(fresh[1].overall_cull_score, 0.3f);
    EXPECT_EQ(fresh[1].focus_score, std::nullopt);
    ASSERT_EQ(fresh[1].faces.size(), 1u);
    EXPECT_EQ(fresh[1].faces[0].ear_score, 0.25f);
    EXPECT_EQ(fresh[1].burst_group_id, 7u);
    EXPECT_EQ(fresh[1].af_point_x, 0.1f);
    EXPECT_EQ(fresh[1].stars, 0);  // ratings are not analysis
    EXPECT_EQ(fresh[2].overall_cull_score, 0);
    // IMG_3 has no previous record and stays as it was; the previous IMG_9 has no new photo and is
    // not added.
    EXPECT_EQ(fresh[3].overall_cull_score, 0);
}

// Recording turns a path into a key by lowering case and composing accents, but lookup takes its
// argument as a finished key. Callers have to pass the path through preview_index_key first.
TEST(EmbeddedPreviewIndexLookup, ExactKeysAndAnUnusableIndex) {
    std::vector<PhotoItemMetadata> photos(3);
    photos[0].file_path = "/Shoot/A\xCC\x89nh/IMG_1.CR3";
    photos[0].preview_offset = 100;
    photos[0].preview_length = 5000;
    photos[1].file_path = "/Shoot/IMG_2.CR3";
    photos[1].preview_offset = 100;  // no length: not recorded
    photos[2].file_path = "/Shoot/IMG_3.JPG";
    EmbeddedPreviewIndex index;
    const auto kPlace = std::optional(std::pair<std::uint64_t, std::uint64_t>(100, 5000));
    record_preview_locations(index, photos, false);
    EXPECT_EQ(lookup_embedded_preview(index, "/shoot/\xE1\xBA\xA2nh/img_1.cr3"), kPlace);
    EXPECT_EQ(lookup_embedded_preview(index, preview_index_key(photos[0].file_path)), kPlace);
    // The same photo with its capitals kept is not found, because lookup does not normalise.
    // Compare the lower-case key two lines up.
    EXPECT_EQ(lookup_embedded_preview(index, "/Shoot/\xE1\xBA\xA2nh/IMG_1.CR3"), std::nullopt);
    EXPECT_EQ(lookup_embedded_preview(index, preview_index_key(photos[1].file_path)), std::nullopt);
    EXPECT_THROW(index.with([](auto&) { throw std::runtime_error("x"); }), std::runtime_error);
    // After an exception inside with, the index answers as if it held nothing, so a caller goes on
    // without a known place instead of failing.
    EXPECT_EQ(lookup_embedded_preview(index, "/shoot/\xE1\xBA\xA2nh/img_1.cr3"), std::nullopt);
}

}  // namespace
}  // namespace tavo::desktop

namespace tavo::desktop {
namespace {

// Paths relative to root with forward slashes, in the order given. The expected lists below can
// then be written out without the temporary folder's name.
std::vector<std::string> relative_texts(const std::vector<fs::path>& paths, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(root).generic_string());
    return out;
}

// Adds the awkward names and links to the fixture's tree. The folder named like the marker does
// not make marker-folder an export folder, so kept.jpg is listed, while in.jpg lies inside a
// hidden folder and is not.
TEST_F(PhotoTree, PhotoFilesAreListedSortedByPathText) {
    const auto jpeg = testing::jpeg_file(testing::ExifFacts{});
    for (const char* name :
         {"a/IMG_10.jpg", "a/IMG_2.jpg", "b/IMG_1.jpg", "scan.TIFF", "img_2.Jpeg", "IMG_1.CR3",
          "._IMG_1.CR3", "LOGO.PNG", "x.gif", "noext", "marker-folder/.tavo_export_output/in.jpg",
          "marker-folder/kept.jpg", "c/d/e/f/g/deep5.jpg"}) {
        testing::write_file(root() / name, jpeg);
    }
    // A link to a folder is walked like the folder; a loop of links ends at the depth
    // limit; a link to nothing and an entry that cannot be examined are passed over.
    fs::create_directory_symlink(root() / "b", root() / "b-link");
    fs::create_directory_symlink(root() / "loop", root() / "loop");
    fs::create_directories(root() / "cycle");
    // A link back to its own parent has no natural end. With cycle at depth 1, the links again,
    // again/again and again/again/again are at depths 2 to 4, so IMG_c.jpg is listed four times
    // and the walk then stops.
    fs::create_directory_symlink(root() / "cycle", root() / "cycle/again");
    testing::write_file(root() / "cycle/IMG_c.jpg", jpeg);
    fs::create_symlink(root() / "missing.jpg", root() / "dangling.jpg");
    // A photo file name that is a folder is no photo.
    fs::create_directories(root() / "folder.jpg");

    // The order is plain text order, not numeric: IMG_10 comes before IMG_2, capitals come before
    // small letters, and b-link comes before b/ because a hyphen sorts below a slash.
    const auto listed = relative_texts(list_photo_files(root()), root());
    EXPECT_EQ(listed, (std::vector<std::string>{
                          "IMG_1.CR3", "IMG_1.JPG", "a/IMG_1.JPG", "a/IMG_10.jpg", "a/IMG_2.jpg",
                          "b-link/IMG_1.JPG", "b-link/IMG_1.jpg", "b/IMG_1.JPG", "b/IMG_1.jpg",
                          "b2/logo.png.jpg", "c/d/e/f/deep4.jpg", "cycle/IMG_c.jpg",
                          "cycle/again/IMG_c.jpg", "cycle/again/again/IMG_c.jpg",
                          "cycle/again/again/again/IMG_c.jpg", "img_2.Jpeg", "library/k.jpg",
                          "marker-folder/kept.jpg", "scan.TIFF"}));

    // A folder that does not exist and a drive root both give an empty list here, with no error to
    // tell them apart.
    EXPECT_TRUE(list_photo_files(root() / "none").empty());
    EXPECT_TRUE(list_photo_files("/").empty());
}

TEST_F(PhotoTree, AListStopsAtTheLimitAndTheMarkerMustBeARegularFile) {
    // A marker that is a link to a regular file counts; one that is a link to a folder
    // does not.
    const auto jpeg = testing::jpeg_file(testing::ExifFacts{});
    testing::write_file(root() / "linked/in.jpg", jpeg);
    testing::write_file(root() / "plain.file", std::string_view(""));
    fs::create_symlink(root() / "plain.file", root() / "linked/.tavo_export_output");
    testing::write_file(root() / "folder-linked/in.jpg", jpeg);
    fs::create_directory_symlink(root() / "a", root() / "folder-linked/.tavo_export_output");
    const auto listed = relative_texts(list_photo_files(root()), root());
    // Contains compares whole entries, so folder-linked/in.jpg being present does not satisfy the
    // check for linked/in.jpg in the next line.
    EXPECT_THAT(listed, ::testing::Contains("folder-linked/in.jpg"));
    EXPECT_THAT(listed, ::testing::Not(::testing::Contains("linked/in.jpg")));
    // The out/ marker of the fixture is a regular file: out/ is left out.
    EXPECT_THAT(listed, ::testing::Not(::testing::Contains("out/y.jpg")));

    const TempDir big;
    // Spreads 300 photos over three folders of 100. Starting 250 below the limit, the walk takes
    // two whole folders and half of the third, so the limit must carry over from one folder to the
    // next.
    for (int i = 0; i < 300; ++i)
        testing::write_file(big / fmt::format("d{}/x{}.jpg", i / 100, i), std::string_view(""));
    std::size_t count = kWalkPhotoLimit - 250;
    std::vector<std::string> samples;
    walk_photo_folder(big.path(), 0, count, samples);
    EXPECT_EQ(count, kWalkPhotoLimit);
}

// Judges the path as text after trimming spaces and trailing slashes. Case counts, so /Users is a
// root and /users is not, and only whole paths count: /run/media is a root while /run and /homes
// are not.
TEST(FolderWalk, RootLikePaths) {
    struct Case {
        const char* path;
        bool root_like;
    } cases[] = {
        {"", true},
        {"   ", true},
        {"/", true},
        {"////", true},
        {" /home/ ", true},
        {"/media//", true},
        {"/Volumes", true},
        {"/Volumes/", true},
        {"/Users", true},
        {"/Applications", true},
        {"/run/media", true},
        {"/mnt", true},
        {"/Volumes/Card", false},
        {"/media/lan/CARD", false},
        {"/home/lan", false},
        {"/users", false},
        {"/homes", false},
        {"home", false},
        {"/run", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_root_like_path(c.path), c.root_like) << c.path;

    // The home folder, as given or through a link, is a whole drive; a folder in it is not.
    const TempDir tmp;
    fs::create_directories(tmp / "home/lan/Pictures");
    // Makes home/lan in the temporary folder the home folder for the checks below. It has to be a
    // named object, because a temporary would be gone at the end of this statement.
    const testing::ScopedEnv home("HOME", (tmp / "home/lan").string());
    fs::create_directory_symlink(tmp / "home/lan", tmp / "home-link");
    EXPECT_TRUE(is_whole_drive((tmp / "home/lan").string()));
    EXPECT_TRUE(is_whole_drive((tmp / "home/lan/").string()));
    EXPECT_TRUE(is_whole_drive((tmp / "home//lan/.").string()));
    EXPECT_TRUE(is_whole_drive((tmp / "home-link").string()));
    EXPECT_FALSE(is_whole_drive((tmp / "home/lan/Pictures").string()));
    fs::create_directory_symlink("/", tmp / "root-link");
    EXPECT_TRUE(is_whole_drive((tmp / "root-link").string()));
}

}  // namespace
}  // namespace tavo::desktop

namespace tavo::desktop {
namespace {

// The length grows with the index, so a result tells which photo it belongs to: photo 1 has offset
// 64 and length 1001.
std::vector<PhotoItemMetadata> with_previews(const std::string& folder, std::size_t count) {
    std::vector<PhotoItemMetadata> photos(count);
    for (std::size_t i = 0; i < count; ++i) {
        photos[i].file_path = folder + "/IMG_" + std::to_string(i) + ".CR3";
        photos[i].preview_offset = 64;
        photos[i].preview_length = 1000 + i;
    }
    return photos;
}

// The last argument of record_preview_locations decides what happens to the places already held.
// With false new places are added to them, and with true they are replaced.
TEST(EmbeddedPreviewIndexLookup, AFolderLoadKeepsOnlyItsPlacesAndTheIndexStaysBounded) {
    EmbeddedPreviewIndex index;
    const auto first = with_previews("/A", 3);
    const auto second = with_previews("/B", 2);
    const auto key = [](const PhotoItemMetadata& p) { return preview_index_key(p.file_path); };
    record_preview_locations(index, first, false);
    record_preview_locations(index, second, false);
    EXPECT_TRUE(lookup_embedded_preview(index, key(first[2])));
    EXPECT_TRUE(lookup_embedded_preview(index, key(second[1])));

    record_preview_locations(index, second, true);  // a folder load
    EXPECT_FALSE(lookup_embedded_preview(index, key(first[2])));
    EXPECT_EQ(lookup_embedded_preview(index, key(second[1])),
              std::optional(std::pair<std::uint64_t, std::uint64_t>(64, 1001)));

    // Places that would take it past the bound start it afresh.
    record_preview_locations(index, with_previews("/C", kPreviewIndexLimit - 2), false);
    // Two places from /B plus the limit less two from /C make exactly the limit, which still fits,
    // so the older places are kept.
    EXPECT_TRUE(lookup_embedded_preview(index, key(second[0])));
    record_preview_locations(index, first, false);
    EXPECT_FALSE(lookup_embedded_preview(index, key(second[0])));
    EXPECT_TRUE(lookup_embedded_preview(index, key(first[0])));
    // Three more places would not fit, so the index was emptied and then took them: it holds 3
    // entries, not the limit. Dropping everything costs no more than places that can be recorded
    // again.
    EXPECT_EQ(index.with([](auto& map) { return map.size(); }), std::optional<std::size_t>(3));
}

}  // namespace
}  // namespace tavo::desktop
