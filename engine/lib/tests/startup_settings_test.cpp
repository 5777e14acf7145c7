/*
 * Resolves command lines into startup settings inside a throwaway home directory and checks the
 * resulting paths, error chains and printed output. The fixture points HOME at a fresh folder and
 * fills a fake process environment; each test then fills a CommandLine and passes it through the
 * fixture's resolve helper, which captures what start-up prints. HOME and the other variables
 * belong to the whole process, so these tests can't run on parallel threads of one process. Files
 * a test needs on disk must be written before it calls the helper.
 */
#include "engine/lib/startup_settings.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tavo::engine::lib {
namespace {
namespace fs = std::filesystem;

class StartupSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep test processes running side by side out of each
        // other's folders; the removal below clears anything left under the same name.
        home_ = fs::temp_directory_path() /
                ("tavo-startup-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        // Copied into a string because the setenv that follows may invalidate the pointer getenv
        // returned; nullopt marks HOME as unset, as distinct from empty.
        saved_home_ =
            std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("ARTIFACTS_AUTH_TOKEN");
        // Neither path is created here. Only their locations matter: the tests expect the model,
        // converter and manifest paths to be derived from them.
        env_.executable = home_ / "bin" / "tavo-revera-engine";
        env_.source_parent = home_ / "src";
    }
    void TearDown() override {
        // Also runs after a failed ASSERT, which leaves only the test body, so a test may change
        // or unset HOME without restoring it.
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        ::unsetenv("ARTIFACTS_AUTH_TOKEN");
        fs::remove_all(home_);
    }

    base::Result<StartupSettings> resolve(CommandLine cl) {
        // Emptied on each call, so a test that resolves twice sees only the latest run's output.
        out_.str("");
        err_.str("");
        return resolve_startup_settings(cl, env_, out_, err_);
    }

    fs::path home_;
    std::optional<std::string> saved_home_;
    StartupEnvironment env_;
    std::ostringstream out_, err_;
};

TEST_F(StartupSettingsTest, DefaultFoldersLiveUnderApplicationSupport) {
    auto s = resolve(CommandLine{});
    ASSERT_TRUE(s.ok()) << s.error().chain();
    const fs::path app = home_ / ".local/share/com.tavo_core.select";
    EXPECT_EQ(s->database, app / "data.db");
    EXPECT_EQ(s->cover_cache_path, app / "covers");
    EXPECT_EQ(s->ai_thumbs_path, app / "ai-upload");
    EXPECT_EQ(s->model_delivery.roots.user_data_dir, app / "models");
    EXPECT_EQ(s->model_delivery.roots.binary_dir, home_ / "bin" / "models");
    // No manifest.json exists beside the executable here, so the path under the source parent is
    // expected, even though that file doesn't exist either. The next test creates the one in bin
    // and gets that instead.
    EXPECT_EQ(s->model_delivery.manifest_path, home_ / "src" / "manifest.json");
    EXPECT_EQ(s->model_delivery.platform, model_platform());
    EXPECT_EQ(s->model_delivery.artifacts_base_url, kDefaultArtifactsBaseUrl);
    EXPECT_FALSE(s->model_delivery.access_token.has_value());
    EXPECT_EQ(s->edit_environment->edit_workspace_dir, app / "edit");
    EXPECT_TRUE(fs::is_directory(app / "edit"));  // the only folder created here
    EXPECT_FALSE(fs::exists(app / "covers"));
    EXPECT_EQ(s->edit_environment->derived_data_dir, app / "edit" / "derived-data");
    // Only the parent is compared, which leaves the last folder name of the install directory
    // open.
    EXPECT_EQ(s->edit_environment->dng_converter.install_dir.parent_path(),
              app / "edit" / "dng-converter");
    EXPECT_EQ(s->edit_environment->dng_converter.batch_size, 5u);
    // Conversions run the stand-in converter beside the engine unless a path is set.
    EXPECT_EQ(s->edit_environment->dng_converter.program, home_ / "bin" / "tavo-dng-convert");
    EXPECT_NE(s->edit_environment->converter, nullptr);
    CommandLine named;
    named.dng_converter = "/opt/convert/tavo-dng-convert";
    auto custom = resolve(named);
    ASSERT_TRUE(custom.ok()) << custom.error().chain();
    EXPECT_EQ(custom->edit_environment->dng_converter.program,
              fs::path("/opt/convert/tavo-dng-convert"));
    // No outside edit service unless one is named.
    EXPECT_TRUE(s->edit_environment->edit_services_base_url.empty());
    EXPECT_TRUE(s->edit_environment->edit_resources_base_url.empty());
    EXPECT_GT(s->edit_environment->open_file_permits, 0u);
    EXPECT_FALSE(s->cache_path.has_value());
    EXPECT_EQ(s->sweep_debounce_delay, std::chrono::seconds(60));
    // Covers the second resolve, the one with a named converter, because that call cleared the
    // first one's output.
    EXPECT_TRUE(out_.str().empty());
}

