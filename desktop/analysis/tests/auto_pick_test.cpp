/*
 * Exercises the automatic pick at three depths: the arithmetic of how many to keep, the ranking of
 * lists held in memory, and the full pick of a folder through its cached list, pending ratings and
 * stored cull state. The folder tests fill the photo list cache by hand, so no helper tool or real
 * photo is needed, and grant access to a temporary folder first. The last test goes through the
 * registered command to cover how its JSON arguments are read. Expected stars are worked out from
 * the number to keep, half of it rounded down, and the halves of the remainder.
 */
#include "desktop/analysis/auto_pick.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app/commands.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/session/shared_state.hpp"
#include "desktop/tests/fake_app.hpp"
#include "desktop/tests/fixtures.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

PhotoItemMetadata measured(std::string id, float score, bool blink = false) {
    PhotoItemMetadata p;
    p.id = id;
    p.file_name = id;
    p.file_path = "/shoot/" + id;
    p.green_sharpness = score * 100;
    p.overall_cull_score = score;
    p.is_blink = blink;
    p.burst_group_id = 1;  // one burst: its hero is the best photo anyway
    return p;
}

// The low score of 0.1 would rank such a photo near the end, so the 4 stars can only survive if
// the pick leaves it alone.
PhotoItemMetadata manual(std::string id, std::int8_t pick) {
    PhotoItemMetadata p = measured(std::move(id), 0.1f);
    p.rating_source = "manual";
    p.pick_flag = pick;
    p.stars = 4;
    return p;
}

// The target is clamped before the factor applies: 0 and 3 become 5, and 250 becomes 100, whose
// lenient 115 is then capped at the 100 eligible. Strict gives 0.85 x 30 = 25.5, rounded to 26.
// The leading space in " strict" makes it an unknown word with factor 1.0.
TEST(AutoPick, ShareAndStrictnessGiveTheNumberToKeep) {
    struct Case {
        float pct;
        const char* strictness;
        std::size_t eligible;
        std::size_t keep;
    } cases[] = {
        {30, "lenient", 100, 35},  // 1.15 x 30 = 34.5, rounded up
        {30, "LeNiEnT", 100, 35},
        {30, "strict", 100, 26},
        {30, "STRICT", 100, 26},
        {30, " strict", 100, 30},
        {30, "anything", 100, 30},
        {0, "", 100, 5},
        {3, "", 100, 5},
        {250, "", 100, 100},
        {250, "lenient", 100, 100},
        {5, "", 1, 1},
        {20, "", 10, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pick_keep_count(c.pct, pick_strictness_factor(c.strictness), c.eligible), c.keep)
            << c.pct << " " << c.strictness;
    }
}

TEST(AutoPick, RanksGetStarsByShareAndBlinkingIsRejected) {
    std::vector<PhotoItemMetadata> photos;
    for (int i = 0; i < 100; ++i)
        photos.push_back(measured(fmt::format("P{:03}", i), 0.9f - 0.008f * i, i == 10));
    // 35 are kept: the first 17 (35 / 2) get 5 stars and the other 18 get 4. Of the 99 open-eyed
    // photos 64 remain, split into 32 with 3 stars and 32 with 2.
    ASSERT_TRUE(pick_photos(photos, 30, "lenient").ok());
    std::map<int, int> stars_count;
    for (const auto& p : photos) {
        ++stars_count[p.stars];
        EXPECT_EQ(p.rating_source, "auto");
    }
    // 99 open-eyed photos in score order, then the blinking one.
    EXPECT_EQ(stars_count, (std::map<int, int>{{5, 17}, {4, 18}, {3, 32}, {2, 32}, {1, 1}}));
    // Photo 10 leaves the ranking, so each photo after it ranks one place higher than its index:
    // photo 17 has rank 16, the last one with 5 stars.
    EXPECT_EQ(photos[10].stars, 1);
    EXPECT_EQ(photos[10].pick_flag, -1);
    EXPECT_EQ(photos[16].stars, 5);  // rank 15 among the open-eyed
    EXPECT_EQ(photos[17].stars, 5);  // rank 16
    EXPECT_EQ(photos[18].stars, 4);  // rank 17
    EXPECT_EQ(photos[18].pick_flag, 1);
    EXPECT_EQ(photos[36].stars, 3);  // rank 35
    EXPECT_EQ(photos[36].pick_flag, 0);
    EXPECT_EQ(photos[67].stars, 3);  // rank 66
    EXPECT_EQ(photos[68].stars, 2);  // rank 67
}

