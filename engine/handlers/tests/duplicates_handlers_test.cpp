// The duplicates route set end to end: primary changes and group deletions on temporary
// databases (a package among them), with the events they send, and the thresholds read
// and changed in a config.yml of a temporary folder.

#include "engine/handlers/duplicates.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/concurrency/stop.hpp"
#include "engine/handlers/tests/sent_events.hpp"
#include "engine/http/tests/run_sync.hpp"
#include "engine/sse/notifier.hpp"
#include "query/duplicates.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::duplicates {
namespace {

using nlohmann::json;
using query::duplicates::DuplicateGroupAsset;
using query::testing::lit;
using query::testing::TempDir;
using query::testing::TestDb;
using query::testing::uid;
using ::testing::HasSubstr;

// The routes compare this value strictly: the same type with a charset parameter is turned away in
// RequestsThatNoAlternativeTakes.
const http::Headers kJsonApi = {{"content-type", "application/vnd.api+json"}};

// Binary mode keeps line ends as they are, so files can be compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs requests directly through the filter tree, without a server or socket. Rows, events and the
// config file carry over from one request to the next within a test, while each test starts with
// fresh ones.
class DuplicatesRoutesTest : public ::testing::Test {
  protected:
    DuplicatesRoutesTest()
        : registry(std::make_shared<engine::db::EngineDatabase>(main.pool())),
          blocking(std::make_shared<base::BlockingPool>("test-blocking", 2)),
          notifier(sse::SseNotifier::create(shutdown.token())),
          events(notifier->sender().subscribe()) {
        // The receiver is subscribed by now, before any request runs, so sent() misses no event of
        // the test. The rows below are assets 10 to 19 in project 1 and asset 20 in project 2,
        // eleven in all; DeletingAGroup counts on that number.
        build(feature_flags::FeatureFlags{});
        main.project(1);
        main.project(2);
        for (int n = 10; n < 20; ++n) main.asset(n, 1);
        main.asset(20, 2);
    }

    // Replaces the tree but keeps the registry, notifier and config file. A test can therefore
    // call it again to see the same state under other feature flags.
    void build(feature_flags::FeatureFlags flags) {
        filters::DuplicatesContext context;
        context.registry = registry;
        context.notifier = notifier;
        context.shared.feature_flags = std::move(flags);
        context.blocking = blocking;
        // Captures the path by value, so the callback holds no reference to the fixture.
        context.config_path = [path = config_file()] {
            return base::Result<std::filesystem::path>(path);
        };
        tree = filters::duplicates_routes(std::move(context), handlers());
    }

    // The support folder is not created here. A test thus starts with neither file nor folder, and
    // the first accepted PATCH has to make both.
    std::filesystem::path config_file() const { return config_dir.path() / "support/config.yml"; }

    // A failed assert leaves just this helper, not the calling test, which runs on without the
    // rows.
    void group(TestDb& db, std::vector<DuplicateGroupAsset> rows) {
        auto r = query::duplicates::insert_duplicate_group_members(*db.conn(), rows);
        ASSERT_TRUE(r.ok()) << r.error().chain();
    }
    // The row wants the project second, whereas here it comes last so that it can default to
    // project 1.
    static DuplicateGroupAsset member(int group, int asset, bool primary = false, int project = 1) {
        return {uid(group), uid(project), uid(asset), primary};
    }
    // Reads project 1 of the main database, so it does not serve groups of project 2 or of a
    // package. Each asset is reduced to the first byte of its id, which is the number given to
    // uid(): asset 12 comes back as 12. Numbers above 255 would not survive this.
    std::vector<int> flagged(int group_id) {
        auto rows =
            query::duplicates::select_duplicate_group_assets(*main.conn(), uid(group_id), uid(1));
        std::vector<int> out;
        for (const auto& row : *rows)
            if (row.is_primary) out.push_back(row.asset_id.bytes()[0]);
        return out;
    }

