// A catalog image's develop settings as a new XMP packet, read from the small fixture catalog
// (loaded by the sqlite3 shell): the times, the orientation, the stored settings and their
// Camera Raw properties, the build stamp, and each step's failure.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/tests/temp_dir.hpp"
#include "edit/corrections/catalog_xmp.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "xmp/develop_settings.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::edit::corrections {
namespace {

using rurerizivo::lrcat_query::LrcatConnection;
namespace ns = xmp::ns;

// Each test gets its own copy of the fixture catalog, extended by one image and opened through the
// same kind of connection the tests pass to the generator. The member order matters: the catalog
// path is built from the folder, and members are destroyed in reverse, so the connection goes
// before the folder does.
class CatalogXmp : public ::testing::Test {
  protected:
    void SetUp() override {
        rurerizivo::testing::load_small_catalog(catalog_);
        // An image whose settings table is missing: its edit parameters are null.
        rurerizivo::testing::run_sql(
            catalog_,
            "INSERT INTO Adobe_images VALUES (1012, 'G12', 100, 'RAW', -63113817600, 'AB', "
            "NULL, NULL, 0, '', 1.0, 3);"
            "INSERT INTO Adobe_imageDevelopSettings VALUES (12, 1012, 'y = 1');");
        // The extra rows go in before the catalog is opened. A failed ASSERT here makes GoogleTest
        // skip the test body, so the bodies can dereference the connection without a check of
        // their own.
        auto opened = LrcatConnection::open(catalog_);
        ASSERT_TRUE(opened.ok()) << opened.error().chain();
        connection_.emplace(std::move(opened).value());
    }

    base::testing::TempDir dir_{"catalog-xmp"};
    std::filesystem::path catalog_ = dir_.path() / "Wedding.lrcat";
    std::optional<LrcatConnection> connection_;
};

TEST_F(CatalogXmp, AnEditedImageCarriesItsTimesOrientationSettingsAndBuild) {
    // The two times below lie 2000 seconds apart (10:40:00 and 11:13:20), so swapping the
    // developed time with the modified time would show.
    auto packet = generate_xmp_for_lrcat_image(*connection_, 1000);
    ASSERT_TRUE(packet.ok()) << packet.error().chain();
    EXPECT_EQ(packet->get_text(ns::tavo_core, "LastDeveloped"), "2020-01-06T11:13:20Z");
    EXPECT_EQ(packet->get_text(ns::tavo_core, "LastModified"), "2020-01-06T10:40:00Z");
    EXPECT_EQ(packet->get_i32(ns::tiff, "Orientation"), 1);
    EXPECT_EQ(packet->get_f64(ns::crs, "Exposure2012"), 0.35);
    EXPECT_EQ(packet->get_i32(ns::crs, "Temperature"), 5500);
    EXPECT_EQ(packet->get_text(ns::tavo_core, "ToolBuildVersion"),
              std::string(xmp::tool_build_version()));

    const auto stored = packet->get_text(ns::tavo_core, "DevelopSettings");
    // Both the suffix check and the decoding dereference this optional, so a missing property has
    // to stop the test here.
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->ends_with("="));
    // The decoded settings are compared as compact text, which nlohmann::json prints with its keys
    // in sorted order.
    EXPECT_EQ(xmp::decode_develop_settings(*stored)->dump(),
              R"({"Exposure2012":0.35,"Temperature":5500})");
    // Key order and compression are fixed, so the same image gives the same text.
    auto again = generate_xmp_for_lrcat_image(*connection_, 1000);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get_text(ns::tavo_core, "DevelopSettings"), stored);

    // A second image covers what the first cannot: an orientation other than 1 and a setting that
    // becomes a boolean property.
    auto rotated = generate_xmp_for_lrcat_image(*connection_, 1001);
    ASSERT_TRUE(rotated.ok()) << rotated.error().chain();
    EXPECT_EQ(rotated->get_i32(ns::tiff, "Orientation"), 6);
    EXPECT_EQ(rotated->get_bool(ns::crs, "ConvertToGrayscale"), true);
}

TEST_F(CatalogXmp, EmptySettingsWriteOnlyTheStoredFormAndTheStamps) {
    // This image has settings, but they are empty. The stored form is still written, as the
    // encoding of an empty object, while the developed time and the Camera Raw properties are left
    // out.
    auto packet = generate_xmp_for_lrcat_image(*connection_, 1002);
    ASSERT_TRUE(packet.ok()) << packet.error().chain();
    EXPECT_FALSE(packet->exists(ns::tavo_core, "LastDeveloped"));
    EXPECT_EQ(packet->get_text(ns::tavo_core, "DevelopSettings"),
              *xmp::encode_develop_settings(nlohmann::json::object()));
    EXPECT_EQ(
        xmp::decode_develop_settings(*packet->get_text(ns::tavo_core, "DevelopSettings"))->dump(),
        "{}");
    // Walking a namespace without properties succeeds with an empty list, so success and emptiness
    // are checked apart.
    const auto crs = packet->iterate(ns::crs);
    ASSERT_TRUE(crs.ok());
    EXPECT_TRUE(crs->empty());
}

TEST_F(CatalogXmp, EachStepFailsWithItsOwnMessage) {
    // No image has this id, so the first step, reading the settings, fails. The chain joins the
    // messages from the outermost step to the innermost cause.
    auto missing = generate_xmp_for_lrcat_image(*connection_, 4242);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(),
              "Failed to get edit parameters for image: Failed to fetch develop settings text: "
              "No such a row");

    // The image added in SetUp has a settings row, so reading gets past the first step. Its
    // parameters come out as null, and the failure moves on to the step that applies them.
    auto not_an_object = generate_xmp_for_lrcat_image(*connection_, 1012);
    ASSERT_FALSE(not_an_object.ok());
    EXPECT_EQ(not_an_object.error().chain(),
              "Failed to apply edit parameters: Failed to convert edit parameters to XMP, the edit "
              "parameters must be a JSON object");
}

}  // namespace
}  // namespace tavo::edit::corrections
