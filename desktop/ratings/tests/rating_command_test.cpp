#include "desktop/ratings/rating_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/commands.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/core/folder_path.hpp"
#include "desktop/core/rating_clock.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/cull/owed_sidecars.hpp"
#include "desktop/folders/folder_photos.hpp"
#include "desktop/ratings/xmp_commands.hpp"
#include "desktop/session/shared_state.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/xmp_oracle.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call;
using testing::FakeApp;
using testing::TempDir;

// The application with a shoot folder: a photo at the top, two in a subfolder, and two
// photos of one name in different subfolders.
class RatingCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        shared = register_desktop_states(app->states(), /*start_threads=*/false);
        const auto jpeg = testing::jpeg_file(testing::ExifFacts{});
        for (const char* name : {"IMG_1.JPG", "Ceremony/IMG_2.JPG", "Ceremony/IMG_3.JPG",
                                 "Day1/DUP.JPG", "Day2/DUP.JPG"})
            testing::write_file(shoot() / name, jpeg);
        grant_folder_access(shared->granted_folders, folder());
    }
    fs::path shoot() const { return m_tmp / "Shoot"; }
    std::string folder() const { return shoot().string(); }

    json args(std::string photo_id, json stars = 3) const {
        return {{"folderPath", folder()},    {"photoId", std::move(photo_id)},
                {"stars", std::move(stars)}, {"pickFlag", 1},
                {"colorLabel", "red"},       {"quickBin", 2}};
    }
    std::optional<testing::Reply> save(const json& a) { return call(app, "save_photo_rating", a); }
    static FolderCullState stored(const fs::path& folder) {
        return load_folder_cull_state(folder.string(), false).value();
    }
    void open_folder() { ASSERT_TRUE(validate_photo_folder(*shared, folder()).ok()); }
    PhotoItemMetadata cached(std::string_view id) {
        return shared->photo_list_cache
            .with([&](PhotoListMap& c) {
                for (const auto& p : c.at(folder()))
                    if (p.id == id) return p;
                return PhotoItemMetadata::blank();
            })
            .value();
    }
    std::size_t pending_count() {
        return shared->pending_ratings.with([](auto& m) { return m.size(); }).value();
    }

    TempDir m_tmp;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<AppSharedState> shared;
};

TEST_F(RatingCommand, ValuesAreNormalisedStoredAndEchoed) {
    struct Case {
        json stars, pick, label, source;
        int want_stars, want_pick;
        const char* want_label;
        const char* want_source;
    } cases[] = {
        {9, -7, " GREEN ", nullptr, 5, -1, "Green", "manual"},
        {0, 42, "orange", " auto ", 0, 1, "", "auto"},
        {5, 0, "", "AUTO", 5, 0, "", "manual"},
        {2, 0, "none", "  ", 2, 0, "None", ""},
        {255, -128, "Purple", "somebody", 5, -1, "Purple", "manual"},
    };
    for (const auto& c : cases) {
        json a = args("IMG_1.JPG", c.stars);
        a["pickFlag"] = c.pick;
        a["colorLabel"] = c.label;
        if (!c.source.is_null()) a["ratingSource"] = c.source;
        const auto reply = save(a);
        ASSERT_TRUE(reply && reply->outcome.ok()) << (reply ? reply->text() : "") << a.dump();
        // The reply as the page receives it, its keys in this order.
        nlohmann::ordered_json want;
        want["ok"] = true;
        want["photo_id"] = "IMG_1.JPG";
        want["stars"] = c.want_stars;
        want["pick_flag"] = c.want_pick;
        want["color_label"] = c.want_label;
        EXPECT_EQ(command_reply_text(reply->outcome), want.dump());
        const SavedPhotoRating on_disk = stored(shoot()).at("IMG_1.JPG");
        EXPECT_EQ(on_disk.stars, c.want_stars);
        EXPECT_EQ(on_disk.pick_flag, c.want_pick);
        EXPECT_EQ(on_disk.color_label, c.want_label);
        EXPECT_EQ(on_disk.quick_bin, 2);
        EXPECT_EQ(on_disk.rating_source, c.want_source);
    }
    EXPECT_EQ(shared->rating_saves_in_progress.load(), 0u);
}

