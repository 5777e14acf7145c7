// The replies of the routes the front-end's page reads, as the engine program answers them,
// saved as documents into a folder of the build tree (TAVO_REPLY_DOCUMENTS_DIR). The
// front-end's reply test reads them: it holds the page's reply types and its hand-written
// fixtures to what the engine really sends, so that a field renamed or dropped on either
// side fails a test.
//
// The program scans a small shoot; what a scan without models leaves out (scenes, faces
// with every kind of assessment, people, a duplicate group, the photo's rarer attributes)
// is then stored into its library while it is stopped, and the routes are read from the
// program started again on that library.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "data/face.hpp"
#include "data/face_labels.hpp"
#include "db/pool.hpp"
#include "db/tests/test_support.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/tests/engine_child.hpp"
#include "jaypeg/tests/jpeg_fixtures.hpp"
#include "query/faces.hpp"

namespace tavo::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::Client;
using nlohmann::json;

// The bits of a project's status that must all be set before the scan counts as done. Other bits
// may be set as well: 0x1ff passes, 0x16e lacks the lowest bit and does not.
constexpr std::uint32_t kComplete = 0x16f;
const std::string kJsonApi = "application/vnd.api+json";

// The stream is a temporary, closed at the end of its statement, so the file is complete on disk
// when this returns and a scan may start at once.
void write_jpeg(const fs::path& path, int width, int height) {
    const auto jpeg = jaypeg::testing::libjpeg_encode(jaypeg::testing::gradient_rgb(width, height),
                                                      width, height, 3);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
}

// One form serves both the routes' paths and the SQL blob literals.
std::string hex(const base::Uuid& id) { return id.to_simple(); }

// The types of a document's resources, `data` and `included` together.
std::multiset<std::string> types_of(const json& document) {
    // A multiset, because the test checks how many resources of a type there are: three assets in
    // `data` and two scenes in `included` give count("scene") == 2. `data` may be one object or an
    // array, and a member that is absent adds nothing.
    std::multiset<std::string> out;
    for (const char* member : {"data", "included"}) {
        const auto it = document.find(member);
        if (it == document.end()) continue;
        if (it->is_object()) out.insert(it->value("type", std::string()));
        if (it->is_array())
            for (const auto& r : *it) out.insert(r.value("type", std::string()));
    }
    return out;
}

