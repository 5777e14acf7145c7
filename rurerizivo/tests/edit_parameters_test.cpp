// Edit parameters of the catalog images loaded by the sqlite3 shell, the orientation codes and
// the capture-time form.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/edit_parameters.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::rurerizivo {
namespace {

using base::log::Level;
using ::testing::HasSubstr;

// These tests follow catalog text into typed edit parameters: orientation codes into numbers,
// capture times into zoneless date-times, and the settings text into JSON. The first two
// conversions are tested alone, then edit_parameters_for_image is run on catalog rows that combine
// them. A settings text that is missing or cannot be parsed fails the call, while a bad
// orientation or capture time only degrades that one fact. This helper prints a capture time, or
// "absent", so that expected results can be written as plain strings.
std::string show(const std::optional<LocalDateTime>& time) {
    if (!time) return "absent";
    // The local time is formatted as if it were UTC. The +00:00 in the expected strings comes from
    // this step and says nothing about a zone in the catalog.
    return base::format_rfc3339(base::Timestamp(time->time_since_epoch()));
}

TEST(OrientationFromLrcat, MapsTheEightCodesExactly) {
    const std::vector<std::pair<std::string, int>> codes = {
        {"AB", 1}, {"BA", 2}, {"CD", 3}, {"DC", 4}, {"CB", 5}, {"BC", 6}, {"AD", 7}, {"DA", 8}};
    for (const auto& [code, value] : codes) EXPECT_EQ(orientation_from_lrcat(code).value(), value);
    // The lookup takes whole codes only. Lower case, extra or missing letters, and a pair such as
    // "BB" made of known letters are all refused, and the message quotes the input.
    for (const char* bad : {"ab", "ABC", "A", "", "BB"}) {
        auto mapped = orientation_from_lrcat(bad);
        ASSERT_FALSE(mapped.ok());
        EXPECT_EQ(mapped.error().message(), fmt::format("Unrecognized orientation: '{}'", bad));
    }
}

TEST(CaptureTime, ParsesTheCatalogFormOnly) {
    // Spaces around the parts and single digits are accepted, and a long fraction comes out with
    // nine digits. The T must be a capital, a zone suffix is refused, a point needs digits after
    // it, and the date and hour must exist: neither February 30 nor hour 24 does.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2019-05-04T12:34:56.78", "2019-05-04T12:34:56.780+00:00"},
        {"2019-05-04T12:34:56", "2019-05-04T12:34:56+00:00"},
        {"2019-05-04T12:34:56.123456789123", "2019-05-04T12:34:56.123456789+00:00"},
        {" 2019 - 05 - 04 T 12 : 34 : 56  ", "2019-05-04T12:34:56+00:00"},
        {"2019-5-4T1:2:3", "2019-05-04T01:02:03+00:00"},
        {"2019-05-04 12:34:56", "absent"},
        {"2019-05-04T12:34:56Z", "absent"},
        {"2019-05-04T12:34:56+02:00", "absent"},
        {"2019-02-30T12:00:00", "absent"},
        {"2019-05-04T24:00:00", "absent"},
        {"2019-05-04T12:34:56.", "absent"},
        {"2019-05-04t12:34:56", "absent"},
        {"", "absent"},
        {"9999999-01-01T00:00:00", "absent"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(show(parse_capture_time(text)), expected) << text;
    }
}

// Adds four images to the small catalog, all on root file 100, whose settings texts differ in how
// they can be read: 1010 is cut off, 1011 names functions, 1012 never sets s, and 1013 calls
// string functions.
class EditParameters : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::load_small_catalog(catalog_);
        testing::run_sql(catalog_,
                         "INSERT INTO Adobe_images VALUES (1010, 'G10', 100, 'RAW', "
                         "-63113817600, 'ab', '2019-05-04 12:34:56', NULL, 0, '', 1.0, 3);"
                         "INSERT INTO Adobe_imageDevelopSettings VALUES (10, 1010, 's = {');"
                         "INSERT INTO Adobe_images VALUES (1011, 'G11', 100, 'RAW', "
                         "-63113817600, 'DA', NULL, NULL, 0, '', 1.0, 3);"
                         "INSERT INTO Adobe_imageDevelopSettings VALUES (11, 1011, "
                         "'s = { f = print or tostring }');"
                         "INSERT INTO Adobe_images VALUES (1012, 'G12', 100, 'RAW', "
                         "-63113817600, 'ab', 'x', NULL, 0, '', 1.0, 3);"
                         "INSERT INTO Adobe_imageDevelopSettings VALUES (12, 1012, 'y = 1');"
                         "INSERT INTO Adobe_images VALUES (1013, 'G13', 100, 'RAW', "
                         "-63113817600, 'AB', NULL, NULL, 0, '', 1.0, 3);"
                         "INSERT INTO Adobe_imageDevelopSettings VALUES (13, 1013, "
                         "'s = { x = string.gsub(string.rep(\"a\", 3000), "
                         "string.rep(\"a-\", 40) .. \"b\", \"\") }');");
        // Opened after the rows are written. If this fails, the fatal assertion stops the test
        // body from using an empty connection_.
        auto opened = lrcat_query::LrcatConnection::open(catalog_);
        ASSERT_TRUE(opened.ok()) << opened.error().chain();
        connection_.emplace(std::move(opened).value());
    }
    lrcat_query::LrcatConnection& db() { return *connection_; }

    // Declaration order matters: catalog_ is built from dir_, and connection_, being last, is
    // destroyed before both.
    base::testing::TempDir dir_{"rurerizivo"};
    std::filesystem::path catalog_ = dir_ / "Catalog.lrcat";
    std::optional<lrcat_query::LrcatConnection> connection_;
};

