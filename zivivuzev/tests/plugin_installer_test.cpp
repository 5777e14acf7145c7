// The installer against a temporary home folder: what it writes, where, and what is left
// when it fails.

#include "zivivuzev/plugin_installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "zivivuzev/plugin_files.hpp"

namespace tavo::zivivuzev {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Sets an environment variable for one test, restoring it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

class InstallerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() /
                ("tavo-plugin-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(modules(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(home_, ec);
    }
    fs::path modules() const {
        return home_ / "Library/Application Support/Adobe/Lightroom/Modules";
    }

    fs::path home_;
    ScopedEnv home_env_{"HOME", nullptr};
    ScopedEnv build_env_{"BUILD_TYPE", nullptr};
};

// The manifest of a development build on port 33045, line by line, hash filled in.
std::string golden_manifest(const std::string& hash) {
    return "return {\n"
           "  BASE_URL = \"http://127.0.0.1:33045/zivivuzev\",\n"
           "  ZIVIVUZEV_HASH = \"" +
           hash +
           "\",\n"
           "  LrExportMenuItems = {\n"
           "    {\n"
           "      file = \"SyncSnapshots.lua\",\n"
           "      title = \"Sync Snapshots\"\n"
           "    }\n"
           "  },\n"
           "  LrForceInitPlugin = true,\n"
           "  LrHelpMenuItems = {\n"
           "    {\n"
           "      file = \"About.lua\",\n"
           "      title = \"About\"\n"
           "    }\n"
           "  },\n"
           "  LrInitPlugin = \"InitPlugin.lua\",\n"
           "  LrLibraryMenuItems = {\n"
           "    {\n"
           "      file = \"InitPlugin.lua\",\n"
           "      title = \"Force Start\"\n"
           "    }\n"
           "  },\n"
           "  LrPluginName = \"TavoCoree Dev\",\n"
           "  LrSdkMinimumVersion = 6.0,\n"
           "  LrSdkVersion = 13.3,\n"
           "  LrToolkitIdentifier = \"com.tavo_core.sync\",\n"
           "  TEST_MODE = false,\n"
           "  VERSION = {\n"
           "    major = 7,\n"
           "    minor = 228,\n"
           "    revision = 0\n"
           "  }\n"
           "}";
}

TEST_F(InstallerTest, InstallsElevenFilesAndTheManifestOfADevelopmentBuild) {
    ::setenv("HOME", home_.c_str(), 1);
    std::ostringstream out;
    auto r = install_plugin(33045, out);
    ASSERT_TRUE(r.ok()) << r.error().chain();

    const fs::path dir = modules() / "TavoCoree Dev.lrplugin";
    std::string expected_out = "...plugin directory: '" + dir.string() + "'\n";
    for (const auto& f : plugin_files())
        expected_out += "...copying " + std::string(f.name) + " to plugin directory\n";
    EXPECT_EQ(out.str(), expected_out);

    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 12u);
    for (const auto& f : plugin_files()) EXPECT_EQ(read(dir / std::string(f.name)), f.bytes);
    EXPECT_EQ(read(dir / "Info.lua"), golden_manifest(plugin_hash()));
}

