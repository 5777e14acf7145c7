/*
 * Runs the folder history store and its four commands against a real temporary folder, and
 * compares the files on disk, the replies and the shared state with what is expected. The store
 * tests call the history functions directly, while the command and restore tests send JSON through
 * a fake application. Snapshots are either made through the code or planted as files, so that
 * damaged or foreign content can be read back. A restore takes the path snapshot file, safety
 * snapshot, cull state, subfolder states, cached list, pending ratings, then XMP, and the later
 * tests look at each of these places.
 */
#include "desktop/ratings/folder_history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/app/desktop_app.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/core/rating_clock.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/cull/cull_state.hpp"
#include "desktop/folders/folder_photos.hpp"
#include "desktop/ratings/folder_history_restore.hpp"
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
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The quick bin is fixed at 0, and the values are stored as given: the stars are not capped, so a
// test can pass 7 to see how a count treats it. The default stamp of 1000 lies far below any wall
// clock time, so a stamp taken during a test is above it.
SavedPhotoRating rating(std::uint8_t stars, std::int8_t pick, std::string label,
                        std::string source = "manual", std::int64_t ms = 1000) {
    return SavedPhotoRating{stars, pick, std::move(label), 0, std::move(source), ms};
}

// The same arguments give the text that was planted, so comparing a file with a second call shows
// byte for byte that nobody rewrote it.
std::string sidecar(int stars, std::string_view label) {
    return testing::rated_sidecar(std::to_string(stars), label);
}

// A shoot folder of small JPEGs, one of them in the card subfolder "Day2", and the
// application around it.
class FolderHistory : public ::testing::Test {
  protected:
    // Without the background threads nothing else writes sidecars or reads folders while a test
    // compares files. The five photos share one set of JPEG bytes that carries no rating, so an
    // XMP rating found later was put there during the test.
    void SetUp() override {
        shared = register_desktop_states(app->states(), /*start_threads=*/false);
        const auto jpeg = testing::jpeg_file(testing::ExifFacts{});
        for (const char* name :
             {"IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG", "IMG_4.JPG", "Day2/IMG_7.JPG"})
            write_file(shoot() / name, jpeg);
    }
    fs::path shoot() const { return m_tmp / "Shoot"; }
    std::string folder() const { return shoot().string(); }
    // The history kept inside the shoot folder, as opposed to app_history_folder(), which takes
    // over when the shoot folder accepts no writes. Tests plant and read files here directly,
    // going round the store.
    fs::path own() const { return own_history_folder(folder()); }

    // An empty `where` means the shoot folder itself. A failed ASSERT leaves just this helper, so
    // the calling test carries on with whatever state was there before.
    void store(const FolderCullState& state, const fs::path& where = {}) {
        const std::string at = where.empty() ? folder() : where.string();
        ASSERT_TRUE(save_folder_cull_state(at, state).ok());
    }
    // ASSERT works only in functions returning void, so the helpers that return a value record the
    // failure with EXPECT and hand back an empty value. The test then fails on its comparisons
    // instead of reading a result that does not exist.
    FolderCullState stored(const fs::path& where = {}) {
        auto state = load_folder_cull_state(where.empty() ? folder() : where.string(), false);
        EXPECT_TRUE(state.ok()) << state.error().message();
        return state.ok() ? *state : FolderCullState{};
    }
    // The result has two layers: an error, or a success whose optional is empty when there was
    // nothing worth saving. This helper demands a snapshot and counts both other outcomes as
    // failures; made() accepts the empty one.
    HistorySnapshotSummary snapshot(std::string_view kind, std::string_view label = "") {
        auto made = create_history_snapshot(folder(), kind, label);
        EXPECT_TRUE(made.ok()) << made.error().message();
        EXPECT_TRUE(made.ok() && made->has_value()) << "no snapshot made";
        return made.ok() && *made ? **made : HistorySnapshotSummary{};
    }
    // Whether a non-manual creation made a snapshot.
    bool made(std::string_view kind = "pre_batch") {
        // An error is reported as a test failure and also returns false, so a caller expecting
        // false still sees the test fail through this first check.
        auto made = create_history_snapshot(folder(), kind, "");
        EXPECT_TRUE(made.ok()) << made.error().message();
        return made.ok() && made->has_value();
    }
    // A snapshot file and index written as another machine might have written them.
    void plant(const HistorySnapshotPayload& payload, std::vector<HistorySnapshotSummary> index) {
        // The index is passed apart from the payload, so the two may disagree or list something
        // else. Both files are overwritten, which makes the planted entry the newest whatever an
        // earlier step left in the index.
        auto text = serialize_history_snapshot_payload(payload);
        ASSERT_TRUE(text.ok());
        write_file(own() / (payload.summary.id + ".json"), *text);
        write_file(own() / "index.json", serialize_history_index(index));
    }
    // The shoot folder is filled in only when the caller gave no path, which lets a test aim a
    // command at another spelling or at a refused folder. A command that gives no reply fails the
    // test and yields an empty reply.
    testing::Reply run(const std::string& name, json args) {
        if (!args.contains("folderPath")) args["folderPath"] = folder();
        auto reply = call(app, name, std::move(args));
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(testing::Reply{});
    }
    // The three switches are independent: ratings and recipes can be restored apart, and `xmp`
    // asks for the restored ratings to be carried into the photos as well.
    testing::Reply restore(const std::string& id, bool ratings, bool recipes, bool xmp) {
        return run("restore_folder_history_snapshot", {{"snapshotId", id},
                                                       {"restoreRatings", ratings},
                                                       {"restoreRecipes", recipes},
                                                       {"syncRatingsToXmp", xmp}});
    }

    // Declared first and so destroyed last: the folder still exists while the shared state and the
    // application are being torn down.
    TempDir m_tmp;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<AppSharedState> shared;
};

// Counts and flags stay at their defaults even when the payload around the summary holds ratings.
// Tests using it therefore show that the ratings are judged by the payload itself and not by the
// summary.
HistorySnapshotSummary summary_named(std::string id, std::string kind) {
    HistorySnapshotSummary s;
    s.id = std::move(id);
    s.kind = std::move(kind);
    return s;
}

// ---- store ------------------------------------------------------------------------------

TEST_F(FolderHistory, ManualSnapshotsAreMadeEvenWithoutRatingsOtherKindsAreNot) {
    // With no ratings a kind other than "manual" succeeds with an empty optional, and neither of
    // the two possible history folders is created for it.
    auto none = create_history_snapshot(folder(), "pre_batch", "x");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(fs::exists(shoot() / ".tavo_cache" / "history"));
    EXPECT_FALSE(fs::exists(app_history_folder(folder())));

    // Read before the snapshot is made, so it is a lower bound for the creation time.
    const std::int64_t before = wall_clock_ms();
    const auto empty = snapshot("manual", " \t Trước buổi chọn\n");
    EXPECT_THAT(empty.id, MatchesRegex("snap_[0-9]+_[0-9]+"));
    // An id is "snap_", the creation time and a number. Cutting at the last underscore leaves the
    // first two parts: "snap_1000_3" becomes "snap_1000", which must agree with `created_ms`.
    EXPECT_EQ(empty.id.substr(0, empty.id.rfind('_')), fmt::format("snap_{}", empty.created_ms));
    EXPECT_GE(empty.created_ms, before);
    EXPECT_EQ(empty.kind, "manual");
    EXPECT_EQ(empty.label, "Trước buổi chọn");
    EXPECT_EQ(empty.rated_count, 0u);
    EXPECT_EQ(empty.star_counts, (std::array<std::uint64_t, 6>{}));
    EXPECT_FALSE(empty.has_ratings);
    EXPECT_FALSE(empty.has_recipes);
    EXPECT_EQ(empty.recipe_count, 0u);

    // Two in a row with the same ratings are two snapshots; a kind keeps its white space.
    const auto again = snapshot("manual", "   ");
    // No rating changed between the two calls, so a manual snapshot is not held back by an equal
    // predecessor, and the ids still differ.
    EXPECT_NE(again.id, empty.id);
    EXPECT_EQ(again.label, "");
    // Needed for the next call: with its spaces the kind is not the word "manual", so without a
    // rating in the folder it would make nothing. The list then holds the two manual snapshots and
    // this one.
    store({{"IMG_1.JPG", rating(7, 1, "Red")}});
    EXPECT_EQ(snapshot(" pre_batch ").kind, " pre_batch ");
    EXPECT_EQ(list_history_snapshots(folder()).size(), 3u);
}

