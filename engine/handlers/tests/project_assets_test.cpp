// The listing of a project's photos and the active-asset report, through the projects
// route set on real operators over a temporary database, with a scanner whose queue and
// sort-order value the test reads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "db/sqlite.hpp"
#include "engine/handlers/asset_document.hpp"
#include "engine/handlers/listings_in_making.hpp"
#include "engine/handlers/project_bodies.hpp"
#include "engine/handlers/projects.hpp"
#include "engine/handlers/resource_writer.hpp"
#include "engine/handlers/tests/json_api_request.hpp"
#include "engine/http/handlers.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/operators/assets.hpp"
#include "engine/operators/faces.hpp"
#include "engine/operators/projects.hpp"
#include "query/bodies.hpp"
#include "query/faces.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::projects {
namespace {

using base::log::Level;
using nlohmann::json;
using query::testing::lit;
using query::testing::TestDb;
using query::testing::uid;
using Kind = scan::ScanReason::Kind;

const std::string kJsonApi = "application/vnd.api+json";
constexpr std::int32_t kComplete = 0x16f;

base::Uuid other_id(int tag, int n) {
    base::Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(tag);
    b[15] = static_cast<std::uint8_t>(n);
    return base::Uuid(b);
}

// Faces a test made with their rows of each kind, to be stored in one go.
struct FaceRows {
    std::vector<data::Face> faces;
    std::vector<data::EyeAssessment> eyes;
    std::vector<data::FocusAssessment> focus;
    std::vector<data::MouthAssessment> mouths;
    std::vector<data::LookingDownAssessment> looking_down;
    std::vector<query::bodies::Body> bodies;
    std::vector<base::Uuid> main_subjects;
};

// A new assessment row of one kind for `face`, kept in `rows`; the test sets its values.
template <typename Row>
Row& add_row(std::vector<Row>& rows, const base::Uuid& id, const base::Uuid& face) {
    Row& row = rows.emplace_back();
    row.id = id;
    row.face_id = face;
    return row;
}

class ProjectAssetsTest : public ::testing::Test {
  protected:
    explicit ProjectAssetsTest(std::size_t workers = 2)
        : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())),
          blocking(std::make_shared<base::BlockingPool>("test-blocking", workers)) {
        auto [queue_tx, queue_rx] = base::mpsc::unbounded<scan::ProjectScanRequest>();
        queue.emplace(std::move(queue_rx));
        auto [order_tx, order_rx] = base::watch::channel(scan::ScanOrder{});
        order.emplace(std::move(order_rx));
        auto scanner = std::make_shared<scan::scanner::Scanner>(scan::scanner::ScannerChannels{
            {},
            std::move(queue_tx),
            base::mpsc::bounded<scan::WatchCmd>(8).first,
            std::move(order_tx),
            base::mpsc::bounded<std::shared_ptr<scan::PauseBarrier>>(1).first,
            std::make_shared<scan::MountedDrives>(),
            base::broadcast::channel<scan::DriveEvent>(8).first});
        filters::ProjectsContext context;
        context.bundle.project = std::make_shared<operators::ProjectsOperator>(
            registry, scanner, std::shared_ptr<cache::DiskPreviewCache>(), nullptr,
            base::mpsc::unbounded<base::Uuid>().first);
        context.bundle.project->set_active_project_listener(
            [this](const base::Uuid& id) { listened.push_back(id); });
        context.bundle.assets = std::make_shared<operators::AssetsOperator>(
            registry, nullptr, nullptr,
            base::mpsc::unbounded<scan::scanner::AssetsRequest>().first);
        context.bundle.faces = std::make_shared<operators::FacesOperator>(registry);
        context.blocking = blocking;
        bundle = context.bundle;
        tree = filters::projects_routes(std::move(context), handlers());
    }

    http::Reply serve(const std::string& method, const std::string& target,
                      std::optional<std::string> body = std::nullopt) {
        auto request = testing::json_api_request(method, target, std::move(body));
        return http::testing::final_reply(http::testing::run_filter(tree, request));
    }
    json list(int project, const std::string& query = "") {
        const auto reply = serve("GET", listing(project) + query);
        EXPECT_EQ(reply.status, 200u) << query << ": " << reply.body_text();
        EXPECT_THAT(reply.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                       "content-type", kJsonApi)));
        return json::parse(reply.body_text());
    }
    std::optional<base::Uuid> run_sync_active() {
        return http::testing::run_sync(bundle.assets->active_asset_priority()->active_asset());
    }
    static std::string listing(int project) {
        return "/projects/" + uid(project).to_hyphenated() + "/assets";
    }
    static std::string error_of(const http::Reply& reply) {
        return json::parse(reply.body_text()).at("errors").at(0).at("detail").get<std::string>();
    }
    // The types of `included`, in order.
    static std::vector<std::string> included_types(const json& doc) {
        std::vector<std::string> out;
        for (const auto& r : doc.at("included")) out.push_back(r.at("type").get<std::string>());
        return out;
    }
    // A listing of project 1 for `query` after a commit that moves the project's count and
    // changes nothing the listing shows: read afresh, never a kept reply.
    std::string fresh_listing(const std::string& query) {
        main.exec(fmt::format("UPDATE projects SET status = status WHERE id = {}", lit(1)));
        return serve("GET", listing(1) + query).body_text();
    }
    // The ids of `data`, as their numbers.
    static std::vector<int> ids(const json& doc) {
        std::vector<int> out;
        for (const auto& r : doc.at("data")) {
            for (int n = 0; n < 256; ++n) {
                if (r.at("id") == uid(n).to_simple()) out.push_back(n);
            }
        }
        return out;
    }
    // The rows, each main subject's with `secondary` and what is left of 0.5 to `not
    // important`.
    void store(const FaceRows& rows, float secondary) {
        auto& conn = *main.conn();
        ASSERT_TRUE(query::bodies::insert_bodies(conn, rows.bodies).ok());
        ASSERT_TRUE(query::faces::insert_faces(conn, rows.faces).ok());
        ASSERT_TRUE(query::faces::insert_eye_assessments(conn, rows.eyes).ok());
        ASSERT_TRUE(query::faces::insert_focus_assessments(conn, rows.focus).ok());
        ASSERT_TRUE(query::faces::insert_mouth_assessments(conn, rows.mouths).ok());
        ASSERT_TRUE(query::faces::insert_looking_down_assessments(conn, rows.looking_down).ok());
        for (const auto& face_id : rows.main_subjects) {
            main.exec(
                fmt::format("INSERT INTO main_subject_assessments (face_id, main, secondary, "
                            "not_important) VALUES (x'{}', 0.5, {}, {})",
                            face_id.to_simple(), secondary, 0.5f - secondary));
        }
    }
    // What the photos' own reads give for the includes `names`, one photo after the other
    // in the order of `doc`'s data.
    std::vector<data::Resource> read_photo_by_photo(const json& doc,
                                                    const std::vector<std::string>& names) {
        std::vector<data::Resource> resources;
        for (const int n : ids(doc)) {
            auto list = bundle.faces->faces(uid(n));
            EXPECT_TRUE(list.ok()) << list.error().chain();
            if (!list.ok()) continue;
            append_face_resources(resources, *list);
            for (auto& r : get_face_includes(*bundle.assets, *bundle.faces, *list, names))
                resources.push_back(std::move(r));
        }
        return resources;
    }
    std::vector<std::pair<base::Uuid, Kind>> queued() {
        std::vector<std::pair<base::Uuid, Kind>> out;
        for (auto r = queue->try_recv(); r.ok(); r = queue->try_recv())
            out.emplace_back(r.value().project_id, r.value().reason.kind());
        return out;
    }
    void file(int id, int asset, const std::string& path) {
        main.exec(
            fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES (x'{}', {}, "
                        "'{}', 1)",
                        other_id(0xf1, id).to_simple(), lit(asset), path));
    }
    void project(int n, std::int32_t status) {
        main.project(n);
        main.exec(fmt::format("UPDATE projects SET status = {} WHERE id = {}", status, lit(n)));
    }

    // Project 1 (complete): twelve photos with the names, labels, ratings, capture times
    // and serials the sort cases need; two scenes, one duplicate group, faces on photos
    // 10 and 11 (an eye assessment on the first face).
    void seed_shoot() {
        project(1, kComplete);
        struct Photo {
            int n;
            std::string name;
            std::string color;   // SQL literal
            std::string rating;  // SQL literal
            std::string time;    // SQL literal
            std::string serial;  // SQL literal
        };
        const std::vector<Photo> photos = {
            {10, "IMG_9", "'Red'", "3", "'2024-05-01 10:00:00'", "'S2'"},
            {11, "IMG_10", "'purple'", "NULL", "'2024-05-01 09:00:00'", "NULL"},
            {12, "img_010", "'orange'", "5", "NULL", "'S10'"},
            {13, "IMG_2", "'red'", "1", "'2024-05-01 11:00:00'", "'S1'"},
            {14, "IMG_3", "NULL", "3", "'2024-05-01 08:00:00'", "NULL"},
            {15, "IMG_4", "'Blue'", "NULL", "NULL", "'S2'"},
            {16, "IMG_5", "''", "2", "'2024-05-02 10:00:00'", "'S1'"},
            {17, "IMG_6", "'green'", "4", "'2024-05-01 10:00:00'", "NULL"},
            {18, "IMG_7", "'yellow'", "0", "'2024-04-30 10:00:00'", "'S3'"},
            {19, "IMG_8", "'none'", "1", "NULL", "NULL"},
            {20, "IMG_11", "NULL", "NULL", "'2024-05-03 10:00:00'", "'S1'"},
            {21, "IMG_1", "NULL", "2", "'2024-05-01 10:00:00'", "NULL"},
        };
        for (const auto& p : photos) {
            main.asset(p.n, 1, "/shoot/" + p.name, ", color, rating, capture_time, serial",
                       fmt::format(", {}, {}, {}, {}", p.color, p.rating, p.time, p.serial));
        }
        file(1, 21, "/shoot/IMG_1.CR3");
        file(2, 21, "/shoot/IMG_1.JPG");
        file(3, 21, "/shoot/IMG_2.JPG");
        file(4, 21, "/shoot/IMG_1");
        file(5, 10, "/shoot/IMG_9.cr3");
        main.exec(fmt::format(
            "INSERT INTO scenes (asset_id, scene_id, distill_result, context_type) VALUES "
            "({}, 1, 0, 0), ({}, 2, 0, 0)",
            lit(10), lit(13)));
        main.exec(fmt::format(
            "INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, asset_id, "
            "is_primary) VALUES ({0}, {1}, {2}, 1), ({0}, {1}, {3}, 0)",
            lit(70), lit(1), lit(14), lit(15)));
        std::vector<data::Face> faces;
        for (const auto& [n, asset] : std::vector<std::pair<int, int>>{{1, 10}, {2, 11}, {3, 11}}) {
            data::Face f;
            f.id = other_id(0xfa, n);
            f.asset_id = uid(asset);
            f.xmax = 0.5f;
            f.ymax = 0.5f;
            faces.push_back(f);
        }
        ASSERT_TRUE(query::faces::insert_faces(*main.conn(), faces).ok());
        std::vector<data::EyeAssessment> eyes;
        add_row(eyes, other_id(0xe1, 1), other_id(0xfa, 1));
        ASSERT_TRUE(query::faces::insert_eye_assessments(*main.conn(), eyes).ok());
    }

    TestDb main;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    std::shared_ptr<base::BlockingPool> blocking;
    std::optional<base::mpsc::Receiver<scan::ProjectScanRequest>> queue;
    std::optional<base::watch::Receiver<scan::ScanOrder>> order;
    std::vector<base::Uuid> listened;
    operators::OperatorBundle bundle;
    http::BoxedFilter tree;
};

