// The people and faces route sets on real operators over a temporary database: the persons
// of a project, one person with its faces, a person's faces with their assessments,
// renaming a person and its event, one face, and the crop of a face.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/stop.hpp"
#include "engine/handlers/faces.hpp"
#include "engine/handlers/people.hpp"
#include "engine/handlers/tests/json_api_request.hpp"
#include "engine/handlers/tests/sent_events.hpp"
#include "engine/http/jsonapi.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/sentry_util/sentry_util.hpp"
#include "engine/sentry_util/tests/recording_client.hpp"
#include "engine/sse/notifier.hpp"
#include "image/tests/fixtures.hpp"
#include "image/util.hpp"
#include "query/faces.hpp"
#include "query/files.hpp"
#include "query/people.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::people_faces_handlers_test {
namespace {

using nlohmann::json;
using query::testing::lit;
using query::testing::TempDir;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Serves both as the content type that requests carry by default and as the exact value get_ok
// expects back, so a reply type with an added parameter would fail the comparison.
const std::string kJsonApi = "application/vnd.api+json";

// The two spellings of one test id are not interchangeable here: resource ids in documents and
// events are compared in the 32-digit form, ids quoted in error details in the hyphenated one.
std::string hyph(int n) { return uid(n).to_hyphenated(); }
std::string simple(int n) { return uid(n).to_simple(); }

// Projects 1 and 2, and 3 in a read-only package. Photos 10 (on disk, 64 x 48) and 11 of
// project 1, photo 20 of project 2. Person 50 has faces 40 and 41 in project 1 and face 42
// in project 2, and face 40 as display face; person 51 has face 43 on photo 10; person 52
// has no face at all. Face 40 has an eye assessment.
class PeopleFacesRoutesTest : public ::testing::Test {
  protected:
    // The initializers build on one another: the registry takes the pool of main, the notifier a
    // token of shutdown, and events subscribes to the notifier. The subscription exists before the
    // first request, so no event of a test can be missed.
    PeopleFacesRoutesTest()
        : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())),
          blocking(std::make_shared<base::BlockingPool>("test-blocking", 2)),
          notifier(sse::SseNotifier::create(shutdown.token())),
          events(notifier->sender().subscribe()) {
        operators::OperatorBundle bundle;
        // Only the first half of the channel is kept; the other half is destroyed with the
        // temporary pair at the end of the statement. No test here depends on a scan request being
        // handled.
        bundle.assets = std::make_shared<operators::AssetsOperator>(
            registry, nullptr, nullptr,
            base::mpsc::unbounded<scan::scanner::AssetsRequest>().first);
        // The crop sources hold plain pointers to the pool and to the two caches of the fixture,
        // so those members have to outlive the operator.
        bundle.faces = std::make_shared<operators::FacesOperator>(
            registry, blocking, cache::FaceCropSources{blocking.get(), &previews, &crops});
        bundle.people = std::make_shared<operators::PeopleOperator>(registry);
        // Both sets are joined into one tree, so a request that the faces routes don't take is
        // still offered to the people routes. Only the people routes are given the notifier, since
        // renaming is what sends events.
        tree = http::or_(filters::faces_routes({bundle, blocking}, faces::handlers()),
                         filters::people_routes({bundle, notifier, blocking}, people::handlers()));
        // Seeding is a separate void function because the ASSERT macros return from the function
        // they stand in, which a constructor does not allow. After a fatal failure there,
        // GoogleTest does not run the test body.
        seed();
    }

    void seed() {
        main.project(1);
        main.project(2);
        // The extra arguments add a column and its value to the inserted row. Type 2 is what makes
        // the rename cases for project 3 fail with the read-only package error.
        main.project(3, ", project_type", ", 2");
        const auto photo = dir.path() / "A.JPG";
        const auto jpeg = image::testing::jpeg_of(image::testing::flat(64, 48, 30, 160, 90));
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the photo is complete on disk before a route reads it.
        std::ofstream(photo, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
        // Photo 10 is the one asset whose path leads to a real file, which is why the crop test
        // uses a face on it. The others get made-up paths, as their tests need only the rows.
        main.asset(10, 1, photo.string());
        data::File file;
        file.id = base::Uuid::new_v4();
        file.asset_id = uid(10);
        file.path = photo.string();
        file.file_type = data::FileType::JPEG;
        const data::File files[] = {file};
        ASSERT_TRUE(query::files::insert_files(*main.conn(), files).ok());
        main.asset(11, 1, "/p/B.JPG");
        main.asset(20, 2, "/p/C.JPG");
        main.asset(30, 3, "/p/D.JPG");
        // People and faces refer to each other, so one side has to go in first: person 50 names
        // face 40 as its display face before that face is inserted below.
        main.exec("INSERT INTO people (id, name, display_face_id) VALUES (" + lit(50) + ", NULL, " +
                  lit(40) + "), (" + lit(51) + ", 'Bao', NULL), (" + lit(52) + ", 'Nobody', NULL)");
        add_face(40, 10, 50);
        add_face(41, 11, 50);
        add_face(42, 20, 50);
        add_face(43, 10, 51);
        // Person 50 also gets a face in the read-only project, so the refused rename of 50 there
        // cannot be explained by a missing face.
        add_face(44, 30, 50);
        // This is the only assessment in the database. Asking for eyes on face 40 yields resource
        // 60, while asking for mouth or nose finds nothing to include.
        data::EyeAssessment eye;
        eye.id = uid(60);
        eye.face_id = uid(40);
        eye.open_eye = 0.75f;
        ASSERT_TRUE(query::faces::insert_eye_assessments(*main.conn(), std::vector{eye}).ok());
    }

    // Every face gets the same box. Mind the column order: both x bounds come first, then both y
    // bounds, so x runs from 0.25 to 0.5 and y from 0.25 to 0.75.
    void add_face(int n, int asset, int person) {
        main.exec(fmt::format(
            "INSERT INTO faces (id, asset_id, person_id, xmin, xmax, ymin, ymax, objness, class) "
            "VALUES ({}, {}, {}, 0.25, 0.5, 0.25, 0.75, 1, 1)",
            lit(n), lit(asset), lit(person)));
    }

    // Runs one request through the whole tree and returns its final reply, whatever the status.
    // Requests that no route is expected to take go through rejected() instead.
    http::Reply serve(const std::string& method, const std::string& target,
                      std::optional<std::string> body = std::nullopt,
                      std::string content_type = kJsonApi) {
        auto request = testing::json_api_request(method, target, std::move(body), content_type);
        return http::testing::final_reply(http::testing::run_filter(tree, request));
    }

    // Whether no route of the two sets took the request.
    bool rejected(const std::string& method, const std::string& target) {
        // The request has no headers and no body, so this suits checks on method and path. An
        // error such as 404 produced by a handler is still a reply and does not count as a
        // rejection.
        http::Request request(method, target, {});
        return !http::testing::run_filter(tree, request).is_reply();
    }

    // The checks are non-fatal, so parsing goes on after a wrong status; a body that is not JSON
    // then throws, which GoogleTest also reports as a failure.
    json get_ok(const std::string& target) {
        const auto reply = serve("GET", target);
        EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
        EXPECT_EQ(reply.header("content-type"), kJsonApi) << target;
        return json::parse(reply.body);
    }

    // Picks one entry of the error list, where index 0 is the outermost message and later ones are
    // its causes. A missing entry makes at() throw, which fails the test.
    static std::string detail(const http::Reply& reply, std::size_t at = 0) {
        return json::parse(reply.body).at("errors").at(at).at("detail");
    }

    // Keeps the order of the document. Callers that expect more than one id therefore sort the
    // result or match it without regard to order.
    static std::vector<std::string> ids(const json& resources) {
        std::vector<std::string> out;
        for (const auto& r : resources) out.push_back(r.at("id"));
        return out;
    }

    // The SQL turns a NULL name into a marker string, since the query helper hands back text, and
    // the marker is turned into nullopt here. An unnamed person is thus told apart from one with
    // an empty name.
    std::optional<std::string> stored_name(int person) {
        const auto person_row =
            main.text("SELECT coalesce(name, '<null>') FROM people WHERE id = " + lit(person));
        if (person_row == "<null>") return std::nullopt;
        return person_row;
    }

    // Every event sent since the last call, as (name, data member).
    std::vector<std::pair<std::string, json>> sent() { return testing::drain_sent(events); }

    // Tests append "/faces" or a query string to this path, so it has to end without a slash.
    static std::string person_path(int project, int person) {
        return "/projects/" + hyph(project) + "/people/" + hyph(person);
    }
    // The id is a JSON value so that malformed ones such as "x" can be sent. Braced name and value
    // pairs become an object, but an empty set must be passed as json::object(), because a default
    // json value is null.
    static std::string rename_body(const json& id, const json& attributes,
                                   const std::string& type = "person") {
        return json{{"data", {{"type", type}, {"id", id}, {"attributes", attributes}}}}.dump();
    }

    // The order of these members is part of the setup: they are constructed from top to bottom,
    // each one using those above it, and destroyed in reverse.
    TestDb main;
    TempDir dir;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    std::shared_ptr<base::BlockingPool> blocking;
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    // Holds the events not yet read. Since sent() drains it, each call sees only what was sent
    // after the previous call.
    base::broadcast::Receiver<sse::SseEvent> events;
    // GoogleTest builds a new fixture for each test, so both caches start out empty and no crop
    // carries over from another test.
    cache::AssetDataCache previews;
    cache::FaceCropCache crops;
    // Declared last so that it is destroyed first, before the caches that its face routes reach
    // through plain pointers.
    http::BoxedFilter tree;
};