// Every rating owes its photo's sidecar from its save until the sidecar write, whatever its
// source: the user's, the spray can's automatic one (here in a subfolder), one sent without
// a source and one whose source is empty.
TEST_F(RatingCommand, EveryRatingOwesItsSidecarUntilTheSidecarIsWritten) {
    struct Case {
        const char* photo;
        json source;  // null: none sent
    };
    const Case cases[] = {
        {"IMG_1.JPG", "manual"},
        {"Ceremony/IMG_2.JPG", "auto"},
        {"Ceremony/IMG_3.JPG", nullptr},
        {"Day1/DUP.JPG", ""},
    };
    open_folder();
    std::set<std::string> owed;
    json items = json::array();
    for (const auto& c : cases) {
        json a = args(c.photo);
        if (!c.source.is_null()) a["ratingSource"] = c.source;
        ASSERT_TRUE(save(a)->outcome.ok()) << c.photo;
        owed.insert(c.photo);
        EXPECT_EQ(load_owed_sidecars(folder()), owed) << c.photo;
        items.push_back(
            {{"photo_id", c.photo}, {"ratings", true}, {"recipe", nullptr}, {"metadata", nullptr}});
    }
    EXPECT_EQ(stored(shoot()).at("Ceremony/IMG_2.JPG").rating_source, "auto");

    // The write settles each photo it wrote.
    const auto written = call(app, "write_photo_metadata_to_xmp",
                              {{"folderPath", folder()}, {"items", json::array({items[1]})}});
    ASSERT_TRUE(written && written->outcome.ok()) << (written ? written->text() : "");
    owed.erase("Ceremony/IMG_2.JPG");
    EXPECT_EQ(load_owed_sidecars(folder()), owed);
    const auto all =
        call(app, "write_photo_metadata_to_xmp", {{"folderPath", folder()}, {"items", items}});
    ASSERT_TRUE(all && all->outcome.ok()) << (all ? all->text() : "");
    EXPECT_TRUE(load_owed_sidecars(folder()).empty());
    // Lone JPEGs: the rating is in each photo's own packet, and no sidecar is made.
    for (const char* photo : {"IMG_1", "Ceremony/IMG_2"}) {
        EXPECT_EQ(testing::exiftool_read(shoot() / (std::string(photo) + ".JPG"))
                      .value("XMP-xmp:Rating", -1),
                  3)
            << photo;
        EXPECT_FALSE(fs::exists(shoot() / (std::string(photo) + ".xmp"))) << photo;
    }
}

// What the disk held at the crash point of a save: right after its rating is stored, the
// moment a desktop killed there leaves to the next open.
struct AtTheCrashPoint {
    std::string key;
    bool stored = false;
    bool owed = false;
};
std::vector<AtTheCrashPoint> g_crash_points;

void look_at_the_disk(const FolderPath& folder, std::string_view key) {
    const FolderCullState stored = try_load_folder_cull_state(folder);
    g_crash_points.push_back({std::string(key), stored.contains(std::string(key)),
                              load_owed_sidecars(folder).contains(std::string(key))});
}

