// The catalog editor's import routes over loopback HTTP: the temporary import database beside
// a catalog, and the import preferences through a stub `defaults` tool that keeps its keys in
// a file.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/handlers/lightroom_import.hpp"
#include "engine/http/tests/test_client.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

namespace tavo::engine::handlers {
namespace {

namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::Response;
using json = nlohmann::json;

using ::tavo::db::testing::read_file;

// Posts JSON to the two import routes on a short-lived local server and checks the replies and
// what was left on disk. Each test has its own folder, which stands for the catalog's folder and
// also holds a shell script in place of the macOS `defaults` tool. `store` sets the keys the
// script will read, `post` sends one request, and `writes` returns the log of keys the script was
// told to write. That state is in files, so it carries over from one `post` to the next within a
// test.
class LightroomImportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep runs side by side from sharing a folder.
        dir_ = fs::temp_directory_path() /
               ("tavo-lr-import-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that was cut short may have left a store or a write log
        // under the same name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The stub keeps "key=value" lines; every write is also appended to "writes".
        tool_ = dir_ / "defaults";
        // Called as "read domain key" or "write domain key type value", so $3 is the key and $5
        // the value. A write drops the key's old line and adds the new one in a second file, then
        // renames it. If "fail-writes" exists, a write exits with 3 before touching the store or
        // the log. A read of a missing key prints nothing. The stream is a temporary, so the
        // script is closed before it is run; some systems refuse to execute a file still open for
        // writing.
        std::ofstream(tool_)
            << "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "case \"$1\" in\n"
               "read) grep -m1 \"^$3=\" \"$d/store\" 2>/dev/null | cut -d= -f2- ;;\n"
               "write)\n"
               "  [ -f \"$d/fail-writes\" ] && { echo refused >&2; exit 3; }\n"
               "  { grep -v \"^$3=\" \"$d/store\" 2>/dev/null; echo \"$3=$5\"; } "
               "> \"$d/store.new\"\n"
               "  mv \"$d/store.new\" \"$d/store\"\n"
               "  echo \"$2 $3 $4 $5\" >> \"$d/writes\" ;;\n"
               "esac\n";
        // A file made by a stream has no execute permission, and the tool has to be run.
        fs::permissions(tool_, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces the whole store, so keys left out are gone afterwards. The write log is not
    // cleared.
    void store(const std::string& lines) { std::ofstream(dir_ / "store") << lines; }
    // No log file means that nothing was written, and it reads as empty text so tests can compare
    // it directly.
    std::string writes() const {
        return fs::exists(dir_ / "writes") ? read_file(dir_ / "writes") : "";
    }

    // Each call starts its own server but uses the fixture's pool, which outlives it. With
    // `configured` false the tool gets an empty path, which the route reports as no tool
    // configured.
    Response post(std::string_view target, const json& body, bool configured = true) {
        LightroomImportServices services{
            blocking_, rurerizivo::preferences::DefaultsTool(configured ? tool_ : fs::path())};
        http::testing::TestServer server(
            filters::lightroom_import_routes(lightroom_import_handlers(std::move(services))), 2);
        Client client(server.port());
        auto reply =
            client.request("POST", target, {{"content-type", "application/json"}}, body.dump());
        // A blocking job's last step (waking its handler on the server's context) can still
        // run after the reply was read: the server's context goes only once it is over.
        EXPECT_TRUE(blocking_->wait_idle_for(std::chrono::seconds(20)));
        return reply;
    }

    fs::path dir_;
    fs::path tool_;
    std::shared_ptr<base::BlockingPool> blocking_ = std::make_shared<base::BlockingPool>("test", 2);
};

TEST_F(LightroomImportTest, SummaryHoldsTheImportVariablesByTheirStorageClass) {
    {
        // The inner block ends the connection's life before the route opens the same file.
        auto db = rurerizivo::lrcat_query::LrcatConnection::open_read_write(
            (dir_ / "Temporary Import Data.db").string());
        ASSERT_TRUE(db.ok()) << db.error().chain();
        // The columns have no declared type, so SQLite keeps each value's own storage class: 3
        // stays an integer and the cast 'abc' stays a blob. Nothing makes names unique, so 'label'
        // can be stored twice.
        ASSERT_TRUE(rurerizivo::lrcat_query::execute_batch(
                        *db,
                        "CREATE TABLE Adobe_variablesTable (id_local INTEGER PRIMARY KEY, name, "
                        "value);"
                        "INSERT INTO Adobe_variablesTable (name, value) VALUES "
                        "('count', 3), ('ratio', 2.5), ('none', NULL), ('label', 'Card A'), "
                        "('tag', CAST('abc' AS BLOB)), ('label', 'Card B');")
                        .ok());
    }
    // The catalog itself is not created: only its folder matters, since the import database is
    // looked for beside it.
    auto r = post("/lightroom/summarize_import", {{"catalog_path", (dir_ / "W.lrcat").string()}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/vnd.api+json");
    // Of the two 'label' rows the later one wins, and a blob holding valid text comes out as a
    // string.
    EXPECT_EQ(json::parse(r.body), json({{"count", 3.0},
                                         {"ratio", 2.5},
                                         {"none", nullptr},
                                         {"label", "Card B"},
                                         {"tag", "abc"}}));
    // The comparison above treats 3 and 3.0 as equal numbers, so only the raw text can show that
    // an integer is written as a floating-point number.
    EXPECT_NE(r.body.find("\"count\":3.0"), std::string::npos) << r.body;

    // A blob that is not well-formed UTF-8 is no text of the catalog: a stray byte, an
    // overlong '/', a surrogate, a lead byte past U+10FFFF, a cut sequence.
    for (const char* blob : {"FF00", "C0AF", "EDA080", "F5808080", "F4908080", "E282"}) {
        {
            auto db = rurerizivo::lrcat_query::LrcatConnection::open_read_write(
                (dir_ / "Temporary Import Data.db").string());
            // The delete is needed because names may repeat: without it the bad blob of an earlier
            // round would stay in the table and could cause the failure by itself. The good rows
            // remain, so one bad value fails the whole summary.
            ASSERT_TRUE(rurerizivo::lrcat_query::execute_batch(
                            *db, fmt::format("DELETE FROM Adobe_variablesTable WHERE name = 'raw';"
                                             "INSERT INTO Adobe_variablesTable (name, value) "
                                             "VALUES ('raw', X'{}');",
                                             blob))
                            .ok());
        }
        auto bad =
            post("/lightroom/summarize_import", {{"catalog_path", (dir_ / "W.lrcat").string()}});
        EXPECT_EQ(bad.status, 422u) << blob;
        EXPECT_NE(bad.body.find("Error summarizing import: Failed to convert blob to string"),
                  std::string::npos)
            << blob << ": " << bad.body;
    }
}

TEST_F(LightroomImportTest, SummaryWithoutTheDatabaseOrOfAnotherFileFails) {
    struct Case {
        json body;
        unsigned status;
        const char* text;
    };
    fs::create_directories(dir_ / "other");
    // The file exists but is no database, which must give 422, while a missing file gives 404.
    std::ofstream(dir_ / "other" / "Temporary Import Data.db") << "not a database";
    // The path with ".." leads back to the test's folder, where there is no database, so resolving
    // it would end in 404. The expected 400 shows that the path is refused before the file is
    // looked for.
    const Case cases[] = {
        {{{"catalog_path", (dir_ / "W.lrcat").string()}},
         404,
         "Temporary Import Data.db does not exist"},
        // Only a path as it stands is looked at: a relative one would be read from the
        // engine's working folder.
        {{{"catalog_path", "W.lrcat"}}, 400, "`catalog_path` is not an absolute path"},
        {{{"catalog_path", (dir_ / "other" / ".." / "W.lrcat").string()}},
         400,
         R"(`catalog_path` has a \".\" or \"..\" component)"},  // as the JSON reply writes it
        {{{"catalog_path", (dir_ / "other" / "W.lrcat").string()}},
         422,
         "Error summarizing import: "},
        {{{"path", "x"}}, 400, "missing field `catalog_path`"},
    };
    for (const auto& c : cases) {
        auto r = post("/lightroom/summarize_import", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
        EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
    }
}

TEST_F(LightroomImportTest, PreferencesRiseToTheRequestAndNeverFall) {
    // Captures from the lowest level, so the message is found whatever level it is logged at.
    base::log::ScopedCapture capture(base::log::Level::Trace);
    // A null preset is "no preset", which is what the editor has stored.
    const json keep = {{"import_develop_settings_id", nullptr},
                       {"import_ui_should_include_subfolders", true},
                       {"import_preview_build_quality", "Standard"}};
    // The editor builds better previews already: nothing to write, and the log says why.
    store(
        "AgImport_crSettingsID=<none>\nAgImport_recursivelyScanFolders=1\n"
        "AgImport_previewBuildQuality=final\n");
    auto same = post("/lightroom/settings", keep);
    EXPECT_EQ(same.status, 200u) << same.body;
    EXPECT_EQ(same.header("content-type"), "application/vnd.api+json");
    // Success has no document to return, though the content type is still set.
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(writes(), "");
    EXPECT_TRUE(capture->contains(
        "Not updating import preview build quality because the current value (Final) is higher"));

    // A higher quality is written, with the other two keys.
    store(
        "AgImport_crSettingsID=<none>\nAgImport_recursivelyScanFolders=0\n"
        "AgImport_previewBuildQuality=\"prev\"\n");
    json higher = keep;
    higher["import_preview_build_quality"] = "Final";
    // Given with hyphens but expected without them in the write below, which is the form the
    // preference is stored in.
    higher["import_develop_settings_id"] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    ASSERT_EQ(post("/lightroom/settings", higher).status, 200u);
    // Compared as a whole, so the order of the writes and the type given for each key count too.
    // The flag is written as "true" although the store holds it as 0 or 1.
    EXPECT_EQ(writes(),
              "com.adobe.LightroomClassicCC7 AgImport_crSettingsID -string "
              "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d\n"
              "com.adobe.LightroomClassicCC7 AgImport_recursivelyScanFolders -boolean true\n"
              "com.adobe.LightroomClassicCC7 AgImport_previewBuildQuality -string final\n");

    // Without a preset in the request, the stored one is left alone.
    fs::remove(dir_ / "writes");
    store(
        "AgImport_crSettingsID=<none>\nAgImport_recursivelyScanFolders=1\n"
        "AgImport_previewBuildQuality=bthm\n");
    json no_preset = keep;
    no_preset.erase("import_develop_settings_id");
    ASSERT_EQ(post("/lightroom/settings", no_preset).status, 200u);
    EXPECT_EQ(writes().find("AgImport_crSettingsID"), std::string::npos) << writes();
    // Standard is written as "prev", and it replaces "bthm" because that ranks below it.
    EXPECT_NE(writes().find("AgImport_previewBuildQuality -string prev"), std::string::npos);
}

TEST_F(LightroomImportTest, PreferenceRequestsThatAreRefused) {
    store(
        "AgImport_crSettingsID=<none>\nAgImport_recursivelyScanFolders=1\n"
        "AgImport_previewBuildQuality=prev\n");
    // Differs from the store in the subfolder flag and in the quality, so if one of the refused
    // requests were carried out it would show up in the log.
    const json good = {{"import_develop_settings_id", nullptr},
                       {"import_ui_should_include_subfolders", false},
                       {"import_preview_build_quality", "Final"}};
    // `configured` decides whether the route gets the tool at all, and `failing_tool` makes the
    // tool's writes fail. Faults in the request itself answer 400, and faults of the tool 422.
    struct Case {
        json body;
        bool configured;
        bool failing_tool;
        unsigned status;
        const char* text;
    };
    json unknown = good;
    unknown["import_preview_build_quality"] = "Huge; rm -rf";
    json no_flag = good;
    no_flag.erase("import_ui_should_include_subfolders");
    const Case cases[] = {
        {unknown, true, false, 400, "import_preview_build_quality must be one of"},
        {no_flag, true, false, 400, "missing field `import_ui_should_include_subfolders`"},
        {good, false, false, 422, "Error updating settings: No defaults tool is configured"},
        {good, true, true, 422, "Error updating settings: "},
    };
    for (const auto& c : cases) {
        // The script only tests that this file exists. It is not removed between cases, so the
        // case with the failing tool has to stay last.
        if (c.failing_tool) std::ofstream(dir_ / "fail-writes") << "";
        auto r = post("/lightroom/settings", c.body, c.configured);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
        EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
        // Holds for the failing tool as well, because the script exits before it adds to the log.
        EXPECT_EQ(writes(), "") << c.body.dump();
    }
    EXPECT_NE(read_file(dir_ / "store").find("AgImport_previewBuildQuality=prev"),
              std::string::npos);
}

}  // namespace
}  // namespace tavo::engine::handlers