TEST_F(PeopleFacesRoutesTest, ListsThePersonsWithAFaceInTheProject) {
    const json one = get_ok("/projects/" + hyph(1) + "/people");
    // Counts the members of the document itself, not the persons: "data" must be the only one.
    ASSERT_EQ(one.size(), 1u);  // data only
    std::map<std::string, json> by_id;
    // Indexed by id because the order of the persons is not part of what is tested.
    for (const auto& r : one.at("data")) by_id[r.at("id")] = r;
    ASSERT_EQ(by_id.size(), 2u) << one.dump();
    EXPECT_EQ(by_id.at(simple(50)).at("type"), "person");
    // The count covers this project only: person 50 has four faces in all, but just 40 and 41 lie
    // on photos of project 1. The unset name must appear as null, not be left out.
    EXPECT_EQ(by_id.at(simple(50)).at("attributes"),
              (json{{"name", nullptr}, {"display_face_id", simple(40)}, {"face_count", 2}}));
    EXPECT_EQ(by_id.at(simple(51)).at("attributes"),
              (json{{"name", "Bao"}, {"display_face_id", nullptr}, {"face_count", 1}}));

    const json two = get_ok("/projects/" + hyph(2) + "/people?include=faces");
    // Person 51 is known only in project 1, so project 2 lists person 50 alone, counted with face
    // 42.
    ASSERT_EQ(two.at("data").size(), 1u);
    EXPECT_EQ(two.at("data").at(0).at("attributes").at("face_count"), 1);

    // No project 7 was seeded, and the answer is still an empty list with status 200, not a 404.
    const auto empty = serve("GET", "/projects/" + hyph(7) + "/people");
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, R"({"data":[]})");
}

