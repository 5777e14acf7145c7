/*
 * Exercises the saved ratings of a folder through real files, together with the rating clock and
 * the folder locks that saving relies on. The file tests share a fixture that gives each one a
 * fresh photo folder, while the app-level copy lands in the home folder and has to be cleaned up
 * separately. Most of them write JSON by hand or save a state, then load it and compare values,
 * messages or exact bytes. File times are set explicitly where the choice between the two copies
 * matters. The clock and the save mark are shared by the whole process, so those tests compare
 * with earlier readings rather than fixed times.
 */
#include "desktop/cull/cull_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/core/folder_locks.hpp"
#include "desktop/core/rating_clock.hpp"
#include "desktop/core/state_files.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/test_home.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::TempDir;

// The last case has a no-break space (U+00A0) before the word and an ideographic space (U+3000)
// after it, so trimming has to know Unicode white space and not just ASCII. White space inside a
// word, as in "g reen", is not removed.
TEST(CullState, ColorLabelsNormalizeToSixWordsOrNothing) {
    struct Case {
        const char* input;
        const char* label;
    } cases[] = {
        {" GREEN ", "Green"},
        {"red", "Red"},
        {"Yellow", "Yellow"},
        {"bLuE", "Blue"},
        {"PURPLE\n", "Purple"},
        {"none", "None"},
        {"None", "None"},
        {"", ""},
        {"Orange", ""},
        {"grn", ""},
        {"xanh", ""},
        {"g reen", ""},
        {"\xC2\xA0red\xE3\x80\x80", "Red"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_color_label(c.input), c.label) << c.input;
}

// Neither the photo folder nor either state file exists when a test begins; each test makes what
// it needs.
class CullStateFiles : public ::testing::Test {
  protected:
    fs::path folder() const { return m_tmp / "Shoots"; }
    fs::path local() const { return local_cull_state_path(folder()); }
    fs::path app() const { return global_cull_state_path(folder().string()); }

    // The app copy lies outside `m_tmp`, so it would outlive the test. `fs::remove` does not
    // delete a folder with something in it, which is why tests that put a folder at this path call
    // `remove_all` themselves.
    void TearDown() override {
        std::error_code ec;
        fs::remove(app(), ec);
    }

    TempDir m_tmp;
};

// Covers what loading fills in or changes: labels are normalised, the unknown `burst_group_id` is
// skipped, and a missing time comes from the file.
TEST_F(CullStateFiles, RecordsAreCompletedOnLoad) {
    // Written by hand, as an older version or another tool might have.
    testing::write_file(local(), std::string_view(R"({
  "IMG_1.JPG": {"stars": 3, "pick_flag": 0, "color_label": " GREEN ", "quick_bin": 2},
  "sub/IMG_2.CR3": {"stars": 5, "pick_flag": -1, "color_label": "Orange", "quick_bin": 0,
                    "rating_source": "manual", "updated_ms": -7, "burst_group_id": 4},
  "IMG_3.JPG": {"stars": 0, "pick_flag": 1, "color_label": "none", "quick_bin": 255,
                "updated_ms": 1718000009999}
})"));
    // 1718000000 s and 500000000 ns make 1718000000500 ms, the time expected for IMG_1.JPG, which
    // has no `updated_ms`. The -7 of the second record is kept: only an absent time is replaced,
    // not a negative one.
    testing::set_mtime(local(), 1718000000, 500000000);

    auto state = load_folder_cull_state(folder().string(), true);
    ASSERT_TRUE(state.ok()) << state.error().message();
    const FolderCullState expected = {
        {"IMG_1.JPG", {3, 0, "Green", 2, "", 1718000000500}},
        {"sub/IMG_2.CR3", {5, -1, "", 0, "manual", -7}},
        {"IMG_3.JPG", {0, 1, "None", 255, "", 1718000009999}},
    };
    EXPECT_EQ(*state, expected);
}

// One bad record fails the whole load, even if it is only a repeated member that would otherwise
// be skipped, such as `x`. The limits are those of the field types: 300 does not fit 0 to 255, and
// 9223372036854775808 is one more than a signed 64-bit integer holds. A floating point 1.0 is
// refused although its value is whole.
TEST_F(CullStateFiles, DamagedFilesAreRefusedWhole) {
    // A valid set of required fields, so that the cases built on it fail only for the member added
    // after it.
    const std::string good = R"("stars": 1, "pick_flag": 0, "color_label": "", "quick_bin": 0)";
    struct Case {
        std::string text;
        const char* fault;
    } cases[] = {
        {R"({"a": {"stars": 300, "pick_flag": 0, "color_label": "", "quick_bin": 0}})",
         "invalid value: integer `300`, expected an integer from 0 to 255 for `stars`"},
        {R"({"a": {"stars": -1, "pick_flag": 0, "color_label": "", "quick_bin": 0}})",
         "invalid value: integer `-1`"},
        {R"({"a": {"stars": 1, "pick_flag": 1.0, "color_label": "", "quick_bin": 0}})",
         "invalid type: floating point `1`, expected an integer from -128 to 127 for `pick_flag`"},
        {R"({"a": {"stars": 1, "pick_flag": 0, "color_label": ""}})", "missing field `quick_bin`"},
        {R"({"a": {"stars": 1, "pick_flag": 0, "color_label": null, "quick_bin": 0}})",
         "invalid type: null, expected a string for `color_label`"},
        {R"({"a": {)" + good + R"(, "stars": 2}})", "duplicate field `stars`"},
        {R"({"a": {)" + good + R"(, "x": 1, "x": 2}})", "duplicate field `x`"},
        {R"({"a": {)" + good + R"(, "updated_ms": 9223372036854775808}})",
         "invalid value: integer `9223372036854775808`"},
        {"[]", "expected a map of records"},
        {R"({"a": 1})", "expected a record"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : cases) {
        testing::write_file(local(), c.text);
        // Without renaming, the damaged file stays where it is and the next case simply overwrites
        // it.
        auto state = load_folder_cull_state(folder().string(), false);
        ASSERT_FALSE(state.ok()) << c.text;
        EXPECT_THAT(state.error().message(), StartsWith("File " + local().string() + " bị hỏng: "));
        EXPECT_THAT(state.error().message(), HasSubstr(c.fault)) << c.text;
    }
    // A repeated photo id keeps the later record; an empty object is the empty map.
    testing::write_file(local(),
                        R"({"a": {"stars": 1, "pick_flag": 0, "color_label": "", "quick_bin": 0},
  "a": {"stars": 4, "pick_flag": 1, "color_label": "red", "quick_bin": 3, "updated_ms": 9}})");
    // A repeated member inside a record is a fault, but a repeated photo id is not: the second "a"
    // replaces the first entirely, including its time of 9.
    auto later = load_folder_cull_state(folder().string(), false);
    ASSERT_TRUE(later.ok()) << later.error().message();
    EXPECT_EQ(*later, (FolderCullState{{"a", {4, 1, "Red", 3, "", 9}}}));
    testing::write_file(local(), std::string_view(" {}\n"));
    auto empty = load_folder_cull_state(folder().string(), false);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

// The two copies carry different star counts, so the number read back tells which file was chosen.
TEST_F(CullStateFiles, TheNewerCopyIsReadAndADamagedOneMovedAside) {
    const auto record = [](int stars) {
        return "{\"p\": {\"stars\": " + std::to_string(stars) +
               ", \"pick_flag\": 0, \"color_label\": \"\", \"quick_bin\": 0}}";
    };
    // Gives -1 when the load fails or holds no "p", a value no stored star count can have.
    const auto stars_read = [&] {
        auto state = load_folder_cull_state(folder().string(), false);
        EXPECT_TRUE(state.ok()) << state.error().message();
        return state.ok() && state->contains("p") ? int(state->at("p").stars) : -1;
    };
    // Neither file: empty, and nothing appears in the photo folder.
    fs::create_directories(folder());
    EXPECT_EQ(stars_read(), -1);
    // `is_empty` throws for a missing path, so the folder is created first. The check shows that a
    // load does not create `.tavo_cache`.
    EXPECT_TRUE(fs::is_empty(folder()));

    testing::write_file(local(), record(1));
    testing::write_file(app(), record(2));
    testing::set_mtime(local(), 1700000000);
    testing::set_mtime(app(), 1700000001);
    // The three steps narrow the gap from one second to one nanosecond to none. Comparing whole
    // seconds or milliseconds would read the folder's file in the second step and fail there.
    EXPECT_EQ(stars_read(), 2) << "app copy one second newer";
    testing::set_mtime(app(), 1700000000, 1);
    EXPECT_EQ(stars_read(), 2) << "app copy one nanosecond newer";
    testing::set_mtime(app(), 1700000000);
    EXPECT_EQ(stars_read(), 1) << "equal times read the folder's file";
    fs::remove(local());
    EXPECT_EQ(stars_read(), 2) << "only the app copy";

    // The chosen, damaged copy is the one moved aside.
    testing::write_file(local(), record(1));
    // Sets the good file's time back to 1600000000, so the damaged app copy, written just now, is
    // the newer one and gets chosen.
    testing::set_mtime(local(), 1600000000);
    testing::write_file(app(), std::string_view("{\"p\": "));
    auto damaged = load_folder_cull_state(folder().string(), true);
    ASSERT_FALSE(damaged.ok());
    EXPECT_THAT(damaged.error().message(),
                MatchesRegex("File .*/cull_states/cull_[0-9a-f]{16}\\.json bị hỏng: .*Đã đổi tên "
                             "file hỏng thành .*\\.json\\.corrupt-[0-9]+ để giữ lại dữ liệu"));
    EXPECT_FALSE(fs::exists(app()));
    // With the damaged copy out of the way, the next load falls back to the folder's older file
    // and its one star.
    EXPECT_EQ(stars_read(), 1);
    // The moved file has a new name that `TearDown` does not know, so the whole `cull_states`
    // folder is emptied here.
    for (const auto& e : fs::directory_iterator(app().parent_path())) fs::remove(e.path());
}

// Follows a state into the app copy and back to the folder, with a non-ASCII name and a negative
// time to show that neither is changed on the way.
TEST_F(CullStateFiles, AFolderThatCannotBeWrittenSavesIntoTheAppCopy) {
    const FolderCullState state = {
        {"IMG_1.JPG", {4, 1, "Red", 2, "manual", 1718000000123}},
        {"sub/Ảnh 2.CR3", {0, -1, "", 0, "auto", -5}},
    };
    // A file where `.tavo_cache` belongs makes the folder unwritable for this purpose.
    testing::write_file(folder() / ".tavo_cache", std::string_view("not a folder"));
    ASSERT_TRUE(save_folder_cull_state(folder().string(), state).ok());
    EXPECT_TRUE(fs::is_regular_file(app()));
    auto loaded = load_folder_cull_state(folder().string(), true);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(*loaded, state);

    // Once the folder can be written again the app copy goes away.
    fs::remove(folder() / ".tavo_cache");
    ASSERT_TRUE(save_folder_cull_state(folder().string(), state).ok());
    // A leftover app copy could later count as the newer file and bring back old ratings, so a
    // successful save to the folder has to remove it.
    EXPECT_FALSE(fs::exists(app()));
    EXPECT_EQ(testing::read_file(local()), *serialize_folder_cull_state(state));
    EXPECT_THAT(testing::read_file(local()),
                HasSubstr("{\n    \"stars\": 4,\n    \"pick_flag\": 1,\n    \"color_label\": "
                          "\"Red\",\n    \"quick_bin\": 2,\n    \"rating_source\": \"manual\",\n"
                          "    \"updated_ms\": 1718000000123\n  }"));
    auto again = load_folder_cull_state(folder().string(), false);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, state);
}

// The message must hold both faults in the order of the attempts, the folder's file first and the
// app copy second.
TEST_F(CullStateFiles, BothWritesFailingReportsBoth) {
    testing::write_file(folder() / ".tavo_cache", std::string_view("not a folder"));
    // A folder in the app copy's place makes that write fail too.
    fs::create_directories(app() / "x");
    auto saved = save_folder_cull_state(folder().string(), {{"a", {}}});
    ASSERT_FALSE(saved.ok());
    EXPECT_THAT(saved.error().message(),
                MatchesRegex("Không tạo được thư mục .*/Shoots/\\.tavo_cache: Not a directory "
                             "\\(os error 20\\); Không ghi được .*/cull_[0-9a-f]{16}\\.json: .*"));
    // The folder `x` inside keeps `TearDown` from removing this path, and left in place it would
    // block later writes to the same app copy.
    fs::remove_all(app());
}

// The photo list gets an empty map instead of an error, so the standard error stream is the only
// place where the fault shows.
TEST_F(CullStateFiles, APhotoListLoadReportsAndCarriesOn) {
    testing::write_file(local(), std::string_view("{broken"));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(try_load_folder_cull_state(folder().string()).empty());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                StartsWith("[tavo] File " + local().string() + " bị hỏng: "));
    // This load never renames, so the damaged file is still there with its data.
    EXPECT_TRUE(fs::exists(local()));
    // Pins the app copy's location and name; if either changed, copies saved earlier would no
    // longer be found.
    EXPECT_EQ(global_cull_state_path(folder().string()),
              testing::test_home() / ".tavo_raw/cull_states" /
                  ("cull_" + folder_key(folder().string()) + ".json"));
}

