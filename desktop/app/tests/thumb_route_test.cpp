#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "desktop/app/app_protocol.hpp"
#include "desktop/core/path_policy.hpp"
#include "desktop/export/export_vision.hpp"
#include "desktop/folders/projects.hpp"
#include "desktop/tests/fixtures.hpp"
#include "desktop/tests/stub_vision_tool.hpp"

namespace tavo::desktop {
namespace {

namespace fs = std::filesystem;

// The photo's EXIF facts: 2400 x 1600, turned by `orientation`.
testing::ExifFacts facts(std::uint16_t orientation) {
    return {.orientation = orientation, .width = 2400, .height = 1600};
}

// The width and height of an answer's JPEG.
std::pair<std::uint32_t, std::uint32_t> size_of(const ProtocolAnswer& answer) {
    return read_jpeg_dimensions(*answer.body).value_or(std::pair<std::uint32_t, std::uint32_t>{});
}

// The scheme's thumbnail route as the grid asks it.
class ThumbRoute : public ::testing::Test {
  protected:
    void SetUp() override {
        grant_folder_access(state.granted_folders, shoot.path().string());
        fs::remove(projects_file_path());
    }
    ProtocolAnswer get(const fs::path& path, bool cache = true) {
        return handle_app_protocol("/thumb", path.string(), cache, state, tool.path());
    }
    testing::TempDir shoot;
    testing::StubVisionTool tool;
    AppSharedState state;
};

TEST_F(ThumbRoute, AnswersASmallUprightThumbnailKeptUntilTheFileChanges) {
    testing::ScopedEnv mode("TAVO_STUB_MODE", "fail");  // a JPEG never needs the tool
    const fs::path file = shoot.path() / "A.JPG";
    testing::write_file(file,
                        testing::camera_jpeg_file(facts(6), testing::quadrant_jpeg(2400, 1600)));
    const auto first = get(file);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.content_type, "image/jpeg");
    // Turned upright: the 512 x 341 thumbnail stands.
    EXPECT_EQ(size_of(first), std::pair(341u, 512u));
    EXPECT_EQ(get(file).body, first.body);  // the same shared bytes from the cache

    // The photo replaced under its name: a new thumbnail, not the kept one.
    testing::write_file(file,
                        testing::camera_jpeg_file(facts(1), testing::quadrant_jpeg(1800, 1200)));
    testing::set_mtime(file, 1'900'000'000);
    const auto replaced = get(file);
    ASSERT_EQ(replaced.status, 200);
    EXPECT_NE(replaced.body, first.body);
    EXPECT_EQ(size_of(replaced).first, 512u);
}

// A folder scrolled end to end fills the thumbnails' own budget, never the previews': the
// large view's previews stay, and the thumbnails kept stay within their budget.
TEST_F(ThumbRoute, KeepsThumbnailsInABudgetOfTheirOwn) {
    testing::ScopedEnv mode("TAVO_STUB_MODE", "fail");
    const std::string preview_key = "upright_1600:" + (shoot.path() / "Seen.JPG").string();
    state.preview_byte_cache.insert(preview_key, std::string(1 << 20, 'p'));
    const fs::path file = shoot.path() / "A.JPG";
    testing::write_file(file,
                        testing::camera_jpeg_file(facts(1), testing::quadrant_jpeg(2400, 1600)));
    ASSERT_EQ(get(file).status, 200);
    EXPECT_EQ(state.thumbnail_byte_cache.size(), 1u);
    EXPECT_EQ(state.preview_byte_cache.size(), 1u);
    // The rest of a long folder's thumbnails, twice the budget's worth.
    const std::string other(48 << 10, 't');
    for (std::uint64_t n = 0; n * other.size() < 2 * kThumbnailCacheBudget; ++n)
        state.thumbnail_byte_cache.insert("thumb_512:" + std::to_string(n), other);
    EXPECT_LE(state.thumbnail_byte_cache.total(), kThumbnailCacheBudget);
    EXPECT_NE(state.preview_byte_cache.get(preview_key), nullptr);
    // The photo's own thumbnail, let go by then, is made again.
    ASSERT_EQ(get(file).status, 200);
}

TEST_F(ThumbRoute, OtherFormatsComeFromTheToolAndRefusalsStayRefusals) {
    testing::ScopedEnv mode("TAVO_STUB_MODE", "jpeg");
    const fs::path png = shoot.path() / "scan.png";
    testing::write_file(png, testing::png_file(600, 400));
    const auto tool_made = get(png);
    ASSERT_EQ(tool_made.status, 200);
    EXPECT_EQ(tool_made.content_type, "image/jpeg");

    // A JPEG this decoder cannot read goes to the tool too.
    const fs::path broken = shoot.path() / "broken.jpg";
    testing::write_file(broken, exif::testing::fake_jpeg(2000));
    EXPECT_EQ(get(broken).status, 200);

    testing::TempDir elsewhere;
    const fs::path outside = elsewhere.path() / "B.JPG";
    testing::write_file(outside, testing::quadrant_jpeg(64, 64));
    EXPECT_EQ(get(outside).status, 403);
    EXPECT_EQ(get(shoot.path() / "missing.jpg").status, 404);
}

}  // namespace
}  // namespace tavo::desktop
