// The routes that move photo files, on real operators over a temporary database and a
// temporary project folder: POST /assets/move, DELETE /assets/{id} with and without the
// Trash (a Trash folder of the test's own through XDG_DATA_HOME), and POST
// /projects/{id}/movecopy with its request body and its completion event.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "db/tests/test_support.hpp"
#include "engine/handlers/asset_moves.hpp"
#include "engine/handlers/assets.hpp"
#include "engine/handlers/project_bodies.hpp"
#include "engine/handlers/projects.hpp"
#include "engine/handlers/tests/json_api_request.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/scan/scanner/tests/paused_scanner.hpp"
#include "engine/sse/notifier.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// A file that cannot be opened yields an empty string rather than a failure. Comparing the result
// with a non-empty text therefore also proves that the file is there.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a distinct id per file of a photo: byte 0 is the fixed mark 0xf1, byte 1 the photo
// number, byte 15 the file number, the rest zero. file_id(10, 2) is f1, 0a, thirteen zero bytes,
// 02. Both numbers are cut to one byte, so they must stay below 256 to remain unique.
base::Uuid file_id(int asset, int n) {
    base::Uuid::Bytes b{};
    b[0] = 0xf1;
    b[1] = static_cast<std::uint8_t>(asset);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// Holds one database, one project folder on disk and two route trees that share the same
// operators. A test creates photos with photo(), sends a request with serve(), then looks at the
// reply, the files, the rows, the drained events and the drained pauses. Members are initialised
// in the order they are declared, and several are built from earlier ones, so that order matters.
class MoveRoutesTest : public ::testing::Test {
  protected:
    // The event receiver is subscribed here, before a request is served, so what a request sends
    // can be drained afterwards. XDG_DATA_HOME must point at the test's folder before the first
    // trashing request; otherwise files would land in the real Trash of whoever runs the tests.
    MoveRoutesTest()
        : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())),
          blocking(std::make_shared<base::BlockingPool>("test-blocking", 2)),
          notifier(sse::SseNotifier::create(shutdown.token())),
          events(notifier->sender().subscribe()) {
        ::setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
        // The scanner gets the sending half and the fixture keeps the receiving half, which is how
        // pauses_taken() learns about the pauses the operators ask for.
        auto [tx, rx] = base::mpsc::unbounded<std::shared_ptr<scan::PauseBarrier>>();
        pauses.emplace(std::move(rx));
        auto scanner = scan::scanner::testing::scanner_with_pause(std::move(tx));
        // Only the sender of this channel is kept; the receiver dies at the end of the statement,
        // so asset hints have no reader in these tests.
        bundle.assets = std::make_shared<operators::AssetsOperator>(
            registry, scanner, nullptr,
            base::mpsc::unbounded<scan::scanner::AssetsRequest>().first);
        bundle.project = std::make_shared<operators::ProjectsOperator>(
            registry, scanner, std::shared_ptr<cache::DiskPreviewCache>(), nullptr,
            base::mpsc::unbounded<base::Uuid>().first);
        // Both trees are given the bundle by copy, so it has to be filled before this point. The
        // copies hold shared pointers, so a change made through one tree is seen by the other.
        assets_tree = filters::assets_routes({bundle, blocking}, assets::handlers());
        projects_tree = filters::projects_routes({bundle, {}, nullptr, blocking, notifier},
                                                 projects::handlers());
        // The folder has to exist and the project row has to point at it: a movecopy on a project
        // whose folder is missing ends with "project is unavailable".
        fs::create_directories(shoot);
        main.project(1);
        main.exec("UPDATE projects SET path = '" + shoot.string() + "' WHERE id = " + lit(1));
    }
    // The variable belongs to the whole process and would otherwise still name this test's
    // temporary folder after that folder is gone.
    ~MoveRoutesTest() override { ::unsetenv("XDG_DATA_HOME"); }

    // Adds photo n to project 1 with one file on disk and one row per name. The photo's own path
    // is the stem without an extension, as in Shoot/IMG_1 for IMG_1.CR3 and IMG_1.xmp.
    void photo(int n, const std::string& stem, const std::vector<std::string>& names) {
        main.asset(n, 1, (shoot / stem).string());
        int i = 0;
        for (const auto& name : names) {
            // The content is the file's original name, so reading a path after a move tells which
            // file arrived there. The temporary stream closes at the end of the statement, so the
            // content is on disk before the row is written.
            std::ofstream(shoot / name) << name;
            // The extension decides the type: .CR3 gives 1, .xmp gives 3 and anything else gives
            // 2, including names such as A.1. The replies below show 1 as "RAW" and 2 as "JPEG".
            const int type = name.ends_with(".CR3") ? 1 : name.ends_with(".xmp") ? 3 : 2;
            // File numbers start at 1 because the counter is raised before use. The id goes in as
            // a blob literal, made from the 32 hex digits without hyphens.
            main.exec(
                fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES (x'{}', {}, "
                            "'{}', {})",
                            file_id(n, ++i).to_simple(), lit(n), (shoot / name).string(), type));
        }
    }
    std::string s(const std::string& rest) const { return (shoot / rest).string(); }

    // Returns only once the reply is complete, so a test can check files, rows, events and pauses
    // on the next line without waiting.
    http::Reply serve(const http::BoxedFilter& tree, const std::string& method,
                      const std::string& target, std::optional<std::string> body = std::nullopt) {
        auto request = testing::json_api_request(method, target, std::move(body));
        return http::testing::final_reply(http::testing::run_filter(tree, request));
    }

    // Empties the event queue and returns the `data` member of the movecopy events in it. Events
    // with other names are dropped, and a second call returns only what was sent since the first,
    // so a test can check one request at a time.
    std::vector<json> movecopy_events() {
        std::vector<json> out;
        for (auto r = events.try_recv(); r.ok(); r = events.try_recv()) {
            if (r->name != "movecopy_complete") continue;
            out.push_back(json::parse(http::serialize_jsonapi_document(r->document)).at("data"));
        }
        return out;
    }
    // Counts the scanner pauses since the last call and empties the queue. A barrier must already
    // be signalled when the request has been answered. The check is an EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    std::size_t pauses_taken() {
        std::size_t n = 0;
        while (auto barrier = pauses->try_recv()) {
            EXPECT_TRUE((*barrier)->is_signalled());
            ++n;
        }
        return n;
    }
    // Takes the `errors` array itself, not the document around it, and keeps its order.
    static std::vector<std::string> details(const json& errors) {
        std::vector<std::string> out;
        for (const auto& e : errors) out.push_back(e.at("detail"));
        return out;
    }

    // Comes before the registry, which is built from its pool, and so also outlives it.
    TestDb main;
    ::tavo::db::testing::TempDir dir;
    ::tavo::db::testing::TempDir data_home;
    // Computed from the folder above it, so it has to stay below that member.
    fs::path shoot = dir.path() / "Shoot";
    std::shared_ptr<engine::db::EngineDatabase> registry;
    std::shared_ptr<base::BlockingPool> blocking;
    // The notifier takes its token from this source and the event receiver comes from the
    // notifier, so these three keep this order.
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> events;
    // Optional because the channel is made in the constructor's body, after the members are
    // initialised.
    std::optional<base::mpsc::Receiver<std::shared_ptr<scan::PauseBarrier>>> pauses;
    operators::OperatorBundle bundle;
    http::BoxedFilter assets_tree;
    http::BoxedFilter projects_tree;
};

