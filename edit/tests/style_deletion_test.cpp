// Deleting a style in the cloud: the token handed to the client, the order of the calls,
// and where a failure stops the deletion.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "edit/style/deletion.hpp"
#include "edit/tests/style_test_support.hpp"

namespace tavo::edit::style {
namespace {

// A cloud fake that records each call and fails the one it is told to.
class RecordingCloud final : public StyleCloudApi {
  public:
    std::vector<ProjectSharelink> sharelinks;
    std::optional<base::Uuid> failing_sharelink;
    std::vector<std::string> calls;

    boost::asio::awaitable<base::Result<std::vector<ProjectSharelink>>> list_project_sharelinks(
        base::Uuid style_id) override {
        calls.push_back("list " + style_id.to_hyphenated());
        co_return sharelinks;
    }
    boost::asio::awaitable<base::Result<std::vector<base::Uuid>>> list_project_asset_locations(
        base::Uuid) override {
        co_return std::vector<base::Uuid>{};
    }
    boost::asio::awaitable<base::Result<void>> delete_project_sharelink(
        base::Uuid, base::Uuid sharelink_id) override {
        calls.push_back("delete sharelink " + sharelink_id.to_hyphenated());
        if (failing_sharelink == sharelink_id) co_return base::Error("HTTP 500 for sharelink");
        co_return base::ok();
    }
    boost::asio::awaitable<base::Result<std::vector<Preset>>> list_presets() override {
        co_return std::vector<Preset>{};
    }
    boost::asio::awaitable<base::Result<void>> delete_select_project(base::Uuid style_id) override {
        calls.push_back("delete project " + style_id.to_hyphenated());
        co_return base::ok();
    }
};

TEST(StyleDeletion, BearerPrefix) {
    EXPECT_EQ(bearer_token("Bearer t0k"), "t0k");
    EXPECT_EQ(bearer_token("t0k"), "t0k");
    EXPECT_EQ(bearer_token("Bearer"), "Bearer");
    EXPECT_EQ(bearer_token("Bearer "), "");
    EXPECT_EQ(bearer_token("bearer t0k"), "bearer t0k");
}

TEST(StyleDeletion, SharelinksInOrderThenTheProjectAndAFailureStops) {
    boost::asio::io_context ioc;
    const auto style = base::Uuid::new_v4();
    auto cloud = std::make_shared<RecordingCloud>();
    cloud->sharelinks.resize(3);
    for (auto& link : cloud->sharelinks) link.id = base::Uuid::new_v4();
    std::vector<std::string> tokens;
    const StyleCloudSettings settings{"https://edit.example/", "127.0.0.1:8080"};
    StyleCloudClientBuilder build = [&](const StyleCloudSettings& s, const std::string& token) {
        EXPECT_EQ(s.edit_services_base_url, "https://edit.example/");
        EXPECT_EQ(s.proxy, "127.0.0.1:8080");
        tokens.push_back(token);
        return base::Result<std::shared_ptr<StyleCloudApi>>(
            std::static_pointer_cast<StyleCloudApi>(cloud));
    };
    cloud->failing_sharelink = cloud->sharelinks[1].id;
    auto failed =
        style_testing::run_sync(ioc, delete_edit_style(settings, build, "Bearer secret", style));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain(), "HTTP 500 for sharelink");
    EXPECT_THAT(cloud->calls, ::testing::ElementsAre(
                                  "list " + style.to_hyphenated(),
                                  "delete sharelink " + cloud->sharelinks[0].id.to_hyphenated(),
                                  "delete sharelink " + cloud->sharelinks[1].id.to_hyphenated()));

    cloud->calls.clear();
    cloud->failing_sharelink.reset();
    cloud->sharelinks.clear();
    auto done = style_testing::run_sync(ioc, delete_edit_style(settings, build, "secret", style));
    ASSERT_TRUE(done.ok()) << done.error().chain();
    EXPECT_THAT(cloud->calls, ::testing::ElementsAre("list " + style.to_hyphenated(),
                                                     "delete project " + style.to_hyphenated()));
    EXPECT_THAT(tokens, ::testing::ElementsAre("secret", "secret"));

    StyleCloudClientBuilder broken = [](const StyleCloudSettings&, const std::string&) {
        return base::Result<std::shared_ptr<StyleCloudApi>>(base::Error("bad proxy"));
    };
    auto refused = style_testing::run_sync(ioc, delete_edit_style(settings, broken, "t", style));
    EXPECT_EQ(refused.error().chain(), "bad proxy");
}

}  // namespace
}  // namespace tavo::edit::style
