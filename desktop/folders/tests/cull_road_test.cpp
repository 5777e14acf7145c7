#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/core/path_policy.hpp"
#include "desktop/core/rating_clock.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/cull/owed_sidecars.hpp"
#include "desktop/folders/folder_photos.hpp"
#include "desktop/folders/folder_scan.hpp"
#include "desktop/folders/photo_list_completion.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/folders/stored_ratings.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/xmp_oracle.hpp"
#include "desktop/xmp/xmp_sidecar.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::TempDir;

SavedPhotoRating rated(std::uint8_t stars, std::int64_t updated_ms, std::string label = "None") {
    return SavedPhotoRating{stars, 0, std::move(label), 1, "manual", updated_ms};
}

PhotoItemMetadata photo_at(const fs::path& path) {
    PhotoItemMetadata p;
    p.file_path = path.string();
    p.file_name = path.filename().string();
    p.stem = path.stem().string();
    return p;
}

std::vector<std::string> road_ids(const std::vector<PhotoItemMetadata>& photos) {
    std::vector<std::string> out;
    for (const auto& p : photos) out.push_back(p.id);
    return out;
}

testing::Bytes jpeg_taken(const std::string& time, const std::string& subsec = "00") {
    testing::ExifFacts facts;
    facts.date_time = time;
    facts.subsec = subsec;
    return testing::jpeg_file(facts);
}

TEST(PhotoIds, RelativeToTheOpenedFolderThroughLinksAndUnicodeForms) {
    const TempDir tmp;
    fs::create_directories(tmp / "Shoot/Ceremony");
    fs::create_directory_symlink(tmp / "Shoot", tmp / "link");
    const std::string shoot = (tmp / "Shoot").string();
    const auto resolved = resolved_folder_text(shoot);
    testing::write_file(tmp / "Shoot/Ceremony/IMG_1.CR3", std::string_view("x"));
    struct Case {
        std::string folder;
        std::string path;
        std::optional<std::string> id;
    } cases[] = {
        {shoot, shoot + "/Ceremony/IMG_1.CR3", "Ceremony/IMG_1.CR3"},
        {shoot + "//", shoot + "//Ceremony///IMG_1.CR3", "Ceremony/IMG_1.CR3"},
        // Reached through a link to the folder: the same id through the real paths.
        {shoot, (tmp / "link/Ceremony/IMG_1.CR3").string(), "Ceremony/IMG_1.CR3"},
        // A folder name in decomposed form: the id is in composed form.
        {shoot, shoot + "/A\xCC\x89nh/IMG_2.JPG", "\xE1\xBA\xA2nh/IMG_2.JPG"},
        {shoot, (tmp / "Other/IMG_3.JPG").string(), std::nullopt},
        {shoot, shoot, std::nullopt},
        {shoot, shoot + "/a/../IMG_4.JPG", std::nullopt},
        {shoot, shoot + "/./IMG_4.JPG", std::nullopt},
        {shoot, (tmp / "ShootX/IMG_5.JPG").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relative_photo_id(c.folder, resolved, c.path), c.id) << c.path;
    }

    std::vector<PhotoItemMetadata> photos = {photo_at(tmp / "link/Ceremony/IMG_1.CR3"),
                                             photo_at(tmp / "Other/IMG_3.JPG"),
                                             photo_at(tmp / "Other/IMG_6.JPG")};
    photos[2].id = "kept-id";
    assign_photo_ids(photos, shoot);
    EXPECT_THAT(road_ids(photos), ElementsAre("Ceremony/IMG_1.CR3", "IMG_3.JPG", "kept-id"));
}

// A home folder with a shoot in its pictures, the shoot with a subfolder, and projects.
class StoredRatings : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(shoot() / "Ceremony");
        fs::create_directories(shoot() / "Party");
    }
    fs::path home() const { return m_tmp / "home"; }
    fs::path pictures() const { return home() / "Pictures"; }
    fs::path shoot() const { return pictures() / "Shoot"; }
    static void store(const fs::path& folder, FolderCullState state) {
        ASSERT_TRUE(save_folder_cull_state(folder.string(), state).ok()) << folder;
    }
    static void projects_at(const std::vector<fs::path>& roots) {
        std::vector<StudioProject> projects;
        for (const auto& root : roots) {
            StudioProject p;
            p.id = root.filename().string();
            p.name = p.id;
            p.root_folder = root.string();
            projects.push_back(p);
        }
        ASSERT_TRUE(write_projects_file(projects_file_path(), projects).ok());
    }

    TempDir m_tmp;
    testing::ScopedEnv m_home{"HOME", (m_tmp / "home").string()};
};