    // A request that no route takes also comes back as a reply with a status, so tests can check
    // refusals in the same way as answers.
    http::Reply serve(const std::string& method, const std::string& target,
                      http::Headers headers = {}, std::string body = "") {
        http::Request request(method, target, std::move(headers));
        request.set_body(std::move(body));
        return http::testing::final_reply(http::testing::run_filter(tree, request));
    }
    // Writes the project id with hyphens and the group id without, so each call also shows that
    // the path takes both forms.
    http::Reply put_primary(int project, int group_id, const std::string& body) {
        return serve("PUT",
                     "/projects/" + uid(project).to_hyphenated() + "/duplicates/" +
                         uid(group_id).to_simple() + "/primary",
                     kJsonApi, body);
    }
    // The type and id are arbitrary, and the requests succeed with them, so the handler does not
    // insist on either. The asset id is pasted in unescaped: a quote or backslash in it would
    // break the JSON.
    static std::string primary_body(const std::string& asset_id) {
        return R"({"data":{"type":"anything","id":"x","attributes":{"asset_id":")" + asset_id +
               R"("}}})";
    }
    // Wraps the given groups in a single resource. The type and id are fillers here too; what
    // counts is the attributes.
    http::Reply patch_config(const json& attributes) {
        const json doc = {{"data", {{"type", "t"}, {"id", "1"}, {"attributes", attributes}}}};
        return serve("PATCH", "/config/duplicate-detection", kJsonApi, doc.dump());
    }

    static json body(const http::Reply& reply) { return json::parse(reply.body); }
    // Returns the first error's detail and ignores later ones. A body without errors makes at()
    // throw, which fails the test.
    static std::string detail(const http::Reply& reply) {
        return body(reply).at("errors").at(0).at("detail");
    }

    // Every event sent since the last call, as (name, data member).
    std::vector<std::pair<std::string, json>> sent() { return testing::drain_sent(events); }

    // Members are initialised in the order they are declared, whatever the constructor's list
    // says. The registry needs the pool of main, the notifier needs the token of shutdown, and the
    // receiver needs the notifier, so each must stay below what it uses.
    TestDb main;
    TempDir config_dir;
    std::shared_ptr<engine::db::EngineDatabase> registry;
    std::shared_ptr<base::BlockingPool> blocking;
    base::StopSource shutdown;
    std::shared_ptr<sse::SseNotifier> notifier;
    base::broadcast::Receiver<sse::SseEvent> events;
    http::BoxedFilter tree;
};