TEST(AutoPick, ManualPicksCountAgainstTheShareAndKeepTheirRating) {
    std::vector<PhotoItemMetadata> photos = {manual("M1", 1), manual("M2", 1), manual("M3", 1)};
    for (int i = 0; i < 7; ++i) photos.push_back(measured(fmt::format("C{}", i), 0.8f - 0.1f * i));
    // Not measured, so it is neither a candidate nor eligible: the 10 eligible are the 3 manual
    // photos and the 7 measured ones. It must come out with its 1 star and an empty source.
    PhotoItemMetadata unmeasured = PhotoItemMetadata::blank();
    unmeasured.id = "U";
    unmeasured.stars = 1;
    photos.push_back(unmeasured);
    ASSERT_TRUE(pick_photos(photos, 20, "").ok());
    std::vector<int> stars;
    for (const auto& p : photos) stars.push_back(p.stars);
    // K = 2 of 10 eligible, 3 picked by hand: no candidate is picked; 7 / 2 get 3 stars.
    EXPECT_THAT(stars, ::testing::ElementsAre(4, 4, 4, 3, 3, 3, 2, 2, 2, 2, 1));
    EXPECT_EQ(photos[0].rating_source, "manual");
    EXPECT_EQ(photos[10].rating_source, "");
    // A photo with 3 stars is still not picked: the flag depends on the share, which the hand
    // picks have used up.
    for (std::size_t i = 3; i < 10; ++i) EXPECT_EQ(photos[i].pick_flag, 0);
}

// Boundary cases: with a single photo half of the number to keep rounds down to 0, yet the best
// photo must still get 5 stars.
TEST(AutoPick, OnePhotoEqualScoresAndNothingMeasured) {
    std::vector<PhotoItemMetadata> one = {measured("A", 0.5f)};
    ASSERT_TRUE(pick_photos(one, 30, "").ok());
    EXPECT_EQ(one[0].stars, 5);
    EXPECT_EQ(one[0].pick_flag, 1);
    // At least one photo is to be kept, but closed eyes win over that: the only photo is rejected
    // and nothing is picked.
    std::vector<PhotoItemMetadata> blinking = {measured("A", 0.5f, true)};
    ASSERT_TRUE(pick_photos(blinking, 30, "").ok());
    EXPECT_EQ(blinking[0].stars, 1);
    EXPECT_EQ(blinking[0].pick_flag, -1);

    // Equal scores in separate bursts of one photo each: list order decides.
    std::vector<PhotoItemMetadata> tied;
    // Each photo gets a burst of its own, so none is preferred as the hero of a shared burst and
    // only the tie between scores is tested.
    for (int i = 0; i < 4; ++i) {
        tied.push_back(measured(fmt::format("T{}", i), 0.5f));
        tied.back().burst_group_id = static_cast<std::uint64_t>(10 + i);
    }
    ASSERT_TRUE(pick_photos(tied, 50, "").ok());  // K = 2, N = 2, Top = 1, Extra = 3
    std::vector<int> stars;
    for (const auto& p : tied) stars.push_back(p.stars);
    EXPECT_THAT(stars, ::testing::ElementsAre(5, 4, 3, 2));

    std::vector<PhotoItemMetadata> none = {PhotoItemMetadata::blank()};
    EXPECT_EQ(pick_photos(none, 30, "").error().message(),
              "Chưa đo được độ nét/mắt cho ảnh nào, không thể tự chọn");
}

// The pick of a cached folder list against its stored cull state.
class SprayCan : public ::testing::Test {
  protected:
    // Without the grant the pick would refuse the folder before rating anything. Each test gets
    // its own state and temporary folder.
    void SetUp() override {
        fs::create_directories(m_tmp.path());
        grant_folder_access(state.granted_folders, folder());
    }
    // Serves as the key of the photo list cache and of the pending ratings, so both must use
    // exactly this text, without a trailing slash.
    std::string folder() const { return m_tmp.path().string(); }
    void cache(std::vector<PhotoItemMetadata> photos) {
        (void)state.photo_list_cache.with(
            [&](PhotoListMap& c) { c.insert_or_assign(folder(), std::move(photos)); });
    }
    FolderCullState stored() const { return load_folder_cull_state(folder(), false).value(); }
    TempDir m_tmp;
    AppSharedState state;
};