// Both files are compared as whole texts, so a change of member order, spacing or number format
// fails here even if the files would still parse.
TEST_F(FolderHistory, IndexIsIndentedAndSnapshotFilesAreCompact) {
    store({{"IMG_1.JPG", rating(7, 1, "Red", "manual", 5)},
           {"Day2/IMG_7.JPG", rating(2, -1, "None", "auto", 6)}});
    const auto s = snapshot("manual", "Chọn \"A\"");
    EXPECT_EQ(s.rated_count, 2u);
    // Slot n counts the photos with n stars. The 2 goes to slot 2 and the 7 is counted in slot 5,
    // the last one, while the stored record keeps its 7, as the file text below shows.
    EXPECT_EQ(s.star_counts, (std::array<std::uint64_t, 6>{0, 0, 1, 0, 0, 1}));
    EXPECT_TRUE(s.has_ratings);

    // The photos are expected in key order, "Day2/IMG_7.JPG" before "IMG_1.JPG", although they
    // were stored the other way round. Absent recipes are written as null, not left out.
    EXPECT_EQ(read_file(own() / (s.id + ".json")),
              fmt::format(R"({{"summary":{{"id":"{}","created_ms":{},"kind":"manual",)"
                          R"("label":"Chọn \"A\"","rated_count":2,"star_counts":[0,0,1,0,0,1],)"
                          R"("recipe_count":0,"has_ratings":true,"has_recipes":false}},)"
                          R"("ratings":{{"Day2/IMG_7.JPG":{{"stars":2,"pick_flag":-1,)"
                          R"("color_label":"None","quick_bin":0,"rating_source":"auto",)"
                          R"("updated_ms":6}},"IMG_1.JPG":{{"stars":7,"pick_flag":1,)"
                          R"("color_label":"Red","quick_bin":0,"rating_source":"manual",)"
                          R"("updated_ms":5}}}},"recipes":null}})",
                          s.id, s.created_ms));
    // Two spaces per level, one array element per line and no line break at the end. The doubled
    // braces are fmt's way of writing a single brace.
    EXPECT_EQ(read_file(own() / "index.json"),
              fmt::format("[\n  {{\n    \"id\": \"{}\",\n    \"created_ms\": {},\n"
                          "    \"kind\": \"manual\",\n    \"label\": \"Chọn \\\"A\\\"\",\n"
                          "    \"rated_count\": 2,\n    \"star_counts\": [\n      0,\n      0,\n"
                          "      1,\n      0,\n      0,\n      1\n    ],\n"
                          "    \"recipe_count\": 0,\n    \"has_ratings\": true,\n"
                          "    \"has_recipes\": false\n  }}\n]",
                          s.id, s.created_ms));

    // What was written reads back whole, and the listing is the index as written.
    auto payload = parse_history_snapshot_payload(read_file(own() / (s.id + ".json")));
    // Stops the test before the payload is used. The ratings are then compared with the folder's
    // cull state including `updated_ms`, so a snapshot keeps the original stamps.
    ASSERT_TRUE(payload.ok()) << payload.error().message();
    EXPECT_EQ(payload->summary, s);
    EXPECT_EQ(payload->ratings, stored());
    EXPECT_FALSE(payload->recipes);
    EXPECT_EQ(list_history_snapshots(folder()), std::vector{s});
}