// A save's rating is owed its sidecar before it is stored, whatever its source and
// wherever the photo lies: a crash right after the store leaves the photo listed, and the
// next open writes its sidecar. Re-rating a photo whose sidecar was written owes it again.
TEST_F(RatingCommand, ARatingIsOwedItsSidecarBeforeItIsStored) {
    struct Case {
        const char* photo;
        const char* source;
        bool sidecar_first;  // its sidecar written by an earlier rating
    };
    const Case cases[] = {
        {"IMG_1.JPG", "manual", false},
        {"Ceremony/IMG_2.JPG", "auto", false},
        {"Ceremony/IMG_3.JPG", "auto", true},
        {"Day1/DUP.JPG", "manual", true},
    };
    open_folder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.photo);
        if (c.sidecar_first) {
            ASSERT_TRUE(save(args(c.photo, 1))->outcome.ok());
            const json item = {{"photo_id", c.photo},
                               {"ratings", true},
                               {"recipe", nullptr},
                               {"metadata", nullptr}};
            const auto written = call(app, "write_photo_metadata_to_xmp",
                                      {{"folderPath", folder()}, {"items", json::array({item})}});
            ASSERT_TRUE(written && written->outcome.ok());
            ASSERT_FALSE(load_owed_sidecars(folder()).contains(c.photo));
        }
        g_crash_points.clear();
        set_rating_stored_gate(&look_at_the_disk);
        json a = args(c.photo, 4);
        a["ratingSource"] = c.source;
        const auto saved = save(a);
        set_rating_stored_gate(nullptr);
        ASSERT_TRUE(saved && saved->outcome.ok()) << (saved ? saved->text() : "");
        ASSERT_EQ(g_crash_points.size(), 1u);
        EXPECT_EQ(g_crash_points[0].key, c.photo);
        EXPECT_TRUE(g_crash_points[0].stored);
        EXPECT_TRUE(g_crash_points[0].owed) << "stored, and its sidecar owed by nothing";
        EXPECT_TRUE(load_owed_sidecars(folder()).contains(c.photo));
    }
}

// A photo rated again while its sidecar is being written (the writer having read the
// earlier rating) stays owed after that write: its new rating is in no sidecar yet.
namespace rerated {
std::shared_ptr<FakeApp> g_app;
std::string g_folder;
bool g_saved = false;
void rate_again(std::string_view) {
    const auto saved = call(g_app, "save_photo_rating",
                            {{"folderPath", g_folder},
                             {"photoId", "IMG_1.JPG"},
                             {"stars", 5},
                             {"pickFlag", 1},
                             {"colorLabel", "Blue"},
                             {"quickBin", 0}});
    g_saved = saved && saved->outcome.ok();
}
}  // namespace rerated

TEST_F(RatingCommand, APhotoRatedAgainWhileItsSidecarIsWrittenStaysOwed) {
    open_folder();
    ASSERT_TRUE(save(args("IMG_1.JPG", 2))->outcome.ok());
    rerated::g_app = app;
    rerated::g_folder = folder();
    rerated::g_saved = false;
    // The writer has looked the photo up (its 2 stars) when the new rating comes.
    set_sidecar_write_gate(&rerated::rate_again);
    const json item = {
        {"photo_id", "IMG_1.JPG"}, {"ratings", true}, {"recipe", nullptr}, {"metadata", nullptr}};
    const auto written = call(app, "write_photo_metadata_to_xmp",
                              {{"folderPath", folder()}, {"items", json::array({item})}});
    set_sidecar_write_gate(nullptr);
    rerated::g_app.reset();
    ASSERT_TRUE(written && written->outcome.ok()) << (written ? written->text() : "");
    ASSERT_TRUE(rerated::g_saved);
    EXPECT_EQ(stored(shoot()).at("IMG_1.JPG").stars, 5);
    EXPECT_TRUE(load_owed_sidecars(folder()).contains("IMG_1.JPG"));

    // The next write says the new rating, and settles it.
    const auto again = call(app, "write_photo_metadata_to_xmp",
                            {{"folderPath", folder()}, {"items", json::array({item})}});
    ASSERT_TRUE(again && again->outcome.ok());
    EXPECT_TRUE(load_owed_sidecars(folder()).empty());
}

