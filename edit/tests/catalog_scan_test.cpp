// The correction scan of one catalog (the small fixture catalog loaded by the sqlite3 shell,
// with the XMP blobs the editor keeps beside each photo, and generated DNGs as the cached
// inference inputs): the cut-off, which exports count, the training file a correction
// becomes, the summary of what failed, and a catalog that cannot be opened.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "edit/corrections/catalog_scan.hpp"
#include "edit/corrections/collection.hpp"
#include "edit/tests/edit_fixtures.hpp"
#include "rurerizivo/preferences.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "xmp/develop_settings.hpp"
#include "xmp/file_io.hpp"
#include "xmp/toolkit.hpp"

namespace tavo::edit::corrections {
namespace {

namespace fs = std::filesystem;
using base::log::Level;

const auto STYLE = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const auto OTHER_STYLE = *base::Uuid::parse("99e55044-10b1-426f-9247-bb680e5fe0c8");
// The fixture catalog's history steps lie just after this (seconds since 2001).
constexpr double kCutOff = 600'000'000.0;

base::Uuid image_id(int n) {
    return *base::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n));
}

// The editor's XMP blob of a photo naming its ids.
std::string ids_blob(int n, const base::Uuid& style) {
    return rurerizivo::testing::tavo_core_ids_blob_sql(image_id(n).to_hyphenated(),
                                                       style.to_hyphenated());
}

class CatalogScan : public ::testing::Test {
  protected:
    void SetUp() override {
        rurerizivo::testing::load_small_catalog(catalog_);
        std::string sql =
            "CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, image, xmp);";
        const auto photo = [&](int n, const std::string& edit, const base::Uuid& style) {
            if (n != 1000) {
                if (!edit.empty()) {
                    sql += fmt::format(
                        "INSERT INTO Adobe_libraryImageDevelopHistoryStep (image, dateCreated, "
                        "name) VALUES ({}, 600000100, '{}');",
                        n, edit);
                }
                sql += fmt::format(
                    "INSERT INTO Adobe_libraryImageDevelopHistoryStep (image, dateCreated, name) "
                    "VALUES ({}, 600000200, 'Export - Hard Drive');",
                    n);
            }
            sql += fmt::format("INSERT INTO Adobe_AdditionalMetadata (image, xmp) VALUES ({}, {});",
                               n, ids_blob(n, style));
        };
        photo(1000, "", STYLE);                // the fixture's edit and export: the one that works
        photo(2001, "", STYLE);                // exported without an edit
        photo(2002, "Exposure", STYLE);        // corrected, its input not cached
        photo(2003, "Contrast", STYLE);        // the same
        photo(2009, "Crop", STYLE);            // cached, but the catalog has no settings for it
        photo(2010, "Exposure", OTHER_STYLE);  // another style: not this scan's
        rurerizivo::testing::run_sql(catalog_, sql);
        for (int n : {1000, 2009, 2010}) {
            const auto input =
                correction_inference_input_path(ws(), n == 2010 ? OTHER_STYLE : STYLE, image_id(n));
            fs::create_directories(input.parent_path());
            testing::write_raw(input, 64, 64);
        }
    }

    fs::path ws() const { return dir_.path() / "workspace"; }

    base::testing::TempDir dir_{"catalog-scan"};
    fs::path catalog_ = dir_.path() / "Wedding.lrcat";
};