TEST_F(ProjectAssetsTest, TheDocumentHoldsPhotosWithFileTypesThenScenesGroupsFacesAndAssessments) {
    seed_shoot();
    const auto raw = serve("GET", listing(1) + "?include=eyes&sort=-rating");
    ASSERT_EQ(raw.status, 200u) << raw.body_text();
    EXPECT_EQ(raw.body_text().rfind("{\"data\":[", 0), 0u);  // `data` first, compact
    const json doc = json::parse(raw.body_text());
    ASSERT_EQ(doc.size(), 2u);
    ASSERT_EQ(doc.at("data").size(), 12u);
    for (const auto& r : doc.at("data")) {
        EXPECT_EQ(r.at("type"), "asset");
        if (r.at("id") == uid(21).to_simple()) {
            // The photo's own stem only, letter case kept; a file without extension adds
            // nothing.
            EXPECT_EQ(r.at("attributes").at("file_types"), json({"CR3", "JPG"}));
        } else if (r.at("id") == uid(10).to_simple()) {
            EXPECT_EQ(r.at("attributes").at("file_types"), json({"cr3"}));
        } else {
            EXPECT_EQ(r.at("attributes").at("file_types"), json::array());
        }
    }
    // Scenes, the group, then per photo in listing order (-rating: 12 (5) before 10 (3)
    // before 11 (unrated)) its faces followed by their assessments.
    EXPECT_THAT(included_types(doc),
                ::testing::ElementsAre("scene", "scene", "duplicate_group", "face",
                                       "eye_assessment", "face", "face"));
    const json& group = doc.at("included").at(2);
    EXPECT_EQ(group.at("id"), uid(70).to_simple());
    EXPECT_EQ(group.at("attributes").at("primary_asset_id"), uid(14).to_simple());
    EXPECT_THAT(group.at("attributes").at("member_asset_ids"),
                ::testing::UnorderedElementsAre(uid(14).to_simple(), uid(15).to_simple()));
    EXPECT_EQ(doc.at("included").at(3).at("id"), other_id(0xfa, 1).to_simple());

    // An empty `include` still adds the faces, but no assessment; without it no face.
    EXPECT_THAT(
        included_types(list(1, "?include=")),
        ::testing::ElementsAre("scene", "scene", "duplicate_group", "face", "face", "face"));
    EXPECT_EQ(list(1).at("included").size(), 3u);
    // A query that does not read (a key given twice) counts as none: no faces, no sort.
    const json unread = list(1, "?include=eyes&include=eyes&sort=-filename");
    EXPECT_EQ(unread.at("included").size(), 3u);
    EXPECT_EQ(ids(unread), ids(list(1)));
}

TEST_F(ProjectAssetsTest, EachListingReadsTheDatabaseAsItIsNowAndWritesTheSerialisersText) {
    seed_shoot();
    const auto first = serve("GET", listing(1) + "?include=eyes");
    ASSERT_EQ(first.status, 200u) << first.body_text();
    // The text is the document serialiser's for the same resources.
    auto parsed = http::parse_jsonapi_document(first.body_text());
    ASSERT_TRUE(parsed.ok()) << parsed.error().chain();
    EXPECT_EQ(http::serialize_jsonapi_document(*parsed), first.body_text());
    EXPECT_EQ(main.integer("SELECT last_accessed IS NOT NULL FROM projects"), 1);

    // The statements behind the listing are kept from one request to the next; what they
    // read is not: a new rating, a removed file, scene and face all show in the next one.
    main.exec(fmt::format("UPDATE assets SET rating = 1 WHERE id = {}", lit(12)));
    main.exec(fmt::format("DELETE FROM files WHERE id = x'{}'", other_id(0xf1, 2).to_simple()));
    main.exec(fmt::format("DELETE FROM scenes WHERE asset_id = {}", lit(13)));
    main.exec(fmt::format("DELETE FROM faces WHERE id = x'{}'", other_id(0xfa, 3).to_simple()));
    const json next = list(1, "?include=eyes");
    for (const auto& r : next.at("data")) {
        if (r.at("id") == uid(12).to_simple()) {
            EXPECT_EQ(r.at("attributes").at("rating"), 1);
        }
        if (r.at("id") == uid(21).to_simple()) {
            EXPECT_EQ(r.at("attributes").at("file_types"), json({"CR3"}));
        }
    }
    // By path, IMG_10 (its one face left) comes before IMG_9 (its face and eye assessment).
    EXPECT_THAT(included_types(next), ::testing::ElementsAre("scene", "duplicate_group", "face",
                                                             "face", "eye_assessment"));
}