TEST_F(StoredRatings, AncestorsStopBelowTheHomeFolderAndProjectsThatHoldTheFolderCount) {
    EXPECT_THAT(related_ancestor_folders(shoot().string()), ElementsAre(pictures().string()));

    // Outside the home folder the climb goes up to the file system's root, or to the first
    // system folder on the way (/var, /mnt...): wherever the temporary folder lies.
    const fs::path card = m_tmp / "card/DCIM/100";
    std::vector<std::string> expected;
    for (fs::path p = card.parent_path(); p != p.root_path() && !is_root_like_path(p.string());
         p = p.parent_path())
        expected.push_back(p.string());
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(related_ancestor_folders(card.string()), expected);
    EXPECT_THAT(related_ancestor_folders("/mnt/no-such-card/DCIM/100"),
                ElementsAre("/mnt/no-such-card", "/mnt/no-such-card/DCIM"));

    // A project at the home folder holds the shoot; one at the shoot itself is not related.
    projects_at({home(), shoot(), m_tmp / "elsewhere", fs::path("relative/root")});
    EXPECT_THAT(related_ancestor_folders(shoot().string() + "/"),
                ElementsAre(home().string(), pictures().string()));
}

TEST_F(StoredRatings, TheNewestDecisionForAPhotoWinsWhicheverFolderWasOpen) {
    // Rated with the shoot open, then later with its subfolder open.
    store(shoot(), {{"Ceremony/IMG_1.JPG", rated(2, 1000)}, {"Party/IMG_9.JPG", rated(1, 5000)}});
    store(shoot() / "Ceremony", {{"IMG_1.JPG", rated(5, 2000)}, {"IMG_2.JPG", rated(3, 1500)}});
    // An ancestor and the subfolder both rated IMG_2 at one time; the folder's own wins.
    store(pictures(),
          {{"Shoot/Ceremony/IMG_2.JPG", rated(4, 1500)}, {"Other/IMG_1.JPG", rated(1, 9000)}});
    const std::vector<PhotoItemMetadata> in_ceremony = {photo_at(shoot() / "Ceremony/IMG_1.JPG"),
                                                        photo_at(shoot() / "Ceremony/IMG_2.JPG")};

    const auto sub = gather_stored_ratings((shoot() / "Ceremony").string(), in_ceremony);
    ASSERT_EQ(sub.size(), 2u);
    EXPECT_EQ(sub.at("IMG_1.JPG").stars, 5);
    EXPECT_EQ(sub.at("IMG_2.JPG").stars, 3);

    const auto whole = gather_stored_ratings(shoot().string(), in_ceremony);
    EXPECT_EQ(whole.at("Ceremony/IMG_1.JPG").stars, 5);
    EXPECT_EQ(whole.at("Ceremony/IMG_2.JPG").stars, 3);
    EXPECT_EQ(whole.at("Party/IMG_9.JPG").stars, 1);
    EXPECT_FALSE(whole.contains("Other/IMG_1.JPG"));  // outside the shoot
    EXPECT_FALSE(whole.contains("IMG_1.JPG"));

    // A project at the home folder contributes, though the climb stops below it.
    store(home(), {{"Pictures/Shoot/Party/IMG_9.JPG", rated(5, 8000)}});
    EXPECT_EQ(gather_stored_ratings(shoot().string(), in_ceremony).at("Party/IMG_9.JPG").stars, 1);
    projects_at({home()});
    EXPECT_EQ(gather_stored_ratings(shoot().string(), in_ceremony).at("Party/IMG_9.JPG").stars, 5);
}

TEST(ApplyStoredRatings, ByIdThenByAUniqueFileNameThenByAUniqueStem) {
    std::vector<PhotoItemMetadata> photos = {
        photo_at("/S/Day1/IMG_1.CR3"), photo_at("/S/Day1/IMG_1.JPG"), photo_at("/S/Day2/IMG_7.NEF"),
        photo_at("/S/Day2/IMG_8.NEF"), photo_at("/S/Day3/IMG_8.NEF"), photo_at("/S/IMG_5.JPG")};
    assign_photo_ids(photos, "/S");
    photos[5].color_label = "Red";
    const FolderCullState ratings = {
        {"IMG_1", rated(1, 1)},               // two photos have this stem
        {"IMG_7.NEF", rated(4, 1, "Green")},  // the only photo of that name
        {"IMG_8.NEF", rated(2, 1)},           // two photos have this name
        {"IMG_8", rated(3, 1)},               // ... and this stem
        {"IMG_5", rated(5, 1, "")},           // the only photo of that stem
        {"Day1/IMG_1.JPG", rated(2, 1, "Blue")},
    };
    apply_stored_ratings(photos, ratings);
    EXPECT_EQ(photos[0].stars, 0);
    EXPECT_EQ(photos[1].stars, 2);
    EXPECT_EQ(photos[1].color_label, "Blue");
    EXPECT_EQ(photos[2].stars, 4);
    EXPECT_EQ(photos[2].color_label, "Green");
    EXPECT_EQ(photos[2].rating_source, "manual");
    EXPECT_EQ(photos[3].stars, 0);
    EXPECT_EQ(photos[4].stars, 0);
    EXPECT_EQ(photos[5].stars, 5);
    EXPECT_EQ(photos[5].color_label, "");  // the stored label, none, replaces the old one
}

