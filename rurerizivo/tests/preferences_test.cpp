// The editor's import preferences through a fake `defaults` tool that keeps its store in a
// folder and logs every argument vector, and the recent catalogs of a start-up preferences
// file under a temporary HOME.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "rurerizivo/preferences.hpp"

namespace tavo::rurerizivo::preferences {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using ::testing::HasSubstr;
using Kind = PrefPreviewBuildQuality::Kind;

// A file that does not exist reads as an empty string. FakeDefaults relies on this: before the
// first call there is no log, and calls() then returns an empty list.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A `defaults` tool: values live in <store>/<key>, booleans print 1 or 0, a missing key fails
// the read, and each call appends its arguments (one per line) and a "--" line to the log.
class FakeDefaults {
  public:
    // Writes the shell script that stands in for the tool. Its arguments are the action, the
    // domain, the key, the type flag and the value. They are logged before the action runs, so a
    // call that fails is still recorded. A read prints the value and a newline; a write stores the
    // value without one. The domain is logged but plays no part in choosing the file, so the tests
    // check it through the log.
    FakeDefaults() {
        fs::create_directories(store());
        const fs::path script = dir_ / "defaults";
        // The store path is spliced into the script between single quotes, so it must not contain
        // one itself. The log and the fail switch sit beside the store folder, where they cannot
        // be mistaken for keys.
        std::ofstream(script)
            << "#!/bin/sh\n"
               "store='" +
                   store().string() +
                   "'\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$store/../argv\"; done\n"
                   "echo -- >> \"$store/../argv\"\n"
                   "case \"$1\" in\n"
                   "read) [ -f \"$store/$3\" ] || { echo \"does not exist\" >&2; exit 1; }\n"
                   "      cat \"$store/$3\"; echo ;;\n"
                   "write) [ -f \"$store/../fail\" ] && { echo 'store is read-only' >&2; exit 4; "
                   "}\n"
                   "      v=\"$5\"; [ \"$4\" = -boolean ] && { [ \"$v\" = true ] && v=1 || v=0; }\n"
                   "      printf '%s' \"$v\" > \"$store/$3\" ;;\n"
                   "esac\n";
        ::chmod(script.c_str(), 0755);
    }
    DefaultsTool tool() const { return DefaultsTool(dir_ / "defaults"); }
    fs::path store() const { return dir_ / "store"; }
    // Writes the file directly instead of calling the script, so seeding a value leaves no entry
    // in the log and can hold a form the tool would not write, such as a quoted string.
    void set(const std::string& key, const std::string& value) const {
        std::ofstream(store() / key) << value;
    }
    // Gives the raw stored text, so a boolean written as true comes back as 1. A key that was
    // never written gives an empty string.
    std::string get(const std::string& key) const { return read_file(store() / key); }
    // The argument vectors of every call so far.
    std::vector<std::vector<std::string>> calls() const {
        // Starts with one open vector. Every "--" line closes the current vector and opens the
        // next, so the lines read, domain, key, -- give one full vector and one empty one, which
        // the final pop_back removes. This needs arguments that hold no newline and are not "--"
        // themselves.
        std::vector<std::vector<std::string>> out(1);
        std::istringstream lines(read_file(dir_ / "argv"));
        for (std::string line; std::getline(lines, line);) {
            if (line == "--") {
                out.emplace_back();
            } else {
                out.back().push_back(line);
            }
        }
        out.pop_back();
        return out;
    }
    // Counts attempts, not successes: a write refused through fail_writes() is in the log as well.
    std::vector<std::vector<std::string>> writes() const {
        std::vector<std::vector<std::string>> out;
        for (auto& call : calls()) {
            if (!call.empty() && call[0] == "write") out.push_back(call);
        }
        return out;
    }
    // The script checks only that this file exists, and only for writes, so reads keep working.
    // The method can be const because it changes the disk and not the object.
    void fail_writes() const { std::ofstream(dir_ / "fail") << "1"; }

