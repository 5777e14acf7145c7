// The plug-in's Lua under the Lua 5.1 interpreter: its own suite (a scripted engine in
// place of the network), and the manifest the installer writes read back by Lua.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zivivuzev/plugin_installer.hpp"
#include "zivivuzev/tests/lua_process.hpp"

namespace tavo::zivivuzev {
namespace {

namespace fs = std::filesystem;
using testing::run_lua;

fs::path temp_folder(const std::string& name) {
    auto dir =
        fs::temp_directory_path() / ("tavo-plugin-lua-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(PluginLua, TheInterpreterIsThere) {
    // The plug-in's tests need Lua 5.1 (scripts/install-deps.sh installs it).
    ASSERT_TRUE(fs::exists(TAVO_LUA51)) << TAVO_LUA51;
}

TEST(PluginLua, TheCompiledModulesPassThePluginSuite) {
    const auto dir = temp_folder("suite");
    std::ofstream(dir / "Info.lua") << "return {\n"
                                       "  BASE_URL = \"http://127.0.0.1:9/zivivuzev\",\n"
                                       "  ZIVIVUZEV_HASH = \"0123456789abcdef0123456789abcdef\",\n"
                                       "  LrToolkitIdentifier = \"com.tavo_core.sync\",\n"
                                       "  TEST_MODE = true\n"
                                       "}";
    auto run = run_lua({std::string(TAVO_PLUGIN_SOURCE_DIR) + "/tests/plugin/plugin_test.lua",
                        dir.string(), TAVO_PLUGIN_BUILD_DIR});
    fs::remove_all(dir);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find(" tests, 0 failed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("----- TEST_MODE IS ENABLED -----"), std::string::npos);
}

TEST(PluginLua, TheInstalledManifestReadsBackAsTheTableItDescribes) {
    const auto home = temp_folder("manifest");
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("BUILD_TYPE");
    std::ostringstream out;
    auto installed = install_plugin(33045, out);
    if (old_home) ::setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(installed.ok()) << installed.error().chain();
    const auto info = home / "Library/Application Support/Adobe/Lightroom/Modules" /
                      "TavoCoree Dev.lrplugin" / "Info.lua";
    const std::string script =
        "local t = dofile(arg[1]) "
        "print(t.BASE_URL, t.LrPluginName, t.LrSdkVersion, t.LrSdkMinimumVersion, "
        "tostring(t.TEST_MODE), t.VERSION.major .. '.' .. t.VERSION.minor .. '.' .. "
        "t.VERSION.revision, t.LrLibraryMenuItems[1].title, t.LrExportMenuItems[1].file, "
        "#t.ZIVIVUZEV_HASH)";
    auto run = run_lua({"-e", "arg = { [1] = '" + info.string() + "' } " + script});
    fs::remove_all(home);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output,
              "http://127.0.0.1:33045/zivivuzev\tTavoCoree Dev\t13.3\t6\tfalse\t7.228.0\t"
              "Force Start\tSyncSnapshots.lua\t32\n");
}

}  // namespace
}  // namespace tavo::zivivuzev
