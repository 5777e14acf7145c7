/*
 * Tests how a folder's cull state is normalised, parsed, chosen between two copies and saved. One
 * copy lives inside the photo folder, the other in the app's own directory under a name derived
 * from the folder's path. Most tests write one or both files by hand, load through the public
 * functions and compare whole maps or error texts. The save tests block one location at a time to
 * force the fallback, then both to get a failure.
 */
#include "desktop/cull_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/state_files.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/test_home.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::TempDir;

TEST(CullState, ColorLabelsNormalizeToSixWordsOrNothing) {
    // Case and surrounding white space are ignored, including the non-ASCII spaces in the last
    // row, but a space inside a word is not: "g reen" gives nothing. "None" is a label of its own,
    // distinct from the empty result for unknown text.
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

// Each test gets its own fixture object and so its own m_tmp. The photo folder is only named here;
// a test that needs it on disk has to create it or write a file below it.
class CullStateFiles : public ::testing::Test {
  protected:
    fs::path folder() const { return m_tmp / "Shoots"; }
    fs::path local() const { return local_cull_state_path(folder()); }
    fs::path app() const { return global_cull_state_path(folder().string()); }

    void TearDown() override {
        std::error_code ec;
        // The app copy lies outside m_tmp, so it has to be removed separately. The error_code
        // overload keeps a missing file from throwing, but it also leaves a non-empty directory in
        // place without a word.
        fs::remove(app(), ec);
    }

    TempDir m_tmp;
};

TEST_F(CullStateFiles, RecordsAreCompletedOnLoad) {
    // Written by hand, as an older version or another tool might have.
    testing::write_file(local(), std::string_view(R"({
  "IMG_1.JPG": {"stars": 3, "pick_flag": 0, "color_label": " GREEN ", "quick_bin": 2},
  "sub/IMG_2.CR3": {"stars": 5, "pick_flag": -1, "color_label": "Orange", "quick_bin": 0,
                    "rating_source": "manual", "updated_ms": -7, "burst_group_id": 4},
  "IMG_3.JPG": {"stars": 0, "pick_flag": 1, "color_label": "none", "quick_bin": 255,
                "updated_ms": 1718000009999}
})"));
    // IMG_1.JPG has no updated_ms, so it takes the file's time in milliseconds: 1718000000 s and
    // 500000000 ns become 1718000000500.
    testing::set_mtime(local(), 1718000000, 500000000);

    auto state = load_folder_cull_state(folder().string(), true);
    ASSERT_TRUE(state.ok()) << state.error().message();
    // A stamp that is present is kept even when negative (-7). An unknown label such as "Orange"
    // becomes empty instead of failing the load, and the extra burst_group_id field is ignored.
    const FolderCullState expected = {
        {"IMG_1.JPG", {3, 0, "Green", 2, "", 1718000000500}},
        {"sub/IMG_2.CR3", {5, -1, "", 0, "manual", -7}},
        {"IMG_3.JPG", {0, 1, "None", 255, "", 1718000009999}},
    };
    EXPECT_EQ(*state, expected);
}

TEST_F(CullStateFiles, DamagedFilesAreRefusedWhole) {
    // The four required fields, all valid, so that a row built on them fails only for what it
    // appends.
    const std::string good = R"("stars": 1, "pick_flag": 0, "color_label": "", "quick_bin": 0)";
    struct Case {
        // A single bad field refuses the file. 1.0 is refused although it is whole, and
        // 9223372036854775808 is one above the largest signed 64-bit value. Even an unknown field
        // may not appear twice. In "{} {}" column 4 is the second opening brace; in "{" column 2
        // is just past the end.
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
        {"{} {}", "line 1, column 4"},
        {"{", "line 1, column 2"},
    };
    for (const auto& c : cases) {
        testing::write_file(local(), c.text);
        auto state = load_folder_cull_state(folder().string(), false);
        ASSERT_FALSE(state.ok()) << c.text;
        EXPECT_THAT(state.error().message(), StartsWith("File " + local().string() + " bị hỏng: "));
        EXPECT_THAT(state.error().message(), HasSubstr(c.fault)) << c.text;
    }
    // A repeated photo id keeps the later record; an empty object is the empty map.
    testing::write_file(local(),
                        R"({"a": {"stars": 1, "pick_flag": 0, "color_label": "", "quick_bin": 0},
  "a": {"stars": 4, "pick_flag": 1, "color_label": "red", "quick_bin": 3, "updated_ms": 9}})");
    auto later = load_folder_cull_state(folder().string(), false);
    ASSERT_TRUE(later.ok()) << later.error().message();
    // Every value comes from the second record, with nothing merged from the first, and its label
    // is still normalised.
    EXPECT_EQ(*later, (FolderCullState{{"a", {4, 1, "Red", 3, "", 9}}}));
    testing::write_file(local(), std::string_view(" {}\n"));
    auto empty = load_folder_cull_state(folder().string(), false);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST_F(CullStateFiles, TheNewerCopyIsReadAndADamagedOneMovedAside) {
    const auto record = [](int stars) {
        return "{\"p\": {\"stars\": " + std::to_string(stars) +
               ", \"pick_flag\": 0, \"color_label\": \"\", \"quick_bin\": 0}}";
    };
    const auto stars_read = [&] {
        auto state = load_folder_cull_state(folder().string(), false);
        EXPECT_TRUE(state.ok()) << state.error().message();
        // -1 means no record was found or the load failed; stars range from 0 to 255, so it can't
        // be mistaken for a rating.
        return state.ok() && state->contains("p") ? int(state->at("p").stars) : -1;
    };
    // Neither file: empty, and nothing appears in the photo folder.
    fs::create_directories(folder());
    EXPECT_EQ(stars_read(), -1);
    EXPECT_TRUE(fs::is_empty(folder()));

    testing::write_file(local(), record(1));
    testing::write_file(app(), record(2));
    testing::set_mtime(local(), 1700000000);
    testing::set_mtime(app(), 1700000001);
    EXPECT_EQ(stars_read(), 2) << "app copy one second newer";
    // The third argument is nanoseconds. Both files now share the same second, so a comparison in
    // whole seconds would see a tie and read 1 instead of 2.
    testing::set_mtime(app(), 1700000000, 1);
    EXPECT_EQ(stars_read(), 2) << "app copy one nanosecond newer";
    testing::set_mtime(app(), 1700000000);
    EXPECT_EQ(stars_read(), 1) << "equal times read the folder's file";
    fs::remove(local());
    EXPECT_EQ(stars_read(), 2) << "only the app copy";

    // The chosen, damaged copy is the one moved aside.
    testing::write_file(local(), record(1));
    // This old time makes the app copy, written next, the newer one and therefore the one chosen.
    testing::set_mtime(local(), 1600000000);
    testing::write_file(app(), std::string_view("{\"p\": "));
    auto damaged = load_folder_cull_state(folder().string(), true);
    ASSERT_FALSE(damaged.ok());
    // MatchesRegex has to match the entire message, so the note about the renamed file must close
    // it.
    EXPECT_THAT(damaged.error().message(),
                MatchesRegex("File .*/cull_states/cull_[0-9a-f]{16}\\.json bị hỏng: .*Đã đổi tên "
                             "file hỏng thành .*\\.json\\.corrupt-[0-9]+ để giữ lại dữ liệu"));
    EXPECT_FALSE(fs::exists(app()));
    // With the damaged copy renamed, its old path is free and the load falls back to the older
    // folder file.
    EXPECT_EQ(stars_read(), 1);
    // TearDown knows only the path app(), so the renamed copy is cleared here along with whatever
    // else is in that directory.
    for (const auto& e : fs::directory_iterator(app().parent_path())) fs::remove(e.path());
}

TEST_F(CullStateFiles, AFolderThatCannotBeWrittenSavesIntoTheAppCopy) {
    // The second record covers a photo id with a space and a non-ASCII letter, an empty label and
    // negative numbers, which must all survive the round trip.
    const FolderCullState state = {
        {"IMG_1.JPG", {4, 1, "Red", 2, "manual", 1718000000123}},
        {"sub/Ảnh 2.CR3", {0, -1, "", 0, "auto", -5}},
    };
    // A file where `.tavo_cache` belongs makes the folder unwritable for this purpose.
    testing::write_file(folder() / ".tavo_cache", std::string_view("not a folder"));
    // The save still reports success, because the app copy took the data.
    ASSERT_TRUE(save_folder_cull_state(folder().string(), state).ok());
    EXPECT_TRUE(fs::is_regular_file(app()));
    auto loaded = load_folder_cull_state(folder().string(), true);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(*loaded, state);

    // Once the folder can be written again the app copy goes away.
    fs::remove(folder() / ".tavo_cache");
    ASSERT_TRUE(save_folder_cull_state(folder().string(), state).ok());
    EXPECT_FALSE(fs::exists(app()));
    EXPECT_EQ(testing::read_file(local()), *serialize_folder_cull_state(state));
    // Comparing with the serializer alone would accept any layout it produced; this pins the
    // indentation and the field order as well.
    EXPECT_THAT(testing::read_file(local()),
                HasSubstr("{\n    \"stars\": 4,\n    \"pick_flag\": 1,\n    \"color_label\": "
                          "\"Red\",\n    \"quick_bin\": 2,\n    \"rating_source\": \"manual\",\n"
                          "    \"updated_ms\": 1718000000123\n  }"));
    auto again = load_folder_cull_state(folder().string(), false);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, state);
}