  private:
    base::testing::TempDir dir_{"rurerizivo-defaults"};
};

// For requests that must be accepted. Tests of refused JSON call from_json themselves so that they
// can look at the error.
LrcPrefs request(const std::string& json) {
    return LrcPrefs::from_json(nlohmann::json::parse(json)).value();
}

// A request is either an object with named fields or an array in the fixed order preset,
// subfolders, quality.
TEST(LrcPrefsJson, ReadsBothFormsAndRefusesTheRest) {
    const auto full =
        request(R"({"import_develop_settings_id":"8A3A5A0F-0DD7-4F94-B9F7-4C3D3A1D4B7F",
        "import_ui_should_include_subfolders":true,"import_preview_build_quality":"1:1"})");
    EXPECT_EQ(std::get<base::Uuid>(*full.import_develop_settings_id).to_simple(),
              "8a3a5a0f0dd74f94b9f74c3d3a1d4b7f");
    EXPECT_EQ(full.import_preview_build_quality.kind(), Kind::Final);
    EXPECT_EQ(request(R"(["<none>",false,"sbig"])").import_develop_settings_id,
              DevelopSettingsValue(NoPreset{}));
    EXPECT_FALSE(
        request(R"({"import_develop_settings_id":null,"import_ui_should_include_subfolders":
        false,"import_preview_build_quality":"whatever"})")
            .import_develop_settings_id);
    // An unknown quality is accepted and keeps its text, so it can still be reported.
    EXPECT_EQ(request(R"([null,false,"whatever"])").import_preview_build_quality.code(),
              "whatever");

    // The first two rows also leave out the preset, yet the error names another field: the preset
    // is the only optional one. The array form has no names to go by, so it needs all three
    // entries.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"import_preview_build_quality":"prev"})",
         "missing field `import_ui_should_include_subfolders`"},
        {R"({"import_ui_should_include_subfolders":true})",
         "missing field `import_preview_build_quality`"},
        {R"({"import_ui_should_include_subfolders":true,"import_preview_build_quality":5})",
         "data did not match any variant of untagged enum PrefPreviewBuildQuality"},
        {R"({"import_develop_settings_id":"nope","import_ui_should_include_subfolders":true,
            "import_preview_build_quality":"prev"})",
         "data did not match any variant of untagged enum DevelopSettingsValue"},
        {R"({"import_ui_should_include_subfolders":"yes","import_preview_build_quality":"prev"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"([null,true])", "invalid length 2"},
    };
    for (const auto& [json, message] : refused) {
        auto prefs = LrcPrefs::from_json(nlohmann::json::parse(json));
        ASSERT_FALSE(prefs.ok()) << json;
        EXPECT_THAT(prefs.error().message(), HasSubstr(message)) << json;
    }
}

// This order decides the merge in update_lrc_prefs, where the higher quality wins. Unknown codes
// compare among themselves by their text, and even an empty one ranks above Final.
TEST(PreviewQuality, OrdersKnownCodesBelowEveryUnknownOne) {
    const PrefPreviewBuildQuality bthm(Kind::EmbeddedAndSidecar), sbig(Kind::Minimal),
        prev(Kind::Standard), final_(Kind::Final);
    EXPECT_LT(bthm, sbig);
    EXPECT_LT(sbig, prev);
    EXPECT_LT(prev, final_);
    EXPECT_LT(final_, PrefPreviewBuildQuality::unknown(""));
    EXPECT_LT(PrefPreviewBuildQuality::unknown("a"), PrefPreviewBuildQuality::unknown("b"));
    // The store may hold the code inside double quotes, which are dropped. The store spells the
    // highest known quality "final"; "1:1" is the spelling of requests and is unknown here.
    EXPECT_EQ(PrefPreviewBuildQuality::from_store("\"prev\"").kind(), Kind::Standard);
    EXPECT_EQ(PrefPreviewBuildQuality::from_store("final").kind(), Kind::Final);
    EXPECT_EQ(PrefPreviewBuildQuality::from_store("1:1").kind(), Kind::Unknown);
}