// ---- POST /assets/move

TEST_F(MoveRoutesTest, RenamesAnswerNoContent) {
    photo(10, "IMG_1", {"IMG_1.CR3", "IMG_1.xmp"});
    // The new path has no extension either. Each file keeps its own: with the target Smith_1,
    // IMG_1.CR3 becomes Smith_1.CR3 and IMG_1.xmp becomes Smith_1.xmp.
    const std::string body = R"({"data":[{"type":"asset","id":")" + uid(10).to_hyphenated() +
                             R"(","attributes":{"path":")" + s("Smith_1") + R"("}}]})";
    const auto reply = serve(assets_tree, "POST", "/assets/move", body);
    EXPECT_EQ(reply.status, 204u) << reply.body;
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(read(s("Smith_1.CR3")), "IMG_1.CR3");
    EXPECT_EQ(read(s("Smith_1.xmp")), "IMG_1.xmp");
    EXPECT_EQ(main.text("SELECT path FROM assets WHERE id = " + lit(10)), s("Smith_1"));
    // Two files were renamed under a single pause.
    EXPECT_EQ(pauses_taken(), 1u);

    // Renaming onto the files themselves is a conflict, and nothing is paused for it.
    const auto again = serve(assets_tree, "POST", "/assets/move", body);
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(pauses_taken(), 0u);
}

