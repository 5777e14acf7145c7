// Where a catalog's index and a style's manifest live, and the smart preview path rule.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/smart_preview.hpp"

namespace tavo::rurerizivo {
namespace {

// Letter case counts: the two spellings of the Main.lrcat path give different hashes, and so
// different index folders.
TEST(IndexPaths, HashTheCatalogPathTextAsItIs) {
    // Exact values are pinned because the hash, written in decimal, names the index folder. A
    // changed hash would send the same catalog to another folder.
    EXPECT_EQ(murmur3_32("hello"), 613153351u);
    EXPECT_EQ(murmur3_32(""), 0u);
    EXPECT_EQ(murmur3_32_hash_for_path("/Photos/Main.lrcat"), 3773313654u);
    EXPECT_EQ(murmur3_32_hash_for_path("/photos/main.lrcat"), 2976608504u);
    // Bytes that are not UTF-8 hash as U+FFFD.
    EXPECT_EQ(murmur3_32_hash_for_path("/a\xff.lrcat"), murmur3_32("/a\xef\xbf\xbd.lrcat"));
    EXPECT_EQ(lrcat_index_folder("/R", "/Photos/Main.lrcat"), "/R/lrcat-index/3773313654");
    // The id is parsed from 32 uppercase digits without hyphens, yet the folder name comes out in
    // lowercase with hyphens.
    const auto style = base::Uuid::parse("0F1E2D3C4B5A69788796A5B4C3D2E1F0").value();
    EXPECT_EQ(style_assets_manifest_path("/data", style),
              "/data/style-assets/0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/assets.db");
}

// The previews folder sits beside the catalog and takes its stem. Below it come the UUID's first
// character, its first four characters, and a file named by the whole UUID.
TEST(SmartPreviewPath, FollowsTheCatalogsFolderAndStem) {
    const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    // Only the last extension is dropped, so a.b.lrcat keeps a.b. A name that is all extension,
    // .lrcat, stays whole, a trailing slash is ignored, and a relative catalog gives a relative
    // path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Volumes/Work/Main.lrcat",
         "/Volumes/Work/Main Smart Previews.lrdata/0/0F1E/" + uuid + ".dng"},
        {"/x/a.b.lrcat", "/x/a.b Smart Previews.lrdata/0/0F1E/" + uuid + ".dng"},
        {"/x/.lrcat", "/x/.lrcat Smart Previews.lrdata/0/0F1E/" + uuid + ".dng"},
        {"/x/Catalog", "/x/Catalog Smart Previews.lrdata/0/0F1E/" + uuid + ".dng"},
        {"Main.lrcat", "Main Smart Previews.lrdata/0/0F1E/" + uuid + ".dng"},
        {"/x/Main.lrcat/", "/x/Main Smart Previews.lrdata/0/0F1E/" + uuid + ".dng"},
    };
    for (const auto& [catalog, expected] : cases) {
        auto path = smart_preview_path_for_image(catalog, uuid);
        ASSERT_TRUE(path.ok()) << catalog << ": " << path.error().message();
        // Compares the exact text, since path equality would accept doubled separators.
        EXPECT_EQ(path->native(), expected) << catalog;
    }
    // Five characters are enough; the full UUID layout is not required.
    EXPECT_EQ(smart_preview_path_for_image("/x/M.lrcat", "ABCDE").value(),
              "/x/M Smart Previews.lrdata/A/ABCD/ABCDE.dng");
}

TEST(SmartPreviewPath, RefusesWhatCannotNameTheFile) {
    // The row with an empty catalog and "ABC" is wrong in both arguments and reports the stem, so
    // the stem is checked before the UUID's length. A catalog name that is not UTF-8 is refused
    // here, whereas the path hash replaces the bad bytes. "AB/CD" is long enough and fails only on
    // its slash.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/x/M.lrcat", "ABCD", "lrcat file UUID must be longer than 4 characters"},
        {"/", "ABCDE", "Failed to get file stem for \"/\""},
        {"", "ABC", "Failed to get file stem for \"\""},
        {"/x/..", "ABCDE", "Failed to get file stem for \"/x/..\""},
        {"/x/\xff.lrcat", "ABCDE", "Failed to convert file stem to UTF-8 string"},
        // The UUID becomes folder and file names: nothing but letters, digits and hyphens.
        {"/x/M.lrcat", "../../../etc/passwd",
         "lrcat file UUID \"../../../etc/passwd\" holds characters other than letters, digits "
         "and hyphens"},
        {"/x/M.lrcat", "AB/CD", "holds characters other than"},
    };
    for (const auto& [catalog, uuid, message] : cases) {
        auto path = smart_preview_path_for_image(catalog, uuid);
        ASSERT_FALSE(path.ok()) << catalog << " " << uuid;
        // Matches part of the message, so a row may give just a fragment, as the last one does.
        EXPECT_NE(path.error().message().find(message), std::string::npos)
            << path.error().message();
    }
}

}  // namespace
}  // namespace tavo::rurerizivo
