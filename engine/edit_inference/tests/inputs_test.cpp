/*
 * Checks the values and files prepared as inputs for inference: exposure value, year, white
 * balance mode, the cached DNG's path and a file's modification time. The calculations run on
 * small tables that include missing and zero inputs, while the file tests work in a temporary
 * folder, one of them with a replaced rename operation to force a failure.
 */
#include "engine/edit_inference/inputs.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "xmp/tests/test_support.hpp"

namespace tavo::engine::edit_inference {
namespace {

namespace fs = std::filesystem;

TEST(InferenceInputs, Ev100InSinglePrecision) {
    struct Case {
        float aperture, shutter, iso, expected;
    };
    // An aperture of 0 counts as f/2.8, and a shutter or ISO of 0 gives the fixed 13. For f/4,
    // 0.01 s and ISO 400, log2(16 / 0.01) is 10.6439, less log2(400 / 100) = 2, giving 8.6439.
    for (const Case& k :
         {Case{0, 0.01F, 100, 9.6147F}, Case{4, 0.01F, 400, 8.6439F}, Case{0, 0, 100, 13.0F},
          Case{4, 0.01F, 0, 13.0F}, Case{2.8F, 1.0F / 250, 200, 9.9366F}}) {
        EXPECT_NEAR(ev100(k.aperture, k.shutter, k.iso), k.expected, 1e-3F)
            << k.aperture << " " << k.shutter << " " << k.iso;
    }
    EXPECT_NEAR(exposure_value(4, 0.01F), 10.6439F, 1e-3F);
    EXPECT_NEAR(exposure_value(0, 0.01F), 2.9708536F + 6.643856F, 1e-4F);
}

TEST(InferenceInputs, YearFromTheStyleOnlyForAVersionedModel) {
    struct Case {
        std::optional<std::uint64_t> major;
        std::optional<std::int32_t> style_year;
        std::optional<std::int32_t> capture_year;
        std::int32_t expected;
    };
    // The style's year wins only with a major version of at least 1; a missing version acts like
    // 0. Otherwise the capture year is used, and 1970 when that is missing too.
    for (const Case& k : {Case{1, 2021, 2024, 2021}, Case{0, 2021, 2024, 2024},
                          Case{std::nullopt, 2021, 2024, 2024}, Case{2, std::nullopt, 2024, 2024},
                          Case{0, 2021, std::nullopt, 1970}, Case{1, 2021, std::nullopt, 2021}}) {
        EXPECT_EQ(inference_year(k.major, k.style_year, k.capture_year), k.expected);
    }
}

TEST(InferenceInputs, WhiteBalanceModeDefaultsToManual) {
    EXPECT_EQ(white_balance_mode(0), 0u);
    EXPECT_EQ(white_balance_mode(1), 1u);
    EXPECT_EQ(white_balance_mode(2), 1u);
    EXPECT_EQ(white_balance_mode(std::nullopt), 1u);
}

TEST(InferenceInputs, DngCachePathUnderDerivedData) {
    const auto style = *base::Uuid::parse("6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10");
    // Parsed from upper case without hyphens, yet the path must use the lower-case hyphenated
    // form, so one image maps to one file name.
    const auto image = *base::Uuid::parse("1B4E28BA2FA141D2883F0016D3CCA427");
    EXPECT_EQ(inference_input_dng_path("/data/derived-data", style, image),
              fs::path("/data/derived-data/corrections/inference-inputs/"
                       "6f1c1f0e-9a53-4a4b-9a59-0d1e7d3c2b10/"
                       "1b4e28ba-2fa1-41d2-883f-0016d3cca427.dng"));
}

TEST(MoveDng, CreatesTheCacheFolderAndReplacesAnEarlierDng) {
    base::testing::TempDir dir;
    const auto dng = dir.path() / "workspace" / "IMG_generated.dng";
    fs::create_directories(dng.parent_path());
    xmp::testing::write_file(dng, "new dng");
    // None of the folders below the temporary one exist yet on this side, so the move has to
    // create them.
    const auto target = dir.path() / "derived" / "corrections" / "inference-inputs" / "s" / "i.dng";
    EXPECT_EQ(move_dng(dng, target), target);
    EXPECT_EQ(xmp::testing::read_file(target), "new dng");
    EXPECT_FALSE(fs::exists(dng));

    xmp::testing::write_file(dng, "rerun dng");
    EXPECT_EQ(move_dng(dng, target), target);
    EXPECT_EQ(xmp::testing::read_file(target), "rerun dng");
}

TEST(MoveDng, AFailedMoveRecordsNoDng) {
    base::testing::TempDir dir;
    const auto dng = dir.path() / "IMG_generated.dng";
    xmp::testing::write_file(dng, "dng");
    const auto target = dir.path() / "derived" / "i.dng";
    os::FsOps ops = os::default_fs_ops();
    // Replaces just the rename and returns an errno value, so the failure comes after the folder
    // step.
    ops.rename_noreplace = [](const fs::path&, const fs::path&) { return EROFS; };
    base::log::ScopedCapture capture;
    EXPECT_EQ(move_dng(dng, target, ops), std::nullopt);
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Could not cache the inference DNG"));
    EXPECT_FALSE(fs::exists(target));

    // A cache folder that cannot be made (a file stands in its way).
    xmp::testing::write_file(dir.path() / "blocked", "");
    EXPECT_EQ(move_dng(dng, dir.path() / "blocked" / "i.dng"), std::nullopt);
    // A failed move leaves the source where it was.
    EXPECT_TRUE(fs::exists(dng));
}

TEST(InferenceInputs, FileModifiedMillis) {
    base::testing::TempDir dir;
    const auto file = dir.path() / "IMG.CR3";
    xmp::testing::write_file(file, "x");
    // The second entry is the modification time. Its 250.9 ms must be cut to 250, not rounded to
    // 251.
    struct timespec times[2] = {{1'700'000'000, 250'000'000}, {1'700'000'000, 250'900'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(file_modified_millis(file), 1'700'000'000'250);
    EXPECT_EQ(file_modified_millis(dir.path() / "missing.CR3"), std::nullopt);
}

}  // namespace
}  // namespace tavo::engine::edit_inference