// Each case plants a newest snapshot, stores a current state and asks for a "pre_batch" snapshot,
// which is made only if the two differ in something that counts.
TEST_F(FolderHistory, NonManualKindsSkipAnUnchangedState) {
    const FolderCullState base = {{"IMG_1.JPG", rating(3, 1, "Red")},
                                  {"IMG_2.JPG", rating(0, -1, "None", "auto")}};
    using Change = std::function<void(FolderCullState&)>;
    // An empty std::function stands for "leave the base as it is" and is tested before it is
    // called. Changing one side at a time shows which field made the difference.
    const struct {
        const char* what;
        Change current;   // what the folder holds now
        Change snapshot;  // what the newest snapshot holds
        bool makes;
    } cases[] = {
        {"nothing", {}, {}, false},
        {"updated_ms alone", [](auto& s) { s["IMG_1.JPG"].updated_ms = 99'000; }, {}, false},
        {"label spelling", {}, [](auto& s) { s["IMG_1.JPG"].color_label = " rED "; }, false},
        {"stars", [](auto& s) { s["IMG_1.JPG"].stars = 4; }, {}, true},
        {"pick flag", [](auto& s) { s["IMG_2.JPG"].pick_flag = 0; }, {}, true},
        {"quick bin", [](auto& s) { s["IMG_2.JPG"].quick_bin = 2; }, {}, true},
        {"label", [](auto& s) { s["IMG_1.JPG"].color_label = "Green"; }, {}, true},
        {"rating source", [](auto& s) { s["IMG_2.JPG"].rating_source = "manual"; }, {}, true},
        {"photo added", [](auto& s) { s["IMG_3.JPG"] = rating(1, 0, "None"); }, {}, true},
        {"photo removed", [](auto& s) { s.erase("IMG_2.JPG"); }, {}, true},
    };
    for (const auto& c : cases) {
        // Planting again in each round replaces the index, so a snapshot made by the round before
        // no longer counts as the newest.
        SCOPED_TRACE(c.what);
        FolderCullState snap = base;
        if (c.snapshot) c.snapshot(snap);
        // The bool is formatted as a word, giving "snap_1_false" or "snap_1_true", both valid ids.
        // The planted kind is "x" while made() asks for "pre_batch", so the comparison is with the
        // newest entry whatever its kind.
        HistorySnapshotPayload payload{summary_named(fmt::format("snap_1_{}", c.makes), "x"), snap,
                                       std::nullopt};
        plant(payload, {payload.summary});
        FolderCullState current = base;
        if (c.current) c.current(current);
        store(current);
        EXPECT_EQ(made(), c.makes);
    }

    // Recipes in the newest snapshot, or a newest snapshot that cannot be read, never
    // count as unchanged.
    store(base);
    // The ratings equal the folder's exactly, so the recipes are the one reason left for making a
    // snapshot.
    HistorySnapshotPayload with_recipes{summary_named("snap_2_0", "x"), base, R"({"a":1})"};
    plant(with_recipes, {with_recipes.summary});
    EXPECT_TRUE(made());
    for (const std::string& bad :
         std::vector<std::string>{"", "{", "not json", R"({"summary":{},"ratings":{}})"}) {
        // The index must be written anew in each round: the previous made() put a readable
        // snapshot of this same state in front, and against that one the next call would find
        // nothing changed.
        write_file(own() / "index.json", serialize_history_index({summary_named("snap_3_0", "x")}));
        write_file(own() / "snap_3_0.json", bad);
        EXPECT_TRUE(made()) << bad;
    }
    // This time the index names a snapshot whose file does not exist, which must count like an
    // unreadable one.
    write_file(own() / "index.json", serialize_history_index({summary_named("snap_4_0", "x")}));
    fs::remove(own() / "snap_4_0.json");
    EXPECT_TRUE(made());
    // An id outside the rule is never opened: the test counts as failed.
    write_file(own() / "index.json", serialize_history_index({summary_named("../snap", "x")}));
    // This is the file "../snap" would lead to from the history folder, and it holds the very
    // state the folder has. If the id were followed, the state would look unchanged and made()
    // would return false, so a true result shows the file was not opened.
    write_file(shoot() / ".tavo_cache" / "snap.json",
               *serialize_history_snapshot_payload({summary_named("x", "x"), base, {}}));
    EXPECT_TRUE(made());
}

// Manual snapshots and the others have separate limits, so a new one pushes out the oldest of its
// own group and leaves the other group alone.
TEST_F(FolderHistory, CapsKeep25ManualAnd35OtherSnapshots) {
    // 60 entries, newest first, the kinds interleaved, each with its file.
    std::vector<HistorySnapshotSummary> index;
    // Five of every twelve entries are manual: 60 entries make five rounds, giving 25 manual and
    // 35 others, exactly both limits. The ids run down from "snap_1000_0" to "snap_941_0".
    for (int i = 0; i < 60; ++i) {
        auto s = summary_named(fmt::format("snap_{}_0", 1000 - i), i % 12 < 5 ? "manual" : "auto");
        // The content does not matter for trimming; the file is there so that its removal can be
        // seen.
        write_file(own() / (s.id + ".json"), "{}");
        index.push_back(std::move(s));
    }
    ASSERT_EQ(
        std::count_if(index.begin(), index.end(), [](const auto& s) { return s.kind == "manual"; }),
        25);
    // Walks from the back because the list is newest first. In the planted index this finds
    // "snap_948_0" for manual (i = 52, the last with i % 12 below 5) and "snap_941_0" for the
    // others (i = 59). An empty text means the group has no entry.
    const auto oldest_of = [&](const std::vector<HistorySnapshotSummary>& list, bool manual) {
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if ((it->kind == "manual") == manual) return it->id;
        return std::string();
    };
    write_file(own() / "index.json", serialize_history_index(index));
    store({{"IMG_1.JPG", rating(7, 0, "None")}});

    // Looked up before the snapshot is made, since afterwards this entry is gone from the listing.
    const std::string oldest_manual = oldest_of(index, true);
    const auto manual = snapshot("manual");
    auto listed = list_history_snapshots(folder());
    // One entry came in and one went, so the total stays at 60.
    ASSERT_EQ(listed.size(), 60u);
    EXPECT_EQ(listed.front(), manual);
    EXPECT_EQ(manual.star_counts[5], 1u) << "7 stars count as 5";
    EXPECT_FALSE(fs::exists(own() / (oldest_manual + ".json")));
    EXPECT_EQ(oldest_of(listed, false), oldest_of(index, false));
    // The others keep their order.
    std::vector<HistorySnapshotSummary> expected = index;
    // Builds the expected list from the old one, without the dropped entry and with the new one in
    // front, so a reordering of the remaining 59 would show.
    std::erase_if(expected, [&](const auto& s) { return s.id == oldest_manual; });
    expected.insert(expected.begin(), manual);
    EXPECT_EQ(listed, expected);

    const std::string oldest_other = oldest_of(listed, false);
    // The rating has to change here. The newest snapshot is the manual one just made with 7 stars,
    // and an "auto" snapshot of that same state would be skipped.
    store({{"IMG_1.JPG", rating(2, 0, "None")}});
    const auto other = snapshot("auto");
    const auto after = list_history_snapshots(folder());
    ASSERT_EQ(after.size(), 60u);
    EXPECT_EQ(after.front(), other);
    EXPECT_FALSE(fs::exists(own() / (oldest_other + ".json")));
    EXPECT_TRUE(fs::exists(own() / (oldest_of(after, true) + ".json")));
    EXPECT_EQ(
        std::count_if(after.begin(), after.end(), [](const auto& s) { return s.kind == "manual"; }),
        25);
}

// An index is read whole or not at all: one bad entry makes the entire list read as empty, and the
// next snapshot starts a new list.
TEST_F(FolderHistory, DamagedIndexReadsAsEmptyAndIsReplaced) {
    const std::string good = serialize_history_index({summary_named("snap_1_0", "manual")});
    // A complete entry except for `has_recipes`, so a single absent field is enough to reject the
    // index.
    const std::string lacking = R"([{"id":"a","created_ms":1,"kind":"manual","label":"",)"
                                R"("rated_count":0,"star_counts":[0,0,0,0,0,0],"recipe_count":0,)"
                                R"("has_ratings":false}])";
    // An index that does not exist reads as empty too. The check of the good text that follows
    // makes sure the later empty results come from the damage and not from the base text.
    ASSERT_EQ(read_history_index(own()).size(), 0u);
    write_file(own() / "index.json", good);
    ASSERT_EQ(read_history_index(own()).size(), 1u);
    // In order: an absent field, text after the array, an object instead of an array, an entry
    // that is no object, a cut closing bracket, a doubled field, a count written as 1.0, five star
    // counts instead of six, and a negative count.
    for (const std::string& bad : std::vector<std::string>{
             lacking,
             good + " x",
             std::string(R"({"a":1})"),
             std::string("[1]"),
             good.substr(0, good.size() - 1),
             std::string(R"([{"id":"a","id":"b","created_ms":1,"kind":"manual","label":"",)"
                         R"("rated_count":0,"star_counts":[0,0,0,0,0,0],"recipe_count":0,)"
                         R"("has_ratings":false,"has_recipes":false}])"),
             std::string(R"([{"id":"a","created_ms":1,"kind":"manual","label":"",)"
                         R"("rated_count":1.0,"star_counts":[0,0,0,0,0,0],"recipe_count":0,)"
                         R"("has_ratings":false,"has_recipes":false}])"),
             std::string(R"([{"id":"a","created_ms":1,"kind":"manual","label":"",)"
                         R"("rated_count":0,"star_counts":[0,0,0,0,0],"recipe_count":0,)"
                         R"("has_ratings":false,"has_recipes":false}])"),
             std::string(R"([{"id":"a","created_ms":1,"kind":"manual","label":"",)"
                         R"("rated_count":-1,"star_counts":[0,0,0,0,0,0],"recipe_count":0,)"
                         R"("has_ratings":false,"has_recipes":false}])"),
         }) {
        write_file(own() / "index.json", bad);
        EXPECT_TRUE(read_history_index(own()).empty()) << bad;
    }
    // Skipped members of other names and white space around the array are fine.
    write_file(own() / "index.json", "\n " + good.substr(0, 8) + R"("extra": [1, {"x": 2}], )" +
                                         good.substr(8) + "\r\n\t");
    // The first eight characters of the good text end in the indentation just after the entry's
    // opening brace, so `extra` became the first member of that entry, and its nested value had to
    // be skipped whole.
    EXPECT_EQ(read_history_index(own()).size(), 1u);

    write_file(own() / "index.json", lacking);
    // Carries the id named by the unreadable index. That entry was never read, so there is nothing
    // to tell the store that the file belongs to it.
    write_file(own() / "a.json", "kept");
    const auto fresh = snapshot("manual");
    EXPECT_EQ(list_history_snapshots(folder()), std::vector{fresh});
    EXPECT_EQ(read_file(own() / "a.json"), "kept") << "unlisted files stay on disk";
}

// Follows the history as it moves between two homes: the application's folder while the shoot
// folder is blocked, and the shoot folder again once it can be written.
TEST_F(FolderHistory, AFolderThatCannotBeWrittenKeepsItsHistoryInTheAppFolder) {
    // A regular file where the cache folder must go: the folder takes no writes (even as
    // root, which ignores permission bits).
    write_file(shoot() / ".tavo_cache", "in the way");
    // The helper asserts success, so the cull state must also find a place outside the blocked
    // cache folder.
    store({{"IMG_1.JPG", rating(4, 1, "Blue")}});
    const fs::path app = app_history_folder(folder());
    EXPECT_EQ(app.filename(), "hist_" + folder_key(folder()));
    EXPECT_EQ(app.parent_path(), app_home_dir() / "history");

    // Both the snapshot file and the index must land in the application's folder, and later reads
    // must be led there, or the snapshot would be written and never listed.
    const auto first = snapshot("manual");
    EXPECT_TRUE(fs::exists(app / (first.id + ".json")));
    EXPECT_TRUE(fs::exists(app / "index.json"));
    EXPECT_EQ(resolve_history_folder(folder()), app);
    EXPECT_EQ(list_history_snapshots(folder()), std::vector{first});

    // Writable again: the next write lands in the folder, whose index is then newer.
    fs::remove(shoot() / ".tavo_cache");
    // The new index is written into the shoot folder but must still list `first`, which was known
    // only to the application's index until now. Starting from an empty list would lose it at the
    // move.
    const auto second = snapshot("manual");
    EXPECT_TRUE(fs::exists(own() / (second.id + ".json")));
    EXPECT_EQ(resolve_history_folder(folder()), own());
    EXPECT_EQ(list_history_snapshots(folder()), (std::vector{second, first}));

    // The newer index is read; on equal times the folder's own.
    testing::set_mtime(own() / "index.json", 1'000'000, 5);
    // The two times share 1'000'000 and differ by 5 against 6 in the last argument alone, so a
    // comparison that ignored that part would see a tie and choose the folder's own index.
    testing::set_mtime(app / "index.json", 1'000'000, 6);
    EXPECT_EQ(resolve_history_folder(folder()), app);
    testing::set_mtime(app / "index.json", 1'000'000, 5);
    EXPECT_EQ(resolve_history_folder(folder()), own());
    // With its own index gone the folder's history is read from the application's copy, whatever
    // the times were.
    fs::remove(own() / "index.json");
    EXPECT_EQ(resolve_history_folder(folder()), app);
    // Only a regular file counts as the app-level index.
    fs::remove(app / "index.json");
    // A directory of that name exists but is no index, so the choice falls back to the shoot
    // folder although no index is there either.
    fs::create_directories(app / "index.json");
    EXPECT_EQ(resolve_history_folder(folder()), own());
}

// Creating a snapshot reads the index, adds an entry and writes it back. If two threads did this
// at once, the later write would drop the other's entry, so the steps have to run under one lock
// per folder.
TEST_F(FolderHistory, ConcurrentCreationsOfOneFolderLoseNoEntry) {
    store({{"IMG_1.JPG", rating(1, 0, "None")}});
    // Spellings of one folder share its lock.
    const std::vector<std::string> spellings = {folder(), folder() + "/", " " + folder(),
                                                folder() + "//"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop goes on changing it after the thread has
        // started; the rest is shared by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                // Threads 0 and 4 use the first spelling, 1 and 5 the second, and so on. The
                // normalised path is what makes the four spellings meet at one lock.
                const auto made = create_history_snapshot(
                    normalize_folder_path(spellings[static_cast<std::size_t>(t) % 4]), "manual",
                    fmt::format("{}-{}", t, i));
                EXPECT_TRUE(made.ok() && made->has_value());
            }
        });
    }
    // Joined before the list is read, so the count is of finished work.
    for (auto& t : threads) t.join();
    const auto listed = list_history_snapshots(folder());
    // Eight threads with three snapshots each. 24 stays under the limit of 25 manual snapshots, so
    // an absent entry means a lost write and not a trimmed one.
    ASSERT_EQ(listed.size(), 24u);
    std::set<std::string> ids;
    for (const auto& s : listed) {
        ids.insert(s.id);
        EXPECT_TRUE(fs::exists(own() / (s.id + ".json"))) << s.id;
    }
    EXPECT_EQ(ids.size(), 24u) << "ids never repeat, even within one millisecond";
    // Neighbours may share a millisecond, hence "greater or equal": the times order the list,
    // while the last part of the id keeps snapshots of one moment apart.
    for (std::size_t i = 1; i < listed.size(); ++i)
        EXPECT_GE(listed[i - 1].created_ms, listed[i].created_ms) << "newest first";
}

