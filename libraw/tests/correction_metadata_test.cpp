// Capture metadata of correction images, read from their DNG copies.

#include <gtest/gtest.h>

#include "libraw/correction_metadata.hpp"
#include "libraw/tests/dng_writer.hpp"

namespace tavo::libraw {
namespace {

using testing::DngLayout;
using testing::TempDir;

// Dereferences the parse result unchecked, so the text must be a valid UUID, as the literals in
// this test are.
base::Uuid uuid(const char* text) { return *base::Uuid::parse(text); }

TEST(CorrectionMetadataTest, SelectedImagesYieldTheirMetadataObject) {
    TempDir root;
    const base::Uuid a = uuid("00000000-0000-4000-8000-00000000000a");
    const base::Uuid b = uuid("00000000-0000-4000-8000-00000000000b");
    const base::Uuid c = uuid("00000000-0000-4000-8000-00000000000c");
    const base::Uuid d = uuid("00000000-0000-4000-8000-00000000000d");
    // write_file opens a plain output stream and creates no folders, so both workspace folders
    // must exist before the DNG copies are written.
    std::filesystem::create_directories(root.path() / "corrections" / "training-data");
    std::filesystem::create_directories(root.path() / "corrections" / "inference-inputs");
    DngLayout with_serial;
    with_serial.body_serial = "SN9";
    testing::write_file(correction_dng_path(root.path(), a, CorrectionWorkspace::TrainingData),
                        testing::make_dng(with_serial).bytes);
    DngLayout plain;
    // No GPS directory, and the default layout has no body serial either, so this file exercises
    // the null values checked further down.
    plain.gps = false;
    testing::write_file(correction_dng_path(root.path(), b, CorrectionWorkspace::InferenceInputs),
                        testing::make_dng(plain).bytes);

    using Image = CorrectionImage<int>;
    // The int is the caller's own identity for an image and comes back with each result. It lets
    // the test see which images were passed over: of 1 to 5, only 1, 2 and 4 come out, in input
    // order.
    CorrectionRawMetadata<int> walk(
        {Image{a, 1, CorrectionWorkspace::TrainingData},
         Image{b, 2, CorrectionWorkspace::InferenceInputs},
         Image{c, 3, CorrectionWorkspace::Skip},          // never yielded
         Image{d, 4, CorrectionWorkspace::TrainingData},  // selected, but no DNG
         Image{uuid("00000000-0000-4000-8000-0000000000ee"), 5,
               CorrectionWorkspace::TrainingData}},  // not selected
        {a, b, c, d}, root.path());

    auto first = walk.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->identity, 1);
    EXPECT_EQ(first->dng_path, root.path() / "corrections" / "training-data" /
                                   "00000000-0000-4000-8000-00000000000a.dng");
    ASSERT_TRUE(first->metadata.has_value());
    const nlohmann::json& m = *first->metadata;
    // The JSON object keeps its keys sorted, so the start of the dump is stable. The 70 characters
    // end after the minutes of the capture time. The aperture must print as 2.8; a float merely
    // widened to double would print as 2.799999952316284.
    EXPECT_EQ(m.dump().substr(0, 70),
              R"({"aperture":2.8,"camera_serial":"SN9","capture_time":"2023-08-15T12:00)");
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    // The whole key set is pinned, so adding, dropping or renaming a key in the metadata object
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "aperture", "camera_serial", "capture_time", "drive_mode", "exposure_mode",
                        "firmware", "focal_length", "focus_mode", "height", "iso", "lens",
                        "location", "model", "rotation", "shutter_speed", "width"}));
    EXPECT_EQ(m["camera_serial"], "SN9");
    EXPECT_EQ(m["capture_time"], "2023-08-15T12:00:00");
    EXPECT_EQ(m["width"], 64);
    EXPECT_EQ(m["model"], "Test Camera");
    ASSERT_TRUE(m["location"].is_array());
    // The writer stores 33 degrees, 51 minutes, 54 seconds: 33 + 51/60 + 54/3600 = 33.865, negated
    // for the reference letter S.
    EXPECT_NEAR(m["location"][0].get<double>(), -33.865, 1e-4);  // south is negative

    auto second = walk.next();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->identity, 2);
    ASSERT_TRUE(second->metadata.has_value());
    EXPECT_TRUE((*second->metadata)["camera_serial"].is_null());
    EXPECT_TRUE((*second->metadata)["location"].is_null());

    // A selected image without a DNG is still yielded, with empty metadata, so a caller can tell
    // it from one that was skipped. The unselected fifth image then leaves nothing more to yield.
    auto third = walk.next();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->identity, 4);
    EXPECT_FALSE(third->metadata.has_value());
    EXPECT_FALSE(walk.next().has_value());
}

}  // namespace
}  // namespace tavo::libraw