TEST_F(MoveRoutesTest, RenameBodiesThatDoNotReadAnswer400) {
    const std::string id = uid(10).to_simple();
    // The first two bodies fail because the primary data is not a list. The others are lists whose
    // one resource cannot be converted: a wrong type, an id that is not a UUID, a path that is a
    // number, and no path. No photo is created, so the 400 comes from the body alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"data":{"type":"asset","id":")" + id + R"(","attributes":{"path":"/a"}}})",
         "Expected primary data to be a list of resources."},
        {R"({"data":null})", "Expected primary data to be a list of resources."},
        {R"({"data":[{"type":"assets","id":")" + id + R"(","attributes":{"path":"/a"}}]})",
         "Failed to convert document resources into valid assets"},
        {R"({"data":[{"type":"asset","id":"abc","attributes":{"path":"/a"}}]})",
         "Failed to convert document resources into valid assets"},
        {R"({"data":[{"type":"asset","id":")" + id + R"(","attributes":{"path":5}}]})",
         "Failed to convert document resources into valid assets"},
        {R"({"data":[{"type":"asset","id":")" + id + R"(","attributes":{}}]})",
         "Failed to convert document resources into valid assets"},
    };
    for (const auto& [body, detail] : cases) {
        const auto reply = serve(assets_tree, "POST", "/assets/move", body);
        EXPECT_EQ(reply.status, 400u) << body;
        EXPECT_EQ(json::parse(reply.body).at("errors").at(0).at("detail"), detail) << body;
    }
    // A body that does not read is turned away before the scanner is paused.
    EXPECT_EQ(pauses_taken(), 0u);
}

// ---- DELETE /assets/{id}

TEST_F(MoveRoutesTest, DeletingWithoutTheTrashKeepsTheFiles) {
    photo(10, "A", {"A.CR3"});
    // Leaving the query out means the same as _trash=false. The photo is added again in each round
    // because the previous round deleted its row.
    for (const std::string query : {"", "?_trash=false"}) {
        main.asset(11, 1, s("B"));
        const auto reply = serve(assets_tree, "DELETE", "/assets/" + uid(11).to_simple() + query);
        EXPECT_EQ(reply.status, 204u);
        EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets WHERE id = " + lit(11)), 0);
    }
    const auto reply = serve(assets_tree, "DELETE", "/assets/" + uid(10).to_simple());
    EXPECT_EQ(reply.status, 204u);
    EXPECT_EQ(read(s("A.CR3")), "A.CR3");
    // Photo 10 owned the only file row, so an empty table shows that its row went with the photo
    // while A.CR3 stayed on disk.
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM files"), 0);
}

TEST_F(MoveRoutesTest, TrashingReportsEachFile) {
    const fs::path trash = data_home.path() / "Trash";
    photo(10, "A", {"A.CR3", "A.JPG"});
    // The row of A.JPG stays while its file is gone, so one file can be trashed and one cannot.
    // That mix is what gives 207.
    fs::remove(shoot / "A.JPG");
    auto reply = serve(assets_tree, "DELETE", "/assets/" + uid(10).to_simple() + "?_trash=true");
    EXPECT_EQ(reply.status, 207u) << reply.body;
    json doc = json::parse(reply.body);
    ASSERT_EQ(doc.at("data").size(), 1u);
    EXPECT_EQ(doc.at("data")[0].at("type"), "file");
    EXPECT_EQ(doc.at("data")[0].at("attributes").at("path"), s("A.CR3"));
    EXPECT_EQ(doc.at("data")[0].at("attributes").at("type"), "RAW");
    // The id of an error entry is the photo's, without hyphens, and not the file's. The file is
    // told by the path in the detail and by the type in `meta`.
    EXPECT_EQ(doc.at("meta").at("errors"),
              json::parse(R"([{"id":")" + uid(10).to_simple() +
                          R"(","status":"404 Not Found","detail":"Failed to trash file \")" +
                          s("A.JPG") + R"(\": File does not exist","meta":{"type":"JPEG"}}])"));
    EXPECT_EQ(read(trash / "files" / "A.CR3"), "A.CR3");
    // The info file carries the trashed file's name plus .trashinfo and records the place it was
    // taken from.
    EXPECT_THAT(read(trash / "info" / "A.CR3.trashinfo"), HasSubstr("Path=" + s("A.CR3")));
    EXPECT_FALSE(fs::exists(s("A.CR3")));
    // The photo's row is deleted even though one of its files could not be trashed.
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets"), 0);

    // Every file trashed: 200 with the list alone.
    photo(11, "B", {"B.CR3"});
    reply = serve(assets_tree, "DELETE", "/assets/" + uid(11).to_simple() + "?_trash=true");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    doc = json::parse(reply.body);
    EXPECT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc.at("data").size(), 1u);

    // No files: 207 with empty lists.
    main.asset(12, 1, s("C"));
    reply = serve(assets_tree, "DELETE", "/assets/" + uid(12).to_simple() + "?_trash=true");
    EXPECT_EQ(reply.status, 207u);
    EXPECT_EQ(json::parse(reply.body), json::parse(R"({"data":[],"meta":{"errors":[]}})"));
}

