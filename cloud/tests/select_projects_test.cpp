/*
 * Checks how presets and clustering tasks are decoded from JSON, and what the session's project
 * and clustering calls send and make of the replies. The record tests take a valid base document,
 * change one thing at a time and compare the value or the exact error text. The operation tests
 * script replies on a fake server, run the coroutine to its end, then inspect the last request the
 * server saw. Where several replies are scripted for one route they are used up in order, so the
 * order of the calls in a test is part of its meaning.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "cloud/clustering_task.hpp"
#include "cloud/decode.hpp"
#include "cloud/preset.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/run_sync.hpp"

namespace tavo::cloud {
namespace {

using Json = nlohmann::json;
using testing::FakeCloud;
using testing::FakeReply;
using testing::run_sync;

// Parsing gives a view into the text; building a url from it copies the characters, so the result
// may outlive the argument.
boost::urls::url url(std::string_view text) {
    return boost::urls::url(boost::urls::parse_uri(text).value());
}
// The number is written in hex, so id(100) ends in 064. Equal numbers give equal ids, which lets a
// test name the id it expects.
base::Uuid id(int n) {
    return base::Uuid::parse(fmt::format("c1b2c3d4-0000-4000-8000-{:012x}", n)).value();
}
std::string hyph(int n) { return id(n).to_hyphenated(); }
// Expected times go through the decoder's own RFC 3339 parser, so they compare with decoded fields
// as instants, whatever offset the text had.
base::Timestamp at(std::string_view text) { return decode::parse_rfc3339(text).value(); }

// The decoder's message, or "ok".
template <typename T>
std::string outcome(const base::Result<T>& r) {
    return r.ok() ? std::string("ok") : r.error().message();
}

// The text of the BadResponse a failed operation carries, or what it carries instead.
std::string bad_response(const base::Error& error) {
    // Other kinds of failure come back as text instead of stopping the test, so a failed
    // comparison prints the whole error chain.
    const auto* cloud = error.find_kind<CloudApiError>();
    if (cloud == nullptr) return "no CloudApiError: " + error.chain();
    if (const auto* bad = std::get_if<CloudApiError::BadResponse>(&cloud->value)) {
        return bad->message;
    }
    return "not BadResponse: " + error.chain();
}

std::optional<std::uint16_t> error_status(const base::Error& error) {
    const auto* cloud = error.find_kind<CloudApiError>();
    // An error without a CloudApiError gives nullopt, which compares unequal to any status and
    // avoids following a null pointer.
    return cloud == nullptr ? std::nullopt : cloud->status();
}

// -- Records -------------------------------------------------------------------------------

Json kebab_preset() {
    // Braces are doubled because fmt reads the text first. Ids 1, 2 and 3 are the preset, its
    // version and the cluster; the tables below patch this document, so it has to stay valid by
    // itself.
    return Json::parse(fmt::format(
        R"({{"id":"{}","version-id":"{}","created-at":"2021-03-04T05:06:07+02:00","name":"Warm",)"
        R"("locked":true,"purchased":false,"allow-corrections":true,)"
        R"("select-info":{{"training-type":"correction","cluster-id":"{}"}},)"
        R"("project-info":{{"preset-type":"colour","purchased-preset-slug":"warm",)"
        R"("purchased-preset-id":"77"}}}})",
        hyph(1), hyph(2), hyph(3)));
}

TEST(PresetRecords, KebabAndSnakeKeysReadAlike) {
    const auto kebab = read_preset(kebab_preset());
    ASSERT_TRUE(kebab.ok()) << kebab.error().message();
    // Filled by position, so the order must follow the members of Preset. The time is
    // 05:06:07+02:00 from the document moved to UTC, which gives 03:06:07Z.
    const Preset expected{id(1),
                          id(2),
                          at("2021-03-04T03:06:07Z"),
                          "Warm",
                          true,
                          false,
                          true,
                          PresetSelectInfo{TrainingType::Correction, id(3)},
                          PresetProjectInfo{PresetType::Colour, "warm", "77"}};
    EXPECT_EQ(*kebab, expected);
    const Json snake = Json::parse(fmt::format(
        R"({{"id":"{}","version_id":"{}","created_at":"2021-03-04T03:06:07Z","name":"Warm",)"
        R"("locked":true,"purchased":false,"allow_corrections":true,)"
        R"("select_info":{{"training_type":"correction","cluster_id":"{}"}},)"
        R"("project_info":{{"preset_type":"colour","purchased_preset_slug":"warm",)"
        R"("purchased_preset_id":"77"}}}})",
        hyph(1), hyph(2), hyph(3)));
    EXPECT_EQ(read_preset(snake).value(), expected);
}

TEST(PresetRecords, FieldRules) {
    struct Case {
        const char* what;
        Json patch;  // merged into the kebab preset; null members are removed first
        std::vector<std::string> remove;
        std::string expected;
    };
    // Errors name the field in snake case even when the document uses kebab case. The "both
    // spellings" row repeats the same instant, so it is the second key that is refused, not a
    // differing value. Rows with select-info or project-info put snake keys inside a kebab member,
    // which shows that the two spellings may be mixed between levels.
    const std::vector<Case> cases = {
        {"inserted-at stands for created-at",
         {{"inserted-at", "2021-03-04T03:06:07Z"}},
         {"created-at"},
         "ok"},
        {"inserted_at is not a name of it",
         {{"inserted_at", "2021-03-04T03:06:07Z"}},
         {"created-at"},
         "missing field `created_at`"},
        {"both spellings",
         {{"created_at", "2021-03-04T03:06:07Z"}},
         {},
         "duplicate field `created_at`"},
        {"purchased null", {{"purchased", nullptr}}, {}, "ok"},
        {"purchased absent", Json::object(), {"purchased"}, "ok"},
        {"locked null", {{"locked", nullptr}}, {}, "invalid type: null, expected a boolean"},
        {"select-info null", {{"select-info", nullptr}}, {}, "ok"},
        {"training type is case-sensitive",
         {{"select-info", {{"training_type", "Full"}}}},
         {},
         "unknown variant `Full`, expected `full` or `correction`"},
        {"preset type as a one-key object",
         {{"project-info", {{"preset_type", {{"bw", nullptr}}}}}},
         {},
         "ok"},
        {"preset type as a number",
         {{"project-info", {{"preset_type", 1}}}},
         {},
         "invalid type: integer `1`, expected string or map"},
        {"a date without a time", {{"created-at", "2021-03-04"}}, {}, "date_time"},
        {"no id gives the nil id", Json::object(), {"id"}, "ok"},
        {"version id missing", Json::object(), {"version-id"}, "missing field `version_id`"},
    };
    for (const auto& c : cases) {
        Json value = kebab_preset();
        // Keys are erased before the patch is applied. A null in the patch is stored as null,
        // which is a different case from an absent key: a null locked is an error, while purchased
        // may be either. The patch replaces whole top-level members, so a patched project-info
        // loses its slug and id.
        for (const auto& key : c.remove) value.erase(key);
        for (auto it = c.patch.begin(); it != c.patch.end(); ++it) value[it.key()] = it.value();
        const auto read = read_preset(value);
        // This expected text is a marker and not a message: the row asks just for a failure,
        // leaving the wording of the time parser open.
        if (c.expected == "date_time") {
            EXPECT_FALSE(read.ok()) << c.what;
        } else {
            EXPECT_EQ(outcome(read), c.expected) << c.what;
        }
    }
    // The table shows that these inputs are accepted; this part pins the values they produce.
    Json value = kebab_preset();
    value["purchased"] = nullptr;
    value["select-info"] = Json::object();
    value["project-info"] = {{"preset_type", {{"bw", nullptr}}}};
    value.erase("id");
    const auto read = read_preset(value).value();
    EXPECT_EQ(read.id, base::Uuid::nil());
    EXPECT_EQ(read.purchased, std::nullopt);
    // An empty object gives a present but default select_info, since an empty optional would not
    // equal PresetSelectInfo{}. The null set below gives nullopt instead.
    EXPECT_EQ(read.select_info, PresetSelectInfo{});
    EXPECT_EQ(read.project_info->preset_type, PresetType::Bw);
    value["select-info"] = nullptr;
    EXPECT_EQ(read_preset(value).value().select_info, std::nullopt);
}

// The two items use different shapes, an object with an id and a one-element array, and the second
// cluster is empty. The update time has both a fraction and an offset, so a decoder that drops
// either one fails the comparison.
Json snake_task() {
    return Json::parse(
        fmt::format(R"({{"id":"{}","xmps":[{{"id":"{}"}},["{}"]],"status":"Completed",)"
                    R"("clusters":[["{}","{}"],[]],"inserted_at":"2025-03-01T10:00:00Z",)"
                    R"("updated_at":"2025-03-01T12:00:05.25+02:00"}})",
                    hyph(1), hyph(2), hyph(3), hyph(2), hyph(3)));
}

TEST(ClusteringTaskRecords, ReadsBothTimestampSpellings) {
    const auto task = read_xmp_clustering_task(snake_task());
    ASSERT_TRUE(task.ok()) << task.error().message();
    EXPECT_EQ(task->id, id(1));
    // Both item shapes decode to the same type. The outer parentheses are needed because the
    // preprocessor would otherwise split the macro argument at the commas inside the braces.
    EXPECT_EQ(task->xmps, (std::vector<XmpClusterItemId>{{id(2)}, {id(3)}}));
    EXPECT_EQ(task->status, XmpClusteringTaskStatus::Completed);
    EXPECT_EQ(task->clusters, (std::vector<std::vector<base::Uuid>>{{id(2), id(3)}, {}}));
    // 12:00:05.25 at +02:00 is 10:00:05.25 in UTC.
    EXPECT_EQ(task->updated_at, at("2025-03-01T10:00:05.25Z"));
    // The old keys must go after the copy, since a document holding both spellings is refused as a
    // duplicate field.
    Json kebab = snake_task();
    kebab["inserted-at"] = kebab["inserted_at"];
    kebab["updated-at"] = kebab["updated_at"];
    kebab.erase("inserted_at");
    kebab.erase("updated_at");
    EXPECT_EQ(read_xmp_clustering_task(kebab).value(), *task);
}

TEST(ClusteringTaskRecords, FieldRules) {
    struct Case {
        const char* what;
        Json patch;
        std::vector<std::string> remove;
        std::string expected;
    };
    // Clusters may be absent or null, but xmps must be a list, though an empty one will do. A
    // braced single value such as {hyph(2)} becomes a one-element array, so the error is about the
    // element inside and not about the member. Status is accepted as "completed" here and as
    // "Completed" in the base document.
    const std::vector<Case> cases = {
        {"no clusters", Json::object(), {"clusters"}, "ok"},
        {"null clusters", {{"clusters", nullptr}}, {}, "ok"},
        {"null xmps", {{"xmps", nullptr}}, {}, "invalid type: null, expected a sequence"},
        {"no items", {{"xmps", Json::array()}}, {}, "ok"},
        {"an item as a bare id",
         {{"xmps", {hyph(2)}}},
         {},
         fmt::format("invalid type: string \"{}\", expected struct XmpClusterItemId", hyph(2))},
        {"an item as an empty array",
         {{"xmps", {Json::array()}}},
         {},
         "invalid length 0, expected struct XmpClusterItemId with 1 element"},
        {"both spellings",
         {{"updated-at", "2025-03-01T10:00:00Z"}},
         {},
         "duplicate field `updated_at`"},
        {"no creation time", Json::object(), {"inserted_at"}, "missing field `inserted_at`"},
        {"lower-case status", {{"status", "completed"}}, {}, "ok"},
        {"unknown status", {{"status", "running"}}, {}, "unknown"},
        {"a cluster that is not a list",
         {{"clusters", {hyph(2)}}},
         {},
         fmt::format("invalid type: string \"{}\", expected a sequence", hyph(2))},
    };
    for (const auto& c : cases) {
        Json value = snake_task();
        for (const auto& key : c.remove) value.erase(key);
        for (auto it = c.patch.begin(); it != c.patch.end(); ++it) value[it.key()] = it.value();
        const auto read = read_xmp_clustering_task(value);
        // For this row the start of the message is enough, so the list of accepted variants that
        // may follow is not pinned.
        if (c.expected == "unknown") {
            EXPECT_TRUE(outcome(read).starts_with("unknown variant `running`")) << outcome(read);
        } else {
            EXPECT_EQ(outcome(read), c.expected) << c.what;
        }
    }
    // Three cases must stay distinct: [[]] is one cluster without members, [] is no clusters, and
    // a missing key is nullopt.
    Json value = snake_task();
    value["clusters"] = Json::array({Json::array()});
    EXPECT_EQ(read_xmp_clustering_task(value).value().clusters,
              (std::vector<std::vector<base::Uuid>>{{}}));
    value["clusters"] = Json::array();
    EXPECT_EQ(read_xmp_clustering_task(value).value().clusters,
              (std::vector<std::vector<base::Uuid>>{}));
    value.erase("clusters");
    EXPECT_EQ(read_xmp_clustering_task(value).value().clusters, std::nullopt);
}

// -- Operations against the fake cloud ------------------------------------------------------

class SelectProjectsTest : public ::testing::Test {
  protected:
    // The session gets the fake server's address, so fake_ must already be up. GoogleTest builds a
    // new fixture for each test, so scripted replies and recorded requests do not carry over.
    void SetUp() override {
        api_ = std::make_shared<const Session>(
            Session::create(url(fake_.base_url()), AuthStore{}, std::nullopt).value());
    }
    // Preset n has version id 100 + n and the name "Style n", so a test can tell from the decoded
    // value which resource it came from. The attributes use kebab keys with a snake key inside
    // select-info.
    static std::string preset_resource(int n) {
        return fmt::format(
            R"({{"type":"projects","id":"{}","attributes":{{"version-id":"{}",)"
            R"("created-at":"2025-03-01T10:00:00Z","name":"Style {}","locked":false,)"
            R"("allow-corrections":true,"select-info":{{"training_type":"full"}}}}}})",
            hyph(n), hyph(100 + n), n);
    }
    static std::string one(int n) { return R"({"data":)" + preset_resource(n) + "}"; }
    // Members are destroyed in reverse order, so the fixture lets go of the session before the
    // server it talks to goes away.
    FakeCloud fake_;
    std::shared_ptr<const CloudApi> api_;
};

TEST_F(SelectProjectsTest, CreationBody) {
    const std::string path = "/api/select/" + hyph(7) + "/relationships/projects";
    fake_.on("POST", path, FakeReply::json(200, one(1)));
    // The call asks for "Plain" but the scripted reply says "Style 1", which proves that the
    // returned preset is read from the reply and not from the arguments.
    auto plain = run_sync(api_->create_select_project(id(7), std::nullopt, "Plain", std::nullopt));
    ASSERT_TRUE(plain.ok()) << plain.error().chain();
    EXPECT_EQ(plain->id, id(1));
    EXPECT_EQ(plain->name, "Style 1");
    // Copied out, because last() will show a later request once the next call is made.
    const auto first = *fake_.last();
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, path);
    EXPECT_EQ(first.header("content-type"), "application/json");
    Json sent = Json::parse(first.body);
    // The client makes up the new project's id, so the test reads it from the body. In hyphenated
    // form character 14 is the version digit and character 19 holds the variant, which for a
    // version 4 UUID is 8, 9, a or b.
    const std::string first_id = sent["data"]["id"];
    auto v4 = base::Uuid::parse(first_id);
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(first_id, v4->to_hyphenated());
    EXPECT_EQ(first_id[14], '4');
    EXPECT_NE(std::string("89ab").find(first_id[19]), std::string::npos);
    // The whole document is compared, so an extra member fails too. Without a cluster or preset
    // type the keys are left out and not sent as null, and project_info stays as an empty object.
    // Id 7 appears both in the relationship and in the included resource.
    EXPECT_EQ(
        sent,
        Json::parse(fmt::format(
            R"({{"data":{{"type":"projects","id":"{}","attributes":{{"name":"Plain",)"
            R"("select_info":{{"training_type":"full"}},"project_info":{{}}}},)"
            R"("relationships":{{"product_type":{{"data":{{"type":"select","id":"{}"}}}}}}}},)"
            R"("included":[{{"type":"select","id":"{}","attributes":{{}}}}]}})",
            first_id, hyph(7), hyph(7))));

    ASSERT_TRUE(run_sync(api_->create_select_project(id(7), id(5), "Mono", PresetType::Bw)).ok());
    sent = Json::parse(fake_.last()->body);
    // A second creation must get an id of its own, even though the reply is the same.
    EXPECT_NE(sent["data"]["id"], first_id);
    EXPECT_EQ(
        sent["data"]["attributes"],
        Json::parse(fmt::format(R"({{"name":"Mono","select_info":{{"training_type":"full",)"
                                R"("cluster_id":"{}"}},"project_info":{{"preset_type":"bw"}}}})",
                                hyph(5))));
    ASSERT_TRUE(run_sync(api_->create_select_project(id(7), id(5), "C", PresetType::Colour)).ok());
    EXPECT_EQ(Json::parse(fake_.last()->body)["data"]["attributes"]["project_info"],
              Json::parse(R"({"preset_type":"colour"})"));
}

TEST_F(SelectProjectsTest, UpdateBodyKeys) {
    const std::string path = "/api/select/projects/" + hyph(1);
    fake_.on("PATCH", path, FakeReply::json(200, one(1)));
    struct Case {
        SelectProjectUpdate update;
        std::string attributes;
    };
    // Unset members are left out of the body, while a member set to false or to an empty
    // select_info is sent. An empty update still goes out, with empty attributes. The outer keys
    // are kebab case here, unlike the select_info and project_info of a creation, while the keys
    // inside them are snake case in both.
    const std::vector<Case> cases = {
        {{}, "{}"},
        {{.locked = true}, R"({"locked":true})"},
        {{.name = "New",
          .locked = false,
          .allow_corrections = true,
          .select_info = PresetSelectInfo{TrainingType::Correction, id(4)}},
         fmt::format(R"({{"name":"New","locked":false,"allow-corrections":true,)"
                     R"("select-info":{{"training_type":"correction","cluster_id":"{}"}}}})",
                     hyph(4))},
        {{.select_info = PresetSelectInfo{}}, R"({"select-info":{}})"},
        {{.project_info = PresetProjectInfo{PresetType::Bw, "film", std::nullopt}},
         R"({"project-info":{"preset_type":"bw","purchased_preset_slug":"film"}})"},
    };
    for (const auto& c : cases) {
        auto updated = run_sync(api_->update_select_project(id(1), c.update));
        ASSERT_TRUE(updated.ok()) << updated.error().chain();
        const auto seen = *fake_.last();
        EXPECT_EQ(seen.method, "PATCH");
        EXPECT_EQ(seen.target, path);
        EXPECT_EQ(seen.header("content-type"), "application/json");
        // The project id has to appear in the path and again in the body. Parsed values are
        // compared, so key order and spacing do not matter.
        EXPECT_EQ(
            Json::parse(seen.body),
            Json::parse(fmt::format(R"({{"data":{{"type":"projects","id":"{}","attributes":{}}}}})",
                                    hyph(1), c.attributes)));
    }
}

TEST_F(SelectProjectsTest, ReadingReplies) {
    const std::string list_path = "/api/select/" + hyph(7) + "/relationships/projects";
    // One reply for each names() call below, in this order. The last list pairs a good preset with
    // one that lacks a version id.
    fake_.on(
        "GET", list_path,
        {FakeReply::json(200, R"({"meta":{}})"), FakeReply::json(200, one(1)),
         FakeReply::json(200, "{\"data\":[" + preset_resource(1) + "," + preset_resource(2) + "]}"),
         FakeReply::json(200, "{\"data\":[" + preset_resource(1) + R"(,{"type":"projects","id":")" +
                                  hyph(9) + R"(","attributes":{"name":"No version"}}]})")});
    // A failure is returned as a single entry holding the error text, so good and bad replies can
    // be checked with the same comparison.
    auto names = [&] {
        auto list = run_sync(api_->get_select_projects(id(7)));
        if (!list.ok()) return std::vector<std::string>{bad_response(list.error())};
        std::vector<std::string> out;
        for (const auto& p : *list) out.push_back(p.name);
        return out;
    };
    // A list reply without data counts as an empty list, and a single object counts as a list of
    // one.
    EXPECT_EQ(names(), std::vector<std::string>{});
    EXPECT_EQ(names(), std::vector<std::string>{"Style 1"});
    EXPECT_EQ(names(), (std::vector<std::string>{"Style 1", "Style 2"}));
    // One unreadable preset fails the whole list; the good one before it is not returned.
    EXPECT_EQ(names(), std::vector<std::string>{"JSON parsing error: missing field `version_id`"});
    EXPECT_EQ(fake_.last()->target, list_path);

    const std::string path = "/api/select/projects/" + hyph(1);
    // The checks below use these five replies from left to right, so adding or moving a call
    // shifts the ones after it.
    fake_.on("GET", path,
             {FakeReply::json(200, one(1)), FakeReply::json(200, ""),
              FakeReply::json(200, R"({"data":null})"), FakeReply::json(200, "not json"),
              FakeReply::json(404, R"({"errors":[{"status":"404","title":"Not Found"}]})")});
    auto fetched = run_sync(api_->get_select_project(id(1)));
    ASSERT_TRUE(fetched.ok());
    // Preset 1 was given version 100 + 1 by preset_resource.
    EXPECT_EQ(fetched->version_id, id(101));
    EXPECT_EQ(fetched->select_info->training_type, TrainingType::Full);
    EXPECT_EQ(bad_response(run_sync(api_->get_select_project(id(1))).error()),
              "Empty response body");
    // When a single project is asked for, missing data is an error, unlike in the list above.
    EXPECT_EQ(bad_response(run_sync(api_->get_select_project(id(1))).error()),
              "Document had no data");
    // Just the prefix is checked, as the rest is the detail of the parse failure.
    EXPECT_TRUE(bad_response(run_sync(api_->get_select_project(id(1))).error())
                    .starts_with("JSON parsing error: "));
    EXPECT_EQ(error_status(run_sync(api_->get_select_project(id(1))).error()), 404);
    EXPECT_EQ(fake_.last()->method, "GET");
    EXPECT_TRUE(fake_.last()->body.empty());

    // A deletion succeeds with an empty 204 and also with a 200 that carries a document. The last
    // reply has an empty errors list, so the 404 must come from the HTTP status.
    fake_.on("DELETE", path,
             {FakeReply::empty(204), FakeReply::json(200, one(1)),
              FakeReply::json(404, R"({"errors":[]})")});
    EXPECT_TRUE(run_sync(api_->delete_select_project(id(1))).ok());
    EXPECT_TRUE(run_sync(api_->delete_select_project(id(1))).ok());
    EXPECT_EQ(error_status(run_sync(api_->delete_select_project(id(1))).error()), 404);
    EXPECT_EQ(fake_.last()->method, "DELETE");
    EXPECT_EQ(fake_.last()->target, path);
}

TEST_F(SelectProjectsTest, NothingSentWithoutAService) {
    // Without a base URL the session can still be created; it is the calls that fail.
    auto none = Session::create(std::nullopt, AuthStore{}, std::nullopt).value();
    auto r = run_sync(none.get_select_projects(id(7)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No cloud service is configured (set TAVO_AI_AWS_ENVIRO)");
    // The failure is no CloudApiError, so code that looks for an HTTP status or a bad response
    // finds none here.
    EXPECT_EQ(r.error().find_kind<CloudApiError>(), nullptr);
    auto t = run_sync(none.get_clustering_task(id(7), id(1)));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "No cloud service is configured (set TAVO_AI_AWS_ENVIRO)");
}

TEST_F(SelectProjectsTest, ClusteringTasks) {
    // The collection path ends with a slash, and the path of a single task adds the id after it.
    const std::string collection = "/api/select/" + hyph(7) + "/relationships/clustering_tasks/";
    const std::string task_reply = R"({"data":{"type":"clustering_tasks","id":")" + hyph(1) +
                                   R"(","attributes":)" + snake_task().dump() + "}}";
    fake_.on("POST", collection, FakeReply::json(200, task_reply));
    // Must be in place before the call, and at Trace level, or the response record checked below
    // would not be captured.
    base::log::ScopedCapture capture(base::log::Level::Trace);
    auto posted = run_sync(api_->post_new_clustering_task(
        id(7), {XmpClusterItem{"<x:xmpmeta/>", id(2)}, XmpClusterItem{"QUJD+/==", id(3)}},
        PresetType::Colour));
    ASSERT_TRUE(posted.ok()) << posted.error().chain();
    EXPECT_EQ(posted->status, XmpClusteringTaskStatus::Completed);
    auto seen = *fake_.last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, collection);
    EXPECT_EQ(seen.header("content-type"), "application/json");
    // The streamed body is exactly as long as announced.
    EXPECT_EQ(seen.header("content-length"), std::to_string(seen.body.size()));
    Json sent = Json::parse(seen.body);
    const std::string task_id = sent["data"]["id"];
    EXPECT_EQ(base::Uuid::parse(task_id).value().to_hyphenated(), task_id);
    // Item bodies with angle brackets, slashes, plus and equals signs must arrive unchanged. The
    // comparison is made after parsing, so it does not matter whether the stream escapes a
    // character in JSON.
    EXPECT_EQ(sent,
              Json::parse(fmt::format(
                  R"({{"data":{{"type":"clustering_tasks","id":"{}","attributes":{{)"
                  R"("xmps":[{{"id":"{}","body":"<x:xmpmeta/>"}},{{"id":"{}","body":"QUJD+/=="}}],)"
                  R"("cluster_type":"colour"}}}}}})",
                  task_id, hyph(2), hyph(3))));
    // Spans several lines on purpose: it pins the two-space indent and that id comes before xmps
    // in the logged task.
    const std::string logged =
        "post_new_clustering_task response: {\n  \"id\": \"" + hyph(1) + "\",\n  \"xmps\": [\n";
    EXPECT_TRUE(capture->contains(base::log::Level::Trace, logged));
    EXPECT_TRUE(capture->contains("\"status\": \"Completed\""));
    EXPECT_TRUE(capture->contains("\"inserted_at\": \"2025-03-01T10:00:00Z\""));

    // An empty item list is still posted, as an empty array, and under a new task id.
    ASSERT_TRUE(run_sync(api_->post_new_clustering_task(id(7), {}, PresetType::Bw)).ok());
    sent = Json::parse(fake_.last()->body);
    EXPECT_NE(sent["data"]["id"], task_id);
    EXPECT_EQ(sent["data"]["attributes"], Json::parse(R"({"xmps":[],"cluster_type":"bw"})"));

    const std::string one_task =
        "/api/select/" + hyph(7) + "/relationships/clustering_tasks/" + hyph(1);
    // Used in order by the four polls below. The 404 body is not JSON, so that poll passes only if
    // the body is not parsed.
    fake_.on("GET", one_task,
             {FakeReply::json(200, task_reply), FakeReply::json(404, "not read"),
              FakeReply::json(500, R"({"errors":[{"status":"500"}]})"),
              FakeReply::json(200, R"({"data":null})")});
    auto polled = run_sync(api_->get_clustering_task(id(7), id(1)));
    ASSERT_TRUE(polled.ok());
    EXPECT_EQ(*polled, *posted);
    EXPECT_EQ(fake_.last()->target, one_task);
    auto missing = run_sync(api_->get_clustering_task(id(7), id(1)));
    ASSERT_TRUE(missing.ok());
    // A 404 here is a success holding nullopt, meaning no such task, whereas get_select_project
    // reports 404 as an error. Other failures, such as the 500 below, remain errors.
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_EQ(error_status(run_sync(api_->get_clustering_task(id(7), id(1))).error()), 500);
    EXPECT_EQ(bad_response(run_sync(api_->get_clustering_task(id(7), id(1))).error()),
              "Document had no data");
}

TEST_F(SelectProjectsTest, TaskNotSerialisedWhenTraceIsOff) {
    const std::string collection = "/api/select/" + hyph(7) + "/relationships/clustering_tasks/";
    fake_.on("POST", collection,
             FakeReply::json(200, R"({"data":{"type":"clustering_tasks","id":")" + hyph(1) +
                                      R"(","attributes":)" + snake_task().dump() + "}}"));
    // Same call and reply as in the test above, but captured at Debug, where the response record
    // must not appear. The call itself has to succeed, or the missing record would prove nothing.
    base::log::ScopedCapture capture(base::log::Level::Debug);
    ASSERT_TRUE(run_sync(api_->post_new_clustering_task(id(7), {}, PresetType::Bw)).ok());
    EXPECT_FALSE(capture->contains("post_new_clustering_task response"));
}

}  // namespace
}  // namespace tavo::cloud
