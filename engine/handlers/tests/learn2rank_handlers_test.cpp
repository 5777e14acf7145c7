// The learn-to-rank settings route end to end: the effective penalty read through the
// three layers, and changes merged into a config.yml of a temporary folder, with the
// refusals that must leave the file as it was.

#include "engine/handlers/learn2rank.hpp"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "engine/http/tests/run_sync.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::handlers::learn2rank {
namespace {

using nlohmann::json;
using query::testing::TempDir;

const http::Headers kJsonApi = {{"content-type", "application/vnd.api+json"}};

using ::tavo::db::testing::read_file;

void write_text(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class Learn2rankRouteTest : public ::testing::Test {
  protected:
    Learn2rankRouteTest() : blocking(std::make_shared<base::BlockingPool>("test-blocking", 2)) {
        build(feature_flags::FeatureFlags{});
    }

    void build(feature_flags::FeatureFlags flags) {
        filters::Learn2rankContext context;
        context.shared.feature_flags = std::move(flags);
        context.blocking = blocking;
        context.config_path = [path = config_file()] {
            return base::Result<std::filesystem::path>(path);
        };
        tree = filters::learn2rank_routes(std::move(context), handlers());
    }
    static feature_flags::FeatureFlags flag_penalty(float value) {
        feature_flags::Learn2RankConfig c;
        c.primary_subject_midblink_penalty = value;
        return feature_flags::FeatureFlags({feature_flags::FeatureFlag(c)});
    }

    // In folders that do not exist yet.
    std::filesystem::path config_file() const { return dir.path() / "a/b/config.yml"; }

    http::Reply serve(const std::string& method, http::Headers headers = {},
                      std::string body = "") {
        http::Request request(method, "/config/learn2rank", std::move(headers));
        request.set_body(std::move(body));
        return http::testing::final_reply(http::testing::run_filter(tree, request));
    }
    http::Reply patch(const json& attributes) {
        const json doc = {
            {"data",
             {{"type", "learn2rank-config"}, {"id", "current"}, {"attributes", attributes}}}};
        return serve("PATCH", kJsonApi, doc.dump());
    }
    static json penalty(const http::Reply& reply) {
        const auto doc = json::parse(reply.body);
        EXPECT_EQ(doc.at("data").at("type"), "learn2rank-config");
        EXPECT_EQ(doc.at("data").at("id"), "current");
        EXPECT_EQ(doc.at("data").at("attributes").size(), 1u);
        return doc.at("data").at("attributes").at("primarySubjectMidblinkPenalty");
    }
    static std::string detail(const http::Reply& reply) {
        return json::parse(reply.body).at("errors").at(0).at("detail");
    }
    YAML::Node section() const { return YAML::LoadFile(config_file().string())["learn2Rank"]; }

    TempDir dir;
    std::shared_ptr<base::BlockingPool> blocking;
    http::BoxedFilter tree;
};

TEST_F(Learn2rankRouteTest, ReadsTheFileOverTheFlagOverTheDefault) {
    auto reply = serve("GET");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_NE(reply.body.find("\"primarySubjectMidblinkPenalty\":-3.0"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(config_file()));  // reading writes nothing

    build(flag_penalty(-1.0F));
    EXPECT_EQ(penalty(serve("GET")), -1.0);
    // A stored value is a single-precision number, widened as it is.
    write_text(config_file(), "learn2Rank:\n  primarySubjectMidblinkPenalty: -0.1\n");
    EXPECT_EQ(penalty(serve("GET")), static_cast<double>(-0.1F));
    // A section that cannot be read counts as no override.
    write_text(config_file(), "learn2Rank:\n  primarySubjectMidblinkPenalty: low\n");
    EXPECT_EQ(penalty(serve("GET")), -1.0);
}

TEST_F(Learn2rankRouteTest, ChangesAreMergedIntoTheFileKeepingOtherSections) {
    auto reply = patch({{"primarySubjectMidblinkPenalty", -1.5}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(penalty(reply), -1.5);
    // The missing folders were made for the owner only.
    struct stat st{};
    ASSERT_EQ(::stat(config_file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(section()["primarySubjectMidblinkPenalty"].as<float>(), -1.5F);

    const std::string other = "duplicateDetection:\n  metadata:\n    isoDiffMax: 800.0\n";
    write_text(config_file(), other + read_file(config_file()));
    // An empty change keeps the value and rewrites the section as it was.
    EXPECT_EQ(penalty(patch(json::object())), -1.5);
    EXPECT_EQ(section()["primarySubjectMidblinkPenalty"].as<float>(), -1.5F);
    EXPECT_EQ(penalty(serve("GET")), -1.5);

    // Null removes the override: the flag's value, then the default, shows again.
    build(flag_penalty(-2.0F));
    EXPECT_EQ(penalty(patch({{"primarySubjectMidblinkPenalty", nullptr}})), -2.0);
    EXPECT_TRUE(section().IsMap());
    EXPECT_EQ(section().size(), 0u);
    EXPECT_EQ(read_file(config_file()).rfind(other, 0), 0u) << read_file(config_file());

    // Both zeros are penalties.
    EXPECT_EQ(penalty(patch({{"primarySubjectMidblinkPenalty", 0}})), 0.0);
    EXPECT_EQ(penalty(patch({{"primarySubjectMidblinkPenalty", -0.0}})), 0.0);
    EXPECT_TRUE(std::signbit(section()["primarySubjectMidblinkPenalty"].as<float>()));
}

TEST_F(Learn2rankRouteTest, RefusedChangesLeaveTheFileUntouched) {
    ASSERT_EQ(patch({{"primarySubjectMidblinkPenalty", -1.5}}).status, 200u);
    const std::string before = read_file(config_file());

    const std::string boost =
        "primarySubjectMidblinkPenalty must be finite and <= 0 (a penalty, not a boost); got ";
    struct Case {
        std::string body;
        std::string detail;  // exact, or a prefix when it ends in ": "
    };
    const std::vector<Case> cases = {
        {R"({"data":{"type":"t","id":"1","attributes":{"primarySubjectMidblinkPenalty":0.5}}})",
         boost + "0.5"},
        {R"({"data":{"type":"t","id":"1","attributes":{"primarySubjectMidblinkPenalty":1e39}}})",
         boost + "inf"},
        {R"({"data":{"type":"t","id":"1","attributes":{"foo":1}}})", "invalid config: "},
        {R"({"data":{"type":"t","id":"1","attributes":{"primarySubjectMidblinkPenalty":"-1"}}})",
         "invalid config: "},
        {R"({"data":[{"type":"t","id":"1","attributes":{}}]})",
         "PATCH /config/learn2rank requires a single resource with attributes"},
        {R"({"data":null})", "PATCH /config/learn2rank requires a single resource with attributes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = serve("PATCH", kJsonApi, c.body);
        ASSERT_EQ(reply.status, 400u) << reply.body;
        if (c.detail.ends_with(": "))
            EXPECT_EQ(detail(reply).rfind(c.detail, 0), 0u) << detail(reply);
        else
            EXPECT_EQ(detail(reply), c.detail);
        EXPECT_EQ(read_file(config_file()), before);
    }
    // Attributes that are not an object are refused by the body reader already; a
    // document made in code still meets the handler's own check.
    http::JsonApiDocument odd;
    data::Resource resource;
    resource.type = "t";
    resource.id = "1";
    resource.attributes = json::array({1});
    odd.data = resource;
    const auto refused = extract_learn2rank_patch(odd);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "config attributes must be an object");
    EXPECT_EQ(refused.error().status(), 400);

    // The unknown member is named.
    EXPECT_NE(detail(patch({{"foo", 1}})).find("foo"), std::string::npos);

    // Another content type does not reach the handler.
    EXPECT_NE(serve("PATCH", {{"content-type", "application/json"}},
                    R"({"data":{"type":"t","id":"1","attributes":{}}})")
                  .status,
              200u);

    // A file that does not parse as a whole is not replaced.
    write_text(config_file(), "learn2Rank: [\n");
    const auto broken = patch({{"primarySubjectMidblinkPenalty", -1.0}});
    EXPECT_EQ(broken.status, 500u);
    EXPECT_EQ(detail(broken), "persisting learn2rank config");
    EXPECT_EQ(read_file(config_file()), "learn2Rank: [\n");
    for (const auto& entry : std::filesystem::directory_iterator(config_file().parent_path()))
        EXPECT_EQ(entry.path().filename(), "config.yml");  // no temporary file left
}

}  // namespace
}  // namespace tavo::engine::handlers::learn2rank