TEST_F(MoveRoutesTest, WhenEveryFileStaysTheRowGoesAllTheSame) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    photo(10, "A", {"A.1", "A.2", "A.3", "A.4", "A.5"});
    // The files go but their rows stay, so the request finds five files to trash and fails on each
    // one.
    for (int i = 1; i <= 5; ++i) fs::remove(shoot / fmt::format("A.{}", i));
    const auto reply =
        serve(assets_tree, "DELETE", "/assets/" + uid(10).to_simple() + "?_trash=true");
    // With nothing trashed the answer is 404 and holds only `errors`; a partial success, as in the
    // test above, gives 207 with both lists.
    EXPECT_EQ(reply.status, 404u);
    const json doc = json::parse(reply.body);
    EXPECT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc.at("errors").size(), 5u);
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets"), 0);
    // The log prints the detail inside quotes of its own, so the quotes around the path appear
    // there with a backslash before them.
    const std::string detail = "Failed to trash file \\\"" + s("A.1") + "\\\": File does not exist";
    EXPECT_TRUE(capture->contains(base::log::Level::Error,
                                  "trashing files hit 5 errors: [\n    \"" + detail + "\",\n"));
    // The log lists the first three errors and sums up the rest: 5 failed, so 2 more.
    EXPECT_TRUE(capture->contains(base::log::Level::Error, "    \"...and 2 more\",\n]"));
    EXPECT_TRUE(capture->contains(base::log::Level::Info, "planning to trash 5 files"));
}

TEST_F(MoveRoutesTest, APackagePhotoKeepsItsFiles) {
    // The rows are written by hand because photo() puts its photos in project 1, and this one must
    // belong to a project of type 2. The file does exist on disk, so the 409 is not about a
    // missing file.
    main.project(2, ", project_type", ", 2");
    main.asset(20, 2, s("P"));
    std::ofstream(s("P.CR3")) << "P";
    main.exec("INSERT INTO files (id, asset_id, path, type) VALUES (" + lit(21) + ", " + lit(20) +
              ", '" + s("P.CR3") + "', 1)");
    const auto reply =
        serve(assets_tree, "DELETE", "/assets/" + uid(20).to_simple() + "?_trash=true");
    EXPECT_EQ(reply.status, 409u);
    EXPECT_EQ(read(s("P.CR3")), "P");
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets WHERE id = " + lit(20)), 1);
}

// ---- POST /projects/{id}/movecopy

std::string movecopy_body(const std::string& id, const std::string& attributes) {
    return R"({"data":{"type":"movecopy","id":")" + id + R"(","attributes":)" + attributes + "}}";
}

