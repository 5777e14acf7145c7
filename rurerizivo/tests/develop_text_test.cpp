// The develop-settings reads of one catalog image, on the catalog the sqlite3 shell loaded,
// and the editor's time base.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "base/time.hpp"
#include "rurerizivo/cf_absolute_time.hpp"
#include "rurerizivo/lrcat_query/develop_text.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

using base::log::Level;

// These tests read single facts of a catalog image through a connection to a catalog that SetUp
// loads afresh for every test, then check how seconds from the catalog become timestamps.
// develop_settings_for_image gathers the settings text and four further facts; the text must
// exist, while the others may be missing at the cost of a warning. The single reads, such as
// capture_time, return an error when no row matches. Log captures start inside the test bodies,
// after SetUp, so they hold only what the reads themselves log.
class DevelopText : public ::testing::Test {
  protected:
    // The rows must be in place before the connection opens. A fatal assertion here also keeps the
    // test body from running, so db() is not called on an empty optional.
    void SetUp() override {
        testing::load_small_catalog(catalog_);
        // Image 1003: NULL orientation and capture time, a file without modification time,
        // no history. Images 1004 and 1005 share one root file.
        testing::run_sql(catalog_,
                         "INSERT INTO AgLibraryFile VALUES (103, 'F3', 10, 'IMG_0004.CR3', NULL, "
                         "'h4');"
                         "INSERT INTO Adobe_images VALUES (1003, 'G3', 103, 'RAW', -63113817600, "
                         "NULL, NULL, NULL, 0, '', 1.0, 3);"
                         "INSERT INTO Adobe_imageDevelopSettings VALUES (4, 1003, 's = {}');"
                         "INSERT INTO Adobe_images VALUES (1004, 'G4', 104, 'RAW', 5.0, 'AB', "
                         "'2020-01-01T00:00:01', NULL, 0, '', 1.0, 3);"
                         "INSERT INTO Adobe_images VALUES (1005, 'G5', 104, 'RAW', 6.0, 'AB', "
                         "'2020-01-01T00:00:02', NULL, 0, '', 1.0, 3);");
        auto opened = LrcatConnection::open(catalog_);
        ASSERT_TRUE(opened.ok()) << opened.error().chain();
        connection_.emplace(std::move(opened).value());
    }
    LrcatConnection& db() { return *connection_; }

    // catalog_ is initialised from dir_, so dir_ has to be declared first. connection_ comes last
    // and is therefore destroyed first, before the directory object that its file lives under.
    base::testing::TempDir dir_{"rurerizivo"};
    std::filesystem::path catalog_ = dir_ / "Catalog.lrcat";
    std::optional<LrcatConnection> connection_;
};

TEST_F(DevelopText, ReadsEveryFactOfAnEditedImage) {
    base::log::ScopedCapture capture;
    auto settings = develop_settings_for_image(db(), 1000);
    ASSERT_TRUE(settings.ok()) << settings.error().chain();
    EXPECT_EQ(settings->develop_settings_text, "s = { Exposure2012 = 0.35, Temperature = 5500 }");
    EXPECT_EQ(settings->orientation, "AB");
    EXPECT_EQ(settings->last_developed, 600002000.0);
    EXPECT_EQ(settings->last_modified, 600000000.0);
    EXPECT_EQ(settings->capture_time, "2019-05-04T12:34:56.78");
    EXPECT_EQ(capture->count(Level::Warn), 0u);
}