TEST_F(StartupSettingsTest, OptionsOverrideDefaultsUnchanged) {
    CommandLine cl;
    // Relative paths must come back as given, not joined to the home or working directory.
    cl.database = "rel/data.db";
    cl.models_dir = "relative/models";
    cl.cover_cache_path = "/abs/covers";
    cl.dng_converter_multiprocessing_batch_size = 3;
    cl.edit_workspace_dir = home_ / "ws";
    fs::create_directories(home_ / "bin");
    // The temporary stream closes at the end of this statement, so the manifest is complete on
    // disk before resolve looks for it.
    std::ofstream(home_ / "bin" / "manifest.json") << "{}";
    auto s = resolve(cl);
    ASSERT_TRUE(s.ok()) << s.error().chain();
    EXPECT_EQ(s->database, "rel/data.db");
    EXPECT_EQ(s->model_delivery.roots.user_data_dir, "relative/models");
    EXPECT_EQ(s->cover_cache_path, "/abs/covers");
    EXPECT_EQ(s->edit_environment->dng_converter.batch_size, 3u);
    EXPECT_EQ(s->model_delivery.manifest_path, home_ / "bin" / "manifest.json");
    EXPECT_TRUE(fs::is_directory(home_ / "ws"));
}

TEST_F(StartupSettingsTest, FatalStops) {
    CommandLine bad_url;
    bad_url.edit_services_base_url = "plain words with spaces";
    auto r1 = resolve(bad_url);
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error().message(), "Failed to initialize Edit environment");
    // message() gives the outermost context, and index 1 the cause directly beneath it.
    EXPECT_EQ(r1.error().messages()[1], "Failed to parse cloud services base URL");

    // A regular file in the parent position makes creating the directory fail whatever the user's
    // permissions, even for root.
    std::ofstream(home_ / "file") << "x";
    CommandLine below_file;
    below_file.edit_workspace_dir = home_ / "file" / "ws";
    auto r2 = resolve(below_file);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().message(), "Failed to initialize Edit environment");
    EXPECT_EQ(r2.error().messages()[1],
              "Failed to create edit_workspace at " + (home_ / "file" / "ws").string());

    ::unsetenv("HOME");
    // SetUp also unset XDG_DATA_HOME, so no data folder can be derived. This case comes last
    // because HOME stays unset for the rest of the body.
    auto r3 = resolve(CommandLine{});
    ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error().message(), "Couldn't get user home directory to create database");
}

TEST_F(StartupSettingsTest, FlagsPluginAndToken) {
    CommandLine cl;
    // Three flags leave one in the snapshot: the misspelt one is dropped with a warning and the
    // repeated one counts once. The plugin flag alone triggers the install, as install_lrc_plugin
    // isn't set here.
    cl.feature_flags = {feature_flags::FeatureFlag::parse("shipViaPlugin"),
                        feature_flags::FeatureFlag::parse("misspeltFlag"),
                        feature_flags::FeatureFlag::parse("shipViaPlugin")};
    // The editor's modules folder is a file, so the install fails and start-up goes on.
    const fs::path modules = home_ / "Library/Application Support/Adobe/Lightroom/Modules";
    fs::create_directories(modules.parent_path());
    std::ofstream(modules) << "in the way";
    auto s = resolve(cl);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->feature_flags.snapshot().size(), 1u);
    EXPECT_NE(err_.str().find("encountered unknown feature flag"), std::string::npos);
    EXPECT_NE(out_.str().find("Installing the Zivivuzev LRC plugin\n"), std::string::npos);
    EXPECT_NE(out_.str().find("Failed to install the Zivivuzev LRC plugin: "), std::string::npos);

    ::setenv("ARTIFACTS_AUTH_TOKEN", "", 1);
    // A variable that is set but empty counts as no token.
    EXPECT_FALSE(process_environment("x").artifacts_auth_token.has_value());
    ::setenv("ARTIFACTS_AUTH_TOKEN", "secret", 1);
    EXPECT_EQ(process_environment("x").artifacts_auth_token, "secret");
}

TEST_F(StartupSettingsTest, InstallLrcPluginInstallsForTheListeningPort) {
    CommandLine cl;
    cl.install_lrc_plugin = true;
    cl.address.port = 41234;
    ::unsetenv("BUILD_TYPE");
    auto s = resolve(cl);
    ASSERT_TRUE(s.ok()) << s.error().chain();
    const fs::path dir =
        home_ / "Library/Application Support/Adobe/Lightroom/Modules/TavoCoree Dev.lrplugin";
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with these two lines.
    EXPECT_EQ(out_.str().rfind("Installing the Zivivuzev LRC plugin\n...plugin directory: '" +
                                   dir.string() + "'\n",
                               0),
              0u)
        << out_.str();
    // A failed install still yields ok settings, so the printed text has to be checked as well.
    EXPECT_EQ(out_.str().find("Failed to install"), std::string::npos);
    std::ifstream info(dir / "Info.lua");
    std::stringstream text;
    text << info.rdbuf();
    // Port 41234 from the command line must reappear in the installed plugin's URL. If Info.lua is
    // missing, the text stays empty and this fails.
    EXPECT_NE(text.str().find("BASE_URL = \"http://127.0.0.1:41234/zivivuzev\""),
              std::string::npos);
}

}  // namespace
}  // namespace tavo::engine::lib