TEST_F(MoveRoutesTest, MovecopyBodies) {
    const std::string rid = uid(77).to_hyphenated();
    const std::string a = uid(10).to_hyphenated();
    struct Case {
        std::string body;
        std::vector<std::string> errors;  // empty: read
    };
    // Member names are case-sensitive: Is_Copy beside is_copy is ignored, but alone it leaves
    // is_copy missing. An empty map of destinations is accepted. Messages are listed from the
    // outermost to the cause.
    const std::vector<Case> cases = {
        {movecopy_body(rid, R"({"is_copy":false,"asset_ids_destinations":{")" + a + R"(":"/x"}})"),
         {}},
        {movecopy_body(rid, R"({"is_copy":true,"asset_ids_destinations":{},"Is_Copy":1})"), {}},
        {R"({"data":null})", {"missing any data"}},
        {R"({"meta":{}})", {"missing any data"}},
        {R"({"data":[]})", {"data should be a singular resource"}},
        {movecopy_body(rid, "{}"), {"could not deserialize resource", "missing field `is_copy`"}},
        {movecopy_body(rid, R"({"Is_Copy":true,"asset_ids_destinations":{}})"),
         {"could not deserialize resource", "missing field `is_copy`"}},
        {movecopy_body(rid, R"({"is_copy":true})"),
         {"could not deserialize resource", "missing field `asset_ids_destinations`"}},
        {movecopy_body(rid, R"({"is_copy":"yes","asset_ids_destinations":{}})"),
         {"could not deserialize resource", R"(invalid type: string "yes", expected a boolean)"}},
        {movecopy_body(rid, R"({"is_copy":null,"asset_ids_destinations":{}})"),
         {"could not deserialize resource", "invalid type: null, expected a boolean"}},
        {movecopy_body(rid, R"({"is_copy":true,"asset_ids_destinations":[]})"),
         {"could not deserialize resource", "invalid type: sequence, expected a map"}},
        {movecopy_body(rid, R"({"is_copy":true,"asset_ids_destinations":{")" + a + R"(":5}})"),
         {"could not deserialize resource", "invalid type: integer `5`, expected path string"}},
        {movecopy_body(rid, R"({"is_copy":true,"asset_ids_destinations":{"x":"/a"}})"),
         {"could not deserialize resource", "UUID parsing failed: invalid UUID length 1 in 'x'"}},
        {movecopy_body(rid, R"({"is_copy":true,"asset_ids_destinations":{},"request_id":"q"})"),
         {"could not deserialize resource", "UUID parsing failed: invalid UUID length 1 in 'q'"}},
        {movecopy_body(rid, R"({"is_copy":true,"asset_ids_destinations":{},"request_id":1.5})"),
         {"could not deserialize resource",
          "invalid type: floating point `1.5`, expected a formatted UUID string"}},
        {movecopy_body("abc", R"({"is_copy":true,"asset_ids_destinations":{}})"),
         {"could not parse request id", "invalid UUID length 3 in 'abc'"}},
    };
    for (const auto& c : cases) {
        // These bodies are all well-formed JSON:API documents, so a failure below belongs to
        // from_document and not to the parser.
        auto document = http::parse_jsonapi_document(c.body);
        ASSERT_TRUE(document.ok()) << c.body;
        const auto read = projects::MoveCopy::from_document(*document);
        // Bodies that read are not sent over the route, which is why no event at all may have
        // arrived after the loop.
        if (c.errors.empty()) {
            EXPECT_TRUE(read.ok()) << c.body << ": " << read.error().chain();
            continue;
        }
        ASSERT_FALSE(read.ok()) << c.body;
        EXPECT_EQ(read.error().messages(), c.errors) << c.body;
        // Over the route every one of them is the client's mistake.
        const auto reply =
            serve(projects_tree, "POST", "/projects/" + uid(1).to_simple() + "/movecopy", c.body);
        EXPECT_EQ(reply.status, 400u) << c.body;
        EXPECT_EQ(details(json::parse(reply.body).at("errors")), c.errors);
    }
    EXPECT_TRUE(movecopy_events().empty());

    // The resource id wins over a `request_id` attribute.
    auto document = http::parse_jsonapi_document(movecopy_body(
        rid, R"({"is_copy":false,"request_id":")" + uid(78).to_hyphenated() +
                 R"(","asset_ids_destinations":{")" + uid(10).to_simple() + R"(":"/x/y"}})"));
    // The attribute names 78 and the resource 77. Losing does not make the attribute unchecked:
    // the cases above with "q" and 1.5 fail on it although their resource id is good.
    const auto read = projects::MoveCopy::from_document(*document);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->request_id, uid(77));
    EXPECT_FALSE(read->is_copy);
    EXPECT_EQ(read->asset_ids_destinations, (std::map<base::Uuid, std::string>{{uid(10), "/x/y"}}));
}

