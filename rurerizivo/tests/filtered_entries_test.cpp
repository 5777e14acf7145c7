// The WHERE conditions built from filters, folders and collections, and the two summaries of
// `filter_images` on index databases written by the test.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "rurerizivo/lrcat_query/filtered_entries.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/tests/support/index_fixture.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using C = LrcatColorLabel;
using Container = LrcatImageContainer;

// Fixes the exact SQL text that build_where_clause and its helpers produce, then checks what
// filter_images answers on small index databases. The clause tests compare strings, so a changed
// order or spacing fails them even where the SQL means the same. The FilterImages fixture writes
// four images and three collection memberships and opens one connection, through which its run
// method sends a choice of folders, collections and filters. What comes back is a count of
// distinct images and a latest edit time, and the two follow different parts of the choice.
std::string red_tests() {
    // One test per locale in the order of color_label_locales, from de-DE's Rot to zh-TW's 紅色,
    // with the English name last: 15 locales make 16 tests. The words are written out by hand, so
    // a changed translation of Red fails here.
    return "color_labels LIKE '%Rot%' OR color_labels LIKE '%Roja%' OR "
           "color_labels LIKE '%Rouge%' OR color_labels LIKE '%Rossa%' OR "
           "color_labels LIKE '%レッド%' OR color_labels LIKE '%빨강%' OR "
           "color_labels LIKE '%Rød%' OR color_labels LIKE '%Rood%' OR "
           "color_labels LIKE '%Czerwony%' OR color_labels LIKE '%Vermelho%' OR "
           "color_labels LIKE '%Красный%' OR color_labels LIKE '%Röd%' OR "
           "color_labels LIKE '%สีแดง%' OR color_labels LIKE '%红色%' OR "
           "color_labels LIKE '%紅色%' OR color_labels LIKE '%Red%'";
}