TEST_F(DuplicatesRoutesTest, ChangingThePrimary) {
    group(main, {member(70, 10, true), member(70, 11), member(70, 12)});
    const auto reply = put_primary(1, 70, primary_body(uid(12).to_hyphenated()));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_THAT(reply.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                   "content-type", "application/vnd.api+json")));
    // Compared as parsed JSON, so key order is free. The ids come back as 32 digits although the
    // request wrote the project and asset with hyphens.
    EXPECT_EQ(body(reply),
              json::parse(R"({"data":{"type":"duplicate_group","id":")" + uid(70).to_simple() +
                          R"(","attributes":{"project_id":")" + uid(1).to_simple() +
                          R"(","primary_asset_id":")" + uid(12).to_simple() + R"("}}})"));
    EXPECT_EQ(flagged(70), std::vector<int>{12});
    auto ev = sent();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, "duplicate_primary_changed");
    EXPECT_EQ(ev[0].second.at("id"), uid(70).to_simple());
    // Asset 10 held the flag when the group was inserted, so it is the old primary, read before
    // the update overwrites it.
    EXPECT_EQ(ev[0].second.at("attributes"), json({{"project_id", uid(1).to_simple()},
                                                   {"new_primary_id", uid(12).to_simple()},
                                                   {"old_primary_id", uid(10).to_simple()}}));

    // The current primary again, in the 32-digit form: the event names it twice.
    ASSERT_EQ(put_primary(1, 70, primary_body(uid(12).to_simple())).status, 200u);
    ev = sent();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].second.at("attributes").at("old_primary_id"), uid(12).to_simple());
    EXPECT_EQ(flagged(70), std::vector<int>{12});

    // A group without a primary gets one and no event; one with two ends with one.
    group(main, {member(71, 13), member(71, 14)});
    // Braces around the hyphenated form are accepted as well, the third spelling of an id in this
    // test.
    ASSERT_EQ(put_primary(1, 71, primary_body("{" + uid(14).to_hyphenated() + "}")).status, 200u);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(flagged(71), std::vector<int>{14});
    group(main, {member(72, 15, true), member(72, 16, true), member(72, 17)});
    ASSERT_EQ(put_primary(1, 72, primary_body(uid(17).to_hyphenated())).status, 200u);
    EXPECT_EQ(flagged(72), std::vector<int>{17});
    // Two flags are cleared, yet one event goes out. Which of assets 15 and 16 it names as the old
    // primary is left open here.
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(DuplicatesRoutesTest, PrimaryChangesThatAreRefused) {
    group(main, {member(70, 10, true), member(70, 11)});
    // Group 73 with asset 20 is a valid pair in project 2, so a request for it under project 1 can
    // fail through the project alone.
    group(main, {member(73, 20, true, 2)});
    struct Case {
        std::string name;
        int project;
        int group;
        std::string body;
        unsigned status;
        std::string detail;
    };
    const std::string single = "Expected a single resource with asset_id attribute";
    const std::string invalid = "Missing or invalid asset_id attribute";
    // The first three lack a single resource and the next three lack a usable asset_id, each kind
    // with its own text. Asset 12 exists in project 1 but is not in group 70, which gives 400 and
    // not 404. A group of another project is answered exactly like one that does not exist.
    const std::vector<Case> cases = {
        {"data is a list", 1, 70, R"({"data":[]})", 400, single},
        {"data is null", 1, 70, R"({"data":null})", 400, single},
        {"no data", 1, 70, R"({"meta":{}})", 400, single},
        {"no attribute", 1, 70, R"({"data":{"type":"t","id":"1"}})", 400, invalid},
        {"a number", 1, 70, R"({"data":{"type":"t","id":"1","attributes":{"asset_id":11}}})", 400,
         invalid},
        {"not a UUID", 1, 70, primary_body("eleven"), 400, invalid},
        {"not a member", 1, 70, primary_body(uid(12).to_hyphenated()), 400,
         "Asset is not a member of this duplicate group"},
        {"no such group", 1, 79, primary_body(uid(11).to_hyphenated()), 404,
         "Duplicate group not found"},
        {"another project's group", 1, 73, primary_body(uid(20).to_hyphenated()), 404,
         "Duplicate group not found"},
        {"a project that does not exist", 5, 70, primary_body(uid(11).to_hyphenated()), 404,
         "Duplicate group not found"},
    };
    for (const auto& c : cases) {
        const auto reply = put_primary(c.project, c.group, c.body);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_EQ(detail(reply), c.detail) << c.name;
    }
    // Looked at once after the whole list: one refused case that moved the flag or sent an event
    // would show here.
    EXPECT_EQ(flagged(70), std::vector<int>{10});
    EXPECT_TRUE(sent().empty());

    // A failing update is answered 500 and leaves the group as it was.
    main.exec(
        "CREATE TRIGGER refuse_flag BEFORE UPDATE OF is_primary ON duplicate_group_assets "
        "WHEN NEW.is_primary = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The trigger aborts an update that sets a flag but lets one that clears a flag pass. In
    // SQLite an abort undoes the failing statement and not earlier ones of the transaction. If
    // asset 10 is cleared before asset 11 is set, the flag returns to 10 only when the whole
    // change is rolled back.
    const auto failed = put_primary(1, 70, primary_body(uid(11).to_hyphenated()));
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(detail(failed), "Failed to update primary asset");
    EXPECT_EQ(flagged(70), std::vector<int>{10});
    EXPECT_TRUE(sent().empty());
}

// Each case differs from a valid request in its method, its content type or its path. A new route
// that takes one of them breaks this test.
TEST_F(DuplicatesRoutesTest, RequestsThatNoAlternativeTakes) {
    const std::string path =
        "/projects/" + uid(1).to_hyphenated() + "/duplicates/" + uid(70).to_hyphenated();
    const std::string doc = primary_body(uid(10).to_hyphenated());
    struct Case {
        std::string method;
        std::string target;
        http::Headers headers;
    };
    const std::vector<Case> cases = {
        {"GET", path + "/primary", kJsonApi},
        {"POST", path + "/primary", kJsonApi},
        {"PATCH", path + "/primary", kJsonApi},
        {"PUT", path + "/primary", {{"content-type", "application/vnd.api+json; charset=utf-8"}}},
        {"PUT", path + "/primary", {}},
        {"DELETE", "/projects/one/duplicates/" + uid(70).to_hyphenated(), {}},
        {"DELETE", path + "/extra", {}},
        {"PATCH", "/config/duplicate-detection", {{"content-type", "application/json"}}},
        {"PUT", "/config/duplicate-detection", kJsonApi},
    };
    for (const auto& c : cases) {
        // Every request carries the same well-formed body, so a refusal of the primary route comes
        // from the method or the header, not from the document.
        const auto reply = serve(c.method, c.target, c.headers, doc);
        // Fixes the class of the status and not the exact code, which leaves the choice among the
        // 4xx answers to the route table.
        EXPECT_GE(reply.status, 400u) << c.method << " " << c.target;
        EXPECT_LT(reply.status, 500u) << c.method << " " << c.target;
    }
}

TEST_F(DuplicatesRoutesTest, DeletingAGroup) {
    // Inserted as 12, 10, 11 with the primary in the middle, so neither insertion order nor
    // primary-first can be taken for granted in the event.
    group(main, {member(70, 12), member(70, 10, true), member(70, 11)});
    group(main, {member(71, 13)});
    // Group 70 exists in both projects. A delete that looked at the group id alone would take this
    // row too.
    group(main, {member(70, 20, false, 2)});
    const auto rows =
        query::duplicates::select_duplicate_group_assets(*main.conn(), uid(70), uid(1));
    // The order of the event's asset_ids is that of the query, so it is recorded from the query
    // itself. This must happen before the delete, as the rows are gone afterwards.
    json read_order = json::array();
    for (const auto& row : *rows) read_order.push_back(row.asset_id.to_simple());

    const std::string p1 = "/projects/" + uid(1).to_simple();
    const auto reply = serve("DELETE", p1 + "/duplicates/" + uid(70).to_hyphenated());
    EXPECT_EQ(reply.status, 204u) << reply.body;
    EXPECT_TRUE(reply.body.empty());
    // A 204 answer has no body, so it must not announce a type for one.
    for (const auto& [name, value] : reply.headers) EXPECT_NE(name, "content-type");
    auto ev = sent();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, "duplicate_group_deleted");
    EXPECT_EQ(ev[0].second.at("type"), "duplicate_group");
    EXPECT_EQ(ev[0].second.at("id"), uid(70).to_simple());
    // JSON arrays compare element by element, so this checks the order of the assets as well as
    // the set.
    EXPECT_EQ(ev[0].second.at("attributes"),
              json({{"project_id", uid(1).to_simple()}, {"asset_ids", read_order}}));
    // The same group id under project 2 stays; the photos stay.
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM duplicate_group_assets WHERE duplicate_group_id "
                           "= " +
                           lit(70)),
              1);
    // Ten assets of project 1 and one of project 2: deleting a group removes memberships, not
    // assets.
    EXPECT_EQ(main.integer("SELECT COUNT(*) FROM assets"), 11);

    // Twice, or under a project without it: 404 and nothing sent.
    for (const std::string& target :
         {p1 + "/duplicates/" + uid(70).to_simple(),
          "/projects/" + uid(5).to_simple() + "/duplicates/" + uid(71).to_simple()}) {
        // The second target names group 71, which does exist, but under project 1. The 404
        // therefore shows that the project in the path counts; the group is still there for the
        // delete further down.
        const auto again = serve("DELETE", target);
        EXPECT_EQ(again.status, 404u) << target;
        EXPECT_EQ(detail(again), "Duplicate group not found");
    }
    EXPECT_TRUE(sent().empty());

    // A group of one member goes like any other.
    ASSERT_EQ(serve("DELETE", p1 + "/duplicates/" + uid(71).to_simple()).status, 204u);
    ev = sent();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].second.at("attributes").at("asset_ids"), json::array({uid(13).to_simple()}));
}