TEST_F(MoveRoutesTest, MovecopyReportsEveryPhotoInOneEvent) {
    base::log::ScopedCapture capture(base::log::Level::Info);
    // Photo 10 is copied into a folder that does not exist yet, while photo 11 is sent to its own
    // path and fails. One request thus holds a success and a failure.
    photo(10, "A", {"A.CR3", "A.xmp"});
    photo(11, "B", {"B.CR3"});
    const std::string rid = uid(77).to_hyphenated();
    const std::string body = movecopy_body(
        rid, R"({"is_copy":true,"asset_ids_destinations":{")" + uid(10).to_simple() + R"(":")" +
                 s("copies/A") + R"(",")" + uid(11).to_simple() + R"(":")" + s("B") + R"("}})");
    const auto reply =
        serve(projects_tree, "POST", "/projects/" + uid(1).to_simple() + "/movecopy", body);
    // The status says nothing about single photos: it is 200 with an empty body although photo 11
    // failed. The outcome is in the event, which carries the id of the request.
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_FALSE(reply.header("content-type").has_value());

    const auto sent = movecopy_events();
    ASSERT_EQ(sent.size(), 1u);
    const json& event = sent[0];
    EXPECT_EQ(event.at("type"), "movecopy");
    EXPECT_EQ(event.at("id"), rid);
    const json& attributes = event.at("attributes");
    EXPECT_EQ(attributes.at("moved"), json::array());
    ASSERT_EQ(attributes.at("copied").size(), 1u);
    const std::string copy = attributes.at("copied").at(uid(10).to_hyphenated());
    // `copied` maps the photo's id to the id of its new copy. Cutting out the hyphens at positions
    // 8, 13, 18 and 23 leaves the 32 hex digits that a blob literal needs.
    EXPECT_EQ(
        main.text("SELECT path FROM assets WHERE id = x'" + copy.substr(0, 8) + copy.substr(9, 4) +
                  copy.substr(14, 4) + copy.substr(19, 4) + copy.substr(24) + "'"),
        s("copies/A"));
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(
        attributes.at("failed"),
        (json{{uid(11).to_hyphenated(), "refusing to copy '" + s("B.CR3") + "' onto itself"}}));
    // `error` is for a request that fails as a whole; the failure of one photo goes under
    // `failed`.
    EXPECT_FALSE(attributes.contains("error"));
    EXPECT_EQ(read(s("copies/A.CR3")), "A.CR3");
    EXPECT_EQ(pauses_taken(), 1u);
    EXPECT_TRUE(capture->contains(
        base::log::Level::Error,
        "movecopy failed for 1 files:\n[\"refusing to copy '" + s("B.CR3") + "' onto itself\"]"));
    // The number counts photos, not files on disk: two photos with three files between them are
    // logged as 2.
    EXPECT_TRUE(capture->contains(base::log::Level::Info,
                                  "planning to movecopy 2 files to destinations: "));

    // A move lists the photo under `moved`.
    const std::string move =
        movecopy_body(rid, R"({"is_copy":false,"asset_ids_destinations":{")" + uid(11).to_simple() +
                               R"(":")" + s("moved/B") + R"("}})");
    EXPECT_EQ(
        serve(projects_tree, "POST", "/projects/" + uid(1).to_simple() + "/movecopy", move).status,
        200u);
    const auto moved = movecopy_events();
    ASSERT_EQ(moved.size(), 1u);
    // A moved photo keeps its id, so `moved` is a plain list, while `copied` has to pair old and
    // new ids.
    EXPECT_EQ(moved[0].at("attributes").at("moved"), json::array({uid(11).to_hyphenated()}));
    EXPECT_EQ(read(s("moved/B.CR3")), "B.CR3");
}

TEST_F(MoveRoutesTest, MovecopyOfAProjectThatIsNotThere) {
    // No photos are named, so the outcomes below differ only because of the project.
    const std::string empty = R"({"is_copy":false,"asset_ids_destinations":{}})";
    struct Case {
        base::Uuid project;
        std::optional<std::string> error;
        std::size_t pauses;
    };
    main.project(2);  // its folder, /photos/2, does not exist
    // A project that is there pauses the scanner even with nothing to move. An unknown project, or
    // one without its folder, is refused before the pause.
    const std::vector<Case> cases = {
        {uid(1), std::nullopt, 1},
        {uid(9), "Project not found", 0},
        {uid(2), "project is unavailable", 0},
    };
    for (const auto& c : cases) {
        const auto reply =
            serve(projects_tree, "POST", "/projects/" + c.project.to_simple() + "/movecopy",
                  movecopy_body(uid(77).to_simple(), empty));
        EXPECT_EQ(reply.status, 200u);
        const auto sent = movecopy_events();
        ASSERT_EQ(sent.size(), 1u);
        // The comparison is exact: the three collections are present and empty even when the
        // request fails, and `error` is left out when it does not.
        json expected = {
            {"moved", json::array()}, {"copied", json::object()}, {"failed", json::object()}};
        if (c.error) expected["error"] = *c.error;
        EXPECT_EQ(sent[0].at("attributes"), expected);
        EXPECT_EQ(pauses_taken(), c.pauses);
    }
}

}  // namespace
}  // namespace tavo::engine::handlers