// Each group of conditions is wrapped in parentheses before the groups are joined with AND.
// Without them AND would bind tighter than the ORs inside a group and change what the clause
// selects.
TEST(WhereClause, IsBuiltFromFixedFragmentsInOrder) {
    struct Case {
        std::optional<ExtraCondition> extra;
        std::vector<Container> containers;
        LrcatFilteringOptions filters;
        std::string expected;
    };
    LrcatFilteringOptions no_color;
    no_color.color_labels = {C::NoColor};
    LrcatFilteringOptions red;
    red.color_labels = {C::Red};
    LrcatFilteringOptions red_blue;
    red_blue.color_labels = {C::Red, C::Blue};
    LrcatFilteringOptions stars;
    stars.star_ratings = {LrcatStarRating::NoStar, LrcatStarRating::OneStar};
    LrcatFilteringOptions rejected;
    rejected.picked_status = {LrcatPickedStatus::Rejected};
    LrcatFilteringOptions no_file;
    // False sets no condition, the same as leaving the option unset; it does not ask for images
    // whose files are missing.
    no_file.file_or_smart_preview_exists = false;
    LrcatFilteringOptions four_groups;
    four_groups.star_ratings = {LrcatStarRating::NoStar, LrcatStarRating::FiveStars};
    four_groups.picked_status = {LrcatPickedStatus::Flagged};
    four_groups.colour_type = LrcatColourType::BW;
    LrcatFilteringOptions rest;
    rest.history_steps = LrcatHistoryStepFilter::EditedAndExported;
    rest.file_or_smart_preview_exists = true;
    // Colour demands that both monochrome columns differ from 1. In SQL a comparison with NULL is
    // not true, so a row with NULL in either column is not matched.
    rest.colour_type = LrcatColourType::Colour;
    LrcatFilteringOptions edited;
    edited.history_steps = LrcatHistoryStepFilter::Edited;

    // Blue is assembled from the translation function itself, so it checks the order and joining
    // of the tests and not the words. Each locale's piece ends in OR, which the closing English
    // test completes.
    const std::string blue_tests = [] {
        std::string text;
        for (const auto locale : color_label_locales()) {
            text +=
                fmt::format("color_labels LIKE '%{}%' OR ", translate_color_label("Blue", locale));
        }
        return text + "color_labels LIKE '%Blue%'";
    }();

    // An empty choice gives TRUE, so the text can follow WHERE without a special case. In the last
    // case both the extra condition and the filter ask for a file or preview, and both stay, told
    // apart by the order of their columns.
    const std::vector<Case> cases = {
        {std::nullopt, {}, {}, "TRUE"},
        {ExtraCondition::FileOrSmartPreviewExists,
         {},
         {},
         "(file_exists == 1 OR smart_preview_exists == 1)"},
        {std::nullopt, {}, no_color, "(color_labels == '')"},
        {std::nullopt, {}, red, "(" + red_tests() + ")"},
        {std::nullopt, {}, red_blue, "(" + red_tests() + " OR " + blue_tests + ")"},
        {std::nullopt, {}, stars, "(rating IS NULL OR rating == 1)"},
        {std::nullopt, {}, rejected, "(pick_status == -1)"},
        {std::nullopt, {}, no_file, "TRUE"},
        {std::nullopt, {}, edited, "(edit_count > 0)"},
        {std::nullopt,
         {Container::folder(12)},
         four_groups,
         "(folder_id == 12) AND (rating IS NULL OR rating == 5) AND (pick_status == 1) AND "
         "(is_native_monochrome == 1 OR is_edited_monochrome == 1)"},
        {ExtraCondition::FileOrSmartPreviewExists,
         {Container::folder(3), Container::collection(7), Container::folder(-2)},
         rest,
         "(file_exists == 1 OR smart_preview_exists == 1) AND "
         "(folder_id == 3 OR collection_id == 7 OR folder_id == -2) AND "
         "(edit_count > 0 AND export_count > 0) AND "
         "(smart_preview_exists == 1 OR file_exists == 1) AND "
         "(is_native_monochrome != 1 AND is_edited_monochrome != 1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_where_clause(c.extra, c.containers, c.filters), c.expected);
    }
}

TEST(WhereClause, ContainerAndIdClauses) {
    // With nothing to join, the helpers return no clause at all, unlike build_where_clause with
    // its TRUE, so a caller must handle the missing value.
    EXPECT_EQ(container_clause({}), std::nullopt);
    EXPECT_EQ(container_clause({Container::folder(12)}), "(folder_id == 12)");
    EXPECT_EQ(container_clause({Container::folder(3), Container::collection(7)}),
              "(folder_id == 3 OR collection_id == 7)");
    EXPECT_EQ(id_disjunction_clause("id", {}), std::nullopt);
    EXPECT_EQ(id_disjunction_clause("id", {4, 9}), "(id == 4 OR id == 9)");
    EXPECT_EQ(id_disjunction_clause("image_id", {-1}), "(image_id == -1)");
}

// The match is exact in both locale and name: de, de-AT and DE-de are not de-DE, and red is not
// Red. A name that finds no translation comes back unchanged, as Orange does.
TEST(ColorLabels, TranslateByExactLocaleAndName) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Red", "zh-TW", "紅色"},          {"Red", "de-DE", "Rot"},
        {"Purple", "ru-RU", "Фиолетовый"}, {"Green", "ko-KR", "초록"},
        {"Blue", "th-TH", "สีน้ำเงิน"},       {"Yellow", "pl-PL", "Żółty"},
        {"Red", "de-AT", "Red"},           {"Red", "de", "Red"},
        {"Red", "en-US", "Red"},           {"red", "de-DE", "red"},
        {"Orange", "fr-FR", "Orange"},     {"Red", "DE-de", "Red"},
    };
    for (const auto& [name, locale, expected] : cases) {
        EXPECT_EQ(translate_color_label(name, locale), expected) << name << " " << locale;
    }
    EXPECT_EQ(color_label_locales().size(), 15u);
    EXPECT_EQ(color_label_locales().front(), "de-DE");
    EXPECT_EQ(color_label_locales().back(), "zh-TW");
}

class FilterImages : public ::testing::Test {
  protected:
    // The latest edit of all is image 4's 610000000, in folder 11, while within folder 10 it is
    // image 2's 600003000. Each pair at the end is a collection and an image, so image 1 appears
    // in both 20 and 21.
    void SetUp() override {
        using testing::IndexImage;
        // Folder 10: three images, two in collection 20 (one of them also in 21). Folder 11:
        // one rejected monochrome image.
        testing::write_index_db(index_,
                                {
                                    {.image_id = 1,
                                     .folder_id = 10,
                                     .color_labels = "Rot",
                                     .rating = 5,
                                     .pick_status = 1,
                                     .edit_count = 2,
                                     .export_count = 1,
                                     .last_history_step_timestamp = 600002000.0},
                                    {.image_id = 2,
                                     .folder_id = 10,
                                     .color_labels = "",
                                     .edit_count = 1,
                                     .last_history_step_timestamp = 600003000.0,
                                     .file_exists = 0},
                                    {.image_id = 3,
                                     .folder_id = 10,
                                     .color_labels = "Blue",
                                     .rating = 3,
                                     .file_exists = 0},
                                    {.image_id = 4,
                                     .folder_id = 11,
                                     .pick_status = -1,
                                     .last_history_step_timestamp = 610000000.0,
                                     .smart_preview_exists = 1,
                                     .file_exists = 0,
                                     .is_native_monochrome = 1},
                                },
                                {{20, 1}, {20, 2}, {21, 1}});
        auto opened = LrcatConnection::open(index_);
        ASSERT_TRUE(opened.ok()) << opened.error().chain();
        // The connection sits in an optional because it can be opened only once the database is
        // written. A failed assertion above ends SetUp, and gtest then skips the test body.
        connection_.emplace(std::move(opened).value());
    }