// Each photo stands for one source of ratings: HAND is "auto" in the cache but manual in the
// store, PENDING has a manual rating only in memory, AWAY is stored but not in the list, and PLAIN
// has no measurement and no rating.
TEST_F(SprayCan, StoredHandDecisionsWinAndOtherStoredRatingsStay) {
    PhotoItemMetadata hand = measured("HAND.JPG", 0.9f);
    hand.rating_source = "auto";
    PhotoItemMetadata plain = PhotoItemMetadata::blank();
    plain.id = "PLAIN.JPG";
    plain.file_name = "PLAIN.JPG";
    cache({measured("A.JPG", 0.8f), hand, plain, measured("PENDING.JPG", 0.7f)});
    ASSERT_TRUE(save_folder_cull_state(
                    folder(), {{"HAND.JPG", SavedPhotoRating{2, -1, "Red", 4, "manual", 1000}},
                               {"AWAY.JPG", SavedPhotoRating{5, 1, "Blue", 1, "manual", 900}}})
                    .ok());
    (void)state.pending_ratings.with([&](PendingRatingMap& m) {
        // Pending ratings are keyed by folder and photo id together.
        m.insert_or_assign({folder(), "PENDING.JPG"},
                           SavedPhotoRating{1, 0, "Green", 2, "manual", 5});
    });

    // HAND still looks automatic to this first pick. 30 % of three photos rounds up to one to
    // keep, and HAND has the best score, so it takes that place before its stored decision is laid
    // over the result.
    auto picked = spray_can_pick(state, folder(), 30, "", std::nullopt);
    ASSERT_TRUE(picked.ok()) << picked.error().message();
    std::map<std::string, PhotoItemMetadata> by_id;
    for (const auto& p : *picked) by_id[p.id] = p;
    EXPECT_EQ(by_id["HAND.JPG"].stars, 2);
    EXPECT_EQ(by_id["HAND.JPG"].rating_source, "manual");
    EXPECT_EQ(by_id["HAND.JPG"].color_label, "Red");
    EXPECT_EQ(by_id["PENDING.JPG"].stars, 1);
    EXPECT_EQ(by_id["PENDING.JPG"].color_label, "Green");
    EXPECT_EQ(by_id["A.JPG"].rating_source, "auto");

    const FolderCullState after = stored();
    // The whole entry is compared, its stamp of 1000 included: writing the file must not touch a
    // decision that did not change.
    EXPECT_EQ(after.at("HAND.JPG"), (SavedPhotoRating{2, -1, "Red", 4, "manual", 1000}));
    EXPECT_EQ(after.at("AWAY.JPG"), (SavedPhotoRating{5, 1, "Blue", 1, "manual", 900}));
    EXPECT_FALSE(after.contains("PLAIN.JPG"));  // nothing to store for it
    EXPECT_EQ(after.at("A.JPG").rating_source, "auto");
    // The rating that existed only in memory has now reached the stored state too.
    EXPECT_EQ(after.at("PENDING.JPG").stars, 1);

    // The cache holds the picked list, and a second pick changes no stamp.
    const auto cached =
        state.photo_list_cache.with([&](PhotoListMap& c) { return c.at(folder()); }).value();
    EXPECT_EQ(cached, *picked);
    // The second pick has the hand decisions out of its candidates, so A moves up; every
    // entry whose decision did not change keeps its stamp.
    ASSERT_TRUE(spray_can_pick(state, folder(), 30, "", std::nullopt).ok());
    const FolderCullState second = stored();
    EXPECT_EQ(second.at("A.JPG").stars, 5);
    // A's decision changed, so its stamp must grow; the entries compared below kept theirs.
    EXPECT_GT(second.at("A.JPG").updated_ms, after.at("A.JPG").updated_ms);
    for (const char* same : {"HAND.JPG", "AWAY.JPG", "PENDING.JPG"})
        EXPECT_EQ(second.at(same), after.at(same)) << same;
    // From here the input no longer changes, so a third pick must leave the stored state
    // identical, A's new stamp included.
    ASSERT_TRUE(spray_can_pick(state, folder(), 30, "", std::nullopt).ok());
    EXPECT_EQ(stored(), second);
}

