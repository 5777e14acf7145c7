/*
 * Checks how cloud errors read as text, how they are found again once wrapped in a general error,
 * and which Retry-After values are accepted. The first two tests build errors through the factory
 * functions and compare whole strings, so a change of wording or quoting fails here. The transport
 * failures are made by hand, so no network is needed.
 */
#include <gtest/gtest.h>

#include "cloud/errors.hpp"

namespace tavo::cloud {
namespace {

TEST(CloudApiError, DisplayTexts) {
    const TransportError refused{TransportError::Kind::Request, "https://h/api/user",
                                 "Couldn't connect to server"};
    struct Case {
        CloudApiError error;
        std::string text;
    };
    // The raw strings keep the backslashes that display() must print: a body's own quotes come out
    // escaped inside Text(...), and an empty body still shows as Text("") rather than vanishing.
    const std::vector<Case> cases = {
        {CloudApiError::error_response(404, ErrorBody::text("not \"here\"")),
         R"(API error: (404, Text("not \"here\"")))"},
        {CloudApiError::error_response(500, ErrorBody::text("")), R"(API error: (500, Text("")))"},
        {CloudApiError::bad_response("Empty response body"),
         "Invalid response body: Empty response body"},
        {CloudApiError::timeout("after 60 s"), "API request timed out: after 60 s"},
        {CloudApiError::transport(refused),
         "API request failed: error sending request for url (https://h/api/user): Couldn't "
         "connect to server"},
        {CloudApiError::middleware(refused.to_error()),
         "API middleware error: error sending request for url (https://h/api/user): Couldn't "
         "connect to server"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);

    JsonApiErrorDocument doc;
    // Only the third and fifth members are filled, and the expected text names just status and
    // title, so empty members must be left out of the display.
    doc.errors.push_back(JsonApiErrorObject{{}, {}, "422", {}, "Invalid", {}, {}, {}});
    const auto json_api = CloudApiError::error_response(422, ErrorBody::json_api(doc));
    EXPECT_EQ(json_api.display(),
              R"(API error: (422, JsonApi(errors: [{status: "422", title: "Invalid"}])))");
    ASSERT_NE(json_api.error_response()->body.document(), nullptr);
    EXPECT_EQ(json_api.status(), 422);
}

TEST(CloudApiError, FoundInsideAGeneralError) {
    base::Error e = CloudApiError::error_response(403, ErrorBody::text("no")).to_error();
    // After context() the outer message is the new text alone, yet the typed error must still be
    // reachable beneath it.
    e = std::move(e).context("Invalid response body for get_account");
    EXPECT_EQ(e.message(), "Invalid response body for get_account");
    const CloudApiError* found = e.find_kind<CloudApiError>();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->status(), 403);

    // A transport failure's text is said once, and the failure found through its kind.
    const TransportError t{TransportError::Kind::Body, std::nullopt, "connection reset"};
    const base::Error wrapped = CloudApiError::transport(t).to_error();
    EXPECT_EQ(wrapped.chain(),
              "API request failed: error reading a body from connection: connection reset");
    ASSERT_NE(find_transport_error(wrapped), nullptr);
    EXPECT_EQ(find_transport_error(wrapped)->kind, TransportError::Kind::Body);
    EXPECT_EQ(find_transport_error(CloudApiError::middleware(t.to_error()).to_error())->detail,
              "connection reset");
    // So is a failure of the pipeline.
    EXPECT_EQ(CloudApiError::middleware(t.to_error()).to_error().chain(),
              "API middleware error: error reading a body from connection: connection reset");
}

TEST(RetryAfter, OnlyTheDelayFormIsRead) {
    // Spaces around the number are accepted and zero is a real delay, not a missing one. The last
    // row is all digits and still refused, so there is an upper bound as well as a format check.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"120", 120},
        {" 7 ", 7},
        {"0", 0},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"12a", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"9999999999", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        const auto got = parse_retry_after(text);
        // Unwrapped to a plain count so that both sides are the same optional type and a refusal
        // matches only an expected refusal.
        EXPECT_EQ(got ? std::optional<std::int64_t>(got->count()) : std::nullopt, seconds) << text;
    }
}

}  // namespace
}  // namespace tavo::cloud