    // gtest's ASSERT macros need a function returning void, so failure is recorded with EXPECT and
    // a count of -1 is returned, which no case expects.
    LrcatFilteredImages run(const std::vector<Container>& containers,
                            const LrcatFilteringOptions& filters) {
        auto result = filter_images(*connection_, containers, filters);
        EXPECT_TRUE(result.ok()) << result.error().chain();
        return result.ok() ? *result : LrcatFilteredImages{-1, std::nullopt};
    }

    base::testing::TempDir dir_{"rurerizivo"};
    fs::path index_ = dir_ / "index.db";
    std::optional<LrcatConnection> connection_;
};

TEST_F(FilterImages, CountsDistinctImagesAndTheLatestEditOfTheChoice) {
    LrcatFilteringOptions red;
    red.color_labels = {C::Red};
    LrcatFilteringOptions present;
    present.file_or_smart_preview_exists = true;
    LrcatFilteringOptions bw;
    bw.colour_type = LrcatColourType::BW;
    LrcatFilteringOptions unrated;
    unrated.star_ratings = {LrcatStarRating::NoStar};

    struct Case {
        std::vector<Container> containers;
        LrcatFilteringOptions filters;
        std::int64_t count;
        std::optional<double> time;
    };
    // For collections 20 and 21 the memberships give images 1, 2 and 1 again, hence a count of 2.
    // Red in folder 10 matches image 1 alone, edited at 600002000, yet the time stays at image 2's
    // 600003000. The presence filter keeps image 1 for its file and image 4 for its smart preview.
    const std::vector<Case> cases = {
        // Image 1 joins two memberships but counts once.
        {{}, {}, 4, 610000000.0},
        {{Container::folder(10)}, {}, 3, 600003000.0},
        {{Container::collection(20), Container::collection(21)}, {}, 2, 600003000.0},
        // "Rot" is the German red; the filter restricts the count, never the time.
        {{Container::folder(10)}, red, 1, 600003000.0},
        {{}, present, 2, 610000000.0},
        {{}, bw, 1, 610000000.0},
        {{Container::folder(10)}, unrated, 1, 600003000.0},
        // Nothing in the folder: no images and no time, not an error.
        {{Container::folder(99)}, {}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = run(c.containers, c.filters);
        EXPECT_EQ(result.unique_images_count, c.count) << debug_text(c.filters);
        EXPECT_EQ(result.last_history_step_cf_absolute_time, c.time) << debug_text(c.filters);
    }
}

TEST_F(FilterImages, WorksThroughAnAttachedIndexToo) {
    auto other = LrcatConnection::open_read_write();
    ASSERT_TRUE(other.ok());
    auto attached = attach_lrcat_index_database(*other, index_);
    ASSERT_TRUE(attached.ok());
    // filter_images names its tables without a schema, as the error in the next test shows, so
    // SQLite can find them in an attached database.
    auto result = filter_images(*other, {Container::folder(11)}, {});
    ASSERT_TRUE(result.ok()) << result.error().chain();
    EXPECT_EQ(result->unique_images_count, 1);
}

TEST(FilterImagesErrors, NameTheStatementThatFailed) {
    auto empty = LrcatConnection::open_read_write();
    ASSERT_TRUE(empty.ok());
    auto no_tables = filter_images(*empty, {}, {});
    // The count is asked for first, so with no tables at all it is the count that fails.
    ASSERT_FALSE(no_tables.ok());
    EXPECT_EQ(no_tables.error().message(), "Failed to get image count");
    EXPECT_THAT(no_tables.error().chain(), HasSubstr("no such table: lrcat_images"));

    // An index without the history column answers the count but not the time.
    ASSERT_TRUE(execute_batch(*empty,
                              "CREATE TABLE lrcat_images (image_id, folder_id);"
                              "CREATE TABLE lrcat_collection_images (collection_id, image_id);"
                              "INSERT INTO lrcat_images VALUES (1, 10);")
                    .ok());
    // No filter was given, so the count needs no further columns and succeeds; the missing column
    // stops the time query.
    auto no_time = filter_images(*empty, {}, {});
    ASSERT_FALSE(no_time.ok());
    EXPECT_EQ(no_time.error().message(), "Failed to get last history step time");

    // A time stored as text is no time, and no failure either.
    ASSERT_TRUE(execute_batch(*empty,
                              "ALTER TABLE lrcat_images ADD COLUMN last_history_step_timestamp;"
                              "UPDATE lrcat_images SET last_history_step_timestamp = 'soon';")
                    .ok());
    // The new column has no declared type, so SQLite keeps 'soon' as text and does not convert it.
    auto text_time = filter_images(*empty, {}, {});
    ASSERT_TRUE(text_time.ok()) << text_time.error().chain();
    EXPECT_EQ(text_time->unique_images_count, 1);
    EXPECT_EQ(text_time->last_history_step_cf_absolute_time, std::nullopt);
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
