// The catalog lookups over loopback HTTP, on the test catalog that the sqlite3 shell writes
// from testdata, with import sessions added, a style manifest, a start-up preferences file
// under a temporary home, and sidecars holding the system's image id.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/handlers/lrcat_lookups.hpp"
#include "engine/http/tests/test_client.hpp"
#include "rurerizivo/index_paths.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection.hpp"
#include "rurerizivo/lrcat_query/training_assets.hpp"
#include "rurerizivo/preferences.hpp"
#include "rurerizivo/tests/support/catalog_fixture.hpp"
#include "xmp/packet.hpp"
#include "xmp/summary.hpp"

namespace tavo::engine::handlers {
namespace {

namespace fs = std::filesystem;
using http::testing::Client;
using http::testing::Response;
using json = nlohmann::json;

// Runs the lookups behind a real server, with a fresh folder and catalog for each test. The
// constructor starts the server and SetUp then fills the catalog, which works because the handlers
// are given the catalog's path only in each request.
class LrcatLookupsTest : public ::testing::Test {
  protected:
    LrcatLookupsTest() {
        filters::EditHandlers handlers;
        // The derived-data folder is only named here, not created. The style test relies on that
        // to see the reply for a manifest that does not exist.
        install_lrcat_lookups(handlers, {blocking_, dir_ / "derived-data"});
        server_.emplace(filters::edit_routes({}, std::move(handlers)), 2);
    }
    // A blocking job's last step (waking its handler on the server's context) can still run
    // after the reply was read: the server's context goes only once it is over.
    ~LrcatLookupsTest() override {
        // The wait belongs in the destructor's body, because the members, the server among them,
        // are destroyed only after the body has run.
        EXPECT_TRUE(blocking_->wait_idle_for(std::chrono::seconds(20)));
    }

    void SetUp() override {
        // The catalog has to be loaded first: the statements below change and fill tables that it
        // creates.
        rurerizivo::testing::load_small_catalog(catalog_);
        // Session 1 is moved back to 2019 so that it is older than the added ones. Session 3 is
        // dated 12:00:00.750+02:00, which is 10:00:00.750 UTC, three quarters of a second after
        // session 2. Session 5 has the latest date but gets no image rows. Sessions 2 and 3 get
        // two images and one.
        rurerizivo::testing::run_sql(
            catalog_,
            "UPDATE AgLibraryImport SET importDate = '2019-05-05T09:00:00' WHERE id_local = 1;"
            "INSERT INTO AgLibraryImport VALUES (2, '2024-03-01T10:00:00Z', 2),"
            " (3, '2024-03-01T12:00:00.750+02:00', 3), (5, '2024-03-03T00:00:00Z', 0);"
            "INSERT INTO AgLibraryImportImage (import, image) SELECT 2, id_local FROM "
            "Adobe_images LIMIT 2;"
            "INSERT INTO AgLibraryImportImage (import, image) SELECT 3, id_local FROM "
            "Adobe_images LIMIT 1;");
    }

    // Each call opens its own connection, so no request depends on what an earlier one left
    // behind. The content type is sent only along with a body.
    Response send(std::string_view method, std::string_view target, const std::string& body = {}) {
        Client client(server_->port());
        std::vector<std::pair<std::string, std::string>> headers;
        if (!body.empty()) headers.emplace_back("content-type", "application/json");
        return client.request(method, target, headers, body);
    }