TEST(QuickScan, ProbeThreadsForTheFolderAndTheMachine) {
    struct Case {
        std::size_t files;
        long processors;
        std::size_t workers;
    } cases[] = {
        {16, 2, 4}, {16, 10, 6}, {16, 5, 5}, {16, 0, 4},    {16, -1, 4},
        {5, 10, 0}, {15, 8, 0},  {0, 8, 0},  {5000, 64, 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quick_scan_workers(c.files, c.processors), c.workers)
            << c.files << " files, " << c.processors << " processors";
    }
}

// Twenty photos in three bursts, a subfolder, and a file that is no photo.
class ShootFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 8; ++i)  // burst 1: one second apart
            testing::write_file(root() / fmt::format("A_{:02}.JPG", i),
                                jpeg_taken(fmt::format("2024:06:10 14:30:{:02}", i)));
        for (int i = 0; i < 7; ++i)  // burst 2, a minute later, in the subfolder
            testing::write_file(root() / "Ceremony" / fmt::format("B_{:02}.JPG", i),
                                jpeg_taken(fmt::format("2024:06:10 14:31:{:02}", i * 2)));
        for (int i = 0; i < 5; ++i)  // burst 3, at one time: ordered by id
            testing::write_file(root() / fmt::format("C_{:02}.JPG", 4 - i),
                                jpeg_taken("2024:06:10 15:00:00"));
        testing::write_file(root() / "broken.jpg", std::string_view("not a photo"));
    }
    fs::path root() const { return m_tmp / "Shoot"; }
    TempDir m_tmp;
};

TEST_F(ShootFolder, ScanListsPhotosInBurstOrderTheSameEveryTime) {
    auto first = run_folder_analysis(root().string(), false);
    ASSERT_TRUE(first.ok()) << first.error().message();
    // The file without a header has a photo's name: it is listed at its file time, which
    // is after the shoot.
    ASSERT_EQ(first->size(), 21u);
    EXPECT_EQ((*first)[0].id, "A_00.JPG");
    EXPECT_EQ((*first)[8].id, "Ceremony/B_00.JPG");
    EXPECT_EQ((*first)[15].id, "C_00.JPG");
    EXPECT_EQ((*first)[19].id, "C_04.JPG");
    EXPECT_EQ((*first)[20].id, "broken.jpg");
    EXPECT_EQ((*first)[0].burst_group_id, (*first)[7].burst_group_id);
    EXPECT_NE((*first)[7].burst_group_id, (*first)[8].burst_group_id);
    EXPECT_EQ((*first)[8].burst_group_id, (*first)[14].burst_group_id);
    EXPECT_NE((*first)[14].burst_group_id, (*first)[15].burst_group_id);
    for (int run = 0; run < 3; ++run) {
        auto again = run_folder_analysis(root().string() + "/", false);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *first);
    }
    // A scan behind a shown page lists the same; only its own probe threads yielded.
    const int before = ::getpriority(PRIO_PROCESS, 0);
    auto yielding =
        run_folder_analysis(root().string(), false, std::numeric_limits<std::size_t>::max(), true);
    ASSERT_TRUE(yielding.ok());
    EXPECT_EQ(*yielding, *first);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);
}

TEST_F(ShootFolder, SidecarsOverrideStoredStarsAndLabelsOnlyWhenAsked) {
    ASSERT_TRUE(save_folder_cull_state(
                    root().string(), {{"A_01.JPG", SavedPhotoRating{2, 1, "Red", 3, "auto", 10}},
                                      {"A_02.JPG", SavedPhotoRating{1, -1, "Blue", 2, "auto", 10}}})
                    .ok());
    testing::write_file(root() / "A_01.xmp",
                        std::string_view(R"(<x:xmpmeta><rdf:RDF><rdf:Description xmp:Rating="4"/>)"
                                         R"(</rdf:RDF></x:xmpmeta>)"));
    const auto find = [](const std::vector<PhotoItemMetadata>& photos, std::string_view id) {
        for (const auto& p : photos)
            if (p.id == id) return p;
        return PhotoItemMetadata::blank();
    };
    const auto plain = run_folder_analysis(root().string(), false).value();
    EXPECT_EQ(find(plain, "A_01.JPG").stars, 2);

    const auto with_sidecars = run_folder_analysis(root().string(), true).value();
    const auto a1 = find(with_sidecars, "A_01.JPG");
    EXPECT_EQ(a1.stars, 4);
    EXPECT_EQ(a1.color_label, "Red");
    EXPECT_EQ(a1.rating_source, "manual");
    EXPECT_EQ(a1.pick_flag, 1);
    EXPECT_EQ(a1.quick_bin, 3);
    const auto a2 = find(with_sidecars, "A_02.JPG");  // no sidecar: as stored
    EXPECT_EQ(a2.stars, 1);
    EXPECT_EQ(a2.rating_source, "auto");
}

