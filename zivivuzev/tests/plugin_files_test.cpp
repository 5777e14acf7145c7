#include <gtest/gtest.h>

#include "zivivuzev/plugin_files.hpp"

namespace tavo::zivivuzev {
namespace {

std::string hex(const Md5Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(PluginFilesDigest, NameThenBytesFileAfterFile) {
    EXPECT_EQ(hex(plugin_files_digest({})), "d41d8cd98f00b204e9800998ecf8427e");
    // The same bytes as one stream: "a.lua" "x" "b.lua" "yz".
    const std::vector<PluginFile> files = {{"a.lua", "x"}, {"b.lua", "yz"}};
    const std::vector<PluginFile> joined = {{"a.luaxb.lua", "yz"}};
    EXPECT_EQ(plugin_files_digest(files), plugin_files_digest(joined));
    EXPECT_EQ(hex(plugin_files_digest({{"abc", ""}})), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(plugin_files_digest(), plugin_files_digest(stored_plugin_files()));
}

}  // namespace
}  // namespace tavo::zivivuzev