    // The order of these members matters. catalog_ is built from dir_, and destruction runs in
    // reverse, so the server goes first, then this reference to the pool, and the folder with the
    // files last.
    base::testing::TempDir dir_{"tavo-lookups"};
    fs::path catalog_ = dir_ / "Catalog.lrcat";
    std::shared_ptr<base::BlockingPool> blocking_ = std::make_shared<base::BlockingPool>("test", 4);
    // Optional because the handler table must be filled before a server can be built from it,
    // which happens in the constructor's body.
    std::optional<http::testing::TestServer> server_;
};

TEST_F(LrcatLookupsTest, ImportHistoryIsNewestFirstUpToTheLimit) {
    const std::string path = catalog_.string();
    // The extra key is not a field of the request and is ignored, not refused.
    auto three = send("POST", "/edit/lrcat/import_history",
                      json{{"lrcat_path", path}, {"limit", 3}, {"extra", {1, 2}}}.dump());
    ASSERT_EQ(three.status, 200u) << three.body;
    EXPECT_EQ(three.header("content-type"), "application/json");
    const auto history = json::parse(three.body);
    // The two added sessions that have images must be present. The third place is left open for
    // the session the catalog already had, and the limit of 3 caps the list. The lower bound is an
    // ASSERT because the next checks index the first two entries.
    ASSERT_GE(history.size(), 2u);
    ASSERT_LE(history.size(), 3u);
    // The date comes back exactly as stored, with its fraction and offset, not converted to UTC.
    EXPECT_EQ(history[0],
              json({{"import_date", "2024-03-01T12:00:00.750+02:00"}, {"image_count", 1}}));
    EXPECT_EQ(history[1], json({{"import_date", "2024-03-01T10:00:00Z"}, {"image_count", 2}}));
    // Session 5 would be first by date, so its absence shows that a session without images is left
    // out.
    for (const auto& entry : history) EXPECT_NE(entry["import_date"], "2024-03-03T00:00:00Z");
    // The request may also be an array with its fields in order, here the path and then the limit.
    // A limit of 0 is valid and gives an empty list.
    EXPECT_EQ(send("POST", "/edit/lrcat/import_history", json::array({path, 0}).dump()).body, "[]");

    // This file exists but is not a database. SQLite reads a file's header only when it first
    // needs it, so the open succeeds and the query fails, which gives 422 where a missing file
    // gives 404.
    std::ofstream(dir_ / "notes.lrcat") << "plain text";
    struct Case {
        json body;
        unsigned status;
        std::vector<std::string> texts;
    };
    // The limit is checked in two places. 9223372036854775808 is 2^63, one more than a signed
    // 64-bit integer can hold: it decodes as an unsigned number and is refused at the query with
    // 422. A negative number, a fraction, a string or a missing limit does not decode at all and
    // gives 400.
    const Case cases[] = {
        {{{"lrcat_path", (dir_ / "missing.lrcat").string()}, {"limit", 3}},
         404,
         {"Failed to get lrcat import history", "Could not open lrcat"}},
        {{{"lrcat_path", (dir_ / "notes.lrcat").string()}, {"limit", 3}},
         422,
         {"Failed to get lrcat import history", "Could not query lrcat import history"}},
        {{{"lrcat_path", path}, {"limit", 9223372036854775808ull}},
         422,
         {"Could not query lrcat import history"}},
        {{{"lrcat_path", path}, {"limit", -1}}, 400, {"limit"}},
        {{{"lrcat_path", path}, {"limit", 2.5}}, 400, {"limit"}},
        {{{"lrcat_path", path}, {"limit", "3"}}, 400, {"limit"}},
        {{{"lrcat_path", path}}, 400, {"missing field `limit`"}},
    };
    for (const auto& c : cases) {
        auto r = send("POST", "/edit/lrcat/import_history", c.body.dump());
        EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
        for (const auto& t : c.texts) EXPECT_NE(r.body.find(t), std::string::npos) << r.body;
    }
    EXPECT_NE(send("GET", "/edit/lrcat/import_history").status, 200u);
}

TEST_F(LrcatLookupsTest, ImportedFilesAreTheRequestedPathsTheCatalogHoldsInRequestOrder) {
    const std::string a = "/Volumes/Work/Wedding/Ceremony/IMG_0001.CR3";
    const std::string b = "/Volumes/Work/Wedding/Party/IMG_0003.JPG";
    // Four paths are asked for and three are answered. The lower-case spelling does not match the
    // catalog's IMG_0001.CR3, and the path given twice is answered twice, so the list is neither
    // folded by case nor made unique.
    const json files = {b, "/Volumes/Work/Wedding/Ceremony/img_0001.cr3", a, a};
    auto r = send("POST", "/edit/lrcat/imported_files",
                  json{{"lrcat_path", catalog_.string()}, {"files", files}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    // Compact, the count first.
    EXPECT_EQ(r.body, R"({"imported_files_count":3,"imported_files":[")" + b + R"(",")" + a +
                          R"(",")" + a + R"("]})");
    auto empty = send("POST", "/edit/lrcat/imported_files",
                      json::array({catalog_.string(), json::array()}).dump());
    EXPECT_EQ(empty.body, R"({"imported_files_count":0,"imported_files":[]})");

    // A path that is not in its plain form is refused, not looked up.
    const json doubled = {b, a, "/Volumes/Work/Wedding//Ceremony/IMG_0001.CR3"};
    auto refused = send("POST", "/edit/lrcat/imported_files",
                        json{{"lrcat_path", catalog_.string()}, {"files", doubled}}.dump());
    EXPECT_EQ(refused.status, 400u);
    EXPECT_NE(refused.body.find("`files[2]` has a doubled or trailing separator"),
              std::string::npos)
        << refused.body;