// An id becomes part of a file name, so its alphabet is narrow: ASCII letters, digits, "_" and
// "-", from 1 to 64 characters. Dots and slashes are out, which rules out both "a.json" and "..".
TEST_F(FolderHistory, SnapshotIdsAndPayloadFaults) {
    for (const std::string& ok :
         std::vector<std::string>{"a", "snap_1_0", "A-Z_09", std::string(64, 'x')})
        EXPECT_TRUE(is_valid_snapshot_id(ok)) << ok;
    for (const std::string& bad :
         std::vector<std::string>{"", "a/b", "a.json", "..", "a b", std::string(65, 'x'), "é"})
        EXPECT_FALSE(is_valid_snapshot_id(bad)) << bad;

    // A negative time is accepted, and so is a `rated_count` of 1 beside star counts that are all
    // 0: the reader checks types and ranges but does not compare the counts with the ratings.
    const std::string summary = R"({"id":"s","created_ms":-5,"kind":"k","label":"l",)"
                                R"("rated_count":1,"star_counts":[0,0,0,0,0,0],)"
                                R"("recipe_count":0,"has_ratings":true,"has_recipes":false})";
    // Wraps the valid summary round the given ratings text. `tail` goes in after the ratings,
    // before the closing brace, for further members of the payload.
    const auto with = [&](std::string ratings, std::string tail = "") {
        return R"({"summary":)" + summary + R"(,"ratings":)" + ratings + tail + "}";
    };
    // A record may leave out `rating_source` and `updated_ms`, as the first case does, but an
    // `updated_ms` of null is a fault. The column in the trailing-characters case is exact: the
    // text before the "x" is 174 characters long, so the "x" stands at column 175.
    const struct {
        std::string text;
        std::string fault;  // empty: reads
    } cases[] = {
        {with(R"({"a":{"stars":1,"pick_flag":-1,"color_label":"x","quick_bin":0}})"), ""},
        {with("{}", R"(,"recipes":null,"other":[1])"), ""},
        {"  " + with("{}") + "\n", ""},
        {with(R"({"a":{"stars":1,"stars":2,"pick_flag":0,"color_label":"","quick_bin":0}})"),
         "duplicate field `stars` at line 1 column "},
        {with(R"({"a":{"stars":256,"pick_flag":0,"color_label":"","quick_bin":0}})"),
         "`ratings`.`a`: invalid value: integer `256`"},
        {with(R"({"a":{"stars":1,"pick_flag":0.5,"color_label":"","quick_bin":0}})"),
         "`ratings`.`a`: invalid type: floating point"},
        {with(R"({"a":{"stars":1,"pick_flag":0,"quick_bin":0}})"),
         "`ratings`.`a`: missing field `color_label`"},
        {with(
             R"({"a":{"stars":1,"pick_flag":0,"color_label":"","quick_bin":0,"updated_ms":null}})"),
         "`ratings`.`a`: invalid type: null"},
        {with("[]"), "invalid type"},
        {R"({"summary":)" + summary + "}", "missing field `ratings`"},
        {R"({"ratings":{}})", "missing field `summary`"},
        {with("{}") + "x", "trailing characters at line 1 column 175"},
        {"[]", "expected a record"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_history_snapshot_payload(c.text);
        if (c.fault.empty()) {
            EXPECT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
        } else {
            // Stops at the first text that is wrongly accepted, because a successful result has no
            // error message to look at.
            ASSERT_FALSE(parsed.ok()) << c.text;
            EXPECT_THAT(parsed.error().message(), HasSubstr(c.fault)) << c.text;
            EXPECT_THAT(parsed.error().message(), HasSubstr("at line ")) << c.text;
        }
    }
    // Recipes come back as their own JSON, unread.
    const auto kept = parse_history_snapshot_payload(
        with("{}", R"(,"recipes":{"IMG_1.JPG":{"exposure":1.5,"tone":[1,2]}})"));
    ASSERT_TRUE(kept.ok());
    // Compared as parsed JSON, so the spacing of the kept text does not matter, while a lost or
    // altered value does.
    EXPECT_EQ(json::parse(kept->recipes.value()),
              json::parse(R"({"IMG_1.JPG":{"exposure":1.5,"tone":[1,2]}})"));
}

// ---- commands ---------------------------------------------------------------------------

TEST_F(FolderHistory, CommandsListCreateAndDelete) {
    // Returns the reply as text, so two listings can be compared as a whole. A failed command
    // gives an empty text, which differs from the "[]" of an empty history.
    const auto listed = [&](const std::string& path) {
        const auto r = run("list_folder_history_snapshots", {{"folderPath", path}});
        EXPECT_TRUE(r.outcome.ok()) << r.text();
        return r.outcome.ok() ? r.outcome->dump() : std::string();
    };
    const auto remove = [&](const std::string& id) {
        // Two refusals are told apart below: a well-formed id that is not listed, and an id that
        // breaks the naming rule. Neither may create the history folder.
        return run("delete_folder_history_snapshot", {{"snapshotId", id}});
    };
    EXPECT_EQ(listed(folder()), "[]");
    EXPECT_EQ(remove("snap_1_0").text(), "Không tìm thấy mốc lịch sử để xoá");
    for (const std::string& bad :
         std::vector<std::string>{"a/b", "snap.1", "a b", std::string(65, 's'), ""})
        EXPECT_EQ(remove(bad).text(), "Mã mốc lịch sử không hợp lệ") << bad;
    EXPECT_FALSE(fs::exists(own()));

    const json create = {{"kind", "manual"}, {"label", " Lần 1 "}, {"includeRecipes", true}};
    const auto first = run("create_folder_history_snapshot", create);
    ASSERT_TRUE(first.outcome.ok()) << first.text();
    EXPECT_EQ((*first.outcome)["label"], "Lần 1");
    // The created snapshot and its listed entry must be the same object, with the members in the
    // same order, since ordered_json keeps that order.
    EXPECT_EQ(nlohmann::ordered_json::parse(listed(folder()))[0], *first.outcome);
    // Trailing slashes and white space address the same history.
    EXPECT_EQ(listed(" " + folder() + "///"), listed(folder()));

    // Nothing to save for a non-manual kind: null, and nothing new listed.
    auto unchanged = create;
    unchanged["kind"] = "pre_batch";
    // The folder holds no ratings yet, so this is a success carrying null and not an error. After
    // the rating stored below, the same call makes an object, and repeated once more it gives null
    // again because nothing has changed since.
    const auto null_reply = run("create_folder_history_snapshot", unchanged);
    ASSERT_TRUE(null_reply.outcome.ok()) << null_reply.text();
    EXPECT_TRUE(null_reply.outcome->is_null());
    ASSERT_TRUE(save_folder_cull_state(folder(), {{"IMG_1.JPG", rating(2, 0, "None")}}).ok());
    const auto made = run("create_folder_history_snapshot", unchanged);
    ASSERT_TRUE(made.outcome.ok() && made.outcome->is_object()) << made.text();
    EXPECT_EQ(run("create_folder_history_snapshot", unchanged).outcome->dump(), "null");
    auto list = nlohmann::ordered_json::parse(listed(folder()));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], *made.outcome);

    // An id listed twice goes entirely; one whose file is gone still goes.
    const std::string twice = (*first.outcome)["id"];
    // The newest entry is first, so the back is the manual snapshot. Doubling it gives three
    // entries, and removing its id must leave one.
    auto index = list_history_snapshots(folder());
    index.push_back(index.back());
    write_file(own() / "index.json", serialize_history_index(index));
    const auto ok = remove(twice);
    ASSERT_TRUE(ok.outcome.ok()) << ok.text();
    EXPECT_EQ(ok.outcome->dump(), R"({"ok":true})");
    EXPECT_FALSE(fs::exists(own() / (twice + ".json")));
    EXPECT_EQ(json::parse(listed(folder())).size(), 1u);
    const std::string last = (*made.outcome)["id"];
    // With the file already deleted by hand, removal must still succeed, or the entry could never
    // be taken out of the list. The last removal leaves an index of "[]" instead of deleting it.
    fs::remove(own() / (last + ".json"));
    EXPECT_TRUE(remove(last).outcome.ok());
    EXPECT_EQ(listed(folder()), "[]");
    EXPECT_EQ(read_file(own() / "index.json"), "[]");

    // A folder the policy refuses is refused by every history command.
    for (const char* name : {"list_folder_history_snapshots", "create_folder_history_snapshot",
                             "delete_folder_history_snapshot", "restore_folder_history_snapshot"}) {
        // Holds the arguments of all four commands at once, so the refusal cannot come from an
        // absent key. As `folderPath` is given, run() leaves it alone.
        json args = {
            {"folderPath", "/etc"},    {"kind", "manual"},         {"label", ""},
            {"includeRecipes", false}, {"snapshotId", "snap_1_0"}, {"restoreRatings", true},
            {"restoreRecipes", true},  {"syncRatingsToXmp", true}};
        EXPECT_EQ(run(name, args).text(), "Đường dẫn thư mục không hợp lệ") << name;
    }
    EXPECT_THAT(run("create_folder_history_snapshot", {{"kind", "manual"}, {"label", ""}}).text(),
                HasSubstr("missing required key includeRecipes"));
}

