// Deleting a style in the cloud, against the loopback fake cloud: the token sent, the
// order of the calls, and where a failure stops the deletion.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "edit/style/deletion.hpp"
#include "edit/tests/style_cloud_fixture.hpp"
#include "edit/tests/style_test_support.hpp"

namespace tavo::edit::style {
namespace {

using cloud::testing::FakeCloud;
using cloud::testing::FakeReply;
using style_testing::SharelinkFixture;

// Checks how a style is deleted in the cloud: the sharelinks are listed, deleted one at a time in
// the listed order, and the project goes last. A failing step ends the deletion, so the project
// stays while a sharelink could not be removed. The tests register replies on the fake cloud, run
// the deletion to its end and compare the log of received requests. The token may come with or
// without its prefix: exactly "Bearer " with the space and this capitalisation is cut off, so
// "Bearer" alone counts as a token and "Bearer " leaves an empty one.
TEST(StyleDeletion, BearerPrefix) {
    EXPECT_EQ(bearer_token("Bearer t0k"), "t0k");
    EXPECT_EQ(bearer_token("t0k"), "t0k");
    EXPECT_EQ(bearer_token("Bearer"), "Bearer");
    EXPECT_EQ(bearer_token("Bearer "), "");
    EXPECT_EQ(bearer_token("bearer t0k"), "bearer t0k");
}

class StyleDeletionCalls : public ::testing::Test {
  protected:
    base::Result<void> remove(const std::string& authorization) {
        return style_testing::run_sync(
            ioc_, delete_edit_style(style_testing::settings_of(fake_), authorization, style_));
    }
    // What reached the service, as "METHOD target" lines.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        // Keeps the order in which requests arrived and accumulates over several calls of remove()
        // in one test.
        for (const auto& r : fake_.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    FakeCloud fake_;
    boost::asio::io_context ioc_;
    // Has to stay above links_ and project_: members are initialized in declaration order, and
    // both paths are built from this id.
    base::Uuid style_ = base::Uuid::new_v4();
    std::string links_ = style_testing::sharelinks_path(style_);
    std::string project_ = style_testing::project_path(style_);
};

TEST_F(StyleDeletionCalls, SharelinksInOrderThenTheProjectAndAFailureStops) {
    const std::vector<SharelinkFixture> three(3);
    fake_.on("GET", links_, FakeReply::json(200, style_testing::sharelinks_document(three)));
    fake_.on("DELETE", links_ + "/" + three[0].id.to_hyphenated(), FakeReply::empty(204));
    // The second of three links fails. The third has no reply registered, since it must not be
    // asked for at all.
    fake_.on("DELETE", links_ + "/" + three[1].id.to_hyphenated(),
             FakeReply::json(500, R"({"errors":[{"status":"500","detail":"boom"}]})"));
    // The project could be deleted if it were asked for, so its absence from the calls comes from
    // the stop and not from a missing reply.
    fake_.on("DELETE", project_, FakeReply::empty(204));
    auto failed = remove("Bearer secret");
    ASSERT_FALSE(failed.ok());
    // The cloud error is still found by its type inside the chain, so a caller can read the status
    // code without parsing text.
    ASSERT_NE(failed.error().find_kind<cloud::CloudApiError>(), nullptr) << failed.error().chain();
    EXPECT_EQ(failed.error().find_kind<cloud::CloudApiError>()->status(), 500);
    EXPECT_THAT(calls(),
                ::testing::ElementsAre("GET " + links_,
                                       "DELETE " + links_ + "/" + three[0].id.to_hyphenated(),
                                       "DELETE " + links_ + "/" + three[1].id.to_hyphenated()));
}

TEST_F(StyleDeletionCalls, WithoutSharelinksOnlyTheProjectGoesAndBothTokenFormsAreOne) {
    fake_.on("GET", links_, FakeReply::json(200, R"({"data":[]})"));
    fake_.on("DELETE", project_, FakeReply::empty(204));
    // Both runs go to the same fake, so its log ends with two lists and two project deletions.
    for (const std::string authorization : {"Bearer secret", "secret"}) {
        auto done = remove(authorization);
        ASSERT_TRUE(done.ok()) << done.error().chain();
    }
    EXPECT_THAT(calls(), ::testing::ElementsAre("GET " + links_, "DELETE " + project_,
                                                "GET " + links_, "DELETE " + project_));
    // The prefix was cut off before the client added its own; otherwise the first run would have
    // sent it twice.
    for (const auto& r : fake_.requests()) EXPECT_EQ(r.header("authorization"), "Bearer secret");
}

TEST_F(StyleDeletionCalls, NothingIsDeletedWhenTheListFailsOrNoClientCanBeBuilt) {
    // Without a list it is unknown which sharelinks exist, so the deletion ends before it touches
    // the project.
    fake_.on("GET", links_, FakeReply::empty(401));
    EXPECT_FALSE(remove("t").ok());
    EXPECT_THAT(calls(), ::testing::ElementsAre("GET " + links_));

    // A plain-http service that is not on this machine is refused before anything is sent.
    auto refused = style_testing::run_sync(
        ioc_, delete_edit_style({"http://edit.example/", std::nullopt}, "t", style_));
    ASSERT_FALSE(refused.ok());
    // Still the one list request from the first half: the second attempt sent nothing to the fake.
    EXPECT_EQ(fake_.request_count(), 1u);
}

}  // namespace
}  // namespace tavo::edit::style