// Each test gets a scratch folder that is both the engine's data folder and the home of the shoot,
// so a stopped engine's library can be opened at db/data.db below it. The documents go to a second
// folder, which TearDown leaves in place for their reader.
class ReplyDocumentsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tavo-replies-" + base::Uuid::new_v4().to_simple());
        fs::create_directories(dir_ / "shoot");
        out_ = TAVO_REPLY_DOCUMENTS_DIR;
        // Only what this run wrote: a document the writer no longer writes must not linger.
        fs::remove_all(out_);
        fs::create_directories(out_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The reply's document, saved as `name`.json; the status and the media type checked.
    json save(std::uint16_t port, const std::string& name, const std::string& method,
              const std::string& target, const std::string& body = "", unsigned status = 200) {
        http::testing::Response reply;
        if (body.empty()) {
            reply = Client(port).request(method, target, {}, "");
        } else {
            reply = Client(port).request(method, target, {{"Content-Type", kJsonApi}}, body);
        }
        // Expectations, not assertions: a reply with the wrong status or media type fails the test
        // but is still saved, where it can be looked at.
        EXPECT_EQ(reply.status, status) << method << " " << target << ": " << reply.body;
        EXPECT_EQ(reply.header("content-type").value_or(""), kJsonApi) << target;
        // With exceptions turned off, the parser returns a discarded value for malformed text, so
        // the failure can show the body. Nothing is written for such a reply.
        const json document = json::parse(reply.body, nullptr, false);
        EXPECT_FALSE(document.is_discarded()) << target << ": " << reply.body;
        if (document.is_discarded()) return json::object();
        // nlohmann::json keeps an object's keys sorted, so a document's layout does not depend on
        // the order in which the engine wrote them.
        std::ofstream(out_ / (name + ".json")) << document.dump(2) << "\n";
        return document;
    }

    // Scenes, a duplicate group, faces with every kind of assessment, two people and the
    // rarer attributes of the first photo, on the photos `assets` (path order).
    void store_what_a_scan_with_models_finds(const std::string& project,
                                             const std::vector<base::Uuid>& assets) {
        // Opens the library file directly, so the engine must have stopped first. `assets` needs
        // at least two ids, as at() throws otherwise.
        auto pool = db::build_db_pool((dir_ / "db" / "data.db").string());
        ASSERT_TRUE(pool.ok()) << pool.error().chain();
        auto taken = pool->get();
        ASSERT_TRUE(taken.ok()) << taken.error().chain();
        // A reference into `taken`, which therefore has to stay alive for as long as the lambdas
        // below use it.
        db::Connection& conn = **taken;
        const auto exec = [&](const std::string& sql) { db::testing::exec(conn, sql); };
        // Ids are stored as blobs, so they go into the SQL as x'...' literals; quoted as plain
        // text they would match no row.
        const auto lit = [](const base::Uuid& id) { return "x'" + hex(id) + "'"; };
        // A failed assertion in here leaves the lambda alone. The function carries on with the
        // next insert, and the test notices through HasFatalFailure().
        const auto ok = [](const auto& stored) {
            ASSERT_TRUE(stored.ok()) << stored.error().chain();
        };
        const base::Uuid& a = assets.at(0);
        const base::Uuid& b = assets.at(1);

        // Just the first photo gets these values; the other two keep what the scan stored for
        // them.
        exec(fmt::format(
            "UPDATE assets SET capture_time = '2026-05-04 10:00:00.25', color = 'green', "
            "rating = 4, rotation = 6, tagged = 1, hide = 0, model = 'ILCE-7M4', serial = "
            "'S1', lens = 'FE 85mm F1.4 GM II', iso = 400, hot_point_x = 0.4, hot_point_y = "
            "0.3, hot_point_heat = 0.9, sobel_score = 0.2, laplacian_global = 0.1, "
            "gradient_coherence = 0.05 WHERE id = {}",
            lit(a)));
        // Both photos share scene 7, yet the listing is expected to hold two resources of type
        // scene, one for each row. The duplicate group below also has two rows but is expected
        // once.
        exec(fmt::format(
            "INSERT INTO scenes (asset_id, scene_id, distill_result, distill_rank, focus_score, "
            "context_type, relative_sharpness_score, scene_ranking_score) VALUES "
            "({}, 7, 2, 0, 8.2, 0, 0.2, 0.5), ({}, 7, 1, 1, 6.5, 0, 0.1, 0.4)",
            lit(a), lit(b)));
        // The new group id is formatted once and used twice through {0}, which puts both photos in
        // one group. `project` is already hex text from the engine's reply, so it is wrapped in
        // x'...' here and not by lit().
        exec(fmt::format(
            "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, "
            "is_primary) VALUES ({0}, x'{1}', {2}, 1), ({0}, x'{1}', {3}, 0)",
            lit(base::Uuid::new_v4()), project, lit(a), lit(b)));

        const base::Uuid bride = base::Uuid::new_v4();
        const base::Uuid guest = base::Uuid::new_v4();
        std::vector<data::Face> faces(3);
        for (auto& face : faces) {
            face.id = base::Uuid::new_v4();
            face.objness = 0.9f;
            face.class_ = 1;
        }
        // The three faces differ on purpose: the first has a person and every descriptive field,
        // the second a person alone, and the third lies on the other photo as a background face
        // with no person. Hence the later counts of three faces in the listing and two for the
        // first photo.
        faces[0].asset_id = a;
        faces[0].xmin = 0.1f, faces[0].ymin = 0.2f, faces[0].xmax = 0.2f, faces[0].ymax = 0.35f;
        faces[0].person_id = bride;
        faces[0].tracking_id = 1;
        faces[0].context = data::FaceContext::BigSmile;
        faces[0].description = data::Description::EyesFullyOpen;
        faces[0].eye_icon = data::Icon::EyesFullyOpen;
        faces[0].eye_icon_color = data::Color::Green;
        faces[0].assessment_rating = data::FaceAssessmentRating::Good;
        faces[1].asset_id = a;
        faces[1].xmin = 0.6f, faces[1].ymin = 0.2f, faces[1].xmax = 0.7f, faces[1].ymax = 0.35f;
        faces[1].person_id = guest;
        faces[2].asset_id = b;
        faces[2].xmin = 0.3f, faces[2].ymin = 0.3f, faces[2].xmax = 0.4f, faces[2].ymax = 0.45f;
        faces[2].background = true;
        // The people first: a face names its person.
        exec(fmt::format(
            "INSERT INTO people (id, name, display_face_id) VALUES ({}, 'Anh', {}), ({}, NULL, "
            "NULL)",
            lit(bride), "NULL", lit(guest)));
        ok(query::faces::insert_faces(conn, faces));
        // Person and face refer to each other, so the bride was inserted with no display face and
        // gets it now that the face exists. The guest keeps NULL for both name and display face,
        // which puts an empty person beside a filled one in the reply.
        exec(fmt::format("UPDATE people SET display_face_id = {} WHERE id = {}", lit(faces[0].id),
                         lit(bride)));

        // The assessments are spread over the first photo's two faces: the eyes on the first,
        // focus, mouth and looking down on the second. Each kind needs at least one row, or the
        // type checks at the end of the test fail.
        data::EyeAssessment eye;
        eye.id = base::Uuid::new_v4();
        eye.face_id = faces[0].id;
        eye.open_eye = 0.9f;
        ok(query::faces::insert_eye_assessments(conn, std::vector{eye}));
        data::FocusAssessment focus;
        focus.id = base::Uuid::new_v4();
        focus.face_id = faces[1].id;
        focus.good = 1;
        focus.score = 80;
        focus.user_facing_score = 9;
        ok(query::faces::insert_focus_assessments(conn, std::vector{focus}));
        data::MouthAssessment mouth;
        mouth.id = base::Uuid::new_v4();
        mouth.face_id = faces[1].id;
        mouth.closed_smile = 0.6f;
        ok(query::faces::insert_mouth_assessments(conn, std::vector{mouth}));
        data::LookingDownAssessment down;
        down.id = base::Uuid::new_v4();
        down.face_id = faces[1].id;
        down.looking_down = true;
        ok(query::faces::insert_looking_down_assessments(conn, std::vector{down}));
        // Main subject is the one kind given to both faces, with 0.95 for the first and 0.4 for
        // the second.
        for (const auto& [face, main] : {std::pair{faces[0].id, 0.95}, std::pair{faces[1].id, 0.4}})
            exec(fmt::format(
                "INSERT INTO main_subject_assessments (face_id, main, secondary, not_important) "
                "VALUES ({}, {}, 0.05, 0.0)",
                lit(face), main));
        exec("UPDATE projects SET last_accessed = '2026-04-01 00:00:00'");
    }

    fs::path dir_;
    fs::path out_;
};