// ---- restore ----------------------------------------------------------------------------

TEST_F(FolderHistory, RestorePutsTheSnapshotBackEverywhere) {
    // save_photo_rating() refuses a folder that was not opened in this run, so without the grant
    // each rate() call below would fail.
    grant_folder_access(shared->granted_folders, folder());
    write_file(shoot() / "IMG_2.xmp", sidecar(1, "Yellow"));
    // An entry the shoot folder's own state does not know. It shows later whether the restore
    // merges into the subfolder's state or overwrites it.
    store({{"OTHER.JPG", rating(5, 1, "Purple", "manual", 77)}}, shoot() / "Day2");
    // Rates through the real command and not store(), so each decision takes a stamp from the
    // rating clock, enters the pending ratings and, for the Day2 photo, is mirrored into the
    // subfolder. The ASSERT returns from this lambda alone.
    const auto rate = [&](const std::string& id, int stars, int pick, const std::string& label) {
        const auto r = run("save_photo_rating", {{"photoId", id},
                                                 {"stars", stars},
                                                 {"pickFlag", pick},
                                                 {"colorLabel", label},
                                                 {"quickBin", 0}});
        ASSERT_TRUE(r.outcome.ok()) << r.text();
    };
    rate("IMG_1.JPG", 4, 1, "Red");
    rate("IMG_2.JPG", 3, 0, "Green");
    rate("Day2/IMG_7.JPG", 2, -1, "Blue");
    const auto saved = run("create_folder_history_snapshot",
                           {{"kind", "manual"}, {"label", "đẹp"}, {"includeRecipes", false}});
    ASSERT_TRUE(saved.outcome.ok()) << saved.text();
    const std::string id = (*saved.outcome)["id"];

    // The cull goes on: the photo list is cached, ratings change, a new photo is rated.
    ASSERT_TRUE(validate_photo_folder(*shared, folder()).ok());
    // From here on the folder differs from the snapshot in three ways: two photos have other
    // values and one has a rating the snapshot lacks. IMG_2 stays as it was.
    rate("IMG_1.JPG", 1, -1, "None");
    rate("Day2/IMG_7.JPG", 5, 1, "Red");
    rate("IMG_4.JPG", 5, 1, "Purple");
    // The restored entries must be stamped above this. A lower stamp would let the decisions made
    // just now count as later ones and win over the restore.
    const std::int64_t last_stamp = last_rating_stamp_ms();

    const auto r = restore(id, true, true, true);
    ASSERT_TRUE(r.outcome.ok()) << r.text();
    const auto& out = *r.outcome;
    // The member order of the reply is part of what is expected, so the keys are collected in
    // sequence and compared as a list.
    std::vector<std::string> keys;
    for (const auto& [key, value] : out.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"safety_snapshot_id", "restored_ratings",
                                              "restored_recipes", "xmp_written", "xmp_failed",
                                              "ratings", "recipes"}));
    // Recipes were asked for, but the snapshot was made without them, so the reply says false and
    // carries null.
    EXPECT_EQ(out["restored_ratings"], true);
    EXPECT_EQ(out["restored_recipes"], false);
    EXPECT_TRUE(out["recipes"].is_null());
    EXPECT_EQ(out["xmp_failed"].dump(), "[]");

    // The safety snapshot holds the state the restore replaced.
    const auto listed = list_history_snapshots(folder());
    // The one made by hand and the safety snapshot in front of it. Its count of 4 includes IMG_4,
    // so the rating the restore takes away can still be brought back.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(out["safety_snapshot_id"], listed[0].id);
    EXPECT_EQ(listed[0].kind, "pre_restore");
    EXPECT_EQ(listed[0].label, "Trước khi khôi phục");
    EXPECT_EQ(listed[0].rated_count, 4u);

    // The folder's cull state is the snapshot's, every entry under one new stamp.
    const FolderCullState now = stored();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now.count("IMG_4.JPG"), 0u) << "a photo rated since loses its rating";
    // One stamp is read from a single entry and then expected of the others. The snapshot's old
    // stamps are not put back; the restore counts as one new decision on each photo.
    const std::int64_t stamp = now.at("IMG_1.JPG").updated_ms;
    EXPECT_GT(stamp, last_stamp);
    for (const auto& [photo, r] : now) EXPECT_EQ(r.updated_ms, stamp) << photo;
    EXPECT_EQ(now.at("IMG_1.JPG"), rating(4, 1, "Red", "manual", stamp));
    EXPECT_EQ(now.at("Day2/IMG_7.JPG"), rating(2, -1, "Blue", "manual", stamp));
    EXPECT_EQ(out["ratings"].size(), 3u);
    EXPECT_EQ(out["ratings"]["Day2/IMG_7.JPG"].dump(),
              fmt::format(R"({{"stars":2,"pick_flag":-1,"color_label":"Blue","quick_bin":0,)"
                          R"("rating_source":"manual","updated_ms":{}}})",
                          stamp));

    // The card subfolder's own state takes its photo; its other entries stay.
    const FolderCullState day2 = stored(shoot() / "Day2");
    EXPECT_EQ(day2.at("IMG_7.JPG"), rating(2, -1, "Blue", "manual", stamp));
    EXPECT_EQ(day2.at("OTHER.JPG"), rating(5, 1, "Purple", "manual", 77));

    // The cached list and the pending ratings say the same.
    auto photos = validate_photo_folder(*shared, folder());
    ASSERT_TRUE(photos.ok());
    // The listing covers the photos without a restored record too: IMG_3, never rated, and IMG_4,
    // whose rating is gone, must read as 0 stars, no flag and "None".
    for (const auto& p : *photos) {
        SCOPED_TRACE(p.id);
        const auto it = now.find(p.id);
        EXPECT_EQ(p.stars, it == now.end() ? 0 : it->second.stars);
        EXPECT_EQ(p.pick_flag, it == now.end() ? 0 : it->second.pick_flag);
        EXPECT_EQ(p.color_label, it == now.end() ? "None" : it->second.color_label);
    }
    (void)shared->pending_ratings.with([&](PendingRatingMap& pending) {
        // Gathers the pending entries of this folder and compares them as a whole. A pending entry
        // left behind for IMG_4 would break the equality, and a folder load would lay that rating
        // over its fresh list again.
        FolderCullState held;
        for (const auto& [key, r] : pending)
            if (key.first == folder()) held.emplace(key.second, r);
        EXPECT_EQ(held, now);
    });

    // The photos say it too, as another program reads them: the lone JPEGs in their own
    // packets, and the sidecar another program left beside one as well.
    EXPECT_EQ(out["xmp_written"], 3);
    // The three written photos are IMG_1, IMG_2 and Day2/IMG_7. IMG_2 is written in two places,
    // JPEG and sidecar, yet counts once.
    const auto img1 = testing::exiftool_read(shoot() / "IMG_1.JPG");
    EXPECT_EQ(img1.value("XMP-xmp:Rating", json()), 4);
    EXPECT_EQ(img1.value("XMP-xmp:Label", json()), "Red");
    EXPECT_FALSE(fs::exists(shoot() / "IMG_1.xmp"));
    for (const fs::path& file : {shoot() / "IMG_2.JPG", shoot() / "IMG_2.xmp"}) {
        const auto img2 = testing::exiftool_read(file);
        EXPECT_EQ(img2.value("XMP-xmp:Rating", json()), 3) << file;
        EXPECT_EQ(img2.value("XMP-xmp:Label", json()), "Green") << file;
    }
    // The sidecar that was there before is kept byte for byte beside the rewritten one.
    EXPECT_EQ(read_file(shoot() / "IMG_2.xmp.bak"), sidecar(1, "Yellow"));
    const auto img7 = testing::exiftool_read(shoot() / "Day2" / "IMG_7.JPG");
    EXPECT_EQ(img7.value("XMP-xmp:Rating", json()), 2);
    EXPECT_FALSE(fs::exists(shoot() / "Day2" / "IMG_7.xmp"));
    EXPECT_FALSE(testing::exiftool_read(shoot() / "IMG_4.JPG").contains("XMP-xmp:Rating"))
        << "an unrated photo is not written";
    EXPECT_FALSE(fs::exists(shoot() / "IMG_4.xmp"));
}