TEST_F(CatalogScan, ACorrectionBecomesATrainingFileWithTheCatalogsSettings) {
    CorrectionLocalStorage state;
    base::log::ScopedCapture capture(Level::Debug);
    const double now = kCutOff + 90'000.0;  // a first scan looks back a day and an hour
    const auto result = scan_catalog_for_corrections(catalog_, state, {STYLE}, ws(), now);
    ASSERT_TRUE(result.outcome.ok()) << result.outcome.error().chain();
    EXPECT_EQ(state.last_checked.at(catalog_.native()), now);
    EXPECT_EQ(result.correction_count, 1u);
    EXPECT_EQ(result.catalog_path, catalog_);

    // One record per export of the requested style, corrected or not.
    std::vector<std::string> seen;
    for (const auto& r : *result.outcome) {
        EXPECT_EQ(r.style_id, STYLE);
        seen.push_back(
            fmt::format("{} {}", r.asset_id.to_hyphenated().substr(24), r.is_correction));
        if (r.asset_id == image_id(1000)) {
            EXPECT_EQ(r.develop_settings.dump(), R"({"Exposure2012":0.35,"Temperature":5500})");
        }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"000000001000 true", "000000002001 false",
                                              "000000002002 true", "000000002003 true",
                                              "000000002009 true"}));

    // The input moved into the training data, carrying the catalog's develop settings.
    const auto input = correction_inference_input_path(ws(), STYLE, image_id(1000));
    const auto training = correction_training_data_path(ws(), STYLE, image_id(1000));
    EXPECT_FALSE(fs::exists(input));
    ASSERT_TRUE(fs::exists(training));
    auto embedded = xmp::file_io::read_file_xmp(training, xmp::file_io::kForUpdateOnlyXmp);
    ASSERT_TRUE(embedded.packet.ok() && embedded.packet->has_value());
    const auto stored = (*embedded.packet)->get_text(xmp::ns::tavo_core, "DevelopSettings");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(xmp::decode_develop_settings(*stored)->dump(),
              R"({"Exposure2012":0.35,"Temperature":5500})");
    // A correction that failed leaves its input where it was; another style's is untouched.
    EXPECT_TRUE(fs::exists(correction_inference_input_path(ws(), STYLE, image_id(2009))));
    EXPECT_TRUE(fs::exists(correction_inference_input_path(ws(), OTHER_STYLE, image_id(2010))));

    EXPECT_TRUE(capture->contains(Level::Info,
                                  fmt::format("Scanning {} for edit corrections with history cut "
                                              "off time {}",
                                              catalog_.string(), kCutOff)));
    EXPECT_TRUE(capture->contains(
        Level::Error, fmt::format("Failed to generate files for 3 correction(s) in {}:\n"
                                  "  2x Inference input is not cached\n"
                                  "  1x Failed to generate XMP",
                                  catalog_.string())));
    EXPECT_TRUE(capture->contains(
        Level::Info,
        fmt::format("Completed scan for {} in {} ms, collected 1 corrections from 6 post-edit "
                    "exports (5 matched requested styles: 4 corrected, 1 non-correction exports; "
                    "of the corrected, 1 generated and 3 failed)",
                    catalog_.string(), result.duration_ms)));

    // The next scan starts an hour before this one began.
    capture->clear();
    (void)scan_catalog_for_corrections(catalog_, state, {STYLE}, ws(), now + 10.0);
    EXPECT_TRUE(
        capture->contains(Level::Info, fmt::format("with history cut off time {}", now - 3'600.0)));
}

TEST_F(CatalogScan, ACatalogThatCannotBeOpenedIsItsOutcomeAndStillRecorded) {
    CorrectionLocalStorage state;
    const auto missing = dir_.path() / "Gone.lrcat";
    const auto result = scan_catalog_for_corrections(missing, state, {STYLE}, ws(), 1234.5);
    ASSERT_FALSE(result.outcome.ok());
    EXPECT_EQ(result.outcome.error().message(),
              "Failed to open catalog when collecting edit corrections");
    EXPECT_EQ(state.last_checked.at(missing.native()), 1234.5);
}

// The collection over the editor's recent catalogs, with a home folder of the test's own.
class CorrectionCollection : public CatalogScan {
  protected:
    void SetUp() override {
        CatalogScan::SetUp();
        const char* home = std::getenv("HOME");
        saved_home_ = home != nullptr ? std::optional<std::string>(home) : std::nullopt;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_) {
            ::setenv("HOME", saved_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    void write_prefs(const std::string& text) {
        const auto path = rurerizivo::preferences::startup_preferences_path(dir_.path());
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::optional<std::string> saved_home_;
};

TEST_F(CorrectionCollection, ScansTheFirstFiveRecentCatalogsThatExistAndKeepsTheirTimes) {
    std::vector<fs::path> recent;
    std::string list;
    for (int i = 1; i <= 7; ++i) {
        recent.push_back(dir_.path() / fmt::format("Catalog {}.lrcat", i));
        if (i != 2) fs::copy_file(catalog_, recent.back());
        list += fmt::format("'{}', ", recent.back().string());
    }
    write_prefs("prefs = { recentLibraries20 = \"recentLibraries = { " + list + "}\" }");
    CorrectionLocalStorage earlier;
    earlier.last_checked["/Old/Catalog.lrcat"] = 5.0;
    ASSERT_TRUE(save_correction_state(ws(), earlier).ok());

    const auto results = collect_edit_corrections({STYLE}, ws());
    ASSERT_TRUE(results.ok()) << results.error().chain();
    std::vector<fs::path> scanned;
    for (const auto& r : *results) {
        scanned.push_back(r.catalog_path);
        EXPECT_TRUE(r.outcome.ok()) << r.outcome.error().chain();
    }
    EXPECT_EQ(scanned, (std::vector<fs::path>{recent[0], recent[2], recent[3], recent[4]}));

    const auto state = load_correction_state(ws());
    EXPECT_EQ(state.last_checked.size(), 5u);
    EXPECT_EQ(state.last_checked.count("/Old/Catalog.lrcat"), 1u);
    EXPECT_EQ(state.last_checked.count(recent[0].native()), 1u);
    EXPECT_EQ(state.last_checked.count(recent[5].native()), 0u);
}

TEST_F(CorrectionCollection, UnreadablePreferencesScanNothingAndLeaveTheStateAlone) {
    write_prefs("prefs = {");
    const auto results = collect_edit_corrections({STYLE}, ws());
    ASSERT_FALSE(results.ok());
    EXPECT_EQ(results.error().message(), "Failed to load Lightroom Classic startup preferences");
    EXPECT_FALSE(fs::exists(correction_state_path(ws())));

    // No preferences at all: nothing to scan, the state written back as it was.
    fs::remove(rurerizivo::preferences::startup_preferences_path(dir_.path()));
    const auto none = collect_edit_corrections({STYLE}, ws());
    ASSERT_TRUE(none.ok()) << none.error().chain();
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(fs::exists(correction_state_path(ws())));
}

}  // namespace
}  // namespace tavo::edit::corrections