// The page may send a folder as the file chooser spelled it: decomposed accents, a
// trailing "/", white space around it. Every store of the save (the cached list, the pending
// ratings, the folder's cull state, the sidecars owed) and the sidecar write after it meet
// the one folder on disk; no second spelling of it is made anywhere.
TEST(RatingRoad, EverySpellingOfAFolderReachesItsOneFolderPath) {
    const std::string composed = "\u1EA2nh c\u01B0\u1EDBi";  // as the disk names it
    const std::string decomposed = "A\u0309nh cu\u031Bo\u031B\u0301i";
    const std::vector<std::string (*)(const std::string&)> spellings = {
        [](const std::string& f) { return f + "/"; },
        [](const std::string& f) { return "  " + f + " \t"; },
        [](const std::string& f) { return f + "//"; },
    };
    for (const bool accents_decomposed : {false, true}) {
        for (const auto& spell : spellings) {
            const TempDir tmp;
            const fs::path shoot = tmp.path() / composed;
            testing::write_file(shoot / "IMG_1.JPG", testing::jpeg_file(testing::ExifFacts{}));
            const FolderPath key = FolderPath::from_text(shoot.string());
            const std::string sent =
                spell((tmp.path() / (accents_decomposed ? decomposed : composed)).string());
            SCOPED_TRACE(sent);

            auto app = std::make_shared<FakeApp>();
            const auto shared = register_desktop_states(app->states(), /*start_threads=*/false);
            grant_folder_access(shared->granted_folders, shoot.string());
            ASSERT_TRUE(validate_photo_folder(*shared, shoot.string()).ok());

            const auto saved = call(app, "save_photo_rating",
                                    {{"folderPath", sent},
                                     {"photoId", "IMG_1.JPG"},
                                     {"stars", 4},
                                     {"pickFlag", 1},
                                     {"colorLabel", "Blue"},
                                     {"quickBin", 0}});
            ASSERT_TRUE(saved && saved->outcome.ok()) << (saved ? saved->text() : "");

            // The folder's own cull state, and no app-level copy beside it.
            const FolderCullState on_disk = load_folder_cull_state(key, false).value();
            ASSERT_EQ(on_disk.count("IMG_1.JPG"), 1u);
            EXPECT_EQ(on_disk.at("IMG_1.JPG").stars, 4);
            EXPECT_FALSE(fs::exists(global_cull_state_path(key)));
            // The cached list of the opened folder and the pending rating, under its key.
            const auto cached = shared->photo_list_cache.with([&](PhotoListMap& cache) {
                return cache.size() == 1 && cache.count(key.text()) == 1 &&
                       cache.at(key.text()).front().stars == 4;
            });
            EXPECT_EQ(cached, std::optional<bool>(true));
            const auto pending = shared->pending_ratings.with([&](PendingRatingMap& map) {
                return map.size() == 1 && map.count({key.text(), "IMG_1.JPG"}) == 1;
            });
            EXPECT_EQ(pending, std::optional<bool>(true));
            EXPECT_EQ(load_owed_sidecars(key), std::set<std::string>{"IMG_1.JPG"});

            // The sidecar the page asks for next, with the same text.
            const auto written = call(app, "write_photo_metadata_to_xmp",
                                      {{"folderPath", sent},
                                       {"items", json::array({{{"photo_id", "IMG_1.JPG"},
                                                               {"ratings", true},
                                                               {"recipe", nullptr},
                                                               {"metadata", nullptr}}})}});
            ASSERT_TRUE(written && written->outcome.ok()) << (written ? written->text() : "");
            EXPECT_EQ(testing::exiftool_read(shoot / "IMG_1.JPG").value("XMP-xmp:Rating", -1), 4);
            EXPECT_TRUE(load_owed_sidecars(key).empty());

            // Nothing was made under another spelling.
            std::vector<std::string> made;
            for (const auto& entry : fs::directory_iterator(tmp.path()))
                made.push_back(entry.path().filename().string());
            EXPECT_EQ(made, std::vector<std::string>{composed});
        }
    }
}