// The listing reads its faces and each kind of assessment side by side; what it includes is
// what the reads of the project's faces give one after another, also when a kind cannot be
// read and every photo is read on its own.
TEST_F(ProjectAssetsTest, AListingWithEveryKindIncludesWhatTheFacesReadsGiveInTurn) {
    seed_shoot();
    FaceRows rows;
    add_row(rows.eyes, other_id(0xe1, 2), other_id(0xfa, 3)).open_eye = 0.75f;
    add_row(rows.mouths, other_id(0xe2, 1), other_id(0xfa, 1)).open_smile = 0.5f;
    add_row(rows.focus, other_id(0xe3, 1), other_id(0xfa, 2)).good = 0.25f;
    add_row(rows.looking_down, other_id(0xe4, 1), other_id(0xfa, 1)).looking_down = true;
    store(rows, 0.0f);
    if (HasFatalFailure()) return;
    const std::vector<std::string> names = {"eyes",  "mouth",        "looking_down",
                                            "focus", "main_subject", "faces"};
    const std::string query =
        "?_rotated=true&include=faces,eyes,mouth,looking_down,focus,"
        "main_subject&sort=-filename";
    struct Case {
        std::string name;
        std::string sql;  // run before the listing
        std::size_t included;
    };
    const std::vector<Case> cases = {
        {"every kind read", "", 3 + 3 + 2 + 1 + 1 + 1},
        // The batched reads fail; the photo-by-photo reads leave the mouths out.
        {"mouths unreadable", "DROP TABLE mouth_assessments", 3 + 3 + 2 + 1 + 1},
    };
    for (const auto& c : cases) {
        if (!c.sql.empty()) main.exec(c.sql);
        const json doc = list(1, query);
        std::vector<base::Uuid> photos;
        for (const auto& r : doc.at("data")) {
            auto id = base::Uuid::parse(r.at("id").get<std::string>());
            ASSERT_TRUE(id.ok());
            photos.push_back(*id);
        }
        auto resources =
            faces_with_includes_of_project(*bundle.assets, *bundle.faces, uid(1), photos, names);
        ASSERT_TRUE(resources.ok()) << resources.error().chain();
        std::string expected = "[";
        ResourceWriter writer(expected);
        for (std::size_t i = 0; i < resources->size(); ++i) {
            if (i > 0) expected += ',';
            writer.resource((*resources)[i]);
        }
        expected += ']';
        const json& included = doc.at("included");
        ASSERT_EQ(included.size(), c.included) << c.name;
        // After the two scenes and the duplicate group.
        EXPECT_EQ(json(std::vector<json>(included.begin() + 3, included.end())),
                  json::parse(expected))
            << c.name;
    }
}

TEST_F(ProjectAssetsTest, SortKeysOrderThePhotos) {
    seed_shoot();
    const auto load_order = ids(list(1));
    struct Case {
        std::string query;
        std::vector<int> want;  // empty: the load order
    };
    const std::vector<Case> cases = {
        // Natural order, reversed: IMG_11 before IMG_10 before IMG_9; img_010 sorts after
        // every upper-case name.
        {"?sort=-filename", {12, 20, 11, 10, 19, 18, 17, 16, 15, 14, 13, 21}},
        {"?sort=filename", {21, 13, 14, 15, 16, 17, 18, 19, 10, 11, 20, 12}},
        // Only the first key counts.
        {"?sort=rating,-capture_time", {15, 11, 20, 18, 13, 19, 21, 16, 14, 10, 17, 12}},
        // Unrated last when descending.
        {"?sort=-rating", {12, 17, 10, 14, 16, 21, 19, 13, 18, 20, 11, 15}},
        // Red and red first, then yellow, green, blue, purple; orange, "none", "" and no
        // label after them in file-name order.
        {"?sort=color", {13, 10, 18, 17, 15, 11, 21, 14, 16, 19, 20, 12}},
        // No capture time first.
        {"?sort=capture_time", {15, 19, 12, 18, 14, 11, 21, 17, 10, 13, 16, 20}},
        {"?sort=camera_serial", {21, 14, 17, 19, 11, 13, 16, 20, 15, 10, 18, 12}},
        {"?sort=size", {}},
        {"?sort=-", {}},
        {"?sort=Rating", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(list(1, c.query)), c.want.empty() ? load_order : c.want) << c.query;
    }
}

TEST_F(ProjectAssetsTest, ASortIsPublishedToTheScannerAndTheListenerHearsOnlyChanges) {
    seed_shoot();
    project(2, kComplete);
    base::log::ScopedCapture capture;
    list(1, "?sort=-capture_time");
    EXPECT_EQ(order->borrow(), (scan::ScanOrder{scan::SortField::CaptureTime, true}));
    EXPECT_TRUE(capture->contains(Level::Info, "Sort order set to CaptureTime Descending"));
    bool right_target = false;
    for (const auto& r : capture->records()) {
        if (r.message == "Sort order set to CaptureTime Descending")
            right_target = r.target == "tavo_revera_engin::scan::scanner";
    }
    EXPECT_TRUE(right_target);
    // No sort leaves the order as it was.
    list(1);
    EXPECT_EQ(order->borrow(), (scan::ScanOrder{scan::SortField::CaptureTime, true}));

    // A, A: one call; then B, A: two more.
    EXPECT_EQ(listened, (std::vector<base::Uuid>{uid(1)}));
    list(2);
    list(1);
    EXPECT_EQ(listened, (std::vector<base::Uuid>{uid(1), uid(2), uid(1)}));

    // Nobody reading the order: a warning, and the listing goes on.
    order.reset();
    capture->clear();
    EXPECT_EQ(list(1, "?sort=color").at("data").size(), 12u);
    EXPECT_TRUE(capture->contains(Level::Warn,
                                  "Failed to set scan order during asset list request: Failed to "
                                  "set new scan order value (Color, Ascending)"));
    EXPECT_TRUE(queued().empty());  // a complete project is never queued
}

TEST_F(ProjectAssetsTest, AnIncompleteProjectResumesOnEveryListingUnlessAnIngestionFeedsIt) {
    project(3, 0x6f);
    project(4, 0x3);
    project(5, kComplete | 0x10);  // archived: no photos come back
    base::log::ScopedCapture capture;
    using Q = std::vector<std::pair<base::Uuid, Kind>>;
    list(3);
    list(3);
    EXPECT_EQ(queued(), (Q{{uid(3), Kind::Resume}, {uid(3), Kind::Resume}}));
    EXPECT_TRUE(capture->contains(
        Level::Info,
        "Triggerring scan for project " + uid(3).to_hyphenated() + " to resume incomplete scan"));
    // A window asking again and again resumes the scan each time, but the log says so at
    // info about once a second, not once an ask (a second may turn between these).
    for (int i = 0; i < 6; ++i) list(3);
    EXPECT_EQ(queued().size(), 6u);
    std::size_t said = 0;
    for (const auto& r : capture->records())
        if (r.level == Level::Info &&
            r.message.find("to resume incomplete scan") != std::string::npos)
            ++said;
    EXPECT_LE(said, 2u);
    main.exec(fmt::format(
        "INSERT INTO ingestions (id, project_id, status, copy_duplicates, flatten, source, "
        "destination, backup_destinations) VALUES ({}, {}, 1, 1, 0, '/card', '/photos', NULL)",
        lit(80), lit(4)));
    list(4);
    list(5);
    EXPECT_TRUE(queued().empty());
}

TEST_F(ProjectAssetsTest, FailuresOfTheSideStepsAndOfTheLookups) {
    seed_shoot();
    base::log::ScopedCapture capture;
    // An unknown project fails in the listing itself.
    const auto unknown = serve("GET", listing(9));
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(error_of(unknown), "Couldn't find project " + uid(9).to_hyphenated());

    // A project that cannot be stamped, or whose groups cannot be read, still lists.
    main.exec(
        "CREATE TRIGGER no_touch BEFORE UPDATE ON projects BEGIN SELECT RAISE(FAIL, 'read "
        "only'); END");
    main.exec("ALTER TABLE duplicate_group_assets RENAME TO duplicate_group_assets_gone");
    const json doc = list(1);
    EXPECT_EQ(doc.at("data").size(), 12u);
    EXPECT_EQ(doc.at("included").size(), 2u);  // the scenes alone
    EXPECT_TRUE(capture->contains(Level::Warn, "unable to set last modified for project `" +
                                                   uid(1).to_hyphenated() + "` with err `"));
    EXPECT_TRUE(capture->contains(Level::Warn, "Failed to load duplicate groups for project " +
                                                   uid(1).to_hyphenated() + ": "));

    // A faces lookup that fails ends the whole request; nothing partial is sent.
    main.exec("ALTER TABLE faces RENAME TO faces_gone");
    const auto failed = serve("GET", listing(1) + "?include=eyes");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(json::parse(failed.body_text()).count("data"), 0u);
    // The first photo in load order (by path) is /shoot/IMG_1.
    EXPECT_EQ(error_of(failed), "Couldn't fetch faces for asset " + uid(21).to_hyphenated());
}