// The next day's open: a sidecar that says what the stored rating holds is the one written
// from it, so an automatic rating stays automatic (the spray can may rate it again) and a
// hand rating stays the hand's; a sidecar changed since (in another editor) is the hand's.
TEST_F(ShootFolder, ASidecarThatAgreesWithTheStoredRatingKeepsItsSource) {
    ASSERT_TRUE(save_folder_cull_state(root().string(),
                                       {{"A_01.JPG", SavedPhotoRating{4, 1, "None", 1, "auto", 10}},
                                        {"A_02.JPG", SavedPhotoRating{2, 0, "Red", 1, "auto", 10}},
                                        {"A_03.JPG", SavedPhotoRating{3, 0, "", 1, "auto", 10}},
                                        {"A_04.JPG", SavedPhotoRating{5, 1, "", 1, "manual", 10}}})
                    .ok());
    const auto sidecar = [&](std::string_view stem, std::string_view attributes) {
        testing::write_file(root() / (std::string(stem) + ".xmp"),
                            fmt::format(R"(<x:xmpmeta><rdf:RDF><rdf:Description {}/>)"
                                        R"(</rdf:RDF></x:xmpmeta>)",
                                        attributes));
    };
    sidecar("A_01", R"(xmp:Rating="4")");
    sidecar("A_02", R"(xmp:Rating="2" xmp:Label="Red")");
    sidecar("A_03", R"(xmp:Rating="1")");  // changed in another editor
    sidecar("A_04", R"(xmp:Rating="5")");
    sidecar("A_05", R"(xmp:Rating="3")");  // rated only in another editor
    struct Case {
        const char* id;
        int stars;
        const char* source;
    } cases[] = {{"A_01.JPG", 4, "auto"},
                 {"A_02.JPG", 2, "auto"},
                 {"A_03.JPG", 1, "manual"},
                 {"A_04.JPG", 5, "manual"},
                 {"A_05.JPG", 3, "manual"}};
    const auto photos = run_folder_analysis(root().string(), true).value();
    for (const auto& c : cases) {
        const auto it =
            std::find_if(photos.begin(), photos.end(), [&](const auto& p) { return p.id == c.id; });
        ASSERT_NE(it, photos.end()) << c.id;
        EXPECT_EQ(it->stars, c.stars) << c.id;
        EXPECT_EQ(it->rating_source, c.source) << c.id;
    }
}

// RAW files first by name and last by time, a renamed file last by name and first by time:
// every photo shows what its own sidecar and stored rating say after the list is put in
// capture order.
TEST(ShootReopened, SidecarsAndStoredRatingsFollowTheirPhotoWhenNameAndTimeOrdersDiffer) {
    const TempDir tmp;
    const fs::path root = tmp / "Wedding";
    struct Photo {
        std::string name;
        std::string time;
        bool raw;
        int stars;
        std::string label;
        int pick;
    } shoot[] = {
        {"DSC_0001.DNG", "2024:06:10 18:00:00", true, 5, "Red", 1},
        {"DSC_0002.DNG", "2024:06:10 18:05:00", true, 1, "None", -1},
        {"IMG_0100.JPG", "2024:06:10 14:00:00", false, 3, "Green", 0},
        {"IMG_0101.JPG", "2024:06:10 14:10:00", false, 4, "Blue", 1},
        {"IMG_0102.JPG", "2024:06:10 14:20:00", false, 2, "Yellow", 0},
        {"zz_renamed.JPG", "2024:06:10 09:00:00", false, 0, "Purple", -1},
    };
    FolderCullState stored;
    for (const auto& photo : shoot) {
        testing::ExifFacts facts;
        facts.date_time = photo.time;
        testing::write_file(root / photo.name, photo.raw ? testing::tiff_raw_file(facts, 4096)
                                                         : testing::jpeg_file(facts));
        const std::string stem = fs::path(photo.name).stem().string();
        const std::string label = photo.label == "None" ? "" : photo.label;
        testing::write_file(root / (stem + ".xmp"),
                            fmt::format(R"(<x:xmpmeta><rdf:RDF><rdf:Description )"
                                        R"(xmp:Rating="{}" xmp:Label="{}"/></rdf:RDF></x:xmpmeta>)",
                                        photo.stars, label));
        // The stored rating agrees on the pick flag and disagrees on stars: the sidecar wins.
        stored[photo.name] = SavedPhotoRating{static_cast<std::uint8_t>((photo.stars + 1) % 6),
                                              static_cast<std::int8_t>(photo.pick),
                                              "None",
                                              1,
                                              "auto",
                                              10};
    }
    ASSERT_TRUE(save_folder_cull_state(root.string(), stored).ok());

    const auto photos = run_folder_analysis(root.string(), true).value();
    ASSERT_EQ(photos.size(), std::size(shoot));
    // In capture order: the renamed file first, the RAW files last.
    EXPECT_EQ(photos.front().id, "zz_renamed.JPG");
    EXPECT_EQ(photos.back().id, "DSC_0002.DNG");
    for (const auto& photo : shoot) {
        const auto shown = std::find_if(photos.begin(), photos.end(),
                                        [&](const auto& p) { return p.id == photo.name; });
        ASSERT_NE(shown, photos.end()) << photo.name;
        EXPECT_EQ(shown->stars, photo.stars) << photo.name;
        EXPECT_EQ(shown->color_label, photo.label) << photo.name;
        EXPECT_EQ(shown->pick_flag, photo.pick) << photo.name;
        EXPECT_EQ(shown->rating_source, "manual") << photo.name;
    }
}