// Project 30 lives in a database of its own, while main holds projects 1 and 2. The handlers can
// reach it just through the registry.
TEST_F(DuplicatesRoutesTest, ReadOnlyPackagesRefuseBothChanges) {
    TestDb package;
    package.project(30, ", project_type", ", 2");
    package.asset(31, 30);
    package.asset(32, 30);
    group(package, {member(39, 31, true, 30), member(39, 32, false, 30)});
    // Registers the package under its project id, along with the ids of the project and both
    // assets. Without this the requests would find no project 30 and could not meet the read-only
    // check.
    ASSERT_TRUE(registry->packages.add(uid(30), package.pool(), {uid(30), uid(31), uid(32)}).ok());

    // The message writes the id with hyphens whatever the path used: the DELETE below sends 32
    // digits and gets the same text.
    const std::string message = "Project " + uid(30).to_hyphenated() + " is a read-only package";
    const auto put = put_primary(30, 39, primary_body(uid(32).to_hyphenated()));
    EXPECT_EQ(put.status, 409u);
    EXPECT_EQ(detail(put), message);
    const auto del =
        serve("DELETE", "/projects/" + uid(30).to_simple() + "/duplicates/" + uid(39).to_simple());
    EXPECT_EQ(del.status, 409u);
    EXPECT_EQ(detail(del), message);
    // Asks the package's own database, since a count in main would say nothing about these rows.
    // Both members must remain and asset 31 must keep its flag.
    EXPECT_EQ(package.integer("SELECT COUNT(*) FROM duplicate_group_assets"), 2);
    EXPECT_EQ(package.integer("SELECT is_primary FROM duplicate_group_assets WHERE asset_id = " +
                              lit(31)),
              1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(DuplicatesRoutesTest, ThresholdsWithoutAFile) {
    const auto reply = serve("GET", "/config/duplicate-detection");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_THAT(reply.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                   "content-type", "application/vnd.api+json")));
    // The texts the client receives, widened from single precision where the value is.
    const json expected = json::parse(R"({"data":{"type":"duplicate-detection-config",
        "id":"current","attributes":{
        "metadata":{"msmsSimilarityMin":0.8999999761581421,"captureTimeDiffMax":10.0,
          "focusScoreDiffMax":2.0,"greyScoreDiffMax":3.4028234663852886e38,"isoDiffMax":400.0},
        "faces":{"faceMssvMin":0.8999999761581421,"headYawDiffMax":7.0,"headPitchDiffMax":7.0,
          "mouthCosineMin":0.8999999761581421,"eyeCosineMin":0.8500000238418579,
          "neutralAmbiguityLow":0.15000000596046448,"neutralAmbiguityHigh":0.6100000143051147},
        "gaze":{"gazeYawDiffMax":14.0,"gazePitchDiffMax":9.100000381469727},
        "pose":{"kpMaxAbsDiffMax":13.0,"kpHandMaxAbsDiffMax":60.0,
          "phantomKeypointEntropyMax":null},
        "segmentation":{"iouAvgMax":0.029999999329447746,"iouDirectionalDiffMax":1.0,
          "centroidDistRatioMax":0.05000000074505806,"sharpLapmDiffMax":0.045,
          "sharpTengDiffMax":70.0}}}})");
    EXPECT_EQ(body(reply), expected);
    // Parsing hides how a number was spelled, so the exponent form e+38 is checked in the raw
    // body.
    EXPECT_THAT(reply.body, HasSubstr("\"greyScoreDiffMax\":3.4028234663852886e+38"));
    // Reading the thresholds must not leave a config file behind.
    EXPECT_FALSE(std::filesystem::exists(config_file()));

    // With the flag on, its values count: an empty payload sets the phantom limit.
    build(feature_flags::FeatureFlags({feature_flags::FeatureFlag::parse("duplicateDetection")}));
    const auto flagged_reply = serve("GET", "/config/duplicate-detection");
    // The limit is a float, so the expected value is widened in the same way; a plain 5.6 would
    // not be equal.
    EXPECT_EQ(body(flagged_reply)["data"]["attributes"]["pose"]["phantomKeypointEntropyMax"],
              static_cast<double>(5.6F));
}