TEST_F(InstallerTest, ReinstallingRewritesTheFolderWithTheNewPort) {
    ::setenv("HOME", home_.c_str(), 1);
    std::ostringstream out;
    ASSERT_TRUE(install_plugin(33045, out).ok());
    const fs::path dir = modules() / "TavoCoree Dev.lrplugin";
    std::ofstream(dir / "stale.lua") << "left over";
    std::ofstream(dir / "json.lua", std::ios::trunc) << "damaged";
    // A link inside is removed as a link; its target survives.
    std::ofstream(home_ / "keep.txt") << "mine";
    fs::create_symlink(home_, dir / "link-to-home");

    ASSERT_TRUE(install_plugin(41000, out).ok());
    EXPECT_FALSE(fs::exists(dir / "stale.lua"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link-to-home")));
    EXPECT_EQ(read(home_ / "keep.txt"), "mine");
    EXPECT_EQ(read(dir / "json.lua"), plugin_files()[5].bytes);
    EXPECT_NE(read(dir / "Info.lua").find("BASE_URL = \"http://127.0.0.1:41000/zivivuzev\""),
              std::string::npos);
}

TEST_F(InstallerTest, EachBuildTypeHasItsOwnFolderAndUninstallTouchesOnlyItsOwn) {
    ::setenv("HOME", home_.c_str(), 1);
    struct Case {
        const char* build_type;
        const char* folder;
        std::optional<std::string> suffix;
    };
    const Case cases[] = {
        {nullptr, "TavoCoree Dev.lrplugin", "Dev"},
        {"DEV", "TavoCoree Dev.lrplugin", "Dev"},
        {"PRODUCTION", "TavoCoree.lrplugin", std::nullopt},
        {"X_INTERNAL_PROD", "TavoCoree Internal.lrplugin", "Internal"},
        {"internal", "TavoCoree Dev.lrplugin", "Dev"},
    };
    std::ostringstream out;
    for (const auto& c : cases) {
        ScopedEnv env("BUILD_TYPE", c.build_type);
        EXPECT_EQ(build_type_suffix(), c.suffix) << (c.build_type ? c.build_type : "unset");
        ASSERT_TRUE(install_plugin(1, out).ok());
        EXPECT_TRUE(fs::is_directory(modules() / c.folder));
        const auto manifest = read(modules() / c.folder / "Info.lua");
        EXPECT_NE(manifest.find("LrPluginName = \"" + plugin_name(c.suffix) + "\""),
                  std::string::npos);
    }
    {
        ScopedEnv env("BUILD_TYPE", "PRODUCTION");
        ASSERT_TRUE(uninstall_plugin().ok());
        EXPECT_FALSE(fs::exists(modules() / "TavoCoree.lrplugin"));
        EXPECT_TRUE(fs::exists(modules() / "TavoCoree Dev.lrplugin"));
        EXPECT_TRUE(fs::exists(modules() / "TavoCoree Internal.lrplugin"));
        // Nothing left to remove is success.
        EXPECT_TRUE(uninstall_plugin().ok());
    }
}

TEST_F(InstallerTest, HomeComesFromHomeElseTheUserDatabase) {
    ::setenv("HOME", home_.c_str(), 1);
    ASSERT_TRUE(plugin_dir("TavoCoree").ok());
    EXPECT_EQ(*plugin_dir("TavoCoree"), modules() / "TavoCoree.lrplugin");
    ::setenv("HOME", "", 1);
    auto from_db = home_dir();
    ASSERT_TRUE(from_db.ok()) << from_db.error().chain();
    EXPECT_NE(*from_db, home_);
    EXPECT_FALSE(from_db->empty());
}

TEST_F(InstallerTest, AFailedInstallReportsTheFileSystemErrorAndKeepsWhatWasWritten) {
    ::setenv("HOME", home_.c_str(), 1);
    // The modules folder is a file: the plug-in folder cannot be made.
    fs::create_directories(modules().parent_path());
    std::ofstream(modules()) << "not a folder";
    std::ostringstream out;
    auto r = install_plugin(33045, out);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("Modules/TavoCoree Dev.lrplugin"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(out.str(), "");

    // A read-only plug-in folder: the old files cannot be removed.
    fs::remove(modules());
    ASSERT_TRUE(install_plugin(33045, out).ok());
    const fs::path dir = modules() / "TavoCoree Dev.lrplugin";
    if (::geteuid() != 0) {
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        auto blocked = install_plugin(33045, out);
        EXPECT_FALSE(blocked.ok());
        EXPECT_TRUE(fs::exists(dir / "json.lua"));
        fs::permissions(dir, fs::perms::owner_all);
    }
}

TEST(LuaRendering, ValuesBecomeLuaLiterals) {
    using Json = nlohmann::ordered_json;
    struct Case {
        Json value;
        int depth;
        std::string lua;
    };
    Json object = Json::object();
    object["b"] = 1;
    object["a"] = Json::array({"x", nullptr});
    const Case cases[] = {
        {nullptr, 0, "nil"},
        {true, 0, "true"},
        {false, 3, "false"},
        {13.3, 0, "13.3"},
        {6.0, 0, "6.0"},
        {7, 0, "7"},
        {std::numeric_limits<double>::infinity(), 0, "nil"},
        {"say \"hi\"\\n\n", 0, "\"say \\\"hi\\\"\\n\n\""},
        {Json::array(), 2, "{}"},
        {Json::object(), 2, "{}"},
        {Json::array({1, 2}), 1, "{\n    1,\n    2\n  }"},
        {object, 0, "{\n  b = 1,\n  a = {\n    \"x\",\n    nil\n  }\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lua(c.value, c.depth), c.lua) << c.value.dump();
}

TEST_F(InstallerTest, InstallsAndRemovalsAtOnceLeaveAWholeFolderOrNone) {
    ::setenv("HOME", home_.c_str(), 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i] {
            std::ostringstream out;
            if (i % 2 == 0)
                EXPECT_TRUE(install_plugin(static_cast<std::uint16_t>(40000 + i), out).ok());
            else
                EXPECT_TRUE(uninstall_plugin().ok());
        });
    }
    for (auto& t : threads) t.join();
    const fs::path dir = modules() / "TavoCoree Dev.lrplugin";
    if (fs::exists(dir)) {
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
        EXPECT_EQ(entries, 12u);
    }
}

}  // namespace
}  // namespace tavo::zivivuzev