// A desktop killed between a rating and its sidecar's delayed write: at the next open the
// ratings whose sidecar is owed show and their sidecars are written, the spray can's
// automatic ones (A_03) as much as the user's; every other sidecar still wins over the
// stored rating.
TEST(ShootReopened, RatingsOwedToTheirSidecarShowAndAreWrittenAtTheNextOpen) {
    const TempDir tmp;
    const fs::path root = tmp / "Wedding";
    for (const char* name : {"A_01.JPG", "A_02.JPG", "A_03.JPG"}) {
        testing::write_file(root / name, testing::jpeg_file({}));
    }
    const auto sidecar_text = [](int stars) {
        return fmt::format(R"(<x:xmpmeta><rdf:RDF><rdf:Description xmp:Rating="{}"/>)"
                           R"(</rdf:RDF></x:xmpmeta>)",
                           stars);
    };
    testing::write_file(root / "A_01.xmp", sidecar_text(4));
    testing::write_file(root / "A_02.xmp", sidecar_text(4));
    ASSERT_TRUE(save_folder_cull_state(
                    root.string(), {{"A_01.JPG", SavedPhotoRating{2, 0, "None", 1, "manual", 20}},
                                    {"A_02.JPG", SavedPhotoRating{5, 0, "None", 1, "manual", 20}},
                                    {"A_03.JPG", SavedPhotoRating{3, 1, "Red", 1, "auto", 20}}})
                    .ok());
    ASSERT_TRUE(owe_sidecars(root.string(), {"A_01.JPG", "A_03.JPG", "gone.JPG"}).ok());
    const auto stars_of = [](const std::vector<PhotoItemMetadata>& photos, std::string_view id) {
        for (const auto& p : photos)
            if (p.id == id) return static_cast<int>(p.stars);
        return -1;
    };
    const auto source_of = [](const std::vector<PhotoItemMetadata>& photos, std::string_view id) {
        for (const auto& p : photos)
            if (p.id == id) return p.rating_source;
        return std::string("?");
    };
    const auto read = [&](const char* name) {
        PhotoItemMetadata photo = PhotoItemMetadata::blank();
        photo.file_path = (root / name).string();
        photo.file_name = name;
        photo.stem = fs::path(name).stem().string();
        return read_xmp_sidecar(photo, name);
    };

    // Without sidecars asked for, nothing is read or written.
    ASSERT_TRUE(run_folder_analysis(root.string(), false).ok());
    EXPECT_FALSE(fs::exists(root / "A_03.xmp"));
    EXPECT_FALSE(testing::exiftool_read(root / "A_03.JPG").contains("XMP-xmp:Rating"));
    EXPECT_EQ(testing::read_file(root / "A_01.xmp"), sidecar_text(4));

    for (int open = 0; open < 2; ++open) {
        const auto photos = run_folder_analysis(root.string(), true).value();
        EXPECT_EQ(stars_of(photos, "A_01.JPG"), 2) << open;  // owed: the stored rating
        EXPECT_EQ(stars_of(photos, "A_02.JPG"), 4) << open;  // not owed: the sidecar
        EXPECT_EQ(stars_of(photos, "A_03.JPG"), 3) << open;
        // The open that writes the owed sidecar shows the stored rating, still the spray
        // can's; from then on the sidecar is read, as any other.
        if (open == 0) EXPECT_EQ(source_of(photos, "A_03.JPG"), "auto");
        EXPECT_EQ(read("A_01.JPG").stars, std::optional<std::uint8_t>(2)) << open;
        EXPECT_EQ(testing::read_file(root / "A_02.xmp"), sidecar_text(4)) << open;
        // A lone JPEG without a sidecar takes its owed rating into its own packet.
        const auto a3 = testing::exiftool_read(root / "A_03.JPG");
        EXPECT_EQ(a3.value("XMP-xmp:Rating", -1), 3) << open;
        EXPECT_EQ(a3.value("XMP-xmp:Label", std::string()), "Red") << open;
        EXPECT_FALSE(fs::exists(root / "A_03.xmp")) << open;
        // Only the photo the folder no longer holds is still owed.
        EXPECT_EQ(load_owed_sidecars(root.string()), std::set<std::string>{"gone.JPG"}) << open;
    }
}

