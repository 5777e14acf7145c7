/*
 * Exercises the cloud-project calls of a Session against a scripted fake service, and its upload
 * calls against a second fake that plays the object store. The tests pin the requests, how replies
 * are read, the bounds on a reply's size and time, the meaning of upload statuses and what error
 * text may reveal of a signed URL. Listed replies are used up in call order, so a call added or
 * moved shifts the replies of those after it. The last test chains the calls in one coroutine,
 * feeding the id and upload URLs of earlier replies into later requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/result_page.hpp"
#include "cloud/tests/run_sync.hpp"
#include "cloud/upload_urls.hpp"

namespace tavo::cloud {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using testing::FakeCloud;
using testing::FakeReply;
using testing::run_sync;
using testing::SeenRequest;

boost::urls::url url(std::string_view text) {
    return boost::urls::url(boost::urls::parse_uri(text).value());
}

// The number is written in hex, so id(10) ends in 00000000000a.
base::Uuid id(int n) {
    return base::Uuid::parse(fmt::format("67e55044-10b1-426f-9247-{:012x}", n)).value();
}
std::string hyph(int n) { return id(n).to_hyphenated(); }

// RepliesAndFailures cuts this text by position: it relies on the body starting with `{"data":`
// and ending with the brace that closes it.
std::string project_json(int n, const char* status = "processing") {
    return fmt::format(
        R"({{"data":{{"type":"cloud-projects","id":"{}","attributes":{{"name":"Wedding",)"
        R"("status":"{}","user-id":"u-1","created-at":"2025-03-01T10:00:00Z",)"
        R"("updated-at":"2025-03-01T10:05:00Z"}}}}}})",
        hyph(n), status);
}

class CloudProjectsTest : public ::testing::Test {
  protected:
    // The token is set before the session is created from the store. A failed ASSERT here makes
    // gtest skip the test body, so no test runs with an empty api_.
    void SetUp() override {
        auth_.set({"tok", "1", "user"});
        auto s = Session::create(url(fake_.base_url()), auth_, std::nullopt);
        ASSERT_TRUE(s.ok()) << s.error().chain();
        api_ = std::make_shared<const Session>(std::move(*s));
    }

    // Gives a blank request when nothing was seen, so a test fails on a comparison instead of
    // reading an empty optional.
    SeenRequest last() const { return fake_.last().value_or(SeenRequest{}); }

    FakeCloud fake_;
    AuthStore auth_;
    std::shared_ptr<const CloudApi> api_;
};

TEST_F(CloudProjectsTest, RequestsAreWrittenAsTheServiceExpects) {
    // The trailing slashes matter: creating a project and the image collection have one, while a
    // single project, `seal` and `uploaded` don't. One scripted reply serves repeated calls to the
    // same path.
    fake_.on("POST", "/api/cloud-projects/", FakeReply::json(201, project_json(1)));
    fake_.on("PATCH", "/api/cloud-projects/" + hyph(1), FakeReply::json(200, project_json(1)));
    fake_.on("POST", "/api/cloud-projects/" + hyph(1) + "/images/", FakeReply::json(200, "{}"));
    fake_.on("POST", "/api/cloud-projects/" + hyph(1) + "/seal", FakeReply::empty(204));
    fake_.on("POST", "/api/cloud-projects/" + hyph(1) + "/images/uploaded", FakeReply::empty(200));
    fake_.on("GET", "/api/cloud-projects/" + hyph(1) + "/images/", FakeReply::json(200, "{}"));

    // An empty name is sent as it is, and the body has an empty id because the service assigns one
    // in its reply.
    ASSERT_TRUE(run_sync(api_->create_cloud_project("")).ok());
    auto seen = last();
    EXPECT_EQ(seen.target, "/api/cloud-projects/");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_EQ(seen.header("authorization"), "Bearer tok");
    EXPECT_EQ(seen.body, R"({"data":{"type":"cloud-projects","id":"","attributes":{"name":""}}})");

    // Fields that aren't set are left out instead of being sent as null, so an empty update has
    // empty attributes.
    ASSERT_TRUE(run_sync(api_->update_cloud_project(id(1), {})).ok());
    EXPECT_EQ(last().body,
              fmt::format(R"({{"data":{{"type":"cloud-projects","id":"{}","attributes":{{}}}}}})",
                          hyph(1)));
    ASSERT_TRUE(run_sync(api_->update_cloud_project(
                             id(1), CloudProjectUpdate{"New", CloudProjectStatus::Failed}))
                    .ok());
    EXPECT_EQ(last().method, "PATCH");
    EXPECT_EQ(Json::parse(last().body)["data"]["attributes"],
              Json::parse(R"({"name":"New","status":"failed"})"));

    std::vector<CloudImageRegistration> images;
    // Without a capture time the member is left out. The EXIF text has to arrive with `Make`
    // before `ISO`; a pass through nlohmann's default sorted object would swap them and fail the
    // comparison.
    images.push_back({id(2), "IMG_1.CR3", std::nullopt, R"({"Make":"Canon","ISO":100})", 1234});
    images.push_back({id(3), "IMG_2.CR3", "2025-03-01T10:00:00", "{}", 99});
    ASSERT_TRUE(run_sync(api_->register_cloud_project_images(id(1), images)).ok());
    EXPECT_EQ(last().body,
              fmt::format(
                  R"({{"data":[{{"type":"images","id":"{}","attributes":{{"file-name":"IMG_1.CR3",)"
                  R"("exif":{{"Make":"Canon","ISO":100}},"size-bytes":1234}}}},)"
                  R"({{"type":"images","id":"{}","attributes":{{"file-name":"IMG_2.CR3",)"
                  R"("capture-time":"2025-03-01T10:00:00","exif":{{}},"size-bytes":99}}}}]}})",
                  hyph(2), hyph(3)));
    ASSERT_TRUE(run_sync(api_->register_cloud_project_images(id(1), {})).ok());
    EXPECT_EQ(last().body, R"({"data":[]})");

    // The project is named by the path alone, so the id in the body stays empty.
    ASSERT_TRUE(run_sync(api_->seal_cloud_project(id(1), 412)).ok());
    EXPECT_EQ(last().body,
              R"({"data":{"type":"cloud-projects","id":"","attributes":{"image-count":412}}})");
    // An empty 200 reply means that no image was refused, not that the reply is bad.
    auto refused = run_sync(api_->mark_cloud_project_images_uploaded(id(1), {id(2), id(3)}));
    ASSERT_TRUE(refused.ok());
    EXPECT_TRUE(refused->empty());
    EXPECT_EQ(last().body,
              fmt::format(R"({{"data":[{{"type":"images","id":"{}","attributes":{{}}}},)"
                          R"({{"type":"images","id":"{}","attributes":{{}}}}]}})",
                          hyph(2), hyph(3)));

    // With no time given the parameter is left out altogether. A request without a body also
    // carries the JSON:API media type, unlike the create call above.
    ASSERT_TRUE(run_sync(api_->get_cloud_project_images(id(1), std::nullopt, 500)).ok());
    EXPECT_EQ(last().target, "/api/cloud-projects/" + hyph(1) + "/images/?limit=500");
    EXPECT_EQ(last().header("content-type"), "application/vnd.api+json");
    EXPECT_TRUE(last().body.empty());
    // Half a second is written as .500, and a whole second below has no fraction. The plus of the
    // offset is escaped as %2B, because a bare one in a query is often read as a space.
    const auto half = base::parse_timestamp("2025-03-01T10:15:30.5Z").value();
    ASSERT_TRUE(run_sync(api_->get_cloud_project_images(id(1), half, 500)).ok());
    EXPECT_EQ(last().target,
              "/api/cloud-projects/" + hyph(1) +
                  "/images/?limit=500&updated_since=2025-03-01T10%3A15%3A30.500%2B00%3A00");
    const auto whole = base::parse_timestamp("2025-03-01T10:15:30Z").value();
    ASSERT_TRUE(run_sync(api_->get_cloud_project_images(id(1), whole, 7)).ok());
    EXPECT_EQ(last().target,
              "/api/cloud-projects/" + hyph(1) +
                  "/images/?limit=7&updated_since=2025-03-01T10%3A15%3A30%2B00%3A00");
}

TEST_F(CloudProjectsTest, RepliesAndFailures) {
    const std::string project = "/api/cloud-projects/" + hyph(1);
    // The third reply puts two projects in one array. substr(8, size - 9) drops the 8 characters
    // `{"data":` in front and the one closing brace at the end, which leaves the bare resource.
    fake_.on("GET", project,
             {FakeReply::json(200, ""), FakeReply::json(200, project_json(1, "completed")),
              FakeReply::json(
                  200, R"({"data":[)" + project_json(1).substr(8, project_json(1).size() - 9) +
                           "," + project_json(2).substr(8, project_json(2).size() - 9) + "]}"),
              FakeReply::json(200, project_json(1, "archived"))});
    // Here an empty 200 is an error, as there is no project to return.
    auto empty = run_sync(api_->get_cloud_project(id(1)));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().display(), "Invalid response body: Empty response body");
    auto done = run_sync(api_->get_cloud_project(id(1)));
    ASSERT_TRUE(done.ok()) << done.error().display();
    EXPECT_EQ(done->status, CloudProjectStatus::Completed);
    EXPECT_EQ(done->user_id, "u-1");
    // Two projects where one is expected don't yield the first. The message speaks of the id
    // because the reader meets an object where it wants a UUID.
    auto two = run_sync(api_->get_cloud_project(id(1)));
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error().display(),
              "Invalid response body: JSON parsing error: invalid type: map, expected a formatted "
              "UUID string");
    // A status outside the known four fails the call instead of mapping to some default.
    auto archived = run_sync(api_->get_cloud_project(id(1)));
    ASSERT_FALSE(archived.ok());
    EXPECT_NE(archived.error().display().find(
                  "unknown variant `archived`, expected one of `pending`, `processing`, "
                  "`completed`, `failed`"),
              std::string::npos);

    // Null `data` reads as an empty list, and a lone object as a list of one. The empty upload URL
    // passes, so registering doesn't check it.
    fake_.on(
        "POST", project + "/images/",
        {FakeReply::json(200, R"({"data":null})"),
         FakeReply::json(
             200,
             fmt::format(
                 R"({{"data":{{"type":"images","id":"{}","attributes":{{"upload-url":""}}}}}})",
                 hyph(5)))});
    EXPECT_TRUE(run_sync(api_->register_cloud_project_images(id(1), {})).value().empty());
    auto one = run_sync(api_->register_cloud_project_images(id(1), {})).value();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, id(5));

    // An empty 200 seals as well as the 204 of the test above. A conflict keeps its status and its
    // parsed error document for the caller.
    fake_.on("POST", project + "/seal",
             {FakeReply::empty(200),
              FakeReply::json(409, R"({"errors":[{"status":"409","title":"count mismatch"}]})")});
    EXPECT_TRUE(run_sync(api_->seal_cloud_project(id(1), 3)).ok());
    auto conflict = run_sync(api_->seal_cloud_project(id(1), 3));
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(conflict.error().status(), 409);
    ASSERT_NE(conflict.error().error_response()->body.document(), nullptr);

    // Each reply tests one rule. The first has ids in both lists, one without hyphens. In the
    // second the differently cased name isn't recognised, so its bad element 1 is never read. The
    // third shows that null is not the same as absent. In the last a good first list doesn't make
    // up for a bad second one.
    fake_.on(
        "POST", project + "/images/uploaded",
        {FakeReply::json(
             200,
             fmt::format(
                 R"({{"meta":{{"unknown-image-ids":["{}"],"missing-object-ids":["{}","{}"]}}}})",
                 hyph(7), id(8).to_simple(), hyph(7))),
         FakeReply::json(200, R"({"meta":{"Unknown-Image-Ids":[1],"missing-object-ids":[]}})"),
         FakeReply::json(200, R"({"meta":{"unknown-image-ids":null}})"),
         FakeReply::json(
             200, fmt::format(
                      R"({{"meta":{{"unknown-image-ids":["{}"],"missing-object-ids":["nope"]}}}})",
                      hyph(7)))});
    // The two lists are joined, unknown ids first, and nothing is removed: [7] and [8, 7] give 7,
    // 8, 7.
    EXPECT_EQ(run_sync(api_->mark_cloud_project_images_uploaded(id(1), {})).value(),
              (std::vector<base::Uuid>{id(7), id(8), id(7)}));
    EXPECT_TRUE(run_sync(api_->mark_cloud_project_images_uploaded(id(1), {})).value().empty());
    EXPECT_EQ(run_sync(api_->mark_cloud_project_images_uploaded(id(1), {})).error().display(),
              "Invalid response body: unknown-image-ids: invalid type: null, expected a sequence");
    EXPECT_TRUE(run_sync(api_->mark_cloud_project_images_uploaded(id(1), {}))
                    .error()
                    .display()
                    .starts_with("Invalid response body: missing-object-ids: "));

    // A failure to send is a middleware error.
    AuthStore bad;
    // A line break can't stand in a header value, so the Authorization header can't be built.
    // Creating the session still succeeds; the token is refused when the call is made.
    bad.set({"a\nb", "", ""});
    auto unsendable = Session::create(url(fake_.base_url()), bad, std::nullopt).value();
    const auto before = fake_.request_count();
    auto failed = run_sync(unsendable.get_cloud_project(id(1)));
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(std::holds_alternative<CloudApiError::MiddlewareFailure>(failed.error().value));
    EXPECT_TRUE(failed.error().display().starts_with("API middleware error: builder error"));
    // An unchanged count proves that the call failed before anything reached the server.
    EXPECT_EQ(fake_.request_count(), before);
}

// A results page that never ends, in size or in time, fails as a bad reply that says why,
// whether request tracing reads the replies or not; none of it is held past the bound.
TEST_F(CloudProjectsTest, AResultsPageIsBoundedInSizeAndInTime) {
    const std::string images = "/api/cloud-projects/" + hyph(1) + "/images/";
    // 64 MiB, or 67,108,864 bytes: the most of a JSON reply the client should take in.
    constexpr std::uint64_t kJsonCap = std::uint64_t{64} << 20;
    for (const bool traced : {false, true}) {
        for (const bool chunked : {false, true}) {
            SCOPED_TRACE(fmt::format("traced {} chunked {}", traced, chunked));
            // A new server for each combination, so its byte count and its number of ended replies
            // start from zero.
            FakeCloud fake;
            // Spaces are legal between JSON tokens, so the start of the body is an unfinished
            // array but not a malformed one.
            FakeReply page = FakeReply::json(200, R"({"data":[)" + std::string(16384, ' '));
            // 2 GiB, 32 times the cap.
            page.huge_length = std::uint64_t{2} << 30;
            // A chunked reply announces no length, so the client can't refuse it by its headers
            // and has to count what arrives.
            page.chunked = chunked;
            fake.on("GET", images, page);
            auto session = Session::create(url(fake.base_url()), auth_, std::nullopt).value();
            // Held in an optional so that only the traced rounds have a capture, and it ends with
            // the round.
            std::optional<base::log::ScopedCapture> capture;
            if (traced) capture.emplace(base::log::Level::Trace);
            auto got = run_sync(session.get_cloud_project_images(id(1), std::nullopt, 500));
            ASSERT_FALSE(got.ok());
            // The failure must be classed as a bad reply, not as a failure to send.
            ASSERT_NE(got.error().bad_response(), nullptr) << got.error().display();
            EXPECT_NE(got.error().display().find("reply too large"), std::string::npos)
                << got.error().display();
            // Wait before reading the count, which could still grow while the server is writing.
            ASSERT_TRUE(fake.await_huge_replies_ended(1));
            // The 32 MiB on top leave room for bytes the server has written but the client never
            // read, such as those in socket buffers.
            EXPECT_LT(fake.huge_bytes_sent(), kJsonCap + (std::uint64_t{32} << 20));
        }
    }

    FakeCloud fake;
    // The body is valid and tiny, so the size cap plays no part. Something arrives every 100 ms,
    // so a limit on silence alone might not end it; the 300 ms deadline covers the reply as a
    // whole.
    FakeReply drip = FakeReply::json(200, R"({"data":[]})");
    drip.trickle_every = std::chrono::milliseconds(100);
    fake.on("GET", images, drip);
    SessionOptions options;
    options.json_limits.deadline = std::chrono::milliseconds(300);
    auto session = Session::create(url(fake.base_url()), auth_, std::nullopt, options).value();
    auto got = run_sync(session.get_cloud_project_images(id(1), std::nullopt, 500));
    ASSERT_FALSE(got.ok());
    ASSERT_NE(got.error().bad_response(), nullptr) << got.error().display();
    EXPECT_NE(got.error().display().find("deadline exceeded"), std::string::npos)
        << got.error().display();
}

TEST_F(CloudProjectsTest, UploadUrls) {
    const std::string resource =
        R"({"data":{"type":"uploads","id":"u","attributes":{"upload-url":%s}}})";
    // The placeholder is replaced by hand, not by a formatter. The value is JSON text, so strings
    // bring their own quotes and a bare null can be given.
    auto reply_with = [&](const std::string& value) {
        std::string body = resource;
        body.replace(body.find("%s"), 2, value);
        return FakeReply::json(200, body);
    };
    // The order matches the calls below: a good URL, null, three URLs that are refused (relative,
    // a file scheme, plain http to another host), an array, an empty body and the fake's own
    // address.
    fake_.on(
        "GET", "/api/inference-upload/" + hyph(1),
        {reply_with(R"("https://store.test/bucket/key?X-Signature=abc")"), reply_with("null"),
         reply_with(R"("/relative/path")"), reply_with(R"("file:///etc/passwd")"),
         reply_with(R"("http://store.test/k")"),
         FakeReply::json(
             200,
             R"({"data":[{"type":"uploads","id":"u","attributes":{"upload-url":"https://s.test/k"}}]})"),
         FakeReply::empty(200), reply_with(fmt::format(R"("{}/k")", fake_.base_url()))});
    auto ok = run_sync(api_->get_inference_upload_url(id(1)));
    ASSERT_TRUE(ok.ok()) << ok.error().chain();
    // The query has to survive unchanged, as it carries the signature.
    EXPECT_EQ(ok->buffer(), "https://store.test/bucket/key?X-Signature=abc");
    EXPECT_EQ(run_sync(api_->get_inference_upload_url(id(1))).error().message(),
              "Response did not contain an upload-url attribute");
    // Takes the relative, file and plain http replies in turn.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run_sync(api_->get_inference_upload_url(id(1))).error().message(),
                  "upload-url is not a valid URL");
    }
    // The array holds a good URL, but the attribute is looked for only in a single resource.
    EXPECT_EQ(run_sync(api_->get_inference_upload_url(id(1))).error().message(),
              "Response did not contain an upload-url attribute");
    // An empty body has its own error, found inside the chain, instead of counting as an absent
    // attribute.
    auto empty = run_sync(api_->get_inference_upload_url(id(1)));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().find_kind<CloudApiError>()->display(),
              "Invalid response body: Empty response body");
    // Plain http to the loopback host a loopback session talks to is the tests' store.
    EXPECT_TRUE(run_sync(api_->get_inference_upload_url(id(1))).ok());

    fake_.on("GET", "/api/ml-data-upload/" + hyph(2), reply_with(R"("https://s.test/a")"));
    fake_.on("GET", "/api/ml-meta-upload/" + hyph(2), reply_with(R"("https://s.test/b")"));
    // In the query a space becomes `+` and a real plus becomes %2B, so "2 beta+1" can be told
    // apart from "2 beta 1".
    ASSERT_TRUE(run_sync(api_->get_ml_data_upload_url(id(2), "2 beta+1")).ok());
    EXPECT_EQ(last().target, "/api/ml-data-upload/" + hyph(2) + "?version=2+beta%2B1");
    // This call takes no version argument and sends 3 by itself.
    ASSERT_TRUE(run_sync(api_->get_ml_meta_upload_url(id(2))).ok());
    EXPECT_EQ(last().target, "/api/ml-meta-upload/" + hyph(2) + "?version=3");
    // With the flag false a loopback http URL is refused as well, so the exception has to be
    // granted by the caller.
    EXPECT_FALSE(
        extract_upload_url(Json::parse(R"({"upload-url":"http://127.0.0.1:9/k"})"), false).ok());
}

TEST_F(CloudProjectsTest, DirectUploads) {
    // A server apart from fake_, so its log holds nothing but uploads.
    FakeCloud store;
    const auto object = url(store.base_url() + "/bucket/IMG_1.jpg?sig=1");
    // Seven replies shared by two methods: the conditional upload takes the first four, the plain
    // one the last three.
    store.on("PUT", "/bucket/IMG_1.jpg",
             {FakeReply::empty(200), FakeReply::empty(412), FakeReply::empty(403),
              FakeReply::text(404, "gone \xFF"), FakeReply::empty(201), FakeReply::empty(204),
              FakeReply::text(403, "denied")});
    // Makes a new body for each call. Its 10 bytes match the length passed along with it.
    auto bytes = [] { return http::RequestBody::bytes("jpeg-bytes"); };
    EXPECT_EQ(run_sync(api_->put_conditional_pre_signed_upload(object, "image/jpeg", 10, bytes()))
                  .value(),
              ConditionalUploadOutcome::Uploaded);
    const auto seen = store.last().value();
    std::vector<std::string> names;
    // Comparing the full list of names in order shows what is sent and also that nothing else is.
    for (const auto& [n, v] : seen.headers) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "content-type", "content-length",
                                               "if-none-match"}));
    EXPECT_EQ(seen.header("if-none-match"), "*");
    EXPECT_EQ(seen.body, "jpeg-bytes");
    EXPECT_EQ(seen.target, "/bucket/IMG_1.jpg?sig=1");
    // `If-None-Match: *` asks the store to write only if no object is there, so 412 means it
    // already exists and counts as an outcome, not an error.
    EXPECT_EQ(run_sync(api_->put_conditional_pre_signed_upload(object, "image/jpeg", 10, bytes()))
                  .value(),
              ConditionalUploadOutcome::AlreadyPresent);
    // 403 is an outcome too, so that a caller can register again and retry with a new URL, as the
    // scan test below does.
    EXPECT_EQ(run_sync(api_->put_conditional_pre_signed_upload(object, "image/jpeg", 10, bytes()))
                  .value(),
              ConditionalUploadOutcome::UrlRejected);
    // Other statuses are errors that quote the reply. 0xFF is never valid in UTF-8 and shows up as
    // U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(run_sync(api_->put_conditional_pre_signed_upload(object, "image/jpeg", 10, bytes()))
                  .error()
                  .message(),
              "Conditional pre-signed upload returned non-success status 404 Not Found: gone "
              "\xEF\xBF\xBD");
    // The plain upload accepts 201 and 204, writes without a condition and treats 403 as an error.
    EXPECT_TRUE(run_sync(api_->put_pre_signed_upload(object, "application/tar", 10, bytes())).ok());
    EXPECT_FALSE(store.last()->has_header("if-none-match"));
    EXPECT_TRUE(run_sync(api_->put_pre_signed_upload(object, "application/tar", 10, bytes())).ok());
    EXPECT_EQ(run_sync(api_->put_pre_signed_upload(object, "application/tar", 10, bytes()))
                  .error()
                  .message(),
              "Pre-signed upload returned non-success status 403 Forbidden: denied");

    // The asset upload streams its body and takes only 200.
    store.on("PUT", "/assets/a.dng",
             {FakeReply::empty(200), FakeReply::empty(201), FakeReply::text(500, "\xFF")});
    // Yields three blocks of 4000 bytes and then an empty optional, which ends the body: 12000 in
    // all, as declared in the calls. The counter is used up by one upload, so each call needs a
    // new source.
    auto chunks = [] {
        auto n = std::make_shared<int>(0);
        return http::ChunkSource(
            [n]() -> asio::awaitable<base::Result<std::optional<std::string>>> {
                if ((*n)++ < 3) co_return std::optional<std::string>(std::string(4000, 'd'));
                co_return std::optional<std::string>();
            });
    };
    const auto asset = url(store.base_url() + "/assets/a.dng");
    EXPECT_TRUE(run_sync(api_->upload_asset(asset, "image/x-adobe-dng", 12000, chunks())).ok());
    EXPECT_EQ(store.last()->body.size(), 12000u);
    EXPECT_EQ(
        run_sync(api_->upload_asset(asset, "image/x-adobe-dng", 12000, chunks())).error().message(),
        "Asset upload HTTP request returned status other than 200. Status: 201 Created, body: ");
    // Unlike the pre-signed upload, this error drops a body that isn't valid UTF-8, so nothing
    // follows the colon.
    EXPECT_EQ(
        run_sync(api_->upload_asset(asset, "image/x-adobe-dng", 12000, chunks())).error().message(),
        "Asset upload HTTP request returned status other than 200. Status: 500 Internal Server "
        "Error, body: ");

    // Nothing leaves for a bad header, a wrong length or a URL uploads may not use.
    const auto count = store.request_count();
    // A line break in the media type would start a header of its own, so the request is refused.
    EXPECT_EQ(run_sync(api_->put_pre_signed_upload(object, "image/jpeg\r\nX: y", 10, bytes()))
                  .error()
                  .message(),
              "Pre-signed upload HTTP request failed");
    // The body has 10 bytes but 11 are declared.
    EXPECT_EQ(run_sync(api_->put_conditional_pre_signed_upload(object, "image/jpeg", 11, bytes()))
                  .error()
                  .message(),
              "Conditional pre-signed upload HTTP request failed");
    EXPECT_EQ(
        run_sync(api_->upload_asset(url("file:///tmp/x"), "image/x-adobe-dng", 12000, chunks()))
            .error()
            .message(),
        "Asset upload HTTP request failed");
    EXPECT_EQ(store.request_count(), count);
    // The session holds a token here, and it must not reach the store: a pre-signed URL carries
    // its own authority.
    for (const auto& r : store.requests()) {
        EXPECT_FALSE(r.has_header("authorization"));
        EXPECT_FALSE(r.has_header("accept"));
        EXPECT_FALSE(r.has_header("user-agent"));
    }
}

// The road of a cloud scan: create, register, upload (412, and 403 with a fresh
// registration), confirm, seal (409 first), then poll the project and its results.

TEST_F(CloudProjectsTest, APreSignedUploadNeverEchoesTheUrlsSignature) {
    FakeCloud store;
    // Stands for the part of the URL that grants access, so none of it may appear in an error.
    const std::string secret = "X-Sig=s3cr3t&X-Expires=60";
    const auto object = url(store.base_url() + "/bucket/metadata.gz?" + secret);
    // A store that repeats the request's URL in a long error reply.
    const std::string echoed = "<Error><Url>" + store.base_url() + "/bucket/metadata.gz?" + secret +
                               "</Url>" + std::string(3000, 'x') + "</Error>";
    store.on("PUT", "/bucket/metadata.gz", FakeReply::text(403, echoed));
    auto bytes = [] { return http::RequestBody::bytes("gz"); };
    const auto refused =
        run_sync(api_->put_pre_signed_upload(object, "application/gzip", 2, bytes()));
    ASSERT_FALSE(refused.ok());
    // chain() gives the message together with its causes, so the checks cover nested text as well.
    const std::string text = refused.error().chain();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    // The whole query is replaced, while the host and path stay readable for diagnosis.
    EXPECT_THAT(text,
                ::testing::HasSubstr("Pre-signed upload returned non-success status 403 Forbidden: "
                                     "<Error><Url>" +
                                     store.base_url() + "/bucket/metadata.gz?<redacted></Url>xxx"));
    // The reply is over 3000 characters long, so it has to be cut before it goes into the error.
    EXPECT_LT(text.size(), 1200u);

    // A store that quotes the signature outside the URL, to a conditional upload.
    store.on("PUT", "/bucket/photo.jpg",
             FakeReply::text(400,
                             "<Error><CanonicalRequest>PUT /bucket/photo.jpg "
                             "X-Amz-Signature=s3cr3t</CanonicalRequest></Error>"));
    // No URL surrounds the signature this time. The parameter's name is kept and its value
    // replaced.
    const auto quoted = run_sync(api_->put_conditional_pre_signed_upload(
        url(store.base_url() + "/bucket/photo.jpg?" + secret), "image/jpeg", 2, bytes()));
    ASSERT_FALSE(quoted.ok());
    EXPECT_EQ(quoted.error().chain().find("s3cr3t"), std::string::npos) << quoted.error().chain();
    EXPECT_THAT(quoted.error().chain(), ::testing::HasSubstr("X-Amz-Signature=<redacted>"));

    // A store nobody listens on: the transport failure names the URL without its query.
    const auto gone = url("http://127.0.0.1:1/bucket/metadata.gz?" + secret);
    const auto failed = run_sync(api_->put_pre_signed_upload(gone, "application/gzip", 2, bytes()));
    ASSERT_FALSE(failed.ok());
    // The top message is generic; the URL appears further down the chain, so that is where
    // redaction is checked.
    EXPECT_EQ(failed.error().message(), "Pre-signed upload HTTP request failed");
    const std::string chain = failed.error().chain();
    EXPECT_EQ(chain.find("s3cr3t"), std::string::npos) << chain;
    EXPECT_THAT(chain, ::testing::HasSubstr("/bucket/metadata.gz?<redacted>"));
}

TEST_F(CloudProjectsTest, TheCloudScanRoad) {
    FakeCloud store;
    // From here on the store keeps what is PUT to it, and object() reads it back by path.
    store.act_as_object_store();
    const std::string project = "/api/cloud-projects/" + hyph(1);
    // Builds the reply to registering one image, with an upload URL that points at the given key
    // in the store.
    auto registered = [&](int image, const std::string& key) {
        return FakeReply::json(200,
                               fmt::format(R"({{"data":[{{"type":"images","id":"{}",)"
                                           R"("attributes":{{"upload-url":"{}/b/{}?sig=1"}}}}]}})",
                                           hyph(image), store.base_url(), key));
    };
    fake_.on("POST", "/api/cloud-projects/", FakeReply::json(201, project_json(1, "pending")));
    // Image 10 gets key a. Image 11 gets b, which the store refuses, and then b2 when it is
    // registered again.
    fake_.on("POST", project + "/images/",
             {registered(10, "a"), registered(11, "b"), registered(11, "b2")});
    store.on("PUT", "/b/b", FakeReply::empty(403));
    fake_.on("POST", project + "/images/uploaded", FakeReply::json(200, R"({"meta":{}})"));
    fake_.on("POST", project + "/seal",
             {FakeReply::json(409, R"({"errors":[{"status":"409"}]})"), FakeReply::empty(204)});
    fake_.on("GET", project,
             {FakeReply::json(200, project_json(1, "processing")),
              FakeReply::json(200, project_json(1, "completed"))});
    fake_.on(
        "GET", project + "/images/",
        {FakeReply::json(200, "{}"), FakeReply::json(200, testing::cloud_image_page_json(2, 2))});

    // The lambda is a coroutine that reaches its captures through the lambda object, so `road` and
    // the locals it refers to must live until run_sync returns.
    auto road = [&]() -> asio::awaitable<std::string> {
        auto created = co_await api_->create_cloud_project("Wedding");
        // Failures are returned as text because gtest's ASSERT macros use a plain return, which a
        // coroutine may not contain.
        if (!created.ok()) co_return created.error().display();
        std::vector<base::Uuid> uploaded;
        for (int image : {10, 11}) {
            // Two tries per image. A rejected URL goes round again through a new registration;
            // after a second rejection the image would be left out of `uploaded` and the final
            // count would show it.
            for (int attempt = 0; attempt < 2; ++attempt) {
                std::vector<CloudImageRegistration> one{
                    {id(image), fmt::format("IMG_{}.jpg", image), "2025-03-01T10:00:00", "{}", 5}};
                auto reg =
                    co_await api_->register_cloud_project_images(created->id, std::move(one));
                if (!reg.ok()) co_return reg.error().display();
                // The parsed URL is a view into the string held by `reg`, which must stay alive
                // until the owning copy is made below.
                auto target = boost::urls::parse_uri(reg->front().upload_url);
                auto put = co_await api_->put_conditional_pre_signed_upload(
                    boost::urls::url(*target), "image/jpeg", 5, http::RequestBody::bytes("jpeg!"));
                if (!put.ok()) co_return put.error().chain();
                if (*put == ConditionalUploadOutcome::UrlRejected) continue;
                uploaded.push_back(reg->front().id);
                break;
            }
        }
        auto refused = co_await api_->mark_cloud_project_images_uploaded(created->id, uploaded);
        if (!refused.ok() || !refused->empty()) co_return "refused";
        auto sealed = co_await api_->seal_cloud_project(created->id, 2);
        // The script answers 409 first, so success here would mean that the replies are out of
        // step.
        if (sealed.ok() || sealed.error().status() != 409) co_return "seal should conflict first";
        sealed = co_await api_->seal_cloud_project(created->id, 2);
        if (!sealed.ok()) co_return sealed.error().display();
        std::size_t results = 0;
        // The first round sees `processing` and an empty page, the second `completed` and two
        // images. The page is fetched before the status is tested, so the results of the finished
        // project are counted too.
        for (int tick = 0; tick < 2; ++tick) {
            auto status = co_await api_->get_cloud_project(created->id);
            if (!status.ok()) co_return status.error().display();
            auto page = co_await api_->get_cloud_project_images(created->id, std::nullopt, 500);
            if (!page.ok()) co_return page.error().display();
            results += page->size();
            if (status->status == CloudProjectStatus::Completed) break;
        }
        co_return fmt::format("uploaded {} results {}", uploaded.size(), results);
    };
    EXPECT_EQ(run_sync(road()), "uploaded 2 results 2");
    EXPECT_EQ(store.object("/b/a"), "jpeg!");
    EXPECT_EQ(store.object("/b/b2"), "jpeg!");
    // The refused PUT stored nothing; the bytes of image 11 are under b2 only.
    EXPECT_FALSE(store.object("/b/b").has_value());
    // A second PUT of a stored object is answered 412 and changes nothing.
    const auto again = run_sync(api_->put_conditional_pre_signed_upload(
        url(store.base_url() + "/b/a?sig=1"), "image/jpeg", 3, http::RequestBody::bytes("new")));
    EXPECT_EQ(again.value(), ConditionalUploadOutcome::AlreadyPresent);
    // Still the first five bytes, not "new".
    EXPECT_EQ(store.object("/b/a"), "jpeg!");
}

}  // namespace
}  // namespace tavo::cloud
