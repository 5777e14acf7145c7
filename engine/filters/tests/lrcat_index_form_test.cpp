// The body of the catalog index build route: its object and array forms with the texts
// clients show, the values as the build receives them, and the route as a client meets it
// over HTTP (refusals before the handler, the handler's empty 202).

#include "engine/filters/lrcat_index_form.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/filters/edit_routes.hpp"
#include "engine/http/json_reader.hpp"
#include "engine/http/tests/test_client.hpp"

namespace tavo::engine::filters {
namespace {

using rurerizivo::lrcat_query::LrcatColourType;
using rurerizivo::lrcat_query::LrcatHistoryStepFilter;

http::Json parse(const std::string& text) {
    auto value = http::read_plain_json(text);
    EXPECT_TRUE(value.ok()) << text;
    return value.ok() ? *value : http::Json();
}

// The eight keys with their values, `extra` spliced in after the first.
std::string body(const std::string& requested_at = "1.5", const std::string& extra = "") {
    return R"({"lrcat_path":"/Users/ana/Main.lrcat",)" + extra +
           R"("index_batch_id":"b","index_id":"i","requested_at":)" + requested_at +
           R"(,"catalogs_image_count_filter_options":{},)"
           R"("catalogs_available_image_count_filter_options":{"file_or_smart_preview_exists":true},)"
           R"("catalogs_edited_image_count_filter_options":{"history_steps":"Edited"},)"
           R"("catalogs_exports_and_edited_image_count_filter_options":{"colour_type":"bw"}})";
}

TEST(BuildLrcatIndexParameters, ObjectAndArrayFormsWithTheirTexts) {
    struct Case {
        std::string body;
        std::string error;  // a prefix; empty: accepted
    };
    const std::vector<Case> cases = {
        {body(), ""},
        {body("1700000000000"), ""},  // whole milliseconds are a number too
        {body("-2.25"), ""},
        {body("1.5", R"("unknown":[1,{"x":null}],)"), ""},
        {R"(["/","","",0,{},{},{},{}])", ""},
        {R"(["","","",0,{},{},{},{}])", "`lrcat_path` is empty"},
        {R"(["Main.lrcat","","",0,{},{},{},{}])", "`lrcat_path` is not an absolute path"},
        {R"(["/a\u0000.lrcat","","",0,{},{},{},{}])",
         "`lrcat_path` contains a control or invisible character"},
        {R"(["/photos/../a.lrcat","","",0,{},{},{},{}])",
         "`lrcat_path` has a \".\" or \"..\" component"},
        {R"(["/a.lrcat","b","i",1,{},{},{},[["Red"]]])", ""},  // a filter in its array form
        {body("\"2024-01-01T00:00:00Z\""),
         "invalid type: string \"2024-01-01T00:00:00Z\", expected f64"},
        {body("null"), "invalid type: null, expected f64"},
        {body("true"), "invalid type: boolean `true`, expected f64"},
        {R"({"lrcat_path":"/a.lrcat","index_batch_id":"b","index_id":"i"})",
         "missing field `requested_at`"},
        {R"({})", "missing field `lrcat_path`"},
        {R"(["/a.lrcat","b","i"])",
         "invalid length 3, expected struct BuildLrcatIndexParameters with 8 elements"},
        {R"(["/a.lrcat","b","i",1,{},{},{},{},5])",
         "invalid length 9, expected fewer elements in array"},
        {R"([1,"b","i",1,{},{},{},{}])", "invalid type: integer `1`, expected a path string"},
        {R"(["/a.lrcat","b",7,1,{},{},{},{}])", "invalid type: integer `7`, expected a string"},
        {R"(["/a.lrcat","b","i",1,{"colour_type":"grey"},{},{},{}])",
         "unknown variant `grey`, expected `bw` or `colour`"},
        {R"(["/a.lrcat","b","i",1,{},null,{},{}])", "invalid type: null"},
        {R"("x")", "invalid type: string \"x\", expected struct BuildLrcatIndexParameters"},
    };
    for (const auto& c : cases) {
        const auto r = BuildLrcatIndexParameters::from_json(parse(c.body));
        const std::string text = r.ok() ? "" : r.error().message();
        if (c.error.empty()) {
            EXPECT_EQ(text, "") << c.body;
        } else {
            EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.body;
        }
    }
}

TEST(BuildLrcatIndexParameters, ValuesReachTheBuildUnchanged) {
    const auto r = BuildLrcatIndexParameters::from_json(parse(body("1700000000000")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->lrcat_path.str(), "/Users/ana/Main.lrcat");
    EXPECT_EQ(r->request.index_batch_id, "b");
    EXPECT_EQ(r->request.index_id, "i");
    EXPECT_EQ(r->request.requested_at, 1.7e12);
    EXPECT_EQ(r->request.catalogs_image_count_filter_options, LrcatFilteringOptions{});
    EXPECT_EQ(r->request.catalogs_available_image_count_filter_options.file_or_smart_preview_exists,
              true);
    EXPECT_EQ(r->request.catalogs_edited_image_count_filter_options.history_steps,
              LrcatHistoryStepFilter::Edited);
    EXPECT_EQ(r->request.catalogs_exports_and_edited_image_count_filter_options.colour_type,
              LrcatColourType::BW);
    // The path is kept as sent: nothing is resolved or tidied, so one that would need it is
    // refused rather than read as another.
    const auto plain =
        BuildLrcatIndexParameters::from_json(parse(R"(["/x/y z/Fête.lrcat","","",0,{},{},{},{}])"));
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(plain->lrcat_path.str(), "/x/y z/Fête.lrcat");
    const auto odd =
        BuildLrcatIndexParameters::from_json(parse(R"(["/x//y/../a.lrcat","","",0,{},{},{},{}])"));
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error().message(), "`lrcat_path` has a doubled or trailing separator");
}

// The route over a loopback server, its handler standing in for the edit operator.
class BuildIndexRouteOverHttp : public ::testing::Test {
  protected:
    static EditHandlers handlers(std::shared_ptr<std::vector<std::string>> seen) {
        EditHandlers h;
        h.build_lrcat_index = [seen](const EditContext&,
                                     BuildLrcatIndexParameters parameters) -> Task {
            seen->push_back(parameters.request.index_id);
            co_return http::Reply::empty(202);
        };
        return h;
    }
    std::shared_ptr<std::vector<std::string>> seen_ = std::make_shared<std::vector<std::string>>();
    http::testing::TestServer server_{edit_routes({}, handlers(seen_))};

    http::testing::Response send(const std::string& method, const std::string& target,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 const std::string& text) {
        http::testing::Client client(server_.port());
        return client.request(method, target, std::move(headers), text);
    }
};

TEST_F(BuildIndexRouteOverHttp, RefusalsComeBeforeTheHandlerAndAnAcceptedBodyGets202) {
    const std::vector<std::pair<std::string, std::string>> json = {
        {"Content-Type", "application/json; charset=utf-8"}};
    struct Case {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        unsigned status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"POST", "/edit/lrcat/build_index", json, body(), 202, ""},
        {"POST", "/edit/lrcat/build_index", {}, body(), 202, ""},
        {"POST", "/edit/lrcat/build_index", {{"Content-Type", "text/plain"}}, body(), 415, ""},
        {"POST", "/edit/lrcat/build_index", json,
         R"({"lrcat_path":"/a","index_batch_id":"b","index_id":"i"})", 400,
         "missing field `requested_at`"},
        {"POST", "/edit/lrcat/build_index", json, body("1.5", R"("index_id":"again",)"), 400,
         "duplicate field `index_id`"},
        {"POST", "/edit/lrcat/build_index", json, body("\"soon\""), 400, "expected f64"},
        {"POST", "/edit/lrcat/build_index", json, body() + " x", 400, ""},
        {"POST", "/edit/lrcat/build_index", json, R"(["/a","b","i"])", 400,
         "struct BuildLrcatIndexParameters with 8 elements"},
        {"GET", "/edit/lrcat/build_index", {}, "", 405, ""},
    };
    for (const auto& c : cases) {
        const auto before = seen_->size();
        const auto r = send(c.method, c.target, c.headers, c.body);
        EXPECT_EQ(r.status, c.status)
            << c.method << " " << c.target << " " << c.body << ": " << r.body;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
        EXPECT_EQ(seen_->size(), before + (c.status == 202 ? 1 : 0)) << c.body;
        if (c.status == 202) {
            EXPECT_TRUE(r.body.empty());
            EXPECT_FALSE(r.header("content-type").has_value());
        }
    }
    // One more segment is another path: this route never sees it.
    const auto longer = send("POST", "/edit/lrcat/build_index/more", json, body());
    EXPECT_NE(longer.status, 202u);
    EXPECT_EQ(*seen_, (std::vector<std::string>{"i", "i"}));
}

}  // namespace
}  // namespace tavo::engine::filters