// A desktop that stopped between an owe and its store, in an earlier run: the photo it
// owed has no stored rating, so nothing is owed to it and the record lets it go at the next
// open, as it lets go of photos the folder no longer holds; a record that owes nothing is
// not left on the disk.
TEST(ShootReopened, OwesOfAnEarlierRunToRatingsNeverStoredGoAtTheNextOpen) {
    const TempDir tmp;
    const fs::path root = tmp / "Wedding";
    for (const char* name : {"A_01.JPG", "A_02.JPG"}) {
        testing::write_file(root / name, testing::jpeg_file({}));
    }
    ASSERT_TRUE(save_folder_cull_state(
                    root.string(), {{"A_01.JPG", SavedPhotoRating{2, 0, "None", 1, "manual", 20}}})
                    .ok());
    const fs::path record =
        app_home_dir() / "owed_sidecars" / fmt::format("owed_{}.json", folder_key(root.string()));
    fs::create_directories(record.parent_path());
    // Left by the earlier run: A_01's rating was stored, A_02's never was.
    testing::write_file(record, std::string_view(R"(["A_01.JPG","A_02.JPG","gone.JPG"])"));

    const auto photos = run_folder_analysis(root.string(), true).value();
    EXPECT_EQ(photos.size(), 2u);
    // Lone JPEGs: the owed rating is written into A_01's own packet; A_02 was owed nothing.
    EXPECT_EQ(testing::exiftool_read(root / "A_01.JPG").value("XMP-xmp:Rating", -1), 2);
    EXPECT_FALSE(testing::exiftool_read(root / "A_02.JPG").contains("XMP-xmp:Rating"));
    EXPECT_FALSE(fs::exists(root / "A_01.xmp"));
    EXPECT_FALSE(fs::exists(root / "A_02.xmp"));
    EXPECT_EQ(load_owed_sidecars(root.string()), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(record));

    // A record that holds nothing (an older build's, cut short) goes when it is read.
    testing::write_file(record, std::string_view("[]"));
    EXPECT_EQ(load_owed_sidecars(root.string()), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(ShootFolder, FirstPageIsTheStartOfTheListRatedAlikeAndNeverCached) {
    ASSERT_TRUE(save_folder_cull_state(root().string(),
                                       {{"A_01.JPG", SavedPhotoRating{2, 1, "Red", 3, "auto", 10}}})
                    .ok());
    testing::write_file(root() / "A_02.xmp",
                        std::string_view(R"(<x:xmpmeta><rdf:RDF><rdf:Description xmp:Rating="3"/>)"
                                         R"(</rdf:RDF></x:xmpmeta>)"));
    AppSharedState state;
    const std::string folder = root().string();
    const auto ids = [](const std::vector<PhotoItemMetadata>& photos) {
        std::vector<std::string> out;
        for (const auto& p : photos) out.push_back(p.id);
        std::sort(out.begin(), out.end());
        return out;
    };
    // The first sixteen files by path (enough for the probe threads).
    auto page = scan_folder_fast(state, folder, true, 16);
    ASSERT_TRUE(page.ok()) << page.error().message();
    const std::vector<std::string> first_files = {
        "A_00.JPG", "A_01.JPG",          "A_02.JPG",          "A_03.JPG",
        "A_04.JPG", "A_05.JPG",          "A_06.JPG",          "A_07.JPG",
        "C_00.JPG", "C_01.JPG",          "C_02.JPG",          "C_03.JPG",
        "C_04.JPG", "Ceremony/B_00.JPG", "Ceremony/B_01.JPG", "Ceremony/B_02.JPG"};
    EXPECT_EQ(ids(*page), first_files);
    EXPECT_FALSE(
        state.photo_list_cache.with([&](PhotoListMap& c) { return c.contains(folder); }).value());

    // The whole list holds the page's photos as the page gave them.
    auto whole = scan_folder_fast(state, folder, true);
    ASSERT_TRUE(whole.ok());
    ASSERT_EQ(whole->size(), 21u);
    for (const auto& p : *page) {
        const auto it = std::find_if(whole->begin(), whole->end(),
                                     [&](const PhotoItemMetadata& w) { return w.id == p.id; });
        ASSERT_NE(it, whole->end()) << p.id;
        EXPECT_EQ(it->stars, p.stars) << p.id;
        EXPECT_EQ(it->color_label, p.color_label) << p.id;
        EXPECT_EQ(it->rating_source, p.rating_source) << p.id;
        EXPECT_EQ(it->capture_timestamp_ms, p.capture_timestamp_ms) << p.id;
    }
    const auto in_page = [&](std::string_view id) {
        return *std::find_if(page->begin(), page->end(),
                             [&](const PhotoItemMetadata& p) { return p.id == id; });
    };
    EXPECT_EQ(in_page("A_01.JPG").stars, 2);
    EXPECT_EQ(in_page("A_02.JPG").stars, 3);
    EXPECT_EQ(in_page("A_02.JPG").rating_source, "manual");

    // A later page takes the analysis the cached list has and a rating still being saved,
    // and leaves the cached whole list as it was.
    state.photo_list_cache.with([&](PhotoListMap& cache) {
        for (auto& p : cache.at(folder))
            if (p.id == "A_03.JPG") p.green_sharpness = 42;
    });
    state.rating_saves_in_progress = 1;
    state.pending_ratings.with(
        [&](PendingRatingMap& map) { map[{folder, "A_04.JPG"}] = rated(5, 1); });
    const auto cached = state.photo_list_cache.with([&](PhotoListMap& c) { return c.at(folder); });
    auto again = scan_folder_fast(state, folder + "/", false, 5);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->size(), 5u);
    for (const auto& p : *again) {
        if (p.id == "A_03.JPG") EXPECT_EQ(p.green_sharpness, 42);
        if (p.id == "A_04.JPG") EXPECT_EQ(p.stars, 5);
    }
    EXPECT_EQ(state.photo_list_cache.with([&](PhotoListMap& c) { return c.at(folder); }), cached);
    EXPECT_EQ(state.pending_ratings.with([](auto& m) { return m.size(); }),
              std::optional<std::size_t>(1));
    // More than the folder holds: the whole list, still not cached in place of the list.
    EXPECT_EQ(ids(scan_folder_fast(state, folder, true, 1000).value()), ids(*whole));
}

TEST(QuickScan, EmptyMissingAndWholeDriveFolders) {
    const TempDir tmp;
    fs::create_directories(tmp / "empty");
    const auto empty = run_folder_analysis((tmp / "empty").string(), false);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    const auto missing = run_folder_analysis((tmp / "gone").string(), false);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Thư mục không tồn tại: " + (tmp / "gone").string());
    const auto drive = run_folder_analysis("/", false);
    ASSERT_FALSE(drive.ok());
    EXPECT_EQ(drive.error().message(), "Vui lòng chọn thư mục bộ ảnh cụ thể thay vì toàn bộ ổ đĩa");
}

TEST_F(ShootFolder, CatchUpTakesRatingsStoredSinceTheStartAndSkipsFilesWhenAllWasQuiet) {
    const std::string folder = root().string();
    auto photos = run_folder_analysis(folder, false).value();
    const std::int64_t start = wall_clock_ms();
    // Stored while the list was being built: after the scan read the stored ratings.
    ASSERT_TRUE(save_folder_cull_state(
                    (root() / "Ceremony").string(),
                    {{"B_03.JPG", rated(5, start + 1)}, {"B_04.JPG", rated(2, start - 1)}})
                    .ok());
    catch_up_stored_ratings(folder, photos, start);
    for (const auto& p : photos) {
        if (p.id == "Ceremony/B_03.JPG") {
            EXPECT_EQ(p.stars, 5);
        }
        if (p.id == "Ceremony/B_04.JPG") {
            EXPECT_EQ(p.stars, 0);
        }  // older: the scan had it
    }
}

TEST_F(ShootFolder, CatchUpReadsNothingAfterAQuickQuietBuild) {
    const std::string folder = root().string();
    auto photos = run_folder_analysis(folder, false).value();
    // A state file last written an hour ago, whose entry claims a time after the start: read,
    // it would apply. A quick build with no save since its start does not read it. The build
    // starts once the file is saved, however long the save took on a loaded machine.
    ASSERT_TRUE(
        save_folder_cull_state(folder, {{"A_00.JPG", rated(3, wall_clock_ms() + 10'000)}}).ok());
    const std::int64_t start =
        std::max({wall_clock_ms(), last_rating_stamp_ms(), last_cull_state_write_ms()}) + 1;
    const std::int64_t an_hour_ago = (start - 3600 * 1000) / 1000;
    testing::set_mtime(local_cull_state_path(root()), an_hour_ago);
    ASSERT_LT(last_cull_state_write_ms(), start);
    catch_up_stored_ratings(folder, photos, start);
    EXPECT_EQ(photos[0].stars, 0);
    // Started long ago: the build was slow, so the states are read.
    catch_up_stored_ratings(folder, photos, start - 5000);
    EXPECT_EQ(photos[0].stars, 3);
}

TEST(PendingRatings, AppliedFromTheMinimumOrAllWhileASaveRunsAndPrunedAfter) {
    PendingRatings pending;
    const std::int64_t start = 1'000'000;
    pending.with([&](PendingRatingMap& map) {
        map[{"/S", "a.jpg"}] = rated(4, start - 1500);
        map[{"/S", "b.jpg"}] = rated(3, start - 3000);
        map[{"/S", "c.jpg"}] = rated(2, start - 3000);
        map[{"/Other", "a.jpg"}] = rated(5, start);
    });
    const auto list = [] {
        std::vector<PhotoItemMetadata> photos = {photo_at("/S/a.jpg"), photo_at("/S/b.jpg"),
                                                 photo_at("/S/c.jpg")};
        photos[0].id = "a.jpg";
        photos[1].id = "b.jpg";  // c.jpg has no id: looked up by its file name
        return photos;
    };
    auto loaded = list();
    apply_pending_ratings(pending, "/S/", loaded, start - 2000, false);
    EXPECT_EQ(loaded[0].stars, 4);
    EXPECT_EQ(loaded[1].stars, 0);
    EXPECT_EQ(loaded[2].stars, 0);
    auto saving = list();
    apply_pending_ratings(pending, "/S", saving, start - 2000, true);
    EXPECT_EQ(saving[1].stars, 3);
    EXPECT_EQ(saving[2].stars, 2);

    std::atomic<std::uint64_t> saves{1};
    prune_pending_ratings(pending, saves, "/S", start);
    EXPECT_EQ(pending.with([](auto& map) { return map.size(); }), std::optional<std::size_t>(4));
    saves = 0;
    prune_pending_ratings(pending, saves, "/S/", start - 2000);
    EXPECT_EQ(pending.with([](auto& map) { return map.size(); }), std::optional<std::size_t>(2));

    // A broken store changes no list.
    EXPECT_THROW(pending.with([](auto&) { throw std::runtime_error("x"); }), std::runtime_error);
    auto untouched = list();
    apply_pending_ratings(pending, "/S", untouched, 0, true);
    EXPECT_EQ(untouched, list());
}

TEST_F(ShootFolder, QuickScanCommandKeepsEarlierAnalysisAndRatingsSavedMeanwhile) {
    AppSharedState state;
    const std::string folder = root().string();
    auto first = scan_folder_fast(state, folder + "/", false);
    ASSERT_TRUE(first.ok()) << first.error().message();
    // The vision tool's analysis of one photo, in the cached list.
    state.photo_list_cache.with([&](PhotoListMap& cache) {
        for (auto& p : cache.at(folder))
            if (p.id == "A_03.JPG") p.green_sharpness = 42;
    });
    // A save whose file write has not finished yet: only the pending rating has it.
    state.rating_saves_in_progress = 1;
    state.pending_ratings.with(
        [&](PendingRatingMap& map) { map[{folder, "Ceremony/B_01.JPG"}] = rated(5, 1); });
    auto second = scan_folder_fast(state, folder, false);
    ASSERT_TRUE(second.ok());
    for (const auto& p : *second) {
        if (p.id == "A_03.JPG") {
            EXPECT_EQ(p.green_sharpness, 42);
        }
        if (p.id == "Ceremony/B_01.JPG") {
            EXPECT_EQ(p.stars, 5);
        }
    }
    // Nothing is dropped while the save runs; once it ended, the next load drops it.
    EXPECT_EQ(state.pending_ratings.with([](auto& m) { return m.size(); }),
              std::optional<std::size_t>(1));
    state.rating_saves_in_progress = 0;
    ASSERT_TRUE(scan_folder_fast(state, folder, false).ok());
    EXPECT_EQ(state.pending_ratings.with([](auto& m) { return m.size(); }),
              std::optional<std::size_t>(0));
    // The list others are served is the one stored, under the one key.
    EXPECT_EQ(validate_photo_folder(state, " " + folder + "/").value(),
              state.photo_list_cache.with([&](PhotoListMap& c) { return c.at(folder); }).value());
}

// A later run of the application (nothing in memory) takes the scores of the analysis the
// vision tool kept in the folder; a file that is not the tool's changes nothing.
TEST_F(ShootFolder, QuickScanTakesTheAnalysisKeptInTheFolderByAnEarlierRun) {
    const std::string folder = root().string();
    PhotoItemMetadata kept = PhotoItemMetadata::blank();
    kept.file_path = (root() / "A_03.JPG").string();
    kept.green_sharpness = 61.5f;
    kept.overall_cull_score = 0.62f;
    kept.is_blink = true;
    PhotoItemMetadata other = kept;
    other.file_path = (root() / "Ceremony" / "B_01.JPG").string();
    other.green_sharpness = 40.0f;
    const auto scores = [&](std::string_view id, const std::vector<PhotoItemMetadata>& photos) {
        for (const auto& p : photos)
            if (p.id == id) return std::pair(p.green_sharpness, p.overall_cull_score);
        return std::pair(-1.0f, -1.0f);
    };
    const struct {
        const char* what;
        std::string text;
        float a03;
    } cases[] = {
        {"the tool's records", PhotoItemMetadata::serialize({kept, other}), 61.5f},
        {"a broken file", "[{\"green_sharpness\": 3", 0.0f},
        {"not a list", "{}", 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_file(folder_analysis_path(folder), std::string_view(c.text));
        AppSharedState state;
        const auto page = scan_folder_fast(state, folder, false, 4).value();
        const auto whole = scan_folder_fast(state, folder + "/", false).value();
        EXPECT_EQ(scores("A_03.JPG", whole).first, c.a03);
        EXPECT_EQ(scores("A_03.JPG", page).first, c.a03);
        EXPECT_EQ(scores("A_00.JPG", whole).first, 0.0f);
        if (c.a03 > 0) {
            EXPECT_EQ(scores("A_03.JPG", whole).second, 0.62f);
            EXPECT_EQ(scores("Ceremony/B_01.JPG", whole).first, 40.0f);
        }
    }
    // A link in the tool's place is not followed.
    fs::remove(folder_analysis_path(folder));
    const fs::path elsewhere = m_tmp / "elsewhere.json";
    testing::write_file(elsewhere, std::string_view(PhotoItemMetadata::serialize({kept})));
    fs::create_symlink(elsewhere, folder_analysis_path(folder));
    AppSharedState state;
    EXPECT_EQ(scores("A_03.JPG", scan_folder_fast(state, folder, false).value()).first, 0.0f);
}

}  // namespace
}  // namespace tavo::desktop