// Runs in three steps on one library: a first engine scans the shoot, the test adds rows while no
// engine runs, and a second engine answers the routes. The inner blocks matter, as they end the
// first engine and close the test's own database pool before the next step opens the same file.
TEST_F(ReplyDocumentsTest, TheRoutesThePageReadsAreSavedAsTheProgramAnswersThem) {
    // The widths come out as 320, 336 and 352, so no two photos have the same content, and the
    // numbered names fix their order by path.
    for (int i = 0; i < 3; ++i)
        write_jpeg(dir_ / "shoot" / fmt::format("DSC_{:04d}.JPG", i + 1), 320 + 16 * i, 240);
    const std::string shoot = (dir_ / "shoot").string();
    std::string project;
    {
        testing::EngineChild engine(dir_);
        ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
        const auto port = engine.wait_listening();
        ASSERT_TRUE(port) << "the engine never listened:\n" << engine.log();
        // The body the page sends when it makes a project of a folder.
        const json body = {{"data",
                            {{"id", base::Uuid::new_v4().to_simple()},
                             {"type", "project"},
                             {"attributes",
                              {{"name", "Anh & Binh"},
                               {"path", shoot},
                               {"generate_previews", true},
                               {"project_type", "local"}}}}}};
        const json created = save(*port, "project-created", "POST",
                                  "/projects?_skip_disk_detect=false", body.dump(), 201);
        // From here on the id in the engine's reply is used, not the one sent in the body.
        project = created["data"].value("id", std::string());
        ASSERT_FALSE(project.empty()) << created.dump();
        const json shoot_type = {
            {"data",
             {{"id", project}, {"type", "project"}, {"attributes", {{"shoot_type", "WEDDING"}}}}}};
        // Sent without save(), since a 204 has no document to keep.
        const auto set = Client(*port).request("PUT", "/projects/" + project + "/shoot_type",
                                               {{"Content-Type", kJsonApi}}, shoot_type.dump());
        ASSERT_EQ(set.status, 204u) << set.body;

        bool complete = false;
        // The pause sits in the loop's step, so a pass cut short by `continue` waits 100 ms too
        // and does not hammer the engine.
        for (const auto until = std::chrono::steady_clock::now() + 180s;
             !complete && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(100ms)) {
            const auto reply = Client(*port).request("GET", "/projects/" + project, {}, "");
            if (reply.status != 200u) continue;
            // A reply without a status counts as 0, which is not complete, and the loop asks
            // again.
            const auto status = json::parse(reply.body)["data"]["attributes"].value("status", 0u);
            complete = (status & kComplete) == kComplete;
        }
        ASSERT_TRUE(complete) << "the scan never ended:\n" << engine.log();
        // The engine has to be gone before its database is opened below.
        ASSERT_TRUE(engine.stop()) << engine.log();
    }

    std::vector<base::Uuid> assets;
    {
        auto pool = db::build_db_pool((dir_ / "db" / "data.db").string());
        ASSERT_TRUE(pool.ok()) << pool.error().chain();
        auto conn = pool->get();
        ASSERT_TRUE(conn.ok());
        // Ordered by path, so assets[0] is DSC_0001.JPG and assets[1] is DSC_0002.JPG. The rows
        // stored next and the photo deleted later rely on that order.
        for (int i = 0; i < 3; ++i) {
            const auto id = base::Uuid::parse(db::testing::text(
                **conn, fmt::format("SELECT lower(hex(id)) FROM assets ORDER BY path LIMIT 1 "
                                    "OFFSET {}",
                                    i)));
            ASSERT_TRUE(id.ok());
            assets.push_back(*id);
        }
    }
    store_what_a_scan_with_models_finds(project, assets);
    // An ASSERT in the helper returns from the helper alone; without this line the test would go
    // on with a half-filled library.
    if (HasFatalFailure()) return;

    // Started on the same folder, so it serves the scanned library together with the rows just
    // added.
    testing::EngineChild engine(dir_);
    ASSERT_TRUE(engine.start(TAVO_ENGINE_BINARY));
    const auto port = engine.wait_listening();
    ASSERT_TRUE(port) << "the engine never listened again:\n" << engine.log();
    const std::string listing = "/projects/" + project + "/assets";
    const std::string assessed =
        "_rotated=true&include=faces,eyes,mouth,looking_down,focus,main_subject";

    save(*port, "projects", "GET", "/projects");
    save(*port, "project", "GET", "/projects/" + project);
    save(*port, "capabilities", "GET", "/capabilities");
    const json plain = save(*port, "listing", "GET", listing);
    const json faces = save(*port, "listing-faces", "GET", listing + "?include=faces");
    const json detailed = save(*port, "listing-assessments", "GET", listing + "?" + assessed);
    // %5B and %5D are the encoded brackets of filter[changed_since]. The version in this reply's
    // meta is the point from which the later query asks for changes.
    const json changes = save(*port, "listing-changes", "GET",
                              listing + "?" + assessed + "&filter%5Bchanged_since%5D=");
    const json asset_faces =
        save(*port, "asset-faces", "GET",
             "/assets/" + hex(assets[0]) +
                 "/faces?_rotated=true&include=focus,eyes,mouth,looking_down,main_subject");
    const json people = save(*port, "people", "GET", "/projects/" + project + "/people");

    // A reply of changes as the page merges them while a project scans: one photo gone
    // (with its scene and group) and a new one sorting first, found by a rescan.
    const std::string since = changes["meta"].value("version", std::string());
    // The version was taken before the folder is touched, so both changes fall after it.
    // DSC_0002.JPG is the second photo of the scene and of the duplicate group, and DSC_0000.JPG
    // sorts ahead of DSC_0001.JPG, which forces a new order.
    fs::remove(dir_ / "shoot" / "DSC_0002.JPG");
    write_jpeg(dir_ / "shoot" / "DSC_0000.JPG", 300, 200);
    const auto rescan = Client(*port).request("PATCH", "/projects/" + project + "/rescan");
    ASSERT_EQ(rescan.status, 204u) << rescan.body;
    const std::string changed = listing + "?" + assessed + "&filter%5Bchanged_since%5D=" + since;
    bool both = false;
    // The 204 does not mean the rescan is over, so its result is polled for. Each pass asks from
    // the same `since`, so a change seen in one reply is not skipped in the next.
    for (const auto until = std::chrono::steady_clock::now() + 120s;
         !both && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
        const auto reply = Client(*port).request("GET", changed, {}, "");
        if (reply.status != 200u) continue;
        const json meta = json::parse(reply.body)["meta"];
        // One reply must carry both the removed photo and the new order; a reply with just one of
        // them, taken midway through the rescan, is passed over.
        both = !meta.value("removed", json::array()).empty() && meta.contains("order");
    }
    ASSERT_TRUE(both) << "the rescan's changes never named the photo gone and the new order:\n"
                      << engine.log();
    // This is a fresh request, not the reply the loop accepted, so the removed photo is checked
    // for once more.
    const json changed_reply = save(*port, "listing-changed", "GET", changed);
    EXPECT_FALSE(changed_reply["meta"].value("removed", json::array()).empty())
        << changed_reply.dump();

    // The documents hold what the front-end's test checks the page against: without it, a
    // field of a kind never written would pass unchecked.
    EXPECT_EQ(plain["data"].size(), 3u) << plain.dump();
    EXPECT_EQ(types_of(plain).count("scene"), 2u) << plain.dump();
    EXPECT_EQ(types_of(plain).count("duplicate_group"), 1u) << plain.dump();
    EXPECT_EQ(types_of(faces).count("face"), 3u) << faces.dump();
    for (const char* type : {"face", "eye_assessment", "focus_assessment", "mouth_assessment",
                             "looking_down_assessment", "main_subject_assessment"}) {
        // At least one, not an exact number: what matters is that each kind is there to be
        // compared. The same types must appear in the reply of changes, which the page reads by
        // another route parameter.
        EXPECT_GE(types_of(detailed).count(type), 1u) << type << ": " << detailed.dump();
        EXPECT_GE(types_of(changes).count(type), 1u) << type << ": " << changes.dump();
    }
    EXPECT_TRUE(changes["meta"].is_object()) << changes.dump();
    // Two and not three, because the third face belongs to the second photo.
    EXPECT_EQ(types_of(asset_faces).count("face"), 2u) << asset_faces.dump();
    EXPECT_EQ(types_of(people).count("person"), 2u) << people.dump();
    EXPECT_TRUE(engine.stop()) << engine.log();
}

}  // namespace
}  // namespace tavo::engine