TEST_F(DuplicatesRoutesTest, PatchingThresholds) {
    // Sends the whole number 800 and expects a fraction back. JSON comparison treats 800 and 800.0
    // as equal, so the text check further down is the one that sees the difference.
    const auto first = patch_config({{"metadata", {{"isoDiffMax", 800}}}});
    ASSERT_EQ(first.status, 200u) << first.body;
    const json attributes = body(first).at("data").at("attributes");
    EXPECT_EQ(attributes.at("metadata").at("isoDiffMax"), 800.0);
    EXPECT_THAT(first.body, HasSubstr("\"isoDiffMax\":800.0"));
    EXPECT_EQ(attributes.at("metadata").at("captureTimeDiffMax"), 10.0);
    // The file receives the changed value alone. The defaults, such as captureTimeDiffMax, appear
    // in the answer but are not written.
    EXPECT_EQ(read_text(config_file()),
              "duplicateDetection:\n  metadata:\n    isoDiffMax: 800.0\n");
    // A GET after the PATCH must give the same bytes, so the PATCH answers with what a later read
    // will find.
    EXPECT_EQ(serve("GET", "/config/duplicate-detection").body, first.body);

    const auto second = patch_config({{"faces", {{"eyeCosineMin", 0.5}}}});
    ASSERT_EQ(second.status, 200u) << second.body;
    // A patch merges into what earlier ones stored: 800 stays although this one names another
    // group.
    EXPECT_EQ(body(second)["data"]["attributes"]["metadata"]["isoDiffMax"], 800.0);
    EXPECT_EQ(body(second)["data"]["attributes"]["faces"]["eyeCosineMin"], 0.5);

    // Beyond single precision: infinity in the file, null in the answer.
    const auto huge =
        patch_config({{"metadata", {{"isoDiffMax", nullptr}, {"focusScoreDiffMax", 1e39}}}});
    ASSERT_EQ(huge.status, 200u) << huge.body;
    // A null in the patch drops the stored value, so isoDiffMax goes from 800 back to its default
    // of 400.
    EXPECT_EQ(body(huge)["data"]["attributes"]["metadata"]["isoDiffMax"], 400.0);
    // The largest float is about 3.4e38, so 1e39 becomes infinity, and JSON has no way to write
    // that.
    EXPECT_TRUE(body(huge)["data"]["attributes"]["metadata"]["focusScoreDiffMax"].is_null());
    EXPECT_THAT(read_text(config_file()), HasSubstr("focusScoreDiffMax: .inf"));
    // Shows that .inf is read back from the file as infinity and again answered as null.
    EXPECT_EQ(serve("GET", "/config/duplicate-detection").body, huge.body);
}