// The restore's count is of the sidecars it brought to the restored ratings: one the engine
// rewrote first, so that this pass finds it done, counts too; one the restore did not
// change does not.
TEST_F(FolderHistory, RestoreCountsEverySidecarBroughtToTheRestoredRating) {
    grant_folder_access(shared->granted_folders, folder());
    // This is the state the snapshot takes. Going back to it from the one stored further down
    // changes IMG_1 and IMG_2 but leaves the values of IMG_3 as they are.
    store({{"IMG_1.JPG", rating(4, 0, "Red")},
           {"IMG_2.JPG", rating(4, 0, "None")},
           {"IMG_3.JPG", rating(2, 0, "Green")}});
    const auto saved = run("create_folder_history_snapshot",
                           {{"kind", "manual"}, {"label", "Before"}, {"includeRecipes", false}});
    ASSERT_TRUE(saved.outcome.ok()) << saved.text();
    const std::string id = (*saved.outcome)["id"];
    // IMG_3 differs from the snapshot in its stamp alone, so a count based on stamps would wrongly
    // include it.
    store({{"IMG_1.JPG", rating(1, 0, "None", "manual", 2000)},
           {"IMG_2.JPG", rating(1, 0, "Blue", "manual", 2000)},
           {"IMG_3.JPG", rating(2, 0, "Green", "manual", 2000)}});
    // The engine has written the restored values of the first two already; the third's
    // sidecar holds what it held, and the fourth photo has none.
    write_file(shoot() / "IMG_1.xmp", sidecar(4, "Red"));
    // An empty label in the sidecar has to agree with the "None" of the restored record.
    write_file(shoot() / "IMG_2.xmp", sidecar(4, ""));
    write_file(shoot() / "IMG_3.xmp", sidecar(2, "Green"));
    const auto r = restore(id, true, false, true);
    ASSERT_TRUE(r.outcome.ok()) << r.text();
    // IMG_1 goes from 1 star to 4 and IMG_2 likewise, and both sidecars already say so: they
    // count. IMG_3 keeps 2 stars and "Green" and does not, which makes 2.
    EXPECT_EQ((*r.outcome)["xmp_written"], 2) << r.text();
}