    auto missing = send("POST", "/edit/lrcat/imported_files",
                        json{{"lrcat_path", (dir_ / "x.lrcat").string()}, {"files", files}}.dump());
    EXPECT_EQ(missing.status, 404u);
    EXPECT_NE(missing.body.find("Failed to get lrcat imported files"), std::string::npos);
    // The two short requests fail with different texts: an object is told which field it lacks,
    // while an array, which has no names, is told the struct and the number of elements expected.
    auto no_files =
        send("POST", "/edit/lrcat/imported_files", json{{"lrcat_path", catalog_.string()}}.dump());
    EXPECT_EQ(no_files.status, 400u);
    EXPECT_NE(no_files.body.find("missing field `files`"), std::string::npos) << no_files.body;
    auto short_array =
        send("POST", "/edit/lrcat/imported_files", json::array({catalog_.string()}).dump());
    EXPECT_EQ(short_array.status, 400u);
    EXPECT_NE(short_array.body.find("struct GetLrcatImportedFiles with 2 elements"),
              std::string::npos);
}

TEST_F(LrcatLookupsTest, RecentCatalogsComeFromTheEditorsStartUpPreferences) {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv has run. HOME belongs to the whole process, so it is put back at the end. The
    // checks in this test are EXPECTs for that reason: a failed ASSERT would return before the
    // restore.
    const char* old = std::getenv("HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    base::log::ScopedCapture capture(base::log::Level::Warn);

    // Having no preferences file is a normal state and not a failure: the list is empty and
    // nothing is logged as a warning. The query string has no effect on the route.
    auto none = send("GET", "/edit/lrcat/recent?x=1");
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(none.body, R"({"recent_catalogs":[]})");
    EXPECT_EQ(capture->count(base::log::Level::Warn), 0u);

    const fs::path prefs = rurerizivo::preferences::startup_preferences_path(home);
    fs::create_directories(prefs.parent_path());
    // The preference is a string whose text is a second assignment, so the list is found by
    // parsing twice. The number 5 is skipped, and the three paths are listed although the test
    // creates none of them. The temporary stream closes at the end of the statement, so the file
    // is complete before the request.
    std::ofstream(prefs) << "prefs = { recentLibraries20 = \"recentLibraries = { '/a.lrcat', 5, "
                            "'/gone/b.lrcat', '/c.lrcat' }\" }";
    auto listed = send("GET", "/edit/lrcat/recent");
    EXPECT_EQ(listed.body, R"({"recent_catalogs":["/a.lrcat","/gone/b.lrcat","/c.lrcat"]})");

    // The text stops in the middle of a value. The reply is the same as for no file at all, and
    // only the warning tells the two apart.
    std::ofstream(prefs, std::ios::trunc) << "prefs = { recentLibraries20 = ";
    auto corrupt = send("GET", "/edit/lrcat/recent");
    EXPECT_EQ(corrupt.status, 200u);
    EXPECT_EQ(corrupt.body, R"({"recent_catalogs":[]})");
    EXPECT_TRUE(capture->contains(base::log::Level::Warn, "Failed to get recent catalogs: "));
    EXPECT_EQ(send("GET", "/edit/lrcat/recent/1").status, 404u);
    if (saved)
        ::setenv("HOME", saved->c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST_F(LrcatLookupsTest, AStylesCatalogsComeFromItsManifestAndAMissingOneIsAnError) {
    const auto style = *base::Uuid::parse("6f1c2e4a-93d0-4b7e-a1c5-0d9e8f7a6b5c");
    // This has to run before the manifest is made below. A style without a manifest is an error,
    // not an empty list.
    auto missing = send("GET", "/edit/style/lrcats?style_id=" + style.to_hyphenated());
    EXPECT_EQ(missing.status, 500u);
    EXPECT_NE(missing.body.find("Failed to get catalogs in style assets"), std::string::npos)
        << missing.body;

    // The path starts from the same derived-data folder that the constructor gave to the handlers.
    // With any other root they would not find the manifest.
    const fs::path manifest = rurerizivo::style_assets_manifest_path(dir_ / "derived-data", style);
    fs::create_directories(manifest.parent_path());
    {
        // Only the folder exists so far, so this open creates the database file. The block closes
        // the connection before the requests below read the manifest. It has the schema but no
        // rows, which is why the replies are an empty array.
        auto db = rurerizivo::lrcat_query::LrcatConnection::open_read_write(manifest.string());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(rurerizivo::lrcat_query::create_manifest_schema(*db).ok());
    }
    // Upper case, no hyphens, and a sharelink change nothing.
    for (const std::string& query :
         {"style_id=" + style.to_hyphenated(),
          std::string("style_id=6F1C2E4A93D04B7EA1C50D9E8F7A6B5C"),
          "style_id=" + style.to_hyphenated() + "&sharelink_id=" + style.to_hyphenated()}) {
        auto r = send("GET", "/edit/style/lrcats?" + query);
        EXPECT_EQ(r.status, 200u) << query << r.body;
        EXPECT_EQ(r.body, "[]") << query;
    }
    // A missing or malformed style id only has to fail here. The exact status is not fixed by this
    // test.
    EXPECT_NE(send("GET", "/edit/style/lrcats").status, 200u);
    EXPECT_NE(send("GET", "/edit/style/lrcats?style_id=nope").status, 200u);
}

TEST_F(LrcatLookupsTest, ImageIdsAreReadFromEachPhotosSidecar) {
    // Builds the smallest packet that carries an image id, as an attribute of rdf:Description. The
    // text is inserted as it is, so malformed ids can be written too.
    const auto sidecar = [](const std::string& id) {
        return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
               "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
               "rdf:about=\"\" xmlns:tavo_core=\"http://ns.tavoraw.com/tavo_core/1.0/\" "
               "tavo_core:ImageId=\"" +
               id + "\"/></rdf:RDF></x:xmpmeta>";
    };
    const fs::path a = dir_ / "photos";
    fs::create_directories(a);
    // Only sidecars are written, never the photos. The ids vary in form: upper case comes back in
    // lower case, and braces are dropped. The names vary too: b.c.NEF loses only its last
    // extension to give b.c.xmp, and noext, which has none, gains .xmp.
    std::ofstream(a / "IMG_1.xmp") << sidecar("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    std::ofstream(a / "b.c.xmp") << sidecar("{11111111-2222-4333-8444-555555555555}");
    std::ofstream(a / "bad.xmp") << sidecar("not-a-uuid");
    std::ofstream(a / "junk.xmp") << "<not xmp";
    std::ofstream(a / "noext.xmp") << sidecar("22222222-3333-4444-8555-666666666666");
    // One sidecar as the engine's own XMP code writes it.
    {
        // The sidecars above are written by hand, so this one makes sure that the lookup also
        // reads the form our own writer produces.
        xmp::XmpPacket packet;
        xmp::XmpSummary summary;
        summary.image_id = "33333333-4444-4555-8666-777777777777";
        ASSERT_TRUE(xmp::set_image_and_style_ids(summary, packet).ok());
        auto text = packet.to_string();
        ASSERT_TRUE(text.ok());
        std::ofstream(a / "DSC_9.xmp") << *text;
    }
    const std::string img1 = (a / "IMG_1.CR3").string();
    // Eight paths give four answers. The bad id, the junk text and the missing sidecar are each
    // left out without failing the request, and IMG_1, asked for twice, is one key of the reply's
    // object.
    const json body = {img1,
                       (a / "b.c.NEF").string(),
                       (a / "bad.ARW").string(),
                       (a / "junk.ARW").string(),
                       (a / "gone.ARW").string(),
                       (a / "noext").string(),
                       (a / "DSC_9.NEF").string(),
                       img1};
    // White space after the array is accepted, as the added newline shows, while the second array
    // in the last check makes the body invalid.
    auto r = send("POST", "/edit/tavo_core_image_ids", body.dump() + "\n");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body),
              json({{img1, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                    {(a / "b.c.NEF").string(), "11111111-2222-4333-8444-555555555555"},
                    {(a / "noext").string(), "22222222-3333-4444-8555-666666666666"},
                    {(a / "DSC_9.NEF").string(), "33333333-4444-4555-8666-777777777777"}}));
    EXPECT_EQ(send("POST", "/edit/tavo_core_image_ids", "[]").body, "{}");
    // Unlike the two catalog lookups, this one takes the bare array of paths. An object around it
    // is refused.
    EXPECT_EQ(send("POST", "/edit/tavo_core_image_ids", R"({"files":[]})").status, 400u);
    EXPECT_EQ(send("POST", "/edit/tavo_core_image_ids", "[] []").status, 400u);
}

}  // namespace
}  // namespace tavo::engine::handlers