TEST_F(RatingCommand, ArgumentsOutsideTheirRangeStoreNothing) {
    for (const json& stars : {json(3.0), json(-1), json(256), json("3")}) {
        const auto reply = save(args("IMG_1.JPG", stars));
        ASSERT_TRUE(reply);
        EXPECT_THAT(reply->text(),
                    ::testing::StartsWith("invalid args `stars` for command `save_photo_rating`"))
            << stars.dump();
    }
    EXPECT_FALSE(fs::exists(local_cull_state_path(shoot())));
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(RatingCommand, PhotoKeysFromTheCachedListOrTheIdAsSent) {
    // Not cached: any id, in composed form, with no check that the photo exists.
    ASSERT_TRUE(save(args("A\xCC\x89nh/X.JPG"))->outcome.ok());
    EXPECT_TRUE(stored(shoot()).contains("\xE1\xBA\xA2nh/X.JPG"));

    open_folder();
    // Cached: a bare file name finds its photo, and the key is the photo's id.
    const auto by_name = save(args("img_2.jpg", 4));
    ASSERT_TRUE(by_name->outcome.ok()) << by_name->text();
    EXPECT_EQ((*by_name->outcome)["photo_id"], "img_2.jpg");
    EXPECT_EQ(stored(shoot()).at("Ceremony/IMG_2.JPG").stars, 4);
    EXPECT_EQ(cached("Ceremony/IMG_2.JPG").stars, 4);
    EXPECT_EQ(cached("Ceremony/IMG_2.JPG").color_label, "Red");

    const auto nowhere = save(args("NOPE.JPG"));
    EXPECT_EQ(nowhere->text(), "Không tìm thấy ảnh NOPE.JPG trong thư mục đang mở");
    const auto twice = save(args("DUP.JPG"));
    EXPECT_EQ(twice->text(), "Tên ảnh DUP.JPG trùng ở nhiều thư mục con, cần mã ảnh đầy đủ");
    EXPECT_FALSE(stored(shoot()).contains("NOPE.JPG"));
    EXPECT_EQ(pending_count(), 2u);

    // A cached photo without an id is stored under its file name.
    shared->photo_list_cache.with([&](PhotoListMap& c) {
        for (auto& p : c.at(folder()))
            if (p.id == "IMG_1.JPG") p.id.clear();
    });
    ASSERT_TRUE(save(args("IMG_1.JPG", 1))->outcome.ok());
    EXPECT_EQ(stored(shoot()).at("IMG_1.JPG").stars, 1);

    // The folder as the page spells it reaches the same list.
    json spelled = args("Ceremony/IMG_3.JPG", 2);
    spelled["folderPath"] = folder() + "/";
    ASSERT_TRUE(save(spelled)->outcome.ok());
    EXPECT_EQ(cached("Ceremony/IMG_3.JPG").stars, 2);
}

TEST_F(RatingCommand, MissingFolderOrPhotoIsRefusedAndTakenBack) {
    json a = args("   ");
    const auto blank_photo = save(a);
    EXPECT_EQ(blank_photo->text(), "Thiếu đường dẫn thư mục hoặc mã ảnh");
    a = args("IMG_1.JPG");
    a["folderPath"] = "  ";
    EXPECT_EQ(save(a)->text(), "Thiếu đường dẫn thư mục hoặc mã ảnh");
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_EQ(shared->rating_saves_in_progress.load(), 0u);
}

TEST_F(RatingCommand, AFolderThisRunDidNotOpenIsNeverWrittenInto) {
    fs::create_directories(m_tmp / "Other");
    fs::create_directories(shoot() / "Ceremony/Deep");
    fs::create_directory_symlink(m_tmp / "Other", shoot() / "out");
    struct Case {
        std::string folder;
        fs::path untouched;
    } cases[] = {
        {(m_tmp / "Other").string(), m_tmp / "Other/.tavo_cache"},
        // Inside the opened folder by its text, outside it by its real path.
        {(shoot() / "out").string(), m_tmp / "Other/.tavo_cache"},
        {(shoot() / "Ceremony/../../Other").string(), m_tmp / "Other/.tavo_cache"},
        {"Shoot", fs::current_path() / "Shoot"},
        {(m_tmp / "Missing").string(), m_tmp / "Missing"},
    };
    for (const auto& c : cases) {
        json a = args("IMG_1.JPG");
        a["folderPath"] = c.folder;
        EXPECT_EQ(save(a)->text(), "Đường dẫn ảnh không nằm trong thư mục được cấp quyền")
            << c.folder;
        EXPECT_FALSE(fs::exists(c.untouched)) << c.folder;
    }
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_EQ(shared->rating_saves_in_progress.load(), 0u);

    // A subfolder of the opened folder is inside the grant.
    json deep = args("IMG_9.JPG");
    deep["folderPath"] = (shoot() / "Ceremony/Deep").string();
    ASSERT_TRUE(save(deep)->outcome.ok());
    EXPECT_EQ(stored(shoot() / "Ceremony/Deep").at("IMG_9.JPG").stars, 3);
}

TEST_F(RatingCommand, StampsRiseAndALaterDecisionIsNeverLost) {
    ASSERT_TRUE(save(args("IMG_1.JPG", 1))->outcome.ok());
    ASSERT_TRUE(save(args("IMG_1.JPG", 2))->outcome.ok());
    const std::int64_t first = stored(shoot()).at("IMG_1.JPG").updated_ms;
    ASSERT_TRUE(save(args("IMG_1.JPG", 3))->outcome.ok());
    EXPECT_GT(stored(shoot()).at("IMG_1.JPG").updated_ms, first);
    EXPECT_EQ(stored(shoot()).at("IMG_1.JPG").stars, 3);

    // A state written where the clock runs a day ahead: the new decision is still stored,
    // under a stamp above the stored one, and every later one after it.
    const std::int64_t ahead = wall_clock_ms() + 24 * 3600 * 1000;
    ASSERT_TRUE(
        save_folder_cull_state(folder(), {{"IMG_1.JPG", {5, 1, "Red", 1, "manual", ahead}}}).ok());
    ASSERT_TRUE(save(args("IMG_1.JPG", 1))->outcome.ok());
    EXPECT_EQ(stored(shoot()).at("IMG_1.JPG").stars, 1);
    EXPECT_GT(stored(shoot()).at("IMG_1.JPG").updated_ms, ahead);
    ASSERT_TRUE(save(args("IMG_1.JPG", 4))->outcome.ok());
    EXPECT_EQ(stored(shoot()).at("IMG_1.JPG").stars, 4);
    const auto pending = shared->pending_ratings.with(
        [&](PendingRatingMap& m) { return m.at({folder(), "IMG_1.JPG"}); });
    EXPECT_EQ(pending->updated_ms, stored(shoot()).at("IMG_1.JPG").updated_ms);
}

TEST_F(RatingCommand, ConcurrentSavesKeepEveryPhotosLatestDecision) {
    open_folder();
    std::vector<std::string> ids;
    for (int i = 0; i < 24; ++i) ids.push_back("extra/IMG_" + std::to_string(i) + ".JPG");
    // The cached list holds only the five photos: the others are stored by id.
    shared->photo_list_cache.with([&](PhotoListMap& c) { c.erase(folder()); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < ids.size(); i += 4) {
                const auto reply = save(args(ids[i], static_cast<int>(i % 6)));
                EXPECT_TRUE(reply && reply->outcome.ok()) << ids[i];
                EXPECT_TRUE(save(args("IMG_1.JPG", t + 1))->outcome.ok());
            }
        });
    }
    for (auto& t : threads) t.join();
    const auto state = stored(shoot());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(state.contains(ids[i])) << ids[i];
        EXPECT_EQ(state.at(ids[i]).stars, i % 6);
    }
    // Of the racing saves of one photo, the one stamped last is on disk and pending.
    const auto last = shared->pending_ratings.with(
        [&](PendingRatingMap& m) { return m.at({folder(), "IMG_1.JPG"}); });
    EXPECT_EQ(state.at("IMG_1.JPG"), *last);
    EXPECT_EQ(shared->rating_saves_in_progress.load(), 0u);
}