TEST(ImportPreferences, ReadsTheStore) {
    const FakeDefaults defaults;
    defaults.set("AgImport_crSettingsID", "8A3A5A0F-0DD7-4F94-B9F7-4C3D3A1D4B7F");
    defaults.set("AgImport_recursivelyScanFolders", "1");
    defaults.set("AgImport_previewBuildQuality", "\"prev\"");
    auto prefs = read_lrc_prefs(defaults.tool());
    ASSERT_TRUE(prefs.ok()) << prefs.error().chain();
    EXPECT_TRUE(prefs->import_ui_should_include_subfolders);
    EXPECT_EQ(prefs->import_preview_build_quality.kind(), Kind::Standard);
    // One read for each key, in this order, and no write.
    EXPECT_EQ(defaults.calls(),
              (std::vector<std::vector<std::string>>{
                  {"read", "com.adobe.LightroomClassicCC7", "AgImport_crSettingsID"},
                  {"read", "com.adobe.LightroomClassicCC7", "AgImport_recursivelyScanFolders"},
                  {"read", "com.adobe.LightroomClassicCC7", "AgImport_previewBuildQuality"}}));

    // "1" was read as true above, but "YES" is read as false and raises no error.
    defaults.set("AgImport_recursivelyScanFolders", "YES");
    defaults.set("AgImport_previewBuildQuality", "huge");
    // The capture has to exist before the read, or the message would be missed.
    base::log::ScopedCapture capture;
    EXPECT_FALSE(read_lrc_prefs(defaults.tool())->import_ui_should_include_subfolders);
    EXPECT_TRUE(capture->contains(Level::Error,
                                  "Encountered unknown AgImport_previewBuildQuality value huge"));

    defaults.set("AgImport_crSettingsID", "not-a-uuid");
    auto bad = read_lrc_prefs(defaults.tool());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "Failed to parse develop settings ID from preferences");
}

TEST(ImportPreferences, AMissingKeyIsUnsetNotAnError) {
    const FakeDefaults defaults;  // an empty store, as on a machine that never changed them
    // The script exits with 1 for each key, and each then takes its default. The default quality
    // is the lowest one, so a request for any other known quality raises it.
    auto prefs = read_lrc_prefs(defaults.tool());
    ASSERT_TRUE(prefs.ok()) << prefs.error().chain();
    EXPECT_EQ(prefs->import_develop_settings_id, DevelopSettingsValue(NoPreset{}));
    EXPECT_FALSE(prefs->import_ui_should_include_subfolders);
    EXPECT_EQ(prefs->import_preview_build_quality.kind(), Kind::EmbeddedAndSidecar);
    ASSERT_TRUE(update_lrc_prefs(defaults.tool(), request(R"([null,true,"prev"])")).ok());
    EXPECT_EQ(defaults.get("AgImport_previewBuildQuality"), "prev");
    EXPECT_EQ(defaults.get("AgImport_recursivelyScanFolders"), "1");
}