TEST_F(PeopleFacesRoutesTest, OnePersonWithItsFacesOnlyWhenIncludeNamesFacesExactly) {
    // The include list is split at commas and compared exactly: "Faces" and a decoded leading
    // space don't match, unknown names beside "faces" do no harm, and naming it twice doesn't
    // repeat the faces.
    struct Case {
        int project;
        int person;
        std::string query;
        std::vector<std::string> included;  // empty: no `included` member
    } cases[] = {
        {1, 50, "", {}},
        {1, 50, "?include=faces", {simple(40), simple(41)}},
        {1, 50, "?include=eyes,faces", {simple(40), simple(41)}},
        {1, 50, "?include=faces,faces", {simple(40), simple(41)}},
        {1, 50, "?include=Faces", {}},
        {1, 50, "?include=%20faces", {}},
        {1, 50, "?include=eyes", {}},
        {1, 50, "?include=faces&page[number]=x", {}},  // an unreadable query has no parameters
        {2, 50, "?include=faces", {simple(42)}},
        {1, 51, "?include=faces", {simple(43)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const json doc = get_ok(person_path(c.project, c.person) + c.query);
        EXPECT_EQ(doc.at("data").at("id"), simple(c.person));
        if (c.included.empty()) {
            // With nothing to include, the member has to be absent; an empty array would fail
            // here.
            EXPECT_FALSE(doc.contains("included")) << doc.dump();
        } else {
            auto got = ids(doc.at("included"));
            // The faces may come in any order, so they are sorted first, and the expected lists in
            // the cases have to be written in ascending order.
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, c.included);
            for (const auto& r : doc.at("included")) EXPECT_EQ(r.at("type"), "face");
        }
    }
    EXPECT_EQ(get_ok(person_path(2, 50)).at("data").at("attributes").at("face_count"), 1);
}

TEST_F(PeopleFacesRoutesTest, APersonWithoutAFaceInTheProjectIsNotFound) {
    // Three situations must look the same to the client: person 52 exists without a face, person
    // 51 has a face but not in project 2, and person 99 has no row. The "/faces" route answers
    // like the person route.
    struct Case {
        int project;
        int person;
        std::string suffix;
    } cases[] = {
        {1, 52, ""}, {2, 52, ""},       {2, 51, ""},
        {1, 99, ""}, {1, 52, "/faces"}, {2, 51, "/faces?include=eyes"},
    };
    for (const auto& c : cases) {
        const auto target = person_path(c.project, c.person) + c.suffix;
        SCOPED_TRACE(target);
        const auto reply = serve("GET", target);
        EXPECT_EQ(reply.status, 404u) << reply.body;
        EXPECT_EQ(detail(reply), "Could not find person with id " + hyph(c.person));
    }
}

TEST_F(PeopleFacesRoutesTest, APersonsFacesComeWithTheAssessmentsIncludeNames) {
    const json plain = get_ok(person_path(1, 50) + "/faces");
    // Faces 42 and 44 belong to the same person but lie in projects 2 and 3, so they must not show
    // up here.
    EXPECT_THAT(ids(plain.at("data")), UnorderedElementsAre(simple(40), simple(41)));
    EXPECT_FALSE(plain.contains("included"));
    for (const auto& r : plain.at("data")) EXPECT_EQ(r.at("type"), "face");

    const json eyes = get_ok(person_path(1, 50) + "/faces?include=eyes");
    EXPECT_THAT(ids(eyes.at("data")), UnorderedElementsAre(simple(40), simple(41)));
    // Of the two faces only 40 has an assessment, so one included resource is right; face 41 stays
    // in the data without adding any.
    ASSERT_EQ(eyes.at("included").size(), 1u) << eyes.dump();
    EXPECT_EQ(eyes.at("included").at(0).at("id"), simple(60));

    EXPECT_FALSE(get_ok(person_path(1, 50) + "/faces?include=nose").contains("included"));
    EXPECT_THAT(ids(get_ok(person_path(2, 50) + "/faces").at("data")), ElementsAre(simple(42)));

    // The path is served for GET, so these show that the route also checks the method.
    EXPECT_TRUE(rejected("POST", person_path(1, 50) + "/faces"));
    EXPECT_TRUE(rejected("DELETE", person_path(1, 50) + "/faces"));
}

TEST_F(PeopleFacesRoutesTest, RenamingTrimsStoresAndAnnounces) {
    // The body's hyphenated id matches the path's 32-digit one.
    const auto renamed = serve("PATCH", "/projects/" + simple(1) + "/people/" + simple(50),
                               rename_body(hyph(50), {{"name", "  Anna  "}, {"age", 3}}));
    EXPECT_EQ(renamed.status, 204u) << renamed.body;
    EXPECT_EQ(renamed.body, "");
    EXPECT_EQ(renamed.header("content-type"), std::nullopt);
    // The surrounding spaces are gone from the stored name, and the unknown "age" attribute did
    // not stop the rename.
    EXPECT_EQ(stored_name(50), "Anna");
    // The event has its own shape: it names the project, which the person resource does not, and
    // it has no face_count. The name is the trimmed one.
    const json announced = {
        {"type", "person"},
        {"id", simple(50)},
        {"attributes",
         {{"project_id", simple(1)}, {"name", "Anna"}, {"display_face_id", simple(40)}}}};
    EXPECT_THAT(sent(), ElementsAre(std::pair<std::string, json>("person_updated", announced)));

    // No name: nothing written, the event all the same.
    const auto same = serve("PATCH", person_path(1, 51), rename_body(simple(51), json::object()));
    EXPECT_EQ(same.status, 204u) << same.body;
    EXPECT_EQ(stored_name(51), "Bao");
    // Kept in a variable because reading the events drains them, and several checks need the same
    // one.
    const auto events_sent = sent();
    ASSERT_EQ(events_sent.size(), 1u);
    EXPECT_EQ(events_sent[0].second.at("attributes").at("name"), "Bao");
    EXPECT_EQ(events_sent[0].second.at("attributes").at("display_face_id"), nullptr);
}

TEST_F(PeopleFacesRoutesTest, RefusedRenamesWriteNothingAndSendNothing) {
    const std::string id = simple(50);
    const std::string parse = "Failed to parse person resource";
    const std::string name_bad = "'name' attribute is not a valid value";
    // For a resource that can't be parsed, two details are expected: the general message first,
    // then the exact cause. The other refusals are checked for a single message.
    struct Case {
        std::string target;
        std::string body;
        unsigned status;
        std::vector<std::string> details;
    } cases[] = {
        {person_path(1, 50), R"({"meta":{}})", 400, {"Request document has no data attribute"}},
        {person_path(1, 50), R"({"data":null})", 400, {"Request document has no data attribute"}},
        {person_path(1, 50),
         R"({"data":[]})",
         400,
         {"Expected a single data value in JSON:API request"}},
        {person_path(1, 50),
         R"({"data":[{"type":"person","id":")" + id + R"("}]})",
         400,
         {"Expected a single data value in JSON:API request"}},
        {person_path(1, 50),
         rename_body(id, {{"name", "A"}}, "people"),
         409,
         {parse, "Resource has invalid type, should be \"person\""}},
        {person_path(1, 50),
         rename_body(id, {{"name", "A"}}, "Person"),
         409,
         {parse, "Resource has invalid type, should be \"person\""}},
        {person_path(1, 50),
         rename_body("x", {{"name", "A"}}),
         400,
         {parse, "Failed to parse id as UUID"}},
        {person_path(1, 50), rename_body(id, {{"name", "   "}}), 400, {parse, name_bad}},
        {person_path(1, 50), rename_body(id, {{"name", nullptr}}), 400, {parse, name_bad}},
        {person_path(1, 50),
         rename_body(id, {{"name", std::string(201, 'a')}}),
         400,
         {parse, name_bad}},
        {person_path(1, 50),
         rename_body(simple(51), {{"name", "A"}}),
         409,
         {"Resource id doesn't match id given in URL"}},
        {person_path(1, 52),
         rename_body(simple(52), {{"name", "A"}}),
         404,
         {"Could not find person with id " + hyph(52)}},
        {person_path(2, 51),
         rename_body(simple(51), {{"name", "A"}}),
         404,
         {"Could not find person with id " + hyph(51)}},
        // The package is refused before the person is looked up (52 has no face at all).
        {person_path(3, 52),
         rename_body(simple(52), {{"name", "A"}}),
         409,
         {"Project " + hyph(3) + " is a read-only package"}},
        {person_path(3, 50),
         rename_body(simple(50), {{"name", "A"}}),
         409,
         {"Project " + hyph(3) + " is a read-only package"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = serve("PATCH", c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Only the listed details are compared, by position, so further errors in the reply would
        // go unnoticed.
        for (std::size_t i = 0; i < c.details.size(); ++i)
            EXPECT_EQ(detail(reply, i), c.details[i]);
    }
    // Checked once after the loop, for the three persons that the cases tried to rename. A single
    // write by any of them would show here.
    EXPECT_EQ(stored_name(50), std::nullopt);
    EXPECT_EQ(stored_name(51), "Bao");
    EXPECT_EQ(stored_name(52), "Nobody");
    // Unlike the accepted rename without a name, which still announces the person, a refused one
    // must stay silent.
    EXPECT_TRUE(sent().empty());

    // A content type with a parameter never reaches the handler.
    http::Request charset("PATCH", person_path(1, 50),
                          {{"content-type", kJsonApi + "; charset=utf-8"}});
    charset.set_body(rename_body(id, {{"name", "A"}}));
    // The route declines the request as a whole, so there is not even an error reply to look at.
    EXPECT_FALSE(http::testing::run_filter(tree, charset).is_reply());
    EXPECT_EQ(stored_name(50), std::nullopt);
}

TEST_F(PeopleFacesRoutesTest, ADatabaseFailureIsAServerErrorNotAMissingPerson) {
    auto crash = std::make_shared<sentry_util::testing::RecordingClient>();
    // The client is set for the whole process, not for this fixture, so it is taken out again
    // further down. The local pointer keeps the recorded reports readable after that.
    sentry_util::set_crash_report_client(crash);
    // The people table goes away under the running routes: every read of it fails.
    main.exec("ALTER TABLE people RENAME TO people_gone");
    // For one person the detail is the same text as for a person who does not exist; the status
    // 500 and the cause at the end of the list are what tell a failure apart.
    struct Case {
        std::string method;
        std::string target;
        std::optional<std::string> body;
        std::string detail;
    } cases[] = {
        {"GET", "/projects/" + hyph(1) + "/people", std::nullopt, "Couldn't fetch people"},
        {"GET", person_path(1, 50), std::nullopt, "Could not find person with id " + hyph(50)},
        {"GET", person_path(1, 50) + "/faces", std::nullopt,
         "Could not find person with id " + hyph(50)},
        {"PATCH", person_path(1, 50), rename_body(simple(50), {{"name", "Anna"}}),
         "Could not find person with id " + hyph(50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto reply = serve(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, 500u) << reply.body;
        const json errors = json::parse(reply.body).at("errors");
        // Two entries are needed for the checks below to mean anything: the first is the message
        // of the route, the last the text from SQLite.
        ASSERT_GE(errors.size(), 2u) << reply.body;
        EXPECT_EQ(errors.at(0).at("detail"), c.detail);
        EXPECT_THAT(errors.back().at("detail").get<std::string>(),
                    ::testing::HasSubstr("no such table"));
        // The status is given by the reply alone; the individual errors must not repeat it.
        for (const auto& e : errors) EXPECT_FALSE(e.contains("status")) << e.dump();
    }
    sentry_util::set_crash_report_client(nullptr);
    // Each of them is reported once, with its whole chain.
    ASSERT_EQ(crash->reports().size(), std::size(cases));
    // Reports arrive in the order of the cases, so the first belongs to the person list. The chain
    // is one string that starts with the outer message, followed by its cause.
    EXPECT_THAT(crash->reports()[0], ::testing::StartsWith("Couldn't fetch people: "));
    EXPECT_TRUE(sent().empty());
    main.exec("ALTER TABLE people_gone RENAME TO people");
    // The failed PATCH asked for the name "Anna"; with the table back in place, the name is still
    // NULL.
    EXPECT_EQ(stored_name(50), std::nullopt);
}

TEST_F(PeopleFacesRoutesTest, OneFaceWithIncludedAssessmentsOnlyWhenThereAreAny) {
    // Face 40 has an eye assessment and no mouth or nose one, so a valid kind without a stored row
    // gives no included member, and it doesn't hide the eyes named beside it.
    struct Case {
        std::string query;
        std::vector<std::string> included;
    } cases[] = {
        {"", {}},
        {"?include=eyes", {simple(60)}},
        {"?include=mouth", {}},
        {"?include=nose,eyes", {simple(60)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const json doc = get_ok("/faces/" + hyph(40) + c.query);
        EXPECT_EQ(doc.at("data").at("type"), "face");
        EXPECT_EQ(doc.at("data").at("id"), simple(40));
        if (c.included.empty()) {
            EXPECT_FALSE(doc.contains("included")) << doc.dump();
        } else {
            EXPECT_EQ(ids(doc.at("included")), c.included);
        }
    }
    const auto missing = serve("GET", "/faces/" + hyph(99));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(detail(missing), "Could not find face with id " + hyph(99));
    EXPECT_TRUE(rejected("POST", "/faces/" + hyph(40)));
    // An id that is not a UUID keeps the route from matching at all, so the tree declines the
    // request where an unknown but well-formed id gets a 404.
    EXPECT_TRUE(rejected("GET", "/faces/not-a-uuid"));
}

TEST_F(PeopleFacesRoutesTest, AFaceCropIsAJpegWithItsSizeInTheHeaders) {
    const auto reply = serve("GET", "/projects/" + hyph(1) + "/faces/" + hyph(40) + "/preview");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // Stops the test before the headers are read by index below, which would be out of bounds in a
    // shorter list.
    ASSERT_GE(reply.headers.size(), 3u);
    const std::vector<uint8_t> bytes(reply.body.begin(), reply.body.end());
    // The size is read back from the returned JPEG, so the headers are checked against the actual
    // image and not against numbers that would tie the test to how the crop is cut.
    const auto size = image::jpeg_size(bytes);
    ASSERT_TRUE(size.ok()) << size.error().chain();
    // Compared by position and exact spelling, so both the order of these three headers and their
    // capital letters are fixed by the test.
    EXPECT_EQ(reply.headers[0],
              (std::pair<std::string, std::string>("Content-Type", "image/jpeg")));
    EXPECT_EQ(reply.headers[1],
              (std::pair<std::string, std::string>("Content-Width", std::to_string(size->width))));
    EXPECT_EQ(reply.headers[2], (std::pair<std::string, std::string>(
                                    "Content-Height", std::to_string(size->height))));
    EXPECT_GT(size->width, 0u);

    // Face 40 exists, but on a photo of project 1. Asking through project 2 gives a message of its
    // own, different from the one for a face that doesn't exist at all.
    const auto other = serve("GET", "/projects/" + hyph(2) + "/faces/" + hyph(40) + "/preview");
    EXPECT_EQ(other.status, 404u);
    EXPECT_EQ(detail(other), "Face " + hyph(40) + " not found in project " + hyph(2));
    const auto unknown = serve("GET", "/projects/" + hyph(1) + "/faces/" + hyph(99) + "/preview");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(detail(unknown), "Could not find face with id " + hyph(99));
    // The crop is reachable only below a project; the short face path has no preview.
    EXPECT_TRUE(rejected("GET", "/faces/" + hyph(40) + "/preview"));
    EXPECT_TRUE(rejected("POST", "/projects/" + hyph(1) + "/faces/" + hyph(40) + "/preview"));
}

}  // namespace
}  // namespace tavo::engine::handlers::people_faces_handlers_test