// Values from a planted file are brought into range on their way into the folder's state, since
// the file may hold numbers and words the application would not have stored.
TEST_F(FolderHistory, RestoreNormalisesWhatASnapshotFileHolds) {
    HistorySnapshotPayload foreign{summary_named("snap_9_9", "manual"),
                                   {{"A.JPG", SavedPhotoRating{9, 3, "red ", 2, "  ", 5}},
                                    {"B.JPG", SavedPhotoRating{1, -2, "Mauve", 0, "auto", 6}},
                                    {"C.JPG", SavedPhotoRating{0, 0, "", 0, "", 7}}},
                                   std::nullopt};
    plant(foreign, {foreign.summary});
    // Takes a stamp from the clock itself, so the restore has to come out strictly above it.
    const std::int64_t before = next_rating_stamp();
    const auto r = restore("snap_9_9", true, false, false);
    ASSERT_TRUE(r.outcome.ok()) << r.text();
    EXPECT_TRUE(r.outcome->at("safety_snapshot_id").is_null()) << "the folder had no ratings";
    const FolderCullState now = stored();
    const std::int64_t stamp = now.at("A.JPG").updated_ms;
    EXPECT_GT(stamp, before);
    // 9 stars become 5, a flag of 3 becomes 1 and "red " becomes "Red", while quick bin 2 passes
    // unchanged. The blank source turns into "manual" here, whereas normalize_rating_source()
    // keeps a blank text empty.
    EXPECT_EQ(now.at("A.JPG"), (SavedPhotoRating{5, 1, "Red", 2, "manual", stamp}));
    // A flag of -2 keeps its sign as -1, and a label outside the known ones is emptied instead of
    // refusing the record.
    EXPECT_EQ(now.at("B.JPG"), (SavedPhotoRating{1, -1, "", 0, "auto", stamp}));
    EXPECT_EQ(now.at("C.JPG"), (SavedPhotoRating{0, 0, "", 0, "manual", stamp}));

    // Restoring a state the folder already holds makes no safety snapshot.
    const auto again = restore("snap_9_9", true, false, false);
    ASSERT_TRUE(again.outcome.ok()) << again.text();
    // This second restore still makes a safety snapshot: the newest one is the planted file with
    // its raw values, such as 9 stars, which differ from the stored 5. That safety snapshot then
    // equals the folder apart from stamps, so the third restore makes none.
    EXPECT_TRUE(again.outcome->at("safety_snapshot_id").is_string());
    const auto third = restore("snap_9_9", true, false, false);
    ASSERT_TRUE(third.outcome.ok()) << third.text();
    EXPECT_TRUE(third.outcome->at("safety_snapshot_id").is_null());
}

// A photo key with a folder part makes the restore write into that subfolder, so keys from a
// foreign file must not lead a write out of the shoot folder or create folders.
TEST_F(FolderHistory, RestoreMirrorsOnlyIntoRealSubfoldersInsideTheFolder) {
    const TempDir outside;
    // A link has a plain name and sits inside the shoot folder, so looking at the text of the key
    // is not enough to see that it leads outside.
    fs::create_symlink(outside.path(), shoot() / "Link");
    fs::create_directories(shoot() / "Day2" / "Deep");
    FolderCullState keys;
    // The first two keys name real subfolders and are the ones to be mirrored. The others are an
    // absolute path, climbs with "..", the link, a folder that does not exist, a "." part, an
    // empty part, no file name, and a leading slash. The climbs reach `outside` when both
    // temporary folders share a parent.
    for (const std::string& key : std::vector<std::string>{
             "Day2/IMG_7.JPG", "Day2/Deep/X.JPG", outside.path().string() + "/IMG.JPG",
             "../../" + outside.path().filename().string() + "/IMG.JPG",
             "Day2/../../../" + outside.path().filename().string() + "/IMG.JPG", "Link/IMG.JPG",
             "Gone/IMG.JPG", "./Day2/Y.JPG", "Day2//Z.JPG", "Day2/", "/IMG.JPG"})
        keys.emplace(key, rating(3, 1, "Green"));
    HistorySnapshotPayload foreign{summary_named("snap_1_1", "manual"), keys, std::nullopt};
    plant(foreign, {foreign.summary});
    const auto r = restore("snap_1_1", true, false, false);
    ASSERT_TRUE(r.outcome.ok()) << r.text();

    EXPECT_EQ(stored().size(), keys.size()) << "the folder's own state keeps every id";
    const FolderCullState day2 = stored(shoot() / "Day2");
    // The keys "./Day2/Y.JPG", "Day2//Z.JPG" and "Day2/" would reach this folder if they were
    // tidied up first. A size of 1 shows that they are turned down as they stand.
    EXPECT_EQ(day2.size(), 1u);
    EXPECT_EQ(day2.count("IMG_7.JPG"), 1u);
    EXPECT_EQ(stored(shoot() / "Day2" / "Deep").count("X.JPG"), 1u);
    // Not even a cache folder may appear there, since storing a cull state would create one.
    EXPECT_EQ(testing::list_names(outside.path()), std::vector<std::string>{})
        << "nothing is written outside the folder";
    EXPECT_FALSE(fs::exists(shoot() / "Gone"));
    // The parent of the shoot folder, which a key climbing one level would have touched.
    EXPECT_FALSE(fs::exists(m_tmp / ".tavo_cache"));
}

