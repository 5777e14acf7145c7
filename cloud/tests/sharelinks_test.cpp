/*
 * Checks the sharelink operations of CloudApi against scripted HTTP replies: creation, listing,
 * deletion, status and model download. A test registers a list of replies for a method and path,
 * and each request takes the next one, so the order of the calls must match the order of the list.
 * A retry uses up a reply too, which is how the request counts reveal what is retried. The fixture
 * builds its paths from project id(1), so the calls must name that project to reach the replies.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/run_sync.hpp"

namespace tavo::cloud {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using testing::FakeCloud;
using testing::FakeReply;
using testing::run_sync;

boost::urls::url url(std::string_view text) {
    return boost::urls::url(boost::urls::parse_uri(text).value());
}
// Makes fixed, distinct ids by writing n as twelve hex digits at the end: id(9) ends in
// 000000000009 and id(16) in 000000000010.
base::Uuid id(int n) {
    return base::Uuid::parse(fmt::format("c1b2c3d4-0000-4000-8000-{:012x}", n)).value();
}
std::string hyph(int n) { return id(n).to_hyphenated(); }

class SharelinksTest : public ::testing::Test {
  protected:
    // The session gets an empty AuthStore and no proxy, so its calls go straight to the fake
    // without a token.
    void SetUp() override {
        api_ = std::make_shared<const Session>(
            Session::create(url(fake_.base_url()), AuthStore{}, std::nullopt).value());
    }
    std::string links() const {
        return "/api/select/projects/" + hyph(1) + "/relationships/sharelinks";
    }
    // Declared before api_ because members are destroyed in reverse order: the session goes first,
    // while the server it talks to still exists.
    FakeCloud fake_;
    std::shared_ptr<const CloudApi> api_;
};

TEST_F(SharelinksTest, Creation) {
    const std::string one =
        fmt::format(R"({{"data":{{"type":"share_links","id":"{}"}}}})", hyph(9));
    // Ten replies for ten calls. The first and the last succeed, and the eight between them are
    // read by message() in the same order, so adding or moving a reply means changing the
    // expectations below as well.
    fake_.on(
        "POST", links(),
        {FakeReply::json(200, one), FakeReply::json(201, one), FakeReply::text(500, "\xFF"),
         FakeReply::json(200, ""), FakeReply::json(200, R"({"errors":[]})"),
         FakeReply::json(200, R"({"data":null})"), FakeReply::json(200, "{}"),
         FakeReply::json(200, R"({"data":[{"type":"share_links","id":"x"}]})"),
         FakeReply::json(200, R"({"data":{"type":"share_links","id":"word"}})"),
         FakeReply::json(
             200, R"({"data":{"type":"share_links","id":"C1B2C3D4000040008000000000000009"}})")});
    EXPECT_EQ(run_sync(api_->create_project_sharelink(id(1), id(2))).value(), id(9));
    // Both sides are parsed, so key order and spacing do not matter. The version id travels in the
    // attributes, and the project id inside the relationship.
    EXPECT_EQ(Json::parse(fake_.last()->body),
              Json::parse(
                  fmt::format(R"({{"data":{{"type":"share_links","attributes":{{"kind":"style",)"
                              R"("project_version_id":"{}"}},"relationships":{{"project":{{"data":)"
                              R"({{"type":"projects","attributes":{{"id":"{}"}}}}}}}}}}}})",
                              hyph(2), hyph(1))));
    EXPECT_EQ(fake_.last()->header("content-type"), "application/json");
    // Each call sends a new request and so moves on to the next reply.
    auto message = [&] {
        return run_sync(api_->create_project_sharelink(id(1), id(2))).error().message();
    };
    // Creation accepts 200 alone; a 201 with the very same body is an error that quotes the body.
    EXPECT_EQ(message(), "create_project_sharelink returned status 201 Created: " + one);
    // The body here is a single byte that is not valid UTF-8, and the message shows nothing in its
    // place. The 500 is not retried, since the following message already belongs to the next
    // reply.
    EXPECT_EQ(message(), "create_project_sharelink returned status 500 Internal Server Error: ");
    EXPECT_EQ(message(), "Invalid response body for create_project_sharelink");
    EXPECT_EQ(message(), "request response was not a JsonAPI data document");
    EXPECT_EQ(message(), "request response did not contain primary data");
    EXPECT_EQ(message(), "request response did not contain primary data");
    EXPECT_EQ(message(), "request response did not contain a single resource");
    EXPECT_EQ(message(), "Failed to parse source id as UUID");
    // An id in upper case without hyphens parses to the same value as the hyphenated one.
    EXPECT_EQ(run_sync(api_->create_project_sharelink(id(1), id(2))).value(), id(9));
}

TEST_F(SharelinksTest, ListingAndDeletion) {
    const std::string body = fmt::format(
        R"({{"data":[{{"type":"share_links","id":"{}","attributes":{{"status":"Active",)"
        R"("updated-at":"2025-03-01T10:00:00Z","inserted-at":"2025-03-01T09:00:00Z",)"
        R"("project-version-id":"{}","model-info":{{"training-image-count":120,"cluster-score":1}}}}}}]}})",
        hyph(3), hyph(2));
    fake_.on("GET", links(), {FakeReply::json(200, R"({"data":[]})"), FakeReply::json(200, body)});
    EXPECT_TRUE(run_sync(api_->get_project_sharelinks(id(1))).value().empty());
    base::log::ScopedCapture capture(base::log::Level::Debug);
    auto list = run_sync(api_->get_project_sharelinks(id(1))).value();
    ASSERT_EQ(list.size(), 1u);
    // An unknown status does not fail the listing: the entry is kept as Unrecognised and the text
    // goes to the log.
    EXPECT_EQ(list[0].status, SharelinkServerStatus::Unrecognised);
    EXPECT_TRUE(capture->contains("Received unknown sharelink status Active"));
    EXPECT_EQ(list[0].model_info->training_image_count, 120u);
    // A score written as the integer 1 is read as 1.0. Counts are stricter, as the last two checks
    // show: 120.0 and -1 are both refused.
    EXPECT_EQ(list[0].model_info->cluster_score, 1.0);
    EXPECT_FALSE(list[0].model_info->training_loss.has_value());

    fake_.on("DELETE", links() + "/" + hyph(3),
             {FakeReply::empty(204), FakeReply::json(404, R"({"errors":[{"status":"404"}]})")});
    EXPECT_TRUE(run_sync(api_->delete_project_sharelink(id(1), id(3))).ok());
    // The HTTP status is still available from the error by looking up the CloudApiError inside it.
    EXPECT_EQ(run_sync(api_->delete_project_sharelink(id(1), id(3)))
                  .error()
                  .find_kind<CloudApiError>()
                  ->status(),
              404);
    EXPECT_FALSE(read_model_info(Json::parse(R"({"training-image-count":120.0})")).ok());
    EXPECT_FALSE(read_model_info(Json::parse(R"({"training-image-count":-1})")).ok());
}

TEST_F(SharelinksTest, StatusWithRetriesAndFlattenedAssets) {
    const std::string path = links() + "/" + hyph(3) + "/status";
    // Only the first of the three required assets has the data and attributes wrapping that is
    // read. The number 5 and the bare object with id(6) are skipped without an error, which leaves
    // one asset.
    const std::string status = fmt::format(
        R"({{"data":{{"type":"status","id":"{}","attributes":{{"server-status":"sharelink_process_waiting_for_assets",)"
        R"("required-assets":[{{"data":{{"type":"assets","id":"z","attributes":{{"asset-id":"{}","upload-url":"https://s.test/a?sig=1"}}}}}},)"
        R"(5,{{"asset-id":"{}","upload-url":"https://s.test/b"}}]}}}}}})",
        hyph(4), hyph(5), hyph(6));
    fake_.on("GET", path,
             {FakeReply::empty(504), FakeReply::empty(500), FakeReply::json(200, status)});
    auto read = run_sync(api_->get_project_sharelink_status(id(1), id(3))).value();
    EXPECT_EQ(read.server_status, SharelinkServerStatus::Preparing);
    ASSERT_EQ(read.required_assets.size(), 1u);
    EXPECT_EQ(read.required_assets[0].asset_id, id(5));
    EXPECT_EQ(read.required_assets[0].upload_url.buffer(), "https://s.test/a?sig=1");
    // The 504 and the 500 were each followed by another attempt, so one call made three requests.
    EXPECT_EQ(fake_.request_count(), 3u);

    fake_.on("GET", path, FakeReply::empty(500));
    EXPECT_EQ(run_sync(api_->get_project_sharelink_status(id(1), id(3)))
                  .error()
                  .find_kind<CloudApiError>()
                  ->status(),
              500);
    // The count runs on from before: three attempts that all meet 500 take it from 3 to 6, and
    // then the error is returned.
    EXPECT_EQ(fake_.request_count(), 6u);
    fake_.on("GET", path, FakeReply::empty(502));
    EXPECT_FALSE(run_sync(api_->get_project_sharelink_status(id(1), id(3))).ok());
    // A 502 is not retried, so it adds a single request.
    EXPECT_EQ(fake_.request_count(), 7u);
    fake_.on(
        "GET", path,
        FakeReply::json(
            200,
            fmt::format(
                R"({{"data":{{"type":"status","id":"{}","attributes":{{"server-status":1,"required-assets":[]}}}}}})",
                hyph(4))));
    EXPECT_EQ(run_sync(api_->get_project_sharelink_status(id(1), id(3))).error().message(),
              "Invalid response body for get_project_sharelink_status");
}

TEST_F(SharelinksTest, ModelDownloadStreams) {
    const std::string model = links() + "/" + hyph(3) + "/model";
    std::string big;
    // Each eight-character block holds its own index, so a lost, repeated or swapped piece changes
    // the text. It stops at exactly 4 MiB, after 524288 blocks.
    for (int i = 0; big.size() < (4u << 20); ++i) big += fmt::format("{:08x}", i);
    FakeReply chunked = FakeReply::text(200, big);
    chunked.chunked = true;
    // A pause in the middle, shorter than the read time-out: the download waits it out.
    chunked.pause_after = 1 << 20;
    chunked.pause_for = std::chrono::milliseconds(700);
    FakeReply plus = FakeReply::text(200, "abcde");
    plus.headers.emplace_back("X-Ignored", "1");
    fake_.on("GET", model, {FakeReply::text(404, "not yet"), FakeReply::empty(202), chunked, plus});
    // A 404 gets a message of its own that names the sharelink, while a 202 is reported like other
    // unexpected statuses.
    EXPECT_EQ(run_sync(api_->download_model(id(1), id(3))).error().message(),
              "Model not yet available for sharelink " + hyph(3));
    EXPECT_EQ(run_sync(api_->download_model(id(1), id(3))).error().message(),
              "download_model returned status 202 Accepted: ");
    // The body is still streaming when download_model returns, so it is read within the same
    // coroutine. The lambda is a temporary that lives until run_sync has returned, which keeps its
    // captures valid while the coroutine runs.
    auto whole = run_sync([&]() -> asio::awaitable<base::Result<std::pair<std::string, bool>>> {
        auto download = co_await api_->download_model(id(1), id(3));
        if (!download.ok()) co_return std::move(download).error();
        auto bytes = co_await download->body.bytes();
        if (!bytes.ok()) co_return std::move(bytes).error();
        co_return std::make_pair(std::move(*bytes), download->content_length.has_value());
    }());
    ASSERT_TRUE(whole.ok()) << whole.error().chain();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(whole->first == big);
    // A chunked reply carries no Content-Length, so the size is unknown to the caller.
    EXPECT_FALSE(whole->second);

    std::string plus_length = "+5";
    // A leading plus is accepted, while a minus, trailing letters, an empty text and a leading
    // space are each refused.
    EXPECT_EQ(parse_content_length(&plus_length), 5u);
    for (std::string bad : {"-1", "5a", "", " 5"}) EXPECT_FALSE(parse_content_length(&bad)) << bad;
}

}  // namespace
}  // namespace tavo::cloud