// Ids whose order differs from the order they are made in, so that the database's row order
// and the id order part ways.
base::Uuid spread_id(int tag, int n) {
    base::Uuid::Bytes b{};
    b[0] = static_cast<std::uint8_t>(tag);
    const int scrambled = (n * 7919) % 65536;
    b[1] = static_cast<std::uint8_t>(scrambled >> 8);
    b[2] = static_cast<std::uint8_t>(scrambled);
    return base::Uuid(b);
}

TEST_F(ProjectAssetsTest, FacesAndIncludesOfManyPhotosMatchAReadPhotoByPhoto) {
    // 230 photos (more than one run of 200) with 0 to 3 faces each, every fifth face a
    // background one; faces with no, one or two eye rows, with and without the other kinds;
    // bodies on every fifth photo.
    project(2, kComplete);
    FaceRows rows;
    auto& [faces, eyes, focus, mouths, looking_down, bodies, main_subjects] = rows;
    int serial = 0;
    for (int n = 26; n < 256; ++n) {
        main.asset(n, 2, fmt::format("/shoot/IMG_{}", (n * 37) % 230));
        if (n % 5 == 0) {
            query::bodies::Body body;
            body.id = spread_id(0xb0, n);
            body.asset_id = uid(n);
            bodies.push_back(body);
        }
        for (int k = 0; k < n % 4; ++k) {
            ++serial;
            data::Face f;
            f.id = spread_id(0xfa, serial);
            f.asset_id = uid(n);
            f.xmin = static_cast<float>(serial) / 1000.0f;
            f.objness = 1.0f / static_cast<float>(serial);
            f.background = serial % 5 == 0;
            // Labels, tracking ids and bodies on some faces, so that every attribute and
            // relationship a face can have shows up in the text.
            if (serial % 3 == 0) {
                f.tracking_id = serial;
                f.context = data::FaceContext::DirectShot;
                f.eye_icon = data::Icon::Glasses;
            }
            if (n % 5 == 0 && k == 0) f.body_id = spread_id(0xb0, n);
            faces.push_back(f);
            for (int row = 0; row < (serial % 7 == 0 ? 0 : serial % 3 == 0 ? 2 : 1); ++row) {
                auto& e = add_row(eyes, spread_id(0xe1, serial * 2 + row), f.id);
                e.open_eye = static_cast<float>(row);
                e.glasses = 0.1f * static_cast<float>(serial % 10);
            }
            if (serial % 2 == 0) add_row(focus, spread_id(0xf0, serial), f.id);
            add_row(mouths, spread_id(0x30, serial), f.id);
            if (serial % 3 == 1)
                add_row(looking_down, spread_id(0x1d, serial), f.id).looking_down = true;
            if (serial % 4 == 2) main_subjects.push_back(f.id);
        }
    }
    // A photo of another project, with a face and its assessments of every kind: none of
    // them belongs in this project's listing.
    project(3, kComplete);
    main.asset(25, 3, "/other/IMG_1");
    {
        ++serial;
        data::Face f;
        f.id = spread_id(0xfa, serial);
        f.asset_id = uid(25);
        faces.push_back(f);
        add_row(eyes, spread_id(0xe1, serial * 2), f.id);
        add_row(focus, spread_id(0xf0, serial), f.id);
        add_row(mouths, spread_id(0x30, serial), f.id);
        add_row(looking_down, spread_id(0x1d, serial), f.id).looking_down = true;
        main_subjects.push_back(f.id);
    }
    store(rows, 0.25f);

    const std::vector<std::string> names = {"eyes",         "focus",        "mouth",
                                            "looking_down", "main_subject", "bodies"};
    auto photo_by_photo = [&](const json& doc) {
        http::JsonApiDocument expected;
        expected.data = std::vector<data::Resource>{};
        expected.included = read_photo_by_photo(doc, names);
        return json::parse(http::serialize_jsonapi_document(expected)).at("included");
    };
    const std::string query = "?include=eyes,focus,mouth,looking_down,main_subject,bodies";
    for (const std::string sort : {"", "&sort=-filename"}) {
        const json doc = list(2, query + sort);
        ASSERT_EQ(doc.at("data").size(), 230u) << sort;
        const json& included = doc.at("included");
        std::set<std::string> types;
        for (const auto& r : included) types.insert(r.at("type").get<std::string>());
        EXPECT_THAT(types, ::testing::ElementsAre("body", "eye_assessment", "face",
                                                  "focus_assessment", "looking_down_assessment",
                                                  "main_subject_assessment", "mouth_assessment"));
        EXPECT_TRUE(included == photo_by_photo(doc)) << sort;
        // Written straight from the records, the text is still the serialiser's.
        const auto raw = serve("GET", listing(2) + query + sort);
        ASSERT_EQ(raw.status, 200u);
        auto parsed = http::parse_jsonapi_document(raw.body_text());
        ASSERT_TRUE(parsed.ok()) << parsed.error().chain();
        EXPECT_EQ(http::serialize_jsonapi_document(*parsed), raw.body_text()) << sort;
    }

    // A kind whose read fails is left out photo by photo, with each photo's warning.
    main.exec("ALTER TABLE focus_assessments RENAME TO focus_assessments_gone");
    base::log::ScopedCapture capture;
    const json doc = list(2, query);
    EXPECT_TRUE(doc.at("included") == photo_by_photo(doc));
    for (const auto& r : doc.at("included")) EXPECT_NE(r.at("type"), "focus_assessment");
    EXPECT_TRUE(capture->contains(Level::Warn, "Leaving focus out of the face includes: "));
}

// Every combination of included kinds, over twenty photos with none to three faces (every
// fifth a background face, with rows of its own), faces with several rows of one kind beside
// several of another, and bodies on every sixth photo: each reply's text is the serialiser's
// for the photos and what the photos' own reads give, photo after photo.
TEST_F(ProjectAssetsTest, EveryCombinationOfIncludedKindsMatchesAReadPhotoByPhotoByteForByte) {
    project(4, kComplete);
    FaceRows rows;
    auto& [faces, eyes, focus, mouths, looking_down, bodies, main_subjects] = rows;
    int serial = 0;
    for (int n = 100; n < 120; ++n) {
        main.asset(n, 4, fmt::format("/walk/IMG_{}", (n * 13) % 20));
        if (n % 6 == 0) {
            query::bodies::Body body;
            body.id = spread_id(0xb1, n);
            body.asset_id = uid(n);
            bodies.push_back(body);
        }
        for (int k = 0; k < n % 4; ++k) {
            ++serial;
            data::Face f;
            f.id = spread_id(0xfb, serial);
            f.asset_id = uid(n);
            f.ymin = static_cast<float>(serial) / 100.0f;
            f.background = serial % 5 == 0;
            if (n % 6 == 0 && k == 0) f.body_id = spread_id(0xb1, n);
            faces.push_back(f);
            for (int row = 0; row < serial % 3; ++row)
                add_row(eyes, spread_id(0xe5, serial * 4 + row), f.id).closed_eye =
                    static_cast<float>(row) / 2.0f;
            for (int row = 0; row < (serial % 2 == 0 ? 2 : serial % 3 == 1 ? 1 : 0); ++row) {
                auto& fo = add_row(focus, spread_id(0xf5, serial * 4 + row), f.id);
                fo.soft = static_cast<float>(row) / 4.0f;
                if (row == 1) {
                    fo.score = 0.75f;
                    fo.user_facing_score = 3;
                }
            }
            for (int row = 0; row < (serial % 4 == 3 ? 3 : 1); ++row)
                add_row(mouths, spread_id(0x35, serial * 4 + row), f.id).one_kissing =
                    static_cast<float>(row) / 8.0f;
            if (serial % 3 == 0)
                add_row(looking_down, spread_id(0x1e, serial), f.id).looking_down = serial % 2 == 0;
            if (serial % 4 == 1) main_subjects.push_back(f.id);
        }
    }
    store(rows, 0.125f);

    const std::vector<std::string> kinds = {"eyes",         "focus",        "mouth",
                                            "looking_down", "main_subject", "bodies"};
    for (unsigned mask = 0; mask < 64; ++mask) {
        std::vector<std::string> names;
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            if ((mask >> k & 1) != 0) names.push_back(kinds[k]);
        }
        // Odd sets are asked in reverse, with names the listing does not know and a repeat.
        if (mask % 2 == 1) {
            std::reverse(names.begin(), names.end());
            names.insert(names.begin(), "faces");
            names.push_back(names.back());
            names.push_back("scenes");
        }
        std::string query = "?include=";
        for (std::size_t i = 0; i < names.size(); ++i) query += (i > 0 ? "," : "") + names[i];
        if (mask % 3 == 0) query += "&sort=-filename";
        const auto raw = serve("GET", listing(4) + query);
        ASSERT_EQ(raw.status, 200u) << query << ": " << raw.body_text();
        auto parsed = http::parse_jsonapi_document(raw.body_text());
        ASSERT_TRUE(parsed.ok()) << query << ": " << parsed.error().chain();
        http::JsonApiDocument expected;
        expected.data = std::move(parsed->data);
        expected.included = read_photo_by_photo(json::parse(raw.body_text()), names);
        EXPECT_EQ(raw.body_text(), http::serialize_jsonapi_document(expected)) << query;
    }
}