TEST_F(RatingCommand, APhotoInASubfolderIsAlsoRatedInThatSubfolder) {
    fs::create_directories(m_tmp / "outside");
    fs::create_directory_symlink(m_tmp / "outside", shoot() / "LinkOut");
    fs::create_directories(shoot() / "a..b");
    ASSERT_TRUE(save(args("Ceremony/IMG_2.JPG", 5))->outcome.ok());
    const auto sub = stored(shoot() / "Ceremony");
    ASSERT_TRUE(sub.contains("IMG_2.JPG"));
    EXPECT_EQ(sub.at("IMG_2.JPG"), stored(shoot()).at("Ceremony/IMG_2.JPG"));

    // None of these names a plain subfolder inside the shoot: no state is written there.
    const std::string absolute = (m_tmp / "outside/IMG_9.JPG").string();
    for (const std::string id :
         {"/IMG_9.JPG", "Ceremony/", "../outside/IMG_9.JPG", "Ceremony//IMG_9.JPG",
          "LinkOut/IMG_9.JPG", "a..b/IMG_9.JPG", "Missing/IMG_9.JPG", absolute.c_str()}) {
        ASSERT_TRUE(save(args(id))->outcome.ok()) << id;
    }
    EXPECT_FALSE(fs::exists(local_cull_state_path(m_tmp / "outside")));
    EXPECT_FALSE(fs::exists(local_cull_state_path(m_tmp.path())));
    EXPECT_FALSE(stored(shoot() / "Ceremony").contains("IMG_9.JPG"));
    // "a..b" holds two dots in a row: refused as the folder part of a mirror.
    EXPECT_FALSE(fs::exists(local_cull_state_path(shoot() / "a..b")));
    // A subfolder state stamped by a clock a day ahead still takes the new decision.
    const std::int64_t ahead = wall_clock_ms() + 24 * 3600 * 1000;
    ASSERT_TRUE(save_folder_cull_state((shoot() / "Ceremony").string(),
                                       {{"IMG_3.JPG", {1, 0, "", 1, "manual", ahead}}})
                    .ok());
    ASSERT_TRUE(save(args("Ceremony/IMG_3.JPG", 4))->outcome.ok());
    EXPECT_EQ(stored(shoot() / "Ceremony").at("IMG_3.JPG").stars, 4);
    EXPECT_GT(stored(shoot() / "Ceremony").at("IMG_3.JPG").updated_ms, ahead);
}