TEST_F(DuplicatesRoutesTest, PatchesThatAreRefused) {
    // The stream below creates a file but not its folder, so the folder has to come first.
    std::filesystem::create_directories(config_file().parent_path());
    // Holds an unrelated key and a threshold written as 3, so a rewrite that dropped the one or
    // turned the other into 3.0 would be noticed.
    const std::string original =
        "learn2Rank: {}\nduplicateDetection:\n  gaze:\n    gazeYawDiffMax: 3\n";
    std::ofstream(config_file()) << original;
    const std::string single =
        "PATCH /config/duplicate-detection requires a single resource with attributes";
    struct Case {
        std::string name;
        std::string body;
        unsigned status;
        std::string detail;
    };
    // Goes from the outside in: the resource, then a group, then the name of a threshold, then its
    // type. In the fourth case the valid empty group beside the bad one does not save the request.
    // The type named in the last two texts, f32 or f64, follows the precision in which that
    // threshold is kept.
    const std::vector<Case> cases = {
        {"data is a list", R"({"data":[]})", 400, single},
        {"data is null", R"({"data":null})", 400, single},
        {"no data", R"({})", 400, single},
        {"a group that is a number",
         R"({"data":{"type":"t","id":"1","attributes":{"pose":{},"metadata":1}}})", 400,
         "config group `metadata` must be an object"},
        {"an unknown group", R"({"data":{"type":"t","id":"1","attributes":{"foo":{"a":1}}}})", 400,
         "invalid config: unknown field `foo`, expected one of `metadata`, `faces`, `gaze`, "
         "`pose`, `segmentation`"},
        {"an unknown threshold",
         R"({"data":{"type":"t","id":"1","attributes":{"gaze":{"yaw":1}}}})", 400,
         "invalid config: unknown field `yaw`, expected `gazeYawDiffMax` or `gazePitchDiffMax`"},
        {"a string",
         R"({"data":{"type":"t","id":"1","attributes":{"metadata":{"isoDiffMax":"x"}}}})", 400,
         "invalid config: invalid type: string \"x\", expected f32"},
        {"a boolean",
         R"({"data":{"type":"t","id":"1","attributes":{"segmentation":{"sharpTengDiffMax":true}}}})",
         400, "invalid config: invalid type: boolean `true`, expected f64"},
    };
    for (const auto& c : cases) {
        const auto reply = serve("PATCH", "/config/duplicate-detection", kJsonApi, c.body);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_EQ(detail(reply), c.detail) << c.name;
        // Checked in every round, so a case that touches the file is reported by its name.
        EXPECT_EQ(read_text(config_file()), original) << c.name;
    }

    // A file that does not parse: GET answers the defaults, PATCH fails and leaves it.
    const std::string malformed = "duplicateDetection: {gaze: [\n";
    // Opening the stream truncates the file, so nothing of the earlier content remains.
    std::ofstream(config_file()) << malformed;
    const auto get = serve("GET", "/config/duplicate-detection");
    ASSERT_EQ(get.status, 200u);
    // Gives the default 14 and not the 3 of the earlier file, so no old value is kept once the
    // file stops parsing.
    EXPECT_EQ(body(get)["data"]["attributes"]["gaze"]["gazeYawDiffMax"], 14.0);
    const auto patch = patch_config({{"gaze", {{"gazeYawDiffMax", 1}}}});
    EXPECT_EQ(patch.status, 500u);
    const json errors = body(patch).at("errors");
    // The chain becomes one entry per level, the step that failed first and its cause second.
    ASSERT_EQ(errors.size(), 2u) << patch.body;
    EXPECT_EQ(errors.at(0).at("detail"), "persisting duplicate-detection config");
    // Matches the start alone, as the rest is the detail of the particular parse error.
    EXPECT_THAT(errors.at(1).at("detail").get<std::string>(),
                ::testing::StartsWith("config YAML error: "));
    EXPECT_EQ(read_text(config_file()), malformed);
    // One entry means that config.yml is alone in its folder: the failed PATCH left no second file
    // beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator(config_file().parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// Calls the conversion directly with values of its own choice, so neither a route nor a file takes
// part.
TEST_F(DuplicatesRoutesTest, AnswersTheResourceItIsGiven) {
    features::DuplicateThresholds t;
    // NaN and negative infinity have no JSON form. Both must turn into null, in a double field as
    // in a float field.
    t.metadata.capture_time_diff_max = std::numeric_limits<double>::quiet_NaN();
    t.segmentation.sharp_teng_diff_max = 1.5;
    t.faces.head_yaw_diff_max = -std::numeric_limits<float>::infinity();
    const data::Resource r = duplicate_detection_config_resource(t);
    EXPECT_EQ(r.type, "duplicate-detection-config");
    EXPECT_EQ(r.id, "current");
    EXPECT_TRUE(r.relationships.empty());
    ASSERT_EQ(r.attributes.size(), 5u);
    std::size_t total = 0;
    for (const auto& [group, values] : r.attributes.items()) total += values.size();
    // The groups hold 5, 7, 2, 3 and 5 thresholds, which makes 22. A threshold added to any group
    // has to raise this number.
    EXPECT_EQ(total, 22u);
    EXPECT_TRUE(r.attributes["metadata"]["captureTimeDiffMax"].is_null());
    EXPECT_TRUE(r.attributes["faces"]["headYawDiffMax"].is_null());
    EXPECT_EQ(r.attributes["segmentation"]["sharpTengDiffMax"], 1.5);
}

// Stands outside the fixture, which would supply a config path and so bypass the lookup of the
// home folder.
TEST(DuplicatesConfigPath, AnEngineWithoutAHomeFolderSaysSo) {
    // Without a path of its own the route set uses the user's application-support folder.
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Copies the text, because the pointer from getenv may not stay valid once the variable is
    // removed. The optional keeps an unset variable apart from an empty one.
    const std::optional<std::string> saved_home =
        home ? std::optional<std::string>(home) : std::nullopt;
    const std::optional<std::string> saved_xdg =
        xdg ? std::optional<std::string>(xdg) : std::nullopt;
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    // The config path is left unset on purpose; the blocking pool is the one member supplied.
    filters::DuplicatesContext context;
    context.blocking = std::make_shared<base::BlockingPool>("test-blocking", 1);
    auto tree = filters::duplicates_routes(std::move(context), handlers());
    http::Request request("GET", "/config/duplicate-detection", {});
    // Has to run while both variables are removed, so it stands before they are put back.
    const auto reply = http::testing::final_reply(http::testing::run_filter(tree, request));
    // Restored before the first check, so tests that run later in the process see the environment
    // as it was. A variable that was unset at the start stays unset.
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    if (saved_xdg) ::setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(json::parse(reply.body).at("errors").at(0).at("detail"),
              "Couldn't get user home directory to create database");
}

}  // namespace
}  // namespace tavo::engine::handlers::duplicates