TEST_F(EditParameters, OfTheFixtureImages) {
    auto first = edit_parameters_for_image(db(), 1000);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    // The value of s becomes a JSON object, with its numbers kept as written: 0.35 stays a
    // fraction and 5500 a whole number.
    EXPECT_EQ(first->develop_settings.dump(), R"({"Exposure2012":0.35,"Temperature":5500})");
    // Catalog times count seconds from 2001-01-01 UTC. Image 1000 holds 600002000 here and
    // 600000000 for the modification, so the two results lie 2000 seconds, or 33 minutes 20
    // seconds, apart.
    EXPECT_EQ(base::format_rfc3339(*first->last_developed), "2020-01-06T11:13:20+00:00");
    EXPECT_EQ(base::format_rfc3339(*first->last_modified), "2020-01-06T10:40:00+00:00");
    EXPECT_EQ(show(first->capture_time), "2019-05-04T12:34:56.780+00:00");
    EXPECT_EQ(first->orientation, 1);

    auto second = edit_parameters_for_image(db(), 1001);
    ASSERT_TRUE(second.ok()) << second.error().chain();
    EXPECT_EQ(second->develop_settings.dump(), R"({"ConvertToGrayscale":true})");
    EXPECT_EQ(show(second->capture_time), "2019-05-04T12:35:10+00:00");
    // The row's code is "BC", the sixth of the eight.
    EXPECT_EQ(second->orientation, 6);

    auto third = edit_parameters_for_image(db(), 1002);
    ASSERT_TRUE(third.ok()) << third.error().chain();
    // An empty table gives an empty object, not null.
    EXPECT_EQ(third->develop_settings.dump(), "{}");
    EXPECT_EQ(third->last_developed, std::nullopt);
}

TEST_F(EditParameters, ErrorChainsAndDegradedFacts) {
    // The chain runs from the outer step to its cause, so the caller sees both which read failed
    // and why.
    auto missing = edit_parameters_for_image(db(), 4242);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(), "Failed to fetch develop settings text: No such a row");

    base::log::ScopedCapture capture;
    auto broken = edit_parameters_for_image(db(), 1010);
    ASSERT_FALSE(broken.ok());
    // The outer message carries the settings text itself; the reason for the refusal sits in the
    // cause below it.
    EXPECT_EQ(broken.error().message(), "Failed to parse edit parameters: s = {");
    // Fatal, because the next check dereferences the cause.
    ASSERT_NE(broken.error().cause(), nullptr);
    EXPECT_THAT(broken.error().cause()->message(), HasSubstr("Failed to evaluate Lua table: "));

    auto function = edit_parameters_for_image(db(), 1011);
    ASSERT_FALSE(function.ok());
    // The braces are complete this time, so it is the value that is refused. The error gives the
    // line and the first name that is not a literal, here print.
    EXPECT_THAT(function.error().chain(),
                HasSubstr("Failed to parse edit parameters: s = { f = print or tostring }: "
                          "Failed to evaluate Lua table: line 1: 'print' is not a literal "
                          "value"));

    // A text that would search for ever is read, never run: it is outside the grammar of
    // literals like any other code.
    auto hostile = edit_parameters_for_image(db(), 1013);
    ASSERT_FALSE(hostile.ok());
    EXPECT_THAT(hostile.error().chain(), HasSubstr("Failed to parse edit parameters: s = { x = "));
    EXPECT_THAT(hostile.error().chain(), HasSubstr("Failed to evaluate Lua table: "));
    // The error names string, the first word after "x = ", so reading stops before the calls and
    // their arguments matter.
    EXPECT_THAT(hostile.error().chain(), HasSubstr("'string' is not a literal value"));

    // The text "y = 1" parses but leaves s unset, which gives null settings and no error.
    auto no_settings = edit_parameters_for_image(db(), 1012);
    ASSERT_TRUE(no_settings.ok()) << no_settings.error().chain();
    EXPECT_TRUE(no_settings->develop_settings.is_null());
    // The code "ab" is unknown, so the orientation falls back to 1, the number that "AB" maps to,
    // and a warning records the reason.
    EXPECT_EQ(no_settings->orientation, 1);
    // The stored capture time "x" does not parse and is simply left empty.
    EXPECT_EQ(no_settings->capture_time, std::nullopt);
    EXPECT_TRUE(capture->contains(
        Level::Warn,
        "Failed to map .lrcat orientation to rotation: Unrecognized orientation: 'ab'"));
}

}  // namespace
}  // namespace tavo::rurerizivo