TEST_F(RatingCommand, AFailedLoadOrWriteTakesBackTheListAndThePendingRating) {
    open_folder();
    ASSERT_TRUE(save(args("IMG_1.JPG", 2))->outcome.ok());
    const auto before_pending =
        shared->pending_ratings.with([](PendingRatingMap& m) { return m; }).value();

    // A damaged state: set aside, and its message is the reply.
    testing::write_file(local_cull_state_path(shoot()), std::string_view("{\"IMG_1.JPG\": 3"));
    const auto damaged = save(args("IMG_1.JPG", 5));
    ASSERT_TRUE(damaged && !damaged->outcome.ok());
    EXPECT_THAT(damaged->text(), ::testing::HasSubstr("Đã đổi tên file hỏng thành"));
    EXPECT_EQ(cached("IMG_1.JPG").stars, 2);
    EXPECT_EQ(shared->pending_ratings.with([](PendingRatingMap& m) { return m; }).value(),
              before_pending);
    bool set_aside = false;
    for (const auto& name : testing::list_names(shoot() / ".tavo_cache"))
        set_aside = set_aside || name.starts_with("cull_state.json.corrupt-");
    EXPECT_TRUE(set_aside);

    // Neither the folder's file nor the application-level copy can be written.
    fs::remove_all(shoot() / ".tavo_cache");
    fs::create_directory_symlink(m_tmp / "nowhere", shoot() / ".tavo_cache");
    const fs::path app_copy = global_cull_state_path(folder());
    fs::create_directories(app_copy / "in-the-way");
    const auto unwritable = save(args("Ceremony/IMG_2.JPG", 4));
    ASSERT_TRUE(unwritable && !unwritable->outcome.ok());
    // Both writes failed: the folder's and then the application-level copy's.
    EXPECT_THAT(unwritable->text(), ::testing::HasSubstr("; "));
    EXPECT_EQ(cached("Ceremony/IMG_2.JPG").stars, 0);
    EXPECT_EQ(cached("Ceremony/IMG_2.JPG").color_label, "None");
    EXPECT_EQ(shared->pending_ratings.with([](PendingRatingMap& m) { return m; }).value(),
              before_pending);
    EXPECT_EQ(shared->rating_saves_in_progress.load(), 0u);
    // Nothing of it was stored: no sidecar is owed for it either.
    EXPECT_FALSE(load_owed_sidecars(folder()).contains("Ceremony/IMG_2.JPG"));
    fs::remove_all(app_copy);
}

