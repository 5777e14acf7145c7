#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "zivivuzev/plugin_files.hpp"

namespace tavo::zivivuzev {
namespace {

TEST(PluginFilesDigest, ContentsOnlyFileAfterFile) {
    EXPECT_EQ(plugin_hash({}), "d41d8cd98f00b204e9800998ecf8427e");
    // The names take no part: only the bytes, as one stream "x" "yz".
    const std::vector<PluginFile> files = {{"a.lua", "x"}, {"b.lua", "yz"}};
    const std::vector<PluginFile> joined = {{"other.lua", "xyz"}};
    EXPECT_EQ(plugin_hash(files), plugin_hash(joined));
    EXPECT_EQ(plugin_hash(std::vector<PluginFile>{{"abc", "abc"}}),
              "900150983cd24fb0d6963f7d28e17f72");
    // The order is part of the hash even when the set of bytes is the same.
    const std::vector<PluginFile> swapped = {{"b.lua", "yz"}, {"a.lua", "x"}};
    EXPECT_NE(plugin_hash(files), plugin_hash(swapped));
    EXPECT_EQ(plugin_hash(), plugin_hash(plugin_files()));
    EXPECT_EQ(plugin_hash(), plugin_hash());
}

TEST(PluginFiles, ElevenFilesInTheirOrderWithLua51ChunksAndThePicture) {
    const auto files = plugin_files();
    const std::vector<std::string> names = {"About.lua",     "InitPlugin.lua", "SyncSnapshots.lua",
                                            "globals.lua",   "handlers.lua",   "json.lua",
                                            "lightroom.lua", "tavo_ai.lua",    "sync_snapshots.lua",
                                            "utils.lua",     "snapshots.png"};
    ASSERT_EQ(files.size(), names.size());
    // Lua 5.1, official format, little-endian, int 4, size_t 8, instruction 4, number 8,
    // floating-point numbers.
    const std::string header("\x1bLua\x51\x00\x01\x04\x08\x04\x08\x00", 12);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(files[i].name, names[i]);
        if (i + 1 < names.size()) {
            EXPECT_EQ(files[i].bytes.substr(0, 12), header) << names[i];
        }
    }
    // A PNG of 665 x 447 pixels, 8-bit RGBA.
    const auto png = files.back().bytes;
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) |
               (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 665u);
    EXPECT_EQ(be32(20), 447u);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
}

TEST(PluginFiles, HashEqualsTheBuildsMd5OfTheConcatenatedFiles) {
    std::ifstream f(std::string(TAVO_TEST_BINARY_DIR) + "/plugin_files.md5");
    ASSERT_TRUE(f) << "the build writes plugin_files.md5 beside the tests";
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(plugin_hash(), text.str());

    // Any changed byte of any entry changes it.
    std::vector<std::string> copies;
    for (const auto& file : plugin_files()) copies.emplace_back(file.bytes);
    for (std::size_t i : {std::size_t(0), copies.size() - 1}) {
        auto changed = copies;
        changed[i][changed[i].size() / 2] ^= 1;
        std::vector<PluginFile> view;
        for (std::size_t j = 0; j < changed.size(); ++j)
            view.push_back({plugin_files()[j].name, changed[j]});
        EXPECT_NE(plugin_hash(view), plugin_hash()) << i;
    }
}

}  // namespace
}  // namespace tavo::zivivuzev