// Goes through the switches one at a time and then through the refusals. The same snapshot is used
// for recipes and ratings, so each part shows what the other switch left alone.
TEST_F(FolderHistory, RestoreFlagsRecipesAndFailures) {
    grant_folder_access(shared->granted_folders, folder());
    write_file(shoot() / "IMG_1.xmp", sidecar(3, "Red"));
    // Differs from the snapshot's IMG_1 in the flag alone, -1 against 1, while stars and label
    // agree with the sidecar written above.
    const FolderCullState before = {{"IMG_1.JPG", rating(3, -1, "Red")}};
    store(before);
    HistorySnapshotPayload with_recipes{
        summary_named("snap_5_0", "manual"),
        {{"IMG_1.JPG", rating(3, 1, "Red")}, {"IMG_2.JPG", rating(0, 1, "None")}},
        R"({"IMG_1.JPG":{"exposure":1.5}})"};
    plant(with_recipes, {with_recipes.summary});

    // Recipes alone: handed back, nothing written, even with the XMP switch on.
    const auto recipes = restore("snap_5_0", false, true, true);
    // The ratings are null and not an empty object, which tells "not restored" from "restored to
    // nothing". A safety snapshot is made even though no rating changes.
    ASSERT_TRUE(recipes.outcome.ok()) << recipes.text();
    EXPECT_EQ(recipes.outcome->dump(),
              fmt::format(R"({{"safety_snapshot_id":"{}","restored_ratings":false,)"
                          R"("restored_recipes":true,"xmp_written":0,"xmp_failed":[],)"
                          R"("ratings":null,"recipes":{{"IMG_1.JPG":{{"exposure":1.5}}}}}})",
                          list_history_snapshots(folder())[0].id));
    // Compared including the stamp of 1000, so the state was not even rewritten with equal values.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(read_file(shoot() / "IMG_1.xmp"), sidecar(3, "Red"));

    // Ratings without recipes; a sidecar whose stars and label already agree is not
    // rewritten for a pick flag alone, and a photo without stars, label or sidecar gets none.
    const auto ratings = restore("snap_5_0", true, false, true);
    ASSERT_TRUE(ratings.outcome.ok()) << ratings.text();
    EXPECT_EQ(ratings.outcome->at("restored_recipes"), false);
    EXPECT_TRUE(ratings.outcome->at("recipes").is_null());
    // The restored flag reaches the cull state but causes no XMP write: for IMG_1 the sidecar
    // agrees already, and IMG_2 has a flag and nothing else to carry.
    EXPECT_EQ(ratings.outcome->at("xmp_written"), 0);
    EXPECT_EQ(stored().at("IMG_1.JPG").pick_flag, 1);
    EXPECT_EQ(read_file(shoot() / "IMG_1.xmp"), sidecar(3, "Red"));
    EXPECT_FALSE(fs::exists(shoot() / "IMG_2.xmp"));

    // A snapshot of no ratings empties the folder's state.
    HistorySnapshotPayload empty{summary_named("snap_6_0", "manual"), {}, std::nullopt};
    // The file is written without an entry in the index, so a restore finds a snapshot by its file
    // and does not need it to be listed.
    write_file(own() / "snap_6_0.json", *serialize_history_snapshot_payload(empty));
    const auto cleared = restore("snap_6_0", true, false, false);
    ASSERT_TRUE(cleared.outcome.ok()) << cleared.text();
    EXPECT_EQ(cleared.outcome->at("ratings").dump(), "{}");
    // Emptying the ratings writes "{}" and leaves the state file in place.
    EXPECT_EQ(read_file(shoot() / ".tavo_cache" / "cull_state.json"), "{}");

    // Counted before the failures. A snapshot has to be read and checked before the safety
    // snapshot is made, or each refused restore would add an entry.
    const std::size_t listed = list_history_snapshots(folder()).size();
    for (const std::string& bad :
         std::vector<std::string>{std::string(65, 'a'), "snap.1", "../snap_5_0", ""})
        EXPECT_EQ(restore(bad, true, true, true).text(), "Mã mốc lịch sử không hợp lệ") << bad;
    EXPECT_EQ(restore("snap_404", true, true, true).text(), "Không tìm thấy mốc lịch sử đã chọn");
    // A directory with the name of a snapshot file exists but cannot be read as one, so the answer
    // is the same as for an unknown id.
    fs::create_directories(own() / "snap_dir.json");
    EXPECT_EQ(restore("snap_dir", true, true, true).text(), "Không tìm thấy mốc lịch sử đã chọn");
    // The summary lacks its fields as well, but the doubled `stars` is what gets reported,
    // together with its position.
    write_file(own() / "snap_bad.json", R"({"summary":{},"ratings":{"a":{"stars":1,"stars":1}}})");
    EXPECT_THAT(restore("snap_bad", true, true, true).text(),
                MatchesRegex("Dữ liệu mốc lịch sử bị lỗi: duplicate field `stars` at line 1 "
                             "column [0-9]+"));
    // The byte 0xFF cannot occur in UTF-8, so this file is not text at all. That is answered as a
    // snapshot not found, unlike readable text with a fault in it.
    write_file(own() / "snap_bad.json", "\xFF\xFE");
    EXPECT_EQ(restore("snap_bad", true, true, true).text(), "Không tìm thấy mốc lịch sử đã chọn");
    EXPECT_EQ(list_history_snapshots(folder()).size(), listed) << "failures make no snapshot";
}

// A restore that cannot store the cull state must report the write failure and not answer as if
// the ratings were back.
TEST_F(FolderHistory, RestoreFailsWhenTheFolderStateCannotBeSaved) {
    HistorySnapshotPayload snap{
        summary_named("snap_7_0", "manual"), {{"IMG_1.JPG", rating(2, 0, "None")}}, std::nullopt};
    plant(snap, {snap.summary});
    // Neither the folder nor the application home can take the cull state: a file stands
    // where the state file's folder and the app-level folder must be.
    fs::remove(shoot() / ".tavo_cache" / "cull_state.json");
    // A directory at the path of the state file blocks the write even for root, as permission bits
    // would not. The history folder beside it stays usable, so the snapshot can still be read.
    fs::create_directories(shoot() / ".tavo_cache" / "cull_state.json");
    const fs::path app_copy = global_cull_state_path(folder());
    // The application's copy is blocked in the same way; otherwise the save would succeed there
    // and the restore with it.
    fs::create_directories(app_copy);
    const auto r = restore("snap_7_0", true, false, false);
    EXPECT_THAT(r.text(), HasSubstr("Không ghi được"));
    // This path belongs to the application's home and not to the shoot folder, so it is removed by
    // hand. Removal works only on an empty directory and throws otherwise, so nothing may have
    // been written into it.
    fs::remove(app_copy);
}

}  // namespace
}  // namespace tavo::desktop