TEST_F(RatingCommand, ABrokenListCacheRefusesTheSave) {
    EXPECT_THROW(shared->photo_list_cache.with([](auto&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(save(args("IMG_1.JPG"))->text(), "Không truy cập được danh sách ảnh");
    EXPECT_FALSE(fs::exists(local_cull_state_path(shoot())));
    EXPECT_EQ(shared->rating_saves_in_progress.load(), 0u);
}

TEST_F(RatingCommand, ABrokenPendingStoreStillSaves) {
    EXPECT_THROW(shared->pending_ratings.with([](auto&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    ASSERT_TRUE(save(args("IMG_1.JPG", 4))->outcome.ok());
    EXPECT_EQ(stored(shoot()).at("IMG_1.JPG").stars, 4);
}

TEST_F(RatingCommand, ARatingShowsInTheNextQuickScanOfTheFolderAndItsParent) {
    ASSERT_TRUE(save(args("Ceremony/IMG_2.JPG", 5))->outcome.ok());
    json sub = args("IMG_3.JPG", 3);
    sub["folderPath"] = (shoot() / "Ceremony").string();
    ASSERT_TRUE(save(sub)->outcome.ok());
    const auto reply = call(app, "scan_folder_fast",
                            {{"folderPath", folder() + "/"}, {"sidecarRatingsWin", nullptr}});
    ASSERT_TRUE(reply && reply->outcome.ok()) << (reply ? reply->text() : "");
    const auto list = json::parse(command_reply_text(reply->outcome));
    std::map<std::string, int> stars;
    for (const auto& p : list) stars[p["id"].get<std::string>()] = p["stars"].get<int>();
    EXPECT_EQ(stars["Ceremony/IMG_2.JPG"], 5);
    EXPECT_EQ(stars["Ceremony/IMG_3.JPG"], 3);
    EXPECT_EQ(stars["IMG_1.JPG"], 0);
    EXPECT_EQ(list[0].size(), 37u);
    // The start of the list: as many photos as asked, a count below one refused.
    const auto page = call(app, "scan_folder_fast", {{"folderPath", folder()}, {"firstCount", 2}});
    ASSERT_TRUE(page && page->outcome.ok()) << (page ? page->text() : "");
    EXPECT_EQ(json::parse(command_reply_text(page->outcome)).size(), 2u);
    const auto behind =
        call(app, "scan_folder_fast", {{"folderPath", folder()}, {"inBackground", true}});
    ASSERT_TRUE(behind && behind->outcome.ok()) << (behind ? behind->text() : "");
    EXPECT_EQ(json::parse(command_reply_text(behind->outcome)).size(), list.size());
    for (const json& count : {json(0), json(-3), json(1.5), json("2")}) {
        const auto bad =
            call(app, "scan_folder_fast", {{"folderPath", folder()}, {"firstCount", count}});
        EXPECT_THAT(bad->text(), ::testing::StartsWith("invalid args `firstCount` for command "
                                                       "`scan_folder_fast`"))
            << count;
    }

    const auto refused = call(app, "scan_folder_fast", {{"folderPath", (m_tmp / "gone").string()}});
    EXPECT_EQ(refused->text(), "Thư mục không tồn tại: " + (m_tmp / "gone").string());

    // A relative folder names nothing the user chose: it is refused, not scanned from the
    // working folder.
    for (const char* relative : {"Shoot", "./Shoot", "Shoot/"}) {
        const auto rel = call(app, "scan_folder_fast", {{"folderPath", relative}});
        EXPECT_EQ(rel->text(), "Thư mục ảnh không hợp lệ hoặc không được cấp quyền") << relative;
    }
    EXPECT_EQ(call(app, "scan_folder_fast", {{"folderPath", "  "}})->text(),
              "Đường dẫn thư mục trống");
}

}  // namespace
}  // namespace tavo::desktop