TEST(ImportPreferences, UpdatesMergeTheQualityUpwardsAndWriteExactArguments) {
    const FakeDefaults defaults;
    defaults.set("AgImport_crSettingsID", "<none>");
    defaults.set("AgImport_recursivelyScanFolders", "0");
    defaults.set("AgImport_previewBuildQuality", "prev");
    base::log::ScopedCapture capture;

    // A lower quality keeps the stored one; the other fields still change.
    ASSERT_TRUE(update_lrc_prefs(defaults.tool(),
                                 request(R"(["8A3A5A0F-0DD7-4F94-B9F7-4C3D3A1D4B7F",true,"sbig"])"))
                    .ok());
    // The request asks for sbig, which ranks below the stored prev.
    EXPECT_TRUE(capture->contains(Level::Trace,
                                  "Not updating import preview build quality because the current "
                                  "value (Standard) is higher"));
    // Once one field differs, the merged set is written, including the quality that did not
    // change. The UUID goes out in lower case without hyphens, whatever form the request used.
    EXPECT_EQ(defaults.writes(),
              (std::vector<std::vector<std::string>>{
                  {"write", "com.adobe.LightroomClassicCC7", "AgImport_crSettingsID", "-string",
                   "8a3a5a0f0dd74f94b9f74c3d3a1d4b7f"},
                  {"write", "com.adobe.LightroomClassicCC7", "AgImport_recursivelyScanFolders",
                   "-boolean", "true"},
                  {"write", "com.adobe.LightroomClassicCC7", "AgImport_previewBuildQuality",
                   "-string", "prev"}}));
    EXPECT_TRUE(capture->contains(Level::Info,
                                  "Updating LRC preferences: LrcPrefs { "
                                  "import_develop_settings_id: Some(Preset("));

    // The same again: nothing is written, nothing logged.
    const auto before = defaults.writes().size();
    // Without this, the message of the first update would still be in the capture and fail the
    // check below.
    capture->clear();
    ASSERT_TRUE(update_lrc_prefs(defaults.tool(),
                                 request(R"(["8a3a5a0f0dd74f94b9f74c3d3a1d4b7f",true,"prev"])"))
                    .ok());
    EXPECT_EQ(defaults.writes().size(), before);
    EXPECT_FALSE(capture->contains("Updating LRC preferences"));

    // "1:1" is Final, written as "final"; without a preset choice the preset key is untouched.
    ASSERT_TRUE(update_lrc_prefs(defaults.tool(), request(R"([null,true,"1:1"])")).ok());
    // Only two writes are added, since null skips the preset. In each vector index 2 is the key
    // and the last entry the value.
    const auto writes = defaults.writes();
    ASSERT_EQ(writes.size(), before + 2);
    EXPECT_EQ(writes[before][2], "AgImport_recursivelyScanFolders");
    EXPECT_EQ(writes[before + 1].back(), "final");
    EXPECT_EQ(defaults.get("AgImport_crSettingsID"), "8a3a5a0f0dd74f94b9f74c3d3a1d4b7f");

    // A quality the system does not know is never written from a request.
    ASSERT_TRUE(
        update_lrc_prefs(defaults.tool(), request(R"j(["<none>",false,"$(reboot)"])j")).ok());
    // An unknown code ranks above Final, so the order alone would let it win; it has to be held
    // back separately, and the other fields still change. The request needs the j delimiter
    // because the text holds a closing bracket followed by a quote, which would end a plain raw
    // string.
    EXPECT_EQ(defaults.get("AgImport_previewBuildQuality"), "final");
    EXPECT_EQ(defaults.get("AgImport_crSettingsID"), "<none>");
}

TEST(ImportPreferences, FailedWritesAndAMissingToolAreErrors) {
    const FakeDefaults defaults;
    defaults.fail_writes();
    // The preset equals the default of the empty store, but the other fields differ, so the set is
    // written, starting with the preset.
    auto failed = update_lrc_prefs(defaults.tool(), request(R"(["<none>",true,"prev"])"));
    ASSERT_FALSE(failed.ok());
    // The message carries the exit status and the error output of the tool.
    EXPECT_EQ(failed.error().message(),
              "defaults write of AgImport_crSettingsID failed with status 4: store is read-only");
    EXPECT_EQ(defaults.writes().size(), 1u);  // the first failure stops the writes

    // An empty path means that no tool is set and has its own message, unlike a path that leads
    // nowhere.
    auto unconfigured = read_lrc_prefs(DefaultsTool(""));
    ASSERT_FALSE(unconfigured.ok());
    EXPECT_EQ(unconfigured.error().message(),
              "No defaults tool is configured (set TAVO_AI_DEFAULTS_TOOL)");
    EXPECT_FALSE(read_lrc_prefs(DefaultsTool("/nonexistent/defaults")).ok());
}

// Points HOME at an empty temporary folder for each test and puts it back afterwards. HOME belongs
// to the whole process, so a value left behind would reach later tests.
class StartupPreferences : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* home = std::getenv("HOME");
        // Copied into a string before setenv, which may invalidate the pointer from getenv. The
        // optional keeps an unset HOME apart from an empty one, so TearDown can restore either.
        saved_ = home != nullptr ? std::optional<std::string>(home) : std::nullopt;
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    // Takes the path from the code under test, so the text lands where recent_catalogs() looks. A
    // second call replaces the earlier text.
    void write_prefs(const std::string& text) {
        const auto path = startup_preferences_path(home_.path());
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    base::testing::TempDir home_{"rurerizivo-home"};
    std::optional<std::string> saved_;
};