// Compares whole files byte for byte, including the lack of a final newline. INT64_MIN as the time
// checks that the lowest value is written in full as an integer.
TEST_F(CullStateFiles, OneRatingIsWrittenAsTheTenLineLayout) {
    ASSERT_TRUE(save_folder_cull_state(folder().string(),
                                       {{"IMG_1.CR3", {3, -1, "Red", 2, "manual", INT64_MIN}}})
                    .ok());
    EXPECT_EQ(testing::read_file(local()),
              "{\n"
              "  \"IMG_1.CR3\": {\n"
              "    \"stars\": 3,\n"
              "    \"pick_flag\": -1,\n"
              "    \"color_label\": \"Red\",\n"
              "    \"quick_bin\": 2,\n"
              "    \"rating_source\": \"manual\",\n"
              "    \"updated_ms\": -9223372036854775808\n"
              "  }\n"
              "}");
    // An empty state still writes a file, holding just `{}`, rather than removing it.
    ASSERT_TRUE(save_folder_cull_state(folder().string(), {}).ok());
    EXPECT_EQ(testing::read_file(local()), "{}");

    // Names are escaped only where JSON must; other characters stay UTF-8.
    const FolderCullState odd = {{"a\"b\\c\td\x1f", {}}, {"Ảnh cưới.CR3", {}}};
    ASSERT_TRUE(save_folder_cull_state(folder().string(), odd).ok());
    const std::string text = testing::read_file(local());
    EXPECT_THAT(text, HasSubstr(R"("a\"b\\c\td\u001f": {)"));
    EXPECT_THAT(text, HasSubstr("\"Ảnh cưới.CR3\": {"));
    auto back = load_folder_cull_state(folder().string(), false);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->size(), 2u);
}

// The mark is the later of the wall clock and the rating clock, so pushing the rating clock ahead
// makes the expected value exact, however long the save takes.
TEST_F(CullStateFiles, ASuccessfulSaveRaisesTheWriteMarkAndAFailedOneLeavesIt) {
    // The rating clock an hour ahead of the wall clock: the mark follows the clock.
    const std::int64_t ahead = rating_clock().take(wall_clock_ms() + 3'600'000);
    ASSERT_TRUE(save_folder_cull_state(folder().string(), {{"a", {}}}).ok());
    EXPECT_EQ(last_cull_state_write_ms(), ahead);

    // The first save made `.tavo_cache` a real folder, so it is removed before a plain file takes
    // its place and blocks the write.
    const std::int64_t before = last_cull_state_write_ms();
    fs::remove_all(folder() / ".tavo_cache");
    testing::write_file(folder() / ".tavo_cache", std::string_view("not a folder"));
    fs::create_directories(app() / "x");
    // Moves the rating clock another hour past the mark. Without this, a failed save that raised
    // the mark by mistake could set the same value and go unnoticed.
    rating_clock().take(wall_clock_ms() + 7'200'000);
    EXPECT_FALSE(save_folder_cull_state(folder().string(), {{"a", {}}}).ok());
    EXPECT_EQ(last_cull_state_write_ms(), before);
    fs::remove_all(app());

    // Through the app copy it counts as a save too; the mark never moves back.
    ASSERT_TRUE(save_folder_cull_state(folder().string(), {{"a", {}}}).ok());
    // `.tavo_cache` is still a plain file, so this save went to the app copy, and the mark now
    // catches up with the stamp taken before the failed save.
    EXPECT_EQ(last_cull_state_write_ms(), last_rating_stamp_ms());
    raise_last_cull_state_write_ms(5);
    EXPECT_EQ(last_cull_state_write_ms(), last_rating_stamp_ms());
}

// A stamp is the reading itself if that is later than the last stamp, and otherwise the last stamp
// plus one. After 1002 a reading of 999 gives 1003; 5000 is taken as it is, and 4000 then gives
// 5001.
TEST(RatingClock, StampsStrictlyIncreaseWhateverTheWallClockDoes) {
    RatingClock clock;
    EXPECT_EQ(clock.last(), 0);
    const std::int64_t readings[] = {1000, 1000, 1000, 999, 0, -50, 5000, 4000, 5001};
    const std::int64_t expected[] = {1000, 1001, 1002, 1003, 1004, 1005, 5000, 5001, 5002};
    for (std::size_t i = 0; i < std::size(readings); ++i) {
        EXPECT_EQ(clock.take(readings[i]), expected[i]) << i;
    }
    EXPECT_EQ(clock.last(), 5002);
    // At the top of the range the stamp stays there rather than wrapping round.
    RatingClock top;
    const auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(top.take(max), max);
    // Adding one to the largest value would overflow, so this is the one place where a stamp
    // repeats.
    EXPECT_EQ(top.take(0), max);

    // Many threads: every stamp handed out once.
    RatingClock shared;
    // Sized before the threads start, so the references they hold stay valid, and each thread
    // appends only to its own vector.
    std::vector<std::vector<std::int64_t>> taken(8);
    std::vector<std::thread> threads;
    for (auto& mine : taken) {
        threads.emplace_back([&shared, &mine] {
            // The constant reading of 42 forces every stamp after the first to come from the last
            // one plus one, where two threads could most easily get the same number.
            for (int i = 0; i < 500; ++i) mine.push_back(shared.take(42));
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::int64_t> all;
    for (const auto& mine : taken) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    // `adjacent_find` on sorted values finds any duplicate. With 8 * 500 = 4000 different stamps
    // starting at 42, the largest must be 4041, so none was skipped either.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.back(), 42 + 8 * 500 - 1);
    const std::int64_t first = next_rating_stamp();
    EXPECT_GT(first, 0);
    // Holds because the threads above have been joined and used their own clock; another thread
    // taking stamps here could move the last one on.
    EXPECT_EQ(last_rating_stamp_ms(), first);
    EXPECT_GT(next_rating_stamp(), first);
}

// Equal times keep the stored rating. Negative times are ordered like any others, and a key with
// no rating takes even -7, so absence does not count as time 0.
TEST(CullState, ARatingReplacesOnlyAnOlderOne) {
    struct Case {
        std::optional<std::int64_t> stored;
        std::int64_t incoming;
        bool replaced;
    } cases[] = {
        {1000, 1000, false},      {1000, 1001, true},     {1000, 999, false},
        {std::nullopt, -7, true}, {-1, INT64_MIN, false}, {INT64_MIN, -1, true},
    };
    for (const auto& c : cases) {
        FolderCullState state;
        if (c.stored) state["IMG_1"] = {1, 0, "", 0, "stored", *c.stored};
        state["other"] = {5, 1, "Red", 0, "manual", 1};
        insert_rating_if_newer(state, "IMG_1", {4, 1, "Green", 0, "incoming", c.incoming});
        EXPECT_EQ(state.at("IMG_1").rating_source, c.replaced ? "incoming" : "stored")
            << c.incoming;
        // The neighbouring entry, whose time of 1 is older than some of the incoming ones, must
        // stay untouched.
        EXPECT_EQ(state.at("other").stars, 5);
    }
}

// Checks which spellings of a folder share a mutex, and then that holding it across load, change
// and save is enough to keep ratings from several threads.
TEST_F(CullStateFiles, SavesOfOneFolderThroughItsLockLoseNoRating) {
    FolderLockTable table;
    // Spellings of one folder share a lock; other folders, letter case included, do not.
    std::mutex& lock = table.lock_for(folder().string());
    EXPECT_EQ(&table.lock_for(" " + folder().string() + "//"), &lock);
    EXPECT_NE(&table.lock_for("/photos/shoot"), &table.lock_for("/Photos/Shoot"));
    // The same name with é as a letter plus a combining accent and as a single character; both
    // must lead to one mutex.
    EXPECT_EQ(&table.lock_for("/Photos/Cafe\xCC\x81"), &table.lock_for("/Photos/Caf\xC3\xA9"));
    // Six lookups so far have made four entries: the test folder, the two letter cases of the
    // shoot folder, and the café folder.
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(&folder_cull_state_locks().lock_for("/x"),
              &folder_cull_state_locks().lock_for("/x/"));

    // Each thread adds its own ratings by load, change, save: none is lost.
    constexpr int kThreads = 6;
    constexpr int kSaves = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSaves; ++i) {
                // A save replaces the whole file, so a thread that loaded before another's save
                // would erase that rating. The trailing slash makes the threads use another
                // spelling of the folder than the load does.
                std::lock_guard held(table.lock_for(folder().string() + "/"));
                auto state = load_folder_cull_state(folder().string(), false);
                // A failed `ASSERT` here returns from the lambda and so ends only this thread; the
                // final count then shows the missing ratings.
                ASSERT_TRUE(state.ok());
                (*state)[fmt::format("t{}-{}.jpg", t, i)] = {1, 1,        "",
                                                             0, "manual", next_rating_stamp()};
                ASSERT_TRUE(save_folder_cull_state(folder().string(), *state).ok());
            }
        });
    }
    for (auto& th : threads) th.join();
    auto final_state = load_folder_cull_state(folder().string(), false);
    ASSERT_TRUE(final_state.ok());
    // 6 threads with 15 ratings each, under names that do not repeat, leave 90 entries.
    EXPECT_EQ(final_state->size(), static_cast<std::size_t>(kThreads * kSaves));

    // A holder that fails leaves the lock usable.
    try {
        std::lock_guard held(table.lock_for(folder().string()));
        throw std::runtime_error("failed while holding");
    } catch (const std::runtime_error&) {
    }
    // `try_lock` is allowed here only because unwinding has already released the mutex; a thread
    // must not call it on a `std::mutex` it holds. The unlock that follows matters too, as the
    // table must not be destroyed with a locked mutex.
    EXPECT_TRUE(table.lock_for(folder().string()).try_lock());
    table.lock_for(folder().string()).unlock();
}

}  // namespace
}  // namespace tavo::desktop