// ---- PUT /projects/{id}/active-asset

std::string report(const std::string& attributes, const std::string& type = "project",
                   const std::string& id = uid(1).to_hyphenated()) {
    return fmt::format(R"({{"data":{{"type":"{}","id":"{}","attributes":{}}}}})", type, id,
                       attributes);
}

TEST_F(ProjectAssetsTest, ActiveAssetReportsAreCheckedInOrder) {
    const std::string a = uid(10).to_hyphenated();
    const std::string w = uid(11).to_simple();
    const std::string good_window = fmt::format(R"("window":["{}"])", w);
    const auto attrs = [&](const std::string& seq) {
        return fmt::format(R"({{"asset_id":"{}",{},"seq":{}}})", a, good_window, seq);
    };
    struct Case {
        std::string body;
        unsigned status;
        std::string detail;
    };
    const std::string seq_error = "Attribute 'seq' must be a non-negative integer";
    const std::string window_error = "Attribute 'window' must be an array of UUID strings";
    const std::string asset_error = "Attribute 'asset_id' must be a UUID string";
    const std::vector<Case> cases = {
        {R"({"data":null})", 400, "Request document has no data attribute"},
        {"{}", 400, "Request document has no data attribute"},
        {"{\"data\":[" + report("{}").substr(8, report("{}").size() - 9) + "]}", 400,
         "Expected a single data value in JSON:API request"},
        // The type is looked at before the (bad) id.
        {report("{}", "asset", "nope"), 409, "Failed to parse project resource"},
        {report(attrs("1"), "project", "nope"), 400, "Resource id is not a valid UUID"},
        {report(attrs("1"), "project", uid(2).to_hyphenated()), 409,
         "Resource id doesn't match id given in URL"},
        {report(R"({"window":[],"seq":1})"), 400, asset_error},
        {report(R"({"asset_id":5,"window":[],"seq":1})"), 400, asset_error},
        {report(R"({"asset_id":"IMG_1","window":[],"seq":1})"), 400, asset_error},
        {report(fmt::format(R"({{"asset_id":"{}","seq":1}})", a)), 400, window_error},
        {report(fmt::format(R"({{"asset_id":"{}","window":"{}","seq":1}})", a, w)), 400,
         window_error},
        {report(fmt::format(R"({{"asset_id":"{}","window":["{}",5],"seq":1}})", a, w)), 400,
         window_error},
        {report(fmt::format(R"({{"asset_id":"{}","window":[null],"seq":1}})", a)), 400,
         window_error},
        {report(fmt::format(R"({{"asset_id":"{}","window":[]}})", a)), 400, seq_error},
        {report(attrs("-1")), 400, seq_error},
        {report(attrs("1.5")), 400, seq_error},
        {report(attrs("\"7\"")), 400, seq_error},
        {report(attrs("5.0")), 400, seq_error},
        {report(attrs("1e3")), 400, seq_error},
        {report(attrs("18446744073709551616")), 400, seq_error},
        {report(attrs("null")), 400, seq_error},
    };
    const std::string target = "/projects/" + uid(1).to_hyphenated() + "/active-asset";
    for (const auto& c : cases) {
        const auto reply = serve("PUT", target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        if (reply.status == c.status) {
            EXPECT_EQ(error_of(reply), c.detail) << c.body;
        }
    }
    EXPECT_EQ(run_sync_active(), std::nullopt);  // nothing was recorded

    // 0 and 2^64-1 are accepted, in any id form; the same report twice answers 204 twice.
    const std::string braced = "{" + uid(1).to_hyphenated() + "}";
    EXPECT_EQ(serve("PUT", target, report(attrs("0"), "project", braced)).status, 204u);
    const auto last = serve("PUT", target, report(attrs("18446744073709551615")));
    EXPECT_EQ(last.status, 204u);
    EXPECT_TRUE(last.body_text().empty());
    EXPECT_EQ(serve("PUT", target, report(attrs("18446744073709551615"))).status, 204u);
    EXPECT_EQ(run_sync_active(), uid(10));
    // An empty window is valid.
    EXPECT_EQ(serve("PUT", target,
                    report(fmt::format(R"({{"asset_id":"{}","window":[],"seq":1}})",
                                       uid(12).to_simple())))
                  .status,
              204u);
}

// A kept reply is dropped by exactly the commits that change what the listing of its
// project reads, whoever writes them, and serves every query that means the same. Each
// case first changes a shown rating under UncountedWrites, so that a reply read afresh
// differs from the kept one: the reply after the case's write tells which was served.
TEST_F(ProjectAssetsTest, AKeptReplyFollowsItsProjectsListedRowsAndTheQuerysMeaning) {
    seed_shoot();
    project(2, kComplete);
    main.asset(40, 2, "/other/IMG_1");
    main.asset(41, 2, "/other/IMG_2");
    file(20, 40, "/other/IMG_1.CR3");
    {
        data::Face f;
        f.id = other_id(0xfb, 1);
        f.asset_id = uid(40);
        f.xmax = 0.5f;
        f.ymax = 0.5f;
        ASSERT_TRUE(query::faces::insert_faces(*main.conn(), std::vector{f}).ok());
    }
    const std::string query = "?include=eyes&sort=-rating";
    int tick = 0;
    auto unseen_change = [&] {
        const ::tavo::db::UncountedWrites uncounted;
        main.exec(
            fmt::format("UPDATE assets SET rating = {} WHERE id = {}", 100 + ++tick, lit(17)));
    };
    auto fresh = [&] { return fresh_listing(query); };
    (void)fresh();

    struct Write {
        const char* what;
        std::string sql;
        bool drops;  // whether the kept reply of project 1 must go
    };
    const std::string face1 = "x'" + other_id(0xfa, 1).to_simple() + "'";
    const std::vector<Write> writes = {
        // What project 1's listing reads.
        {"a rating", fmt::format("UPDATE assets SET rating = 1 WHERE id = {}", lit(12)), true},
        {"a file added",
         fmt::format("INSERT INTO files (id, asset_id, path, type) VALUES "
                     "(x'{}', {}, '/shoot/IMG_4.JPG', 0)",
                     other_id(0xf1, 9).to_simple(), lit(15)),
         true},
        {"a scene changed",
         fmt::format("UPDATE scenes SET distill_result = 1 WHERE asset_id = {}", lit(10)), true},
        {"a duplicate group left",
         fmt::format("DELETE FROM duplicate_group_assets WHERE asset_id = {}", lit(15)), true},
        {"a face added",
         fmt::format("INSERT INTO faces (id, asset_id, xmin, xmax, ymin, ymax, "
                     "objness, class) VALUES (x'{}', {}, 0, 0.2, 0, 0.2, 0.9, 1)",
                     other_id(0xfa, 9).to_simple(), lit(12)),
         true},
        {"a face moved", fmt::format("UPDATE faces SET xmin = 0.1 WHERE id = {}", face1), true},
        {"an eye assessment in a transaction",
         fmt::format("BEGIN; UPDATE eye_assessments SET face_id = face_id WHERE id = x'{}'; "
                     "COMMIT",
                     other_id(0xe1, 1).to_simple()),
         true},
        {"a looking-down assessment",
         fmt::format("INSERT INTO looking_down_assessments VALUES (x'{}', {}, 0)",
                     other_id(0xe2, 1).to_simple(), face1),
         true},
        {"a scan's status", fmt::format("UPDATE projects SET status = 7 WHERE id = {}", lit(1)),
         true},
        {"an ingestion",
         fmt::format("INSERT INTO ingestions (id, project_id, status, "
                     "copy_duplicates, flatten, source) VALUES (x'{}', {}, 0, "
                     "0, 0, '')",
                     other_id(0x1a, 1).to_simple(), lit(1)),
         true},
        {"a photo deleted with its files, faces and assessments",
         fmt::format("DELETE FROM assets WHERE id = {}", lit(10)), true},
        {"a photo moved in from project 2",
         fmt::format("UPDATE assets SET project_id = {} WHERE id = {}", lit(1), lit(41)), true},
        {"a photo moved out to project 2",
         fmt::format("UPDATE assets SET project_id = {} WHERE id = {}", lit(2), lit(41)), true},
        // What it does not read.
        {"project 2's rating", fmt::format("UPDATE assets SET rating = 4 WHERE id = {}", lit(40)),
         false},
        {"project 2's new photo",
         fmt::format("INSERT INTO assets (id, project_id, status, path) "
                     "VALUES ({}, {}, 7, '/other/IMG_3')",
                     lit(42), lit(2)),
         false},
        {"project 2's file", fmt::format("DELETE FROM files WHERE asset_id = {}", lit(40)), false},
        {"project 2's face",
         fmt::format("UPDATE faces SET xmin = 0.2 WHERE id = x'{}'", other_id(0xfb, 1).to_simple()),
         false},
        {"project 2's scan status",
         fmt::format("UPDATE projects SET status = 7 WHERE id = {}", lit(2)), false},
        {"project 2's photo deleted", fmt::format("DELETE FROM assets WHERE id = {}", lit(42)),
         false},
        {"project 1's name",
         fmt::format("UPDATE projects SET name = 'Renamed' WHERE id = {}", lit(1)), false},
    };
    for (const auto& write : writes) {
        const std::string kept = serve("GET", listing(1) + query).body_text();
        unseen_change();
        main.exec(write.sql);
        const std::string next = serve("GET", listing(1) + query).body_text();
        if (write.drops) {
            EXPECT_NE(next, kept) << write.what;
            EXPECT_EQ(next, fresh()) << write.what;
        } else {
            EXPECT_EQ(next, kept) << write.what;
            (void)fresh();
        }
    }

    // Queries that mean the same share the reply; others do not.
    struct Query {
        const char* text;
        bool same;
    };
    const std::vector<Query> queries = {
        {"?sort=-rating&include=eyes", true},
        {"?include=eyes,eyes,nothing&sort=-rating&_rotated=true", true},
        {"?include=eyes&sort=-rating,filename", true},
        {"?include=focus&sort=-rating", false},
        {"?include=eyes&sort=rating", false},
        {"?sort=-rating", false},
    };
    for (const auto& q : queries) {
        const std::string kept = serve("GET", listing(1) + query).body_text();
        unseen_change();
        const std::string other = serve("GET", listing(1) + q.text).body_text();
        EXPECT_EQ(other == kept, q.same) << q.text;
        (void)fresh();
    }
}

// Listings that miss side by side wait for the one that began first when they ask the same
// of the same keeper at the same count, and for nothing else; its text, or the none of a
// lead that failed, is what each of them gets, and once it has ended the next one leads.
TEST_F(ProjectAssetsTest, AnAskOfChangesWaitsForTheVersionOfItsCountHoldingNoWorker) {
    using namespace std::chrono_literals;
    // A project that scans (neither complete nor archived), followed from a whole reply.
    project(3, 0x6f);
    for (int n = 30; n < 33; ++n) main.asset(n, 3, fmt::format("/shoot/IMG_{}", n));
    // The listing's stamp holds for the second it was made in: the asks below come in the
    // same one.
    const auto into_second = std::chrono::system_clock::now().time_since_epoch() % 1s;
    if (into_second > 500ms) std::this_thread::sleep_for(1s - into_second);
    const std::string changes = "?filter%5Bchanged_since%5D=";
    const json whole = list(3, changes);
    ASSERT_TRUE(whole["meta"].value("complete", false)) << whole.dump();
    auto version_of = [](const json& reply) { return reply["meta"].value("version", ""); };
    auto count_of = [](const std::string& version) {
        return std::stoull(version.substr(version.find('.') + 1));
    };
    auto rating_of = [](const json& reply, int photo) {
        for (const auto& r : reply.at("data"))
            if (r.at("id") == uid(photo).to_simple()) return r["attributes"].value("rating", -1);
        return -2;
    };
    // The change a commit made is in the next ask's reply, however it is answered; a version
    // of that count is published by then.
    main.exec(fmt::format("UPDATE assets SET rating = 4 WHERE id = {}", lit(30)));
    const json first = list(3, changes + version_of(whole));
    EXPECT_EQ(rating_of(first, 30), 4) << first.dump();
    EXPECT_GT(count_of(version_of(first)), count_of(version_of(whole)));

    // The builds run on one of the pool's two workers while the project is followed; the
    // other is held. An ask from a version a later commit has passed waits for the version of
    // its count without a worker of its own, so the build it waits for is not queued behind
    // it: answered with that commit's change.
    main.exec(fmt::format("UPDATE assets SET rating = 2 WHERE id = {}", lit(31)));
    std::promise<void> release;
    blocking->post([held = release.get_future().share()] { held.wait(); });
    auto asked =
        std::async(std::launch::async, [&] { return list(3, changes + version_of(first)); });
    // The builds stop 3 s after the last ask, which frees their worker: the ask is
    // answered well before that.
    const bool answered = asked.wait_for(1500ms) == std::future_status::ready;
    release.set_value();
    const json second = asked.get();
    ASSERT_TRUE(answered) << "the ask waited for a worker";
    EXPECT_EQ(rating_of(second, 31), 2) << second.dump();
    EXPECT_EQ(rating_of(second, 30), -2) << "sent again: " << second.dump();
    EXPECT_GT(count_of(version_of(second)), count_of(version_of(first)));
    // Each ask resumed the scan, as every listing of a scanning project does.
    EXPECT_EQ(queued().size(), 3u);
}

TEST(ListingsInMakingTest, TheFirstOfOneQueryAndCountLeadsAndTheOthersGetItsText) {
    ListingsInMaking making;
    const int keeper = 0;
    const int other_keeper = 0;
    auto text = [](const char* t) { return std::make_shared<const std::string>(t); };

    auto lead = making.take(&keeper, "p1|include=6", 7);
    ASSERT_TRUE(lead.lead);
    struct Other {
        const char* what;
        const void* keeper;
        std::string key;
        std::uint64_t generation;
        bool waits;
    };
    const std::vector<Other> others = {
        {"the same query at the same count", &keeper, "p1|include=6", 7, true},
        {"another query", &keeper, "p1|include=2", 7, false},
        {"another project", &keeper, "p2|include=6", 7, false},
        {"a later count", &keeper, "p1|include=6", 8, false},
        {"another keeper", &other_keeper, "p1|include=6", 7, false},
    };
    std::vector<ListingsInMaking::Turn> turns;
    for (const auto& other : others) {
        turns.push_back(making.take(other.keeper, other.key, other.generation));
        EXPECT_EQ(turns.back().lead, !other.waits) << other.what;
    }
    // A follower waits until the lead ends.
    EXPECT_EQ(turns[0].made.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    const auto made = text("made at 7");
    making.end(&keeper, "p1|include=6", 7, made);
    EXPECT_EQ(turns[0].made.get(), made);
    EXPECT_EQ(lead.made.get(), made);
    // The others' turns are still their own, and theirs still stand after it.
    for (std::size_t i = 1; i < others.size(); ++i) {
        EXPECT_EQ(turns[i].made.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << others[i].what;
        auto again = making.take(others[i].keeper, others[i].key, others[i].generation);
        EXPECT_FALSE(again.lead) << others[i].what;
    }
    // The ended one is led afresh; a lead that made nothing hands its followers no text.
    auto next = making.take(&keeper, "p1|include=6", 7);
    EXPECT_TRUE(next.lead);
    auto follower = making.take(&keeper, "p1|include=6", 7);
    EXPECT_FALSE(follower.lead);
    making.end(&keeper, "p1|include=6", 7, nullptr);
    EXPECT_EQ(follower.made.get(), nullptr);
    for (std::size_t i = 1; i < others.size(); ++i)
        making.end(others[i].keeper, others[i].key, others[i].generation, text(others[i].what));
    for (std::size_t i = 1; i < others.size(); ++i) EXPECT_EQ(*turns[i].made.get(), others[i].what);
}

// A listing asked again of an unchanged database is the reply made before; any write that
// ends, of whatever the listing shows, is in the next reply, also one that ends while a
// listing reads.
TEST_F(ProjectAssetsTest, AKeptReplyIsServedUntilAWriteEndsAndNeverAfter) {
    seed_shoot();
    const std::string query = "?include=eyes&sort=-rating";
    // The same query, read afresh.
    auto fresh = [&] { return fresh_listing(query); };
    const std::string before = serve("GET", listing(1) + query).body_text();
    EXPECT_EQ(serve("GET", listing(1) + query).body_text(), before);

    // A change the count never saw is not read: the kept reply stands, and so it stands
    // across the listings' own stamps of the project.
    {
        const ::tavo::db::UncountedWrites uncounted;
        main.exec(fmt::format("UPDATE assets SET rating = 2 WHERE id = {}", lit(10)));
    }
    EXPECT_EQ(serve("GET", listing(1) + query).body_text(), before);
    const std::string changed = fresh();
    EXPECT_NE(changed, before);
    EXPECT_EQ(serve("GET", listing(1) + query).body_text(), changed);

    struct Write {
        const char* what;
        std::string sql;
    };
    const std::vector<Write> writes = {
        {"a rating", fmt::format("UPDATE assets SET rating = 1 WHERE id = {}", lit(12))},
        {"a file",
         fmt::format("DELETE FROM files WHERE id = x'{}'", other_id(0xf1, 2).to_simple())},
        {"a scene", fmt::format("DELETE FROM scenes WHERE asset_id = {}", lit(13))},
        {"a duplicate group",
         fmt::format("INSERT INTO duplicate_group_assets (duplicate_group_id, project_id, "
                     "asset_id, is_primary) VALUES ({}, {}, {}, 1)",
                     lit(71), lit(1), lit(16))},
        {"a face",
         fmt::format("DELETE FROM faces WHERE id = x'{}'", other_id(0xfa, 3).to_simple())},
        {"an assessment in a transaction",
         fmt::format("BEGIN; DELETE FROM eye_assessments WHERE id = x'{}'; COMMIT",
                     other_id(0xe1, 1).to_simple())},
        {"a photo", "INSERT INTO assets (id, project_id, status, path) VALUES (x'" +
                        other_id(0xa0, 1).to_simple() + "', " + lit(1) + ", 7, '/shoot/IMG_99')"},
    };
    std::string last = serve("GET", listing(1) + query).body_text();
    for (const auto& write : writes) {
        main.exec(write.sql);
        const std::string next = serve("GET", listing(1) + query).body_text();
        EXPECT_NE(next, last) << write.what;
        EXPECT_EQ(next, fresh()) << write.what;
        last = next;
    }

    // A writer of its own connection and thread, and listings while it writes: each listing
    // shows at least the rating the writer had finished writing when the listing began.
    constexpr int kWrites = 150;
    std::atomic<int> written{0};
    std::thread writer([&] {
        auto conn = ::tavo::db::Connection::open(main.path());
        if (!conn.ok() || !conn->exec("PRAGMA busy_timeout=5000").ok()) {
            written = kWrites;
            return;
        }
        for (int n = 1; n <= kWrites; ++n) {
            if (!conn->exec(fmt::format("UPDATE assets SET rating = {} WHERE id = {}", n + 10,
                                        lit(19)))
                     .ok())
                break;
            written = n;
        }
        written = kWrites;
    });
    auto rating_of_19 = [&](const std::string& body) {
        const json doc = json::parse(body);
        for (const auto& r : doc.at("data")) {
            if (r.at("id") == uid(19).to_simple())
                return r.at("attributes").at("rating").get<int>();
        }
        return -1;
    };
    while (written.load() < kWrites) {
        const int done = written.load();
        const int seen = rating_of_19(serve("GET", listing(1) + query).body_text());
        if (done > 0) EXPECT_GE(seen, done + 10);
    }
    writer.join();
    EXPECT_EQ(rating_of_19(serve("GET", listing(1) + query).body_text()), kWrites + 10);
}

// The bytes of page cache the pool's idle connections hold, its readers' included.
std::int64_t idle_cache_bytes(::tavo::db::ConnectionPool& pool) {
    std::int64_t sum = 0;
    std::vector<::tavo::db::PooledConnection> held;
    auto take = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            auto conn = pool.get();
            if (!conn.ok()) break;
            int used = 0;
            int highest = 0;
            (void)::sqlite3_db_status(conn->handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest,
                                      0);
            sum += used;
            held.push_back(std::move(*conn));
        }
    };
    take(pool.idle());
    {
        const ::tavo::db::ReadersOnly readers;
        take(pool.readers());
    }
    return sum;
}

// A folder nobody lists keeps none of its texts: once the listing asks have stopped for ten
// seconds the kept replies and the versions of a followed scan go. The next listing reads the
// rows as they are, and a client following the scan is still answered from its version. The
// pages those listings read leave the pool's idle connections too.
TEST_F(ProjectAssetsTest, ListingTextsGoOnceTheAsksStopAndTheNextAskReadsAfresh) {
    using namespace std::chrono_literals;
    seed_shoot();
    const std::string query = "?include=eyes";
    const std::string before = serve("GET", listing(1) + query).body_text();
    const std::int64_t cached = idle_cache_bytes(main.pool());
    // A change the count never saw shows whether a reply was kept or read.
    {
        const ::tavo::db::UncountedWrites uncounted;
        main.exec(fmt::format("UPDATE assets SET rating = 2 WHERE id = {}", lit(10)));
    }
    EXPECT_FALSE(bundle.project->let_go_unserved_listings(1h)) << "served just now";
    EXPECT_EQ(serve("GET", listing(1) + query).body_text(), before);

    // A project that scans, followed from a whole reply.
    project(3, 0x6f);
    for (int n = 30; n < 33; ++n) main.asset(n, 3, fmt::format("/shoot/IMG_{}", n));
    const std::string changes = "?filter%5Bchanged_since%5D=";
    const json whole = list(3, changes);
    ASSERT_TRUE(whole["meta"].value("complete", false)) << whole.dump();
    const std::string version = whole["meta"].value("version", "");

    // The texts go ten seconds after the last ask; the rest leaves a busy machine room to run
    // the release late.
    std::this_thread::sleep_for(14s);
    EXPECT_FALSE(bundle.project->let_go_unserved_listings(0s)) << "nothing was left to let go";
    // The pages the listings read are let go by the connections too.
    EXPECT_LT(idle_cache_bytes(main.pool()), cached / 2)
        << "held " << cached << " after the listing";
    const std::string after = serve("GET", listing(1) + query).body_text();
    EXPECT_NE(after, before);
    auto rating_of_10 = [](const std::string& body) {
        const json doc = json::parse(body);
        for (const auto& r : doc.at("data"))
            if (r.at("id") == uid(10).to_simple()) return r["attributes"].value("rating", -1);
        return -2;
    };
    EXPECT_EQ(rating_of_10(before), 3);
    EXPECT_EQ(rating_of_10(after), 2);

    main.exec(fmt::format("UPDATE assets SET rating = 4 WHERE id = {}", lit(31)));
    const json next = list(3, changes + version);
    EXPECT_FALSE(next["meta"].value("complete", false)) << next.dump();
    ASSERT_EQ(next["data"].size(), 1u) << next.dump();
    EXPECT_EQ(next["data"][0]["id"], uid(31).to_simple());
    EXPECT_EQ(next["data"][0]["attributes"].value("rating", -1), 4);
}

// The listing's changes, with workers enough for a build beside the asks that wait for it.
class ProjectChangesTest : public ProjectAssetsTest {
  protected:
    ProjectChangesTest() : ProjectAssetsTest(8) {}

    // The photo a resource of a listing's `included` belongs to: its asset's, or its face's.
    static std::string owner_of(const json& resource,
                                const std::map<std::string, std::string>& face_of) {
        const auto& relationships = resource.at("relationships");
        if (relationships.contains("asset"))
            return relationships.at("asset").at("data").at("id").get<std::string>();
        const auto face = relationships.at("face").at("data").at("id").get<std::string>();
        const auto at = face_of.find(face);
        return at == face_of.end() ? std::string() : at->second;
    }
    // Of each photo, its included resources: its scenes (as a set: the two reads need not
    // order one photo's scenes alike), then its faces with their assessments in order.
    struct Included {
        std::multiset<std::string> scenes;
        std::vector<std::string> attached;
        bool operator==(const Included&) const = default;
    };
    static std::map<std::string, Included> included_by_photo(const json& doc) {
        std::map<std::string, Included> out;
        std::map<std::string, std::string> face_of;
        for (const auto& resource : doc.at("included")) {
            const auto type = resource.at("type").get<std::string>();
            if (type == "duplicate_group") continue;
            const std::string owner = owner_of(resource, face_of);
            if (type == "face") face_of[resource.at("id").get<std::string>()] = owner;
            if (type == "scene") {
                out[owner].scenes.insert(resource.dump());
            } else {
                out[owner].attached.push_back(resource.dump());
            }
        }
        return out;
    }
};

// A reply of changes says of every photo that changed what the full listing says of it,
// however many photos changed: a version built from the changes of most of a project's
// photos (each with its scenes and faces, some photos gone) sends none of them twice, loses
// none, and gives no photo's scene or face to another.
TEST_F(ProjectChangesTest, ChangesOfManyPhotosSayWhatTheFullListingSaysOfThem) {
    struct Case {
        int photos;
        int changed_every;  // every nth photo is rated again
        int gone_every;     // every nth photo is deleted (0: none)
        bool new_scenes;    // the photos rated again gain a scene or see theirs change
    };
    const std::vector<Case> cases = {
        {30, 1, 0, false},   // a few photos, all of them changed
        {300, 1, 0, true},   // every photo changed, with its scenes
        {300, 1, 9, false},  // photos gone among those changed
        {300, 2, 0, true},   // every other photo changed: the others not sent
    };
    const std::string include = "include=faces,eyes,mouth";
    int project_number = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} photos, every {} changed, every {} gone", c.photos,
                                 c.changed_every, c.gone_every));
        const int p = ++project_number;
        project(p, 0);
        const std::uint8_t tag = static_cast<std::uint8_t>(p);
        auto photo = [&](int i) { return query::testing::tagged_uid(tag, i); };
        auto photo_lit = [&](int i) { return fmt::format("x'{}'", photo(i).to_simple()); };
        main.exec("BEGIN");
        FaceRows rows;
        for (int i = 0; i < c.photos; ++i) {
            main.exec(fmt::format(
                "INSERT INTO assets (id, project_id, status, path, rating) VALUES ({}, {}, 0, "
                "'/shoot{}/IMG_{:05}', {})",
                photo_lit(i), lit(p), p, i, i % 6));
            main.exec(fmt::format(
                "INSERT INTO files (id, asset_id, path, type) VALUES (x'{}', "
                "{}, '/shoot{}/IMG_{:05}.JPG', 1)",
                query::testing::tagged_uid(tag ^ 0x80, i).to_simple(), photo_lit(i), p, i));
            if (i % 3 == 0) {
                main.exec(
                    fmt::format("INSERT INTO scenes (asset_id, scene_id, distill_result, "
                                "context_type) VALUES ({}, {}, 0, 0)",
                                photo_lit(i), i / 3));
            }
            for (int k = 0; k < i % 4; ++k) {
                data::Face f;
                f.id = query::testing::tagged_uid(tag ^ 0x40, i * 4 + k);
                f.asset_id = photo(i);
                f.xmin = static_cast<float>(k) / 10.0f;
                rows.faces.push_back(f);
                add_row(rows.eyes, query::testing::tagged_uid(tag ^ 0x20, i * 4 + k), f.id);
                add_row(rows.mouths, query::testing::tagged_uid(tag ^ 0x10, i * 4 + k), f.id);
            }
        }
        store(rows, 0.25f);
        main.exec("COMMIT");

        const std::string changes = listing(p) + "?" + include + "&filter%5Bchanged_since%5D=";
        const json first = list(p, "?" + include + "&filter%5Bchanged_since%5D=");
        ASSERT_TRUE(first.at("meta").value("complete", false)) << first.at("meta").dump();
        const std::string version = first.at("meta").at("version").get<std::string>();

        std::set<std::string> changed;
        std::set<std::string> gone;
        main.exec("BEGIN");
        for (int i = 0; i < c.photos; ++i) {
            if (c.gone_every > 0 && i % c.gone_every == 0) {
                main.exec(fmt::format("DELETE FROM assets WHERE id = {}", photo_lit(i)));
                gone.insert(photo(i).to_simple());
            } else if (i % c.changed_every == 0) {
                main.exec(fmt::format("UPDATE assets SET rating = {} WHERE id = {}", (i + 1) % 6,
                                      photo_lit(i)));
                if (c.new_scenes) {
                    main.exec(fmt::format(
                        "INSERT INTO scenes (asset_id, scene_id, distill_result, context_type) "
                        "VALUES ({}, {}, 1, 0) ON CONFLICT (asset_id) DO UPDATE SET scene_id = "
                        "excluded.scene_id, distill_result = 1",
                        photo_lit(i), 100000 + i));
                }
                changed.insert(photo(i).to_simple());
            }
        }
        main.exec("COMMIT");

        const auto raw = serve("GET", changes + version);
        ASSERT_EQ(raw.status, 200u) << raw.body_text().substr(0, 300);
        const json reply = json::parse(raw.body_text());
        const json full = list(p, "?" + include);
        ASSERT_FALSE(reply.at("meta").value("complete", false))
            << "answered whole, not from its changes";

        std::map<std::string, json> full_photos;
        for (const auto& r : full.at("data")) full_photos[r.at("id").get<std::string>()] = r;
        std::set<std::string> sent;
        for (const auto& r : reply.at("data")) {
            const auto id = r.at("id").get<std::string>();
            EXPECT_TRUE(sent.insert(id).second) << "sent twice: " << id;
            ASSERT_TRUE(full_photos.contains(id)) << "not listed: " << id;
            EXPECT_EQ(r, full_photos.at(id));
        }
        EXPECT_EQ(sent, changed);
        std::set<std::string> removed;
        for (const auto& id : reply.at("meta").value("removed", json::array()))
            removed.insert(id.get<std::string>());
        EXPECT_EQ(removed, gone);

        const auto sent_included = included_by_photo(reply);
        const auto full_included = included_by_photo(full);
        for (const auto& [id, included] : sent_included)
            EXPECT_TRUE(changed.contains(id)) << "included of a photo not changed: " << id;
        for (const auto& id : changed) {
            const auto at = full_included.find(id);
            const auto sent_at = sent_included.find(id);
            const Included none;
            EXPECT_EQ(sent_at == sent_included.end() ? none : sent_at->second,
                      at == full_included.end() ? none : at->second)
                << "the included resources of " << id;
        }
    }
}

}  // namespace
}  // namespace tavo::engine::handlers::projects