TEST_F(StartupPreferences, RecentCatalogsFromTheEditorsFile) {
    EXPECT_TRUE(recent_catalogs()->empty());  // no file at all
    // The value is itself Lua text and needs a second parse. The entry 5 is not a string and is
    // skipped, leaving two paths.
    write_prefs(
        "prefs = { recentLibraries20 = \"recentLibraries = { '/a.lrcat', 5, '/b.lrcat' }\", "
        "other = true }");
    // Pins the path in full, since the helper above would follow a wrong one without notice.
    EXPECT_EQ(startup_preferences_path(home_.path()),
              home_.path() /
                  "Library/Application Support/Adobe/Lightroom/Preferences/"
                  "Lightroom Classic CC 7 Startup Preferences.agprefs");
    auto recent = recent_catalogs();
    ASSERT_TRUE(recent.ok()) << recent.error().chain();
    EXPECT_EQ(*recent, (std::vector<std::string>{"/a.lrcat", "/b.lrcat"}));

    // An empty Lua table converts to a JSON object, not an array, so an empty list is an error
    // here, whereas a missing key further down gives an empty result.
    write_prefs("prefs = { recentLibraries20 = \"recentLibraries = {}\" }");
    EXPECT_EQ(recent_catalogs().error().message(),
              "Failed to read recent libraries as a JSON array");
    write_prefs("prefs = { recentLibraries20 = 7 }");
    EXPECT_EQ(recent_catalogs().error().message(),
              "Failed to read recent catalogs as a Lua string");
    write_prefs("prefs = { other = 1 }");
    EXPECT_TRUE(recent_catalogs()->empty());
    write_prefs("prefs = {");
    // message() holds only the outermost step, with the path of the file; the cause is in chain(),
    // which the next test reads.
    auto broken = recent_catalogs();
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message(),
              "Failed to parse Lightroom Classic startup preferences at " +
                  startup_preferences_path(home_.path()).string());
}

TEST_F(StartupPreferences, AHostileTextIsRefusedNotRunForEver) {
    // In the file itself, and in the recent catalogs' text inside it: code is never run, it
    // is outside the grammar of literals.
    write_prefs("prefs = { x = string.find(string.rep('a', 3000), string.rep('a-', 40) .. 'b') }");
    auto pattern = recent_catalogs();
    ASSERT_FALSE(pattern.ok());
    EXPECT_THAT(pattern.error().chain(),
                HasSubstr("Failed to evaluate Lua table: line 1: 'string' is not a literal"));
    // The outer table is a plain literal and parses. The refusal comes from the second parse, of
    // the string inside it.
    write_prefs(
        "prefs = { recentLibraries20 = \"local t = setmetatable({}, {__index = table.concat}) "
        "recentLibraries = { table.concat(t, '', 1, math.maxinteger) }\" }");
    auto loop = recent_catalogs();
    ASSERT_FALSE(loop.ok());
    EXPECT_THAT(loop.error().chain(),
                HasSubstr("Failed to evaluate Lua table: line 1: unexpected 'local'"));
    // A FIFO in the file's place is refused at once, never waited on for a writer.
    const auto path = startup_preferences_path(home_.path());
    // mkfifo fails if the path exists, so the file goes first; its folder remains from
    // write_prefs.
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto fifo = recent_catalogs();
    ASSERT_FALSE(fifo.ok());
    EXPECT_THAT(fifo.error().chain(), HasSubstr("is not a regular file"));
}

TEST_F(StartupPreferences, WithoutHomeTheUserDatabaseNamesTheHomeFolder) {
    ::unsetenv("HOME");
    // With HOME unset the folder has to come from another source, so only its presence is checked,
    // not its value.
    const auto home = home_folder();
    ASSERT_TRUE(home.has_value());
    EXPECT_FALSE(home->empty());
    ::setenv("HOME", "", 1);
    // An empty HOME counts as unset and gives the same folder. TearDown restores the real value.
    EXPECT_EQ(home_folder(), home);
}

}  // namespace
}  // namespace tavo::rurerizivo::preferences
