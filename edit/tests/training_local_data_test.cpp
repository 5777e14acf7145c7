// The local copies of a style's training upload: where they lie, and their removal once
// the upload is over, which leaves every other style's alone.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "edit/training/local_data.hpp"

namespace tavo::edit::training {
namespace {

namespace fs = std::filesystem;

TEST(TrainingLocalData, BothFoldersOfTheStyleGoAndNothingElse) {
    base::testing::TempDir dir("training-local-data");
    const auto style = *base::Uuid::parse("8a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");
    const auto other = base::Uuid::new_v4();
    EXPECT_EQ(style_training_data_dir(dir.path(), style),
              dir.path() / "training-data" / "8a1b2c3d4e5f4061827394a5b6c7d8e9");
    EXPECT_EQ(style_thumbnails_dir(dir.path(), style),
              dir.path() / "thumbnails" / "8a1b2c3d4e5f4061827394a5b6c7d8e9");

    // Nothing there yet is no failure.
    EXPECT_TRUE(remove_style_training_data(dir.path(), style).ok());

    for (const auto& id : {style, other}) {
        for (const auto& folder :
             {style_training_data_dir(dir.path(), id), style_thumbnails_dir(dir.path(), id)}) {
            fs::create_directories(folder / "nested");
            std::ofstream(folder / "nested" / "IMG_0001.dng") << "dng";
        }
    }
    ASSERT_TRUE(remove_style_training_data(dir.path(), style).ok());
    EXPECT_FALSE(fs::exists(style_training_data_dir(dir.path(), style)));
    EXPECT_FALSE(fs::exists(style_thumbnails_dir(dir.path(), style)));
    EXPECT_TRUE(fs::exists(style_training_data_dir(dir.path(), other) / "nested/IMG_0001.dng"));
    EXPECT_TRUE(fs::exists(style_thumbnails_dir(dir.path(), other) / "nested/IMG_0001.dng"));
}

}  // namespace
}  // namespace tavo::edit::training