// Each block makes the pick fail at a different stage and checks its message; where something
// could have been written, it also checks that the disk or the cached list stayed as it was.
TEST_F(SprayCan, FailuresWriteNothing) {
    cache({PhotoItemMetadata::blank()});
    EXPECT_EQ(spray_can_pick(state, folder(), 30, "", std::nullopt).error().message(),
              "Chưa đo được độ nét/mắt cho ảnh nào, không thể tự chọn");
    EXPECT_FALSE(fs::exists(local_cull_state_path(m_tmp.path())));

    // A damaged cull state is set aside and its message is the answer.
    cache({measured("A.JPG", 0.5f)});
    // The list itself can be picked, so the failure comes from reading the stored state, after the
    // rating was computed.
    testing::write_file(local_cull_state_path(m_tmp.path()), std::string_view("{broken"));
    auto damaged = spray_can_pick(state, folder(), 30, "", std::nullopt);
    ASSERT_FALSE(damaged.ok());
    EXPECT_THAT(damaged.error().message(), ::testing::HasSubstr(".corrupt-"));
    const auto still =
        state.photo_list_cache.with([&](PhotoListMap& c) { return c.at(folder())[0].stars; })
            .value();
    EXPECT_EQ(still, 0);  // the cache keeps its list

    // A folder this run did not open is never written into, even with a list cached.
    const TempDir other;
    (void)state.photo_list_cache.with([&](PhotoListMap& c) {
        c.insert_or_assign(other.path().string(), std::vector{measured("A.JPG", 0.5f)});
    });
    EXPECT_EQ(spray_can_pick(state, other.path().string(), 30, "", std::nullopt).error().message(),
              "Đường dẫn ảnh không nằm trong thư mục được cấp quyền");
    // Not even the cache directory may be created in a folder without access.
    EXPECT_FALSE(fs::exists(other / ".tavo_cache"));

    // No cached list: the folder is analysed first, and a missing folder is its error.
    const std::string gone = (m_tmp / "gone").string();
    EXPECT_EQ(spray_can_pick(state, gone, 30, "", std::nullopt).error().message(),
              "Thư mục không tồn tại: " + gone);

    // An exception thrown by the callback passes through `with` to the caller. The pick that
    // follows must still reach the analysis and answer with its error.
    EXPECT_THROW(state.photo_list_cache.with([](auto&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(spray_can_pick(state, gone, 30, "", std::nullopt).error().message(),
              "Thư mục không tồn tại: " + gone);
}

// Runs through the command table without background threads, so replies depend only on the
// arguments and the list cached here.
TEST(SprayCanCommand, ArgumentsAreCheckedBeforeAnythingIsRated) {
    auto app = std::make_shared<testing::FakeApp>();
    auto shared = register_desktop_states(app->states(), /*start_threads=*/false);
    const TempDir tmp;
    std::vector<PhotoItemMetadata> photos;
    for (int i = 0; i < 10; ++i)
        photos.push_back(measured(fmt::format("P{}", i), 0.9f - 0.05f * i));
    (void)shared->photo_list_cache.with(
        [&](PhotoListMap& c) { c.insert_or_assign(tmp.path().string(), photos); });
    grant_folder_access(shared->granted_folders, tmp.path().string());
    // Both arguments are JSON values, so a call can send a wrong type, such as the string "30",
    // which a typed parameter would not allow.
    const auto run = [&](json pct, json folder) {
        return testing::call(app, "run_spray_can",
                             json{{"folderPath", std::move(folder)},
                                  {"targetPct", std::move(pct)},
                                  {"strictness", "strict"}});
    };
    // A number sent as a string is refused rather than converted, and no cull state is written.
    EXPECT_THAT(run("30", tmp.path().string())->text(),
                ::testing::HasSubstr("invalid args `targetPct`"));
    EXPECT_FALSE(fs::exists(local_cull_state_path(tmp.path())));
    EXPECT_EQ(run(30, "   ")->text(), "Đường dẫn thư mục trống");

    // The list is cached under the path without the slash. The ten photos exist only there, so the
    // reply can list them only if the trailing slash is removed from the key.
    const auto whole = run(30, tmp.path().string() + "/");
    ASSERT_TRUE(whole->outcome.ok()) << whole->text();
    const auto fraction = run(30.0, tmp.path().string());
    ASSERT_TRUE(fraction->outcome.ok()) << fraction->text();
    // 30 and 30.0 must mean the same. This is also a second pick over the first one's result:
    // automatic ratings stay candidates, so the reply does not change.
    EXPECT_EQ(command_reply_text(whole->outcome), command_reply_text(fraction->outcome));
    const json list = json::parse(command_reply_text(whole->outcome));
    ASSERT_EQ(list.size(), 10u);
    // With three kept, half rounded down is one photo with 5 stars, and the next two get 4. Of the
    // seven left, the first three get 3 stars, starting at index 3.
    EXPECT_EQ(list[0]["stars"], 5);  // 0.85 x 3 = 2.55: three kept
    EXPECT_EQ(list[2]["stars"], 4);
    EXPECT_EQ(list[3]["stars"], 3);
}

}  // namespace
}  // namespace tavo::desktop