// Image 1003 has a settings text but lacks the rest, so the read as a whole still succeeds.
TEST_F(DevelopText, MissingFactsTakeTheirDefaultsWithOneWarningEach) {
    base::log::ScopedCapture capture;
    auto settings = develop_settings_for_image(db(), 1003);
    ASSERT_TRUE(settings.ok()) << settings.error().chain();
    EXPECT_EQ(settings->develop_settings_text, "s = {}");
    // A NULL orientation is the one gap filled with a real value, "AB"; the other three facts stay
    // empty.
    EXPECT_EQ(settings->orientation, "AB");
    // The row stores -63113817600 where images 1004 and 1005 store 5.0 and 6.0, yet the read must
    // report a Null and give no time.
    EXPECT_EQ(settings->last_developed, std::nullopt);
    EXPECT_EQ(settings->last_modified, std::nullopt);
    EXPECT_EQ(settings->capture_time, std::nullopt);
    const std::vector<std::string> warnings = {
        "Failed to fetch orientation for lrcat image: Invalid column type Null at index: 0, "
        "name: orientation",
        "Failed to fetch last developed time for lrcat image: Invalid column type Null at "
        "index: 0, name: last_developed",
        "Failed to fetch last modified time for lrcat image: Invalid column type Null at index: "
        "0, name: last_modified",
        "Failed to fetch capture time for lrcat image: Invalid column type Null at index: 0, "
        "name: capture_time",
    };
    std::vector<std::string> logged;
    for (const auto& record : capture->records()) {
        if (record.level == Level::Warn) {
            logged.push_back(record.message);
            EXPECT_EQ(record.target, "rurerizivo::lrcat_query::develop_text");
        }
    }
    // Comparing whole vectors fixes the order of the reads as well as their wording: orientation,
    // last developed, last modified, capture time.
    EXPECT_EQ(logged, warnings);
}

TEST_F(DevelopText, AnUnknownImageFailsBeforeAnyOtherRead) {
    base::log::ScopedCapture capture;
    auto settings = develop_settings_for_image(db(), 4242);
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error().message(), "No such a row");
    EXPECT_EQ(capture->count(Level::Warn), 0u);
    // The settings text is read first, and its failure ends the call. No record may therefore
    // mention the image query that the later reads use.
    for (const auto& record : capture->records()) {
        EXPECT_THAT(record.message, ::testing::Not(::testing::HasSubstr("Adobe_images AS image")));
    }
}

TEST_F(DevelopText, CaptureTimesByImageAndByRootFile) {
    EXPECT_EQ(capture_time(db(), 1001).value(), "2019-05-04T12:35:10");
    EXPECT_EQ(capture_time_root_file(db(), 102).value(), "2019-05-04T13:00:00");
    // Two images on one root file: the first row the catalog yields.
    EXPECT_EQ(capture_time_root_file(db(), 104).value(), "2020-01-01T00:00:01");
    // A root file without images is an error, not an empty value.
    auto none = capture_time_root_file(db(), 999);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "No such a row");
    EXPECT_EQ(last_developed(db(), 1001).value(), 600001500.0);
    EXPECT_EQ(orientation_for_image(db(), 1001).value(), "BC");
}

TEST(CfAbsoluteTime, ConvertsToTheMillisecondAndRefusesWhatNoTimestampHolds) {
    const auto at = [](std::int64_t unix_millis) { return base::from_unix_millis(unix_millis); };
    constexpr std::int64_t kEpoch = 978'307'200'000;
    const double inf = std::numeric_limits<double>::infinity();
    // One sixteenth is exact in binary, so 0.0625 s is a true tie at 62.5 ms. It rounds away from
    // zero on both sides: 63 ms after the epoch, and 63 ms before it for the negative. NaN becomes
    // the epoch itself, while infinities and values too large for a timestamp give nothing.
    const std::vector<std::pair<double, std::optional<base::Timestamp>>> cases = {
        {0.0, at(kEpoch)},          {0.0625, at(kEpoch + 63)},
        {-0.0625, at(kEpoch - 63)}, {-0.5, at(kEpoch - 500)},
        {-1.0, at(kEpoch - 1000)},  {600002000.0, at(kEpoch + 600'002'000'000)},
        {std::nan(""), at(kEpoch)}, {inf, std::nullopt},
        {-inf, std::nullopt},       {8.3e12, std::nullopt},
        {-8.3e12, std::nullopt},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(cf_absolute_time::to_date_time(seconds), expected) << seconds;
    }
    // 63 ms before 2001-01-01 falls in the last second of the year before: 1000 - 63 = 937.
    EXPECT_EQ(base::format_rfc3339(*cf_absolute_time::to_date_time(-0.0625)),
              "2000-12-31T23:59:59.937+00:00");
}

}  // namespace
}  // namespace tavo::rurerizivo::lrcat_query