TEST_F(CullStateFiles, BothWritesFailingReportsBoth) {
    testing::write_file(folder() / ".tavo_cache", std::string_view("not a folder"));
    // A folder in the app copy's place makes that write fail too.
    fs::create_directories(app() / "x");
    auto saved = save_folder_cull_state(folder().string(), {{"a", {}}});
    ASSERT_FALSE(saved.ok());
    // The message gives the folder's failure first and the app copy's second, joined by a
    // semicolon, so neither cause hides the other.
    EXPECT_THAT(saved.error().message(),
                MatchesRegex("Không tạo được thư mục .*/Shoots/\\.tavo_cache: Not a directory "
                             "\\(os error 20\\); Không ghi được .*/cull_[0-9a-f]{16}\\.json: .*"));
    // app() is a non-empty directory here, which the plain remove in TearDown can't delete.
    fs::remove_all(app());
}

TEST_F(CullStateFiles, APhotoListLoadReportsAndCarriesOn) {
    testing::write_file(local(), std::string_view("{broken"));
    ::testing::internal::CaptureStderr();
    // This variant returns a plain map: a damaged file gives an empty one, and the fault goes to
    // stderr.
    EXPECT_TRUE(try_load_folder_cull_state(folder().string()).empty());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                StartsWith("[tavo] File " + local().string() + " bị hỏng: "));
    // The damaged file keeps its name here, unlike in the load above that moved it aside.
    EXPECT_TRUE(fs::exists(local()));
    // App copies share one flat directory, so the folder key in the file name is what ties a copy
    // to its folder.
    EXPECT_EQ(global_cull_state_path(folder().string()),
              testing::test_home() / ".tavo_raw/cull_states" /
                  ("cull_" + folder_key(folder().string()) + ".json"));
}

}  // namespace
}  // namespace tavo::desktop
