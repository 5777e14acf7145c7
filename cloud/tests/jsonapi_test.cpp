/*
 * Checks how JSON:API replies become typed results, how records are written back as documents, and
 * which limits stop a reply that is too large, too deep or too slow. Many tests send a body
 * through a FakeCloud and the HTTP client into one of the readers; others call the parser, writer,
 * BuildMeter or ReplyBudget directly. The readers draw on one process-wide ReplyBudget, so tests
 * check that it is back at zero once a reading ends: a share left open would shrink what later
 * readings can use.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "cloud/cloud_image.hpp"
#include "cloud/decode.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/reply_budget.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/result_page.hpp"
#include "cloud/tests/run_sync.hpp"

namespace tavo::cloud::jsonapi {
namespace {

namespace asio = boost::asio;
using testing::FakeCloud;
using testing::FakeReply;
using testing::run_sync;

// The smallest record that shows where its parts come from: `id` is taken from the resource itself
// and `name` from its attributes.
struct Named {
    std::string id;
    std::string name;
};

// The reader hands over one flat object with the id and the attributes side by side, so the table
// looks both up in the same way. Both fields are Required: a resource without a name fails with
// "missing field `name`", which the failure table relies on.
base::Result<Named> decode_named(const Json& v) {
    static constexpr decode::Field<Named> kFields[] = {
        {"id", decode::Presence::Required,
         [](Named& n, const Json& j) -> base::Result<void> {
             TAVO_DECODE_INTO(n.id, decode::string(j));
             return {};
         }},
        {"name", decode::Presence::Required,
         [](Named& n, const Json& j) -> base::Result<void> {
             TAVO_DECODE_INTO(n.name, decode::string(j));
             return {};
         }},
    };
    return decode::read_record(v, kFields, "Named");
}

// Selects which of the four readers `outcome` runs, so that one table can compare how they judge
// the same body.
enum class Kind { Ack, Value, Record, List };

// What a reading gave, as one text: "ok", the JSON value, "a,b" names, or the error.
std::string outcome(FakeCloud& fake, int status, const std::string& body, Kind kind) {
    // The same route is scripted again on each call, so the tables depend on the latest reply
    // replacing the one before.
    fake.on("GET", "/reply", FakeReply::json(status, body));
    auto client = http::Client::build({}).value();
    return run_sync([&]() -> asio::awaitable<std::string> {
        http::Request request;
        request.url = boost::urls::url(boost::urls::parse_uri(fake.base_url() + "/reply").value());
        auto reply = co_await client.execute(std::move(request));
        // The prefix keeps a failure to send apart from a reader's error; no expected text begins
        // with it, so such a failure cannot pass as a result.
        if (!reply.ok()) co_return "send failed: " + reply.error().message();
        switch (kind) {
            case Kind::Ack: {
                auto r = co_await read_acknowledgement(std::move(*reply));
                co_return r.ok() ? std::string("ok") : r.error().display();
            }
            case Kind::Value: {
                auto r = co_await read_json_value(std::move(*reply));
                co_return r.ok() ? r.value().dump() : r.error().display();
            }
            case Kind::Record: {
                auto r = co_await read_record<Named>(std::move(*reply), &decode_named);
                co_return r.ok() ? r.value().id + ":" + r.value().name : r.error().display();
            }
            case Kind::List: {
                auto r = co_await read_list<Named>(std::move(*reply), &decode_named);
                if (!r.ok()) co_return r.error().display();
                std::string names = "[";
                for (const auto& n : r.value()) names += n.id + ":" + n.name + ";";
                co_return names + "]";
            }
        }
        // The four cases above all return. This covers a value outside the enum, because running
        // off the end of a coroutine that must give a value is undefined.
        co_return "";
    }());
}

TEST(JsonApiReading, FailureTableAndResultKinds) {
    FakeCloud fake;
    // The attributes carry an "id" of their own, "x", beside the resource's "1". The expected
    // "1:a" shows that the resource's id wins.
    const std::string one = R"({"data":{"type":"t","id":"1","attributes":{"name":"a","id":"x"}}})";
    // The third of the five resources has no name. The list reader must then refuse the whole
    // reply rather than drop that one and return four.
    const std::string five =
        R"({"data":[{"type":"t","id":"1","attributes":{"name":"a"}},)"
        R"({"type":"t","id":"2","attributes":{"name":"b"}},{"type":"t","id":"3","attributes":{}},)"
        R"({"type":"t","id":"4","attributes":{"name":"d"}},{"type":"t","id":"5","attributes":{"name":"e"}}]})";
    const std::string two = R"({"data":[{"type":"t","id":"1","attributes":{"name":"a"}},)"
                            R"({"type":"t","id":"2","attributes":{"name":"b"}}]})";
    const std::string not_found = R"({"errors":[{"status":"404","title":"Not found"}]})";
    struct Case {
        int status;
        std::string body;
        Kind kind;
        std::string expected;
    };
    // The status is judged before the body: an empty 500 is an API error, while an empty 200 is an
    // invalid body, except for an acknowledgement, which needs no data. An "errors" member makes
    // even a 200 an API error. The 422 body has a number where the error's status must be a
    // string, so it is kept as text. Null or absent data is an empty list but a missing record.
    // Columns count to the end of the text: `[1,2]` gives 5. The byte FF, invalid in UTF-8,
    // becomes U+FFFD.
    const std::vector<Case> cases = {
        {204, "", Kind::Ack, "ok"},
        {204, "", Kind::Value, "Invalid response body: Empty response body"},
        {204, "", Kind::Record, "Invalid response body: Empty response body"},
        {200, "", Kind::List, "Invalid response body: Empty response body"},
        {500, "", Kind::Ack, R"(API error: (500, Text("")))"},
        {404, not_found, Kind::Record,
         R"(API error: (404, JsonApi(errors: [{status: "404", title: "Not found"}])))"},
        {500, "Internal Server Error", Kind::Ack,
         R"(API error: (500, Text("Internal Server Error")))"},
        {422, R"({"errors":[{"status":422}]})", Kind::Ack,
         R"(API error: (422, Text("{\"errors\":[{\"status\":422}]}")))"},
        {200, R"({"errors":[]})", Kind::Ack, "API error: (200, JsonApi(errors: []))"},
        {200, "{}", Kind::Ack, "ok"},
        {200, "{}", Kind::Value, "Invalid response body: No data in response"},
        {200, "{}", Kind::Record, "Invalid response body: Document had no data"},
        {200, "{}", Kind::List, "[]"},
        {200, R"({"meta":{"n":1}})", Kind::Value, "Invalid response body: No data in response"},
        {200, R"({"data":null})", Kind::Record, "Invalid response body: Document had no data"},
        {200, R"({"data":null})", Kind::List, "[]"},
        {200, "[1,2]", Kind::Ack,
         "Invalid response body: JSON parsing error: data did not match any variant of untagged "
         "enum JsonApiDocument at line 1 column 5"},
        {200, R"({"data":5})", Kind::Ack,
         "Invalid response body: JSON parsing error: data did not match any variant of untagged "
         "enum JsonApiDocument at line 1 column 10"},
        {200, "{\"data\":", Kind::Ack, ""},  // the JSON reader's message, checked below
        {200, one, Kind::Record, "1:a"},
        {200, one, Kind::List, "[1:a;]"},
        {200, one, Kind::Value, R"({"id":"1","name":"a"})"},
        {200, two, Kind::Value, R"([{"id":"1","name":"a"},{"id":"2","name":"b"}])"},
        {200, two, Kind::List, "[1:a;2:b;]"},
        // Several resources for one record: only an array-form record could take them.
        {200, two, Kind::Record,
         "Invalid response body: JSON parsing error: invalid type: map, expected a string"},
        {200, five, Kind::List, "Invalid response body: JSON parsing error: missing field `name`"},
        {200, "{\"data\":{\"type\":\"t\",\"id\":\"1\",\"attributes\":{\"name\":\"a\xFF\"}}}",
         Kind::Record, "1:a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const std::string got = outcome(fake, c.status, c.body, c.kind);
        // An empty expected text marks the case whose wording comes from the JSON library; only
        // our prefix and the mention of a line are checked there.
        if (c.expected.empty()) {
            EXPECT_TRUE(got.starts_with("Invalid response body: JSON parsing error: ")) << got;
            EXPECT_NE(got.find("line 1"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.status << " " << c.body;
        }
    }
}

TEST(JsonApiReading, ReplyBodyThatCannotBeReadIsATransportError) {
    FakeCloud fake;
    FakeReply cut = FakeReply::json(200, std::string(5000, ' '));
    // The connection closes after the head, so the reply exists and can be dereferenced below. The
    // failure then has to surface as a failed request, not as an invalid body, although 10 blanks
    // would not parse either.
    cut.close_after = 10;
    fake.on("GET", "/cut", cut);
    auto client = http::Client::build({}).value();
    auto r = run_sync([&]() -> asio::awaitable<CloudResult<void>> {
        http::Request request;
        request.url = boost::urls::url(boost::urls::parse_uri(fake.base_url() + "/cut").value());
        auto reply = co_await client.execute(std::move(request));
        co_return co_await read_acknowledgement(std::move(*reply));
    }());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().display().starts_with("API request failed: error reading a body"))
        << r.error().display();
}

TEST(JsonApiReading, ResourceObjectsResolveIncludedRelationships) {
    // Each relationship covers one outcome: S1 is included and is expanded, A1 is included without
    // attributes and becomes an object with just its id, A9 is not included and becomes null in
    // its place in the array, and the null owner stays null.
    const auto parsed = parse_document(R"({
        "data": {"type": "asset_locations", "id": "L1", "attributes": {"path": "/p"},
                 "relationships": {"source": {"data": {"type": "sources", "id": "S1"}},
                                   "assets": {"data": [{"type": "assets", "id": "A1"},
                                                       {"type": "assets", "id": "A9"}]},
                                   "owner": {"data": null}}},
        "included": [{"type": "sources", "id": "S1", "attributes": {"name": "card"},
                      "relationships": {"source": {"data": {"type": "sources", "id": "S1"}}}},
                     {"type": "assets", "id": "A1", "attributes": {}}]})");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const auto& doc = std::get<DataDocument>(*parsed);
    const Json object = resource_object(doc, doc.data.front());
    // The included source's own "source" relationship was already followed: not again.
    EXPECT_EQ(object.dump(), R"({"assets":[{"id":"A1"},null],"id":"L1","owner":null,"path":"/p",)"
                             R"("source":{"id":"S1","name":"card"}})");
    // Without "included", relationships are not represented.
    const auto bare = parse_document(
        R"({"data":{"type":"t","id":"1","relationships":{"r":{"data":{"type":"x","id":"2"}}}}})");
    const auto& bare_doc = std::get<DataDocument>(*bare);
    EXPECT_EQ(resource_object(bare_doc, bare_doc.data.front()).dump(), R"({"id":"1"})");
}

TEST(JsonApiWriting, DocumentsAreWrittenByteForByte) {
    RecordModel location;
    location.type = "asset_locations";
    location.id = "0b9f6d2e-0000-4000-8000-000000000001";
    // An ordered object keeps the order of insertion, which a comparison byte for byte needs:
    // "path" has to come out before "flag".
    location.written = OrderedJson::object();
    location.written["path"] = "/Photos/Wedding\n\xC3\xA9t\xC3\xA9";
    // This and "source" below must not appear among the attributes. The id already stands on the
    // resource, and "source" is also the name of a relationship, which takes its place.
    location.written["id"] = "ignored";
    location.written["source"] = "removed";
    location.written["flag"] = std::string("\x01", 1);
    OrderedJson source_written = OrderedJson::object();
    source_written["id"] = "S";
    source_written["name"] = "card";
    // A related record given with its written fields is named under "relationships" and also added
    // to "included", again without its id among the attributes. The final false makes "data" a
    // single object.
    location.relationships.push_back(
        RelationshipField{"source", {Related{"sources", "S", source_written}}, false});
    EXPECT_EQ(
        write_document(document_from_record(location)),
        R"({"data":{"type":"asset_locations","id":"0b9f6d2e-0000-4000-8000-000000000001",)"
        R"("attributes":{"path":"/Photos/Wedding\n)"
        "\xC3\xA9t\xC3\xA9"
        R"(","flag":"\u0001"},"relationships":{"source":{"data":{"type":"sources","id":"S"}}}},)"
        R"("included":[{"type":"sources","id":"S","attributes":{"name":"card"}}]})");

    RecordModel project;
    project.type = "projects";
    project.id = "P";
    // Related records without written fields are named by type and id alone, and no "included"
    // member appears. The final true makes "data" an array. The empty "attributes" object is still
    // written.
    project.relationships.push_back(
        RelationshipField{"asset_locations",
                          {Related{"asset_locations", "A", std::nullopt},
                           Related{"asset_locations", "B", std::nullopt}},
                          true});
    EXPECT_EQ(write_document(document_from_records({project})),
              R"({"data":[{"type":"projects","id":"P","attributes":{},"relationships":)"
              R"({"asset_locations":{"data":[{"type":"asset_locations","id":"A"},)"
              R"({"type":"asset_locations","id":"B"}]}}}]})");
    EXPECT_EQ(write_document(document_from_records({})), R"({"data":[]})");
}

// Replies nobody expects: each is refused as a bad response that names the bound it broke,
// or, for an error reply, read only up to its preview.
TEST(JsonApiReading, RepliesPastTheirBoundsAreRefusedSayingWhich) {
    FakeCloud fake;
    // 100000 arrays inside one another take only 200000 bytes, so the size bound does not catch
    // them. The depth limit of 256 has to, before a recursive reader uses up its stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string in_attributes =
        R"({"data":{"type":"t","id":"1","attributes":{"name":)" + deep + "}}}";
    struct Case {
        int status;
        std::string body;
        Kind kind;
        std::string expected;
    };
    // A successful reply past a limit is an invalid body, but an error reply keeps its status and
    // falls back to text. That text is a preview: of the 1 MiB of x, 16384 characters remain. The
    // repeated "id" is refused instead of letting one of the two values win silently.
    const std::vector<Case> cases = {
        {200, in_attributes, Kind::Record,
         "Invalid response body: JSON parsing error: JSON nested too deep: more than 256 levels"},
        {200, in_attributes, Kind::List,
         "Invalid response body: JSON parsing error: JSON nested too deep: more than 256 levels"},
        {200, R"({"data":{"type":"t","id":"1","id":"2"}})", Kind::Record,
         R"(Invalid response body: JSON parsing error: duplicate member "id")"},
        {500, R"({"errors":[{"status":"500","meta":)" + deep + "}]}", Kind::Ack,
         R"(API error: (500, Text("{\"errors\":[{\"status\":\"500\",\"meta\":[[[)"},
        {503, std::string(1 << 20, 'x'), Kind::Ack,
         "API error: (503, Text(\"" + std::string(16 << 10, 'x') + "\"))"},
    };
    for (const auto& c : cases) {
        const std::string got = outcome(fake, c.status, c.body, c.kind);
        // An expected text ending in "[[[" is compared as a beginning only, since the preview goes
        // on with thousands of brackets. The 17 KiB limit leaves 1 KiB above the 16 KiB preview
        // for the wrapping and the escaped quotes.
        if (c.expected.ends_with("[[[")) {
            EXPECT_TRUE(got.starts_with(c.expected)) << got.substr(0, 200);
            EXPECT_LE(got.size(), std::size_t{17} << 10);
        } else {
            EXPECT_EQ(got, c.expected) << c.status << " " << c.body.substr(0, 80);
        }
    }

    // A page past the most any reply may carry is refused at its head, unread.
    FakeReply huge = FakeReply::json(200, R"({"data":[)" + std::string(65536, ' '));
    // One byte over the limit: 16 x 1048576 + 1 = 16777217, against the 16777216 named in the
    // message.
    huge.huge_length = (std::uint64_t{16} << 20) + 1;
    fake.on("GET", "/huge", huge);
    auto client = http::Client::build({}).value();
    const std::string refused = run_sync([&]() -> asio::awaitable<std::string> {
        http::Request request;
        request.url = boost::urls::url(boost::urls::parse_uri(fake.base_url() + "/huge").value());
        auto reply = co_await client.execute(std::move(request));
        if (!reply.ok()) co_return reply.error().message();
        auto r = co_await read_acknowledgement(std::move(*reply));
        co_return r.ok() ? std::string("ok") : r.error().display();
    }());
    EXPECT_EQ(refused, "Invalid response body: reply too large: more than 16777216 bytes");
}

// `count` pieces made by `piece`, joined by commas, inside `head` and `tail`, as long as
// the whole stays under `bound` bytes.
std::string dense(const std::string& head, const std::string& tail, std::size_t bound,
                  const std::function<std::string(std::size_t)>& piece) {
    std::string text = head;
    for (std::size_t n = 0;; ++n) {
        // The comma is counted with its piece, so the size test covers exactly what would be
        // added. It also makes the text grow from the second round on even for an empty piece, so
        // the loop ends.
        std::string next = (n > 0 ? "," : "") + piece(n);
        if (text.size() + next.size() + tail.size() >= bound) break;
        text += next;
    }
    return text + tail;
}

// Replies just under a results page's bound, shaped to make the reader build and walk as
// much as they can: each is read into records, or refused as too large, in time linear
// in its length and within what its bytes allow. A page as the service sends it is read.
TEST(JsonApiReading, RepliesShapedToBuildMoreThanTheirBytesAreRefused) {
    // Staying 1024 bytes under the limit means that the length of the text cannot be the reason
    // for a refusal; it has to come from what the reply builds.
    const std::size_t bound = kMaxDocumentBytes - 1024;
    // The names differ (r0, r1, r2 and so on) but all point to the same image, so one small
    // included record would be built again under each name.
    const auto relationship_name = [](std::size_t n) {
        return fmt::format(R"("r{}":{{"data":{{"type":"images","id":"1"}}}})", n);
    };
    // One identifier of some 20 bytes, repeated, names an included record with an array in its
    // attributes; each mention would add another full copy of it.
    const auto identifier = [](std::size_t) { return std::string(R"({"type":"t","id":"1"})"); };
    const auto resource = [](std::size_t n) {
        return fmt::format(R"({{"type":"images","id":"{}"}})", n);
    };
    struct Case {
        std::string name;
        std::string body;
        bool read;
    };
    const std::vector<Case> cases = {
        {"one image with a relationship under every name",
         dense(R"({"data":[{"type":"images","id":"1","relationships":{)",
               R"(}}],"included":[{"type":"images","id":"1"}]})", bound, relationship_name),
         false},
        {"identifiers all naming one included record",
         dense(R"({"data":[{"type":"images","id":"1","relationships":{"a":{"data":[)",
               R"(]}}}],"included":[{"type":"t","id":"1","attributes":{"x":[1,2,3]}}]})", bound,
               identifier),
         false},
        {"minimal resources in data", dense(R"({"data":[)", "]}", bound, resource), false},
        {"minimal records in included", dense(R"({"data":[],"included":[)", "]}", bound, resource),
         false},
        {"a page of 500 images as the service sends them", testing::cloud_image_page_json(500, 5),
         true},
        {"the most images a page under its bound holds", testing::cloud_image_page_json(2200, 5),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.body.size(), kMaxDocumentBytes);
        const auto started = std::chrono::steady_clock::now();
        // The allowance follows from the length of the body. The same meter is charged by the
        // parsing and by the conversion to records, so the two together have to stay within it.
        BuildMeter meter = BuildMeter::for_reply(c.body.size());
        auto document = parse_document(c.body, meter);
        std::string outcome = "read";
        if (!document.ok()) {
            outcome = document.error().message();
        } else {
            // A document can parse within its allowance and still exceed it here, where
            // relationships are expanded. Either step may therefore give the "reply too large"
            // outcome.
            auto images = list_from_document<CloudImage>(
                std::get<DataDocument>(std::move(*document)), &read_cloud_image, &meter);
            if (!images.ok()) outcome = images.error().display();
        }
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.read) {
            EXPECT_EQ(outcome, "read");
        } else {
            EXPECT_NE(outcome.find("reply too large"), std::string::npos) << outcome;
        }
        // The meter may pass its allowance by up to 1 MiB before the reading stops, but not by
        // more.
        EXPECT_LE(meter.built(), meter.allowed() + (std::size_t{1} << 20));
        // Sanitizers slow the reading tenfold; a reply that walked quadratically takes minutes.
        EXPECT_LT(took, std::chrono::seconds(20));
    }
}

// A conversion whose caller has gone stops at its next look at the stop.
TEST(JsonApiReading, AConversionEndsOnceItsCallerIsGone) {
    const std::string page = testing::cloud_image_page_json(500, 5);
    // The flag is already set when parsing begins, so the first look at it has to end the work.
    // The page itself is one that reads well when nobody stops it, so the error can come only from
    // the flag.
    auto stop = std::make_shared<std::atomic<bool>>(true);
    BuildMeter meter = BuildMeter::for_reply(page.size(), stop);
    auto document = parse_document(page, meter);
    ASSERT_FALSE(document.ok());
    EXPECT_EQ(document.error().message(), "the reply's reading was stopped");
}

// A repeated relationship name is passed over, and the names after it still followed.
TEST(JsonApiReading, ARelationshipNameFollowedAboveIsSkippedAndTheRestResolved) {
    const auto parsed = parse_document(R"({
        "data": {"type": "a", "id": "1",
                 "relationships": {"next": {"data": {"type": "a", "id": "2"}}}},
        "included": [{"type": "a", "id": "2", "attributes": {},
                      "relationships": {"another": {"data": {"type": "b", "id": "3"}},
                                        "next": {"data": {"type": "a", "id": "2"}},
                                        "other": {"data": {"type": "b", "id": "3"}}}},
                     {"type": "b", "id": "3", "attributes": {"k": 1}}]})");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const auto& doc = std::get<DataDocument>(*parsed);
    // Names, not records, are what is remembered on the way down: "next" led to record 2, so its
    // own "next" is left out, which breaks the loop. Record 3 is expanded twice because it is
    // reached under two names.
    EXPECT_EQ(
        resource_object(doc, doc.data.front()).dump(),
        R"({"id":"1","next":{"another":{"id":"3","k":1},"id":"2","other":{"id":"3","k":1}}})");
}

// A share starts empty and grows as its reply needs: a growth that does not fit waits for
// other shares to give some back, and no share grows past a quarter of the budget.
TEST(ReplyBudgetTest, SharesGrowAsTheyNeedAndNoneTakesMoreThanAQuarter) {
    ReplyBudget budget(100);
    EXPECT_EQ(budget.share_limit(), 25u);
    std::vector<ReplyBudget::Share> full;
    // Four shares of 25 use up the budget of 100 exactly, so a further share can get nothing until
    // one of them gives some back.
    for (int n = 0; n < 4; ++n) {
        full.push_back(budget.open());
        ASSERT_TRUE(full.back().grow_blocking(25).ok());
    }
    EXPECT_EQ(budget.in_use(), 100u);
    // This share stands at its limit of 25, so waiting could not help: the growth has to fail at
    // once. Had it waited for room, this blocking call would hang the test.
    const auto past = full.front().grow_blocking(1);
    ASSERT_FALSE(past.ok());
    EXPECT_TRUE(past.error().message().starts_with("reply too large")) << past.error().message();

    asio::io_context io;
    std::vector<std::string> order;
    auto waiting = budget.open();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto grown = co_await waiting.grow(10);
            order.push_back(grown.ok() ? "grown " + std::to_string(budget.in_use()) : "failed");
        },
        asio::detached);
    // Gives the coroutine time to reach its wait. An empty `order` afterwards shows that `grow` is
    // suspended, neither granted nor failed.
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(order.empty());
    // Shrinking from 25 to 5 frees 20 and the waiting share takes 10 of them, so 100 - 20 + 10 =
    // 90 is in use when it resumes.
    full.front().shrink_to(5);
    // A context that has run out of work is stopped, and its next run would return at once without
    // this.
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(order, std::vector<std::string>{"grown 90"});
    full.clear();
    waiting.release();
    EXPECT_EQ(budget.in_use(), 0u);
    // A request beyond the limit of a share is cut down to it: 1000 asked, 25 given.
    EXPECT_EQ(run_sync(budget.take(1000)).bytes(), 25u);
}

// Keeps the resolved object as text, so that a test can look into nested relationships without a
// record type for them.
base::Result<std::string> dumped(const Json& v) { return v.dump(); }

// A reply read from the wire into its records, through the budget every reply shares.
template <typename R>
CloudResult<std::vector<R>> listed(FakeCloud& fake, const std::string& body, Decoder<R> decode) {
    fake.on("GET", "/listed", FakeReply::json(200, body));
    auto client = http::Client::build({}).value();
    return run_sync([&]() -> asio::awaitable<CloudResult<std::vector<R>>> {
        http::Request request;
        request.url = boost::urls::url(boost::urls::parse_uri(fake.base_url() + "/listed").value());
        auto reply = co_await client.execute(std::move(request));
        // A failure to send is wrapped as a CloudApiError, so the caller gets one error type for
        // sending and reading.
        if (!reply.ok()) co_return CloudApiError::middleware(std::move(reply).error());
        co_return co_await read_list<R>(std::move(*reply), decode);
    }());
}

// A results page of as many images as the engine asks for, as the service sends them, fits
// in one reply's share: its text and all it builds.
TEST(JsonApiReading, AFullResultsPageFitsInOneRepliesShare) {
    FakeCloud fake;
    const std::string page = testing::cloud_image_page_json(500, 5);
    auto read = listed<CloudImage>(fake, page, &read_cloud_image);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read.value().size(), 500u);
    // The share has to be given back once the records are built, even though the records
    // themselves live on.
    EXPECT_EQ(ReplyBudget::shared().in_use(), 0u);
}

// A small compound document as the service sends it: images naming their faces, each face
// naming its person, who names the faces back. It builds several times its bytes, which
// at 5 KB is nothing; it is read whole.
TEST(JsonApiReading, ASmallCompoundDocumentIsRead) {
    std::string data;
    std::string included;
    for (int image = 0; image < 6; ++image) {
        std::string faces;
        for (int f = 0; f < 3; ++f) {
            // Faces are numbered across images: face 1 of image 2 is 2 * 3 + 1 = 7. Even faces
            // belong to person 0 and odd ones to person 1, so each person names 9 of the 18.
            const int face = image * 3 + f;
            faces += fmt::format(R"({}{{"type":"faces","id":"f{}"}})", f ? "," : "", face);
            // Each face ends with a comma because the people follow it in the same array; the
            // comma between the two people is written in their own loop.
            included += fmt::format(
                R"({{"type":"faces","id":"f{}","attributes":{{"bbox":{{"xmin":0.1,"xmax":0.3,)"
                R"("ymin":0.2,"ymax":0.5}},"eyes-open":0.9,"smile":0.4}},"relationships":)"
                R"({{"person":{{"data":{{"type":"people","id":"p{}"}}}}}}}},)",
                face, face % 2);
        }
        data += fmt::format(
            R"({}{{"type":"images","id":"i{}","attributes":{{"file-name":"IMG_{:04}.JPG",)"
            R"("status":"processed"}},"relationships":{{"faces":{{"data":[{}]}}}}}})",
            image ? "," : "", image, image, faces);
    }
    for (int person = 0; person < 2; ++person) {
        std::string faces;
        // The first face of a person is 0 or 1, so `face > 1` puts a comma before all but the
        // first.
        for (int face = person; face < 18; face += 2)
            faces += fmt::format(R"({}{{"type":"faces","id":"f{}"}})", face > 1 ? "," : "", face);
        included +=
            fmt::format(R"({}{{"type":"people","id":"p{}","attributes":{{"name":"Guest {}"}},)"
                        R"("relationships":{{"faces":{{"data":[{}]}}}}}})",
                        person ? "," : "", person, person, faces);
    }
    const std::string body = R"({"data":[)" + data + R"(],"included":[)" + included + "]}";
    ASSERT_GT(body.size(), 4000u);
    ASSERT_LT(body.size(), 6000u);

    FakeCloud fake;
    auto read = listed<std::string>(fake, body, &dumped);
    ASSERT_TRUE(read.ok()) << read.error().display();
    ASSERT_EQ(read.value().size(), 6u);
    const Json first = Json::parse(read.value().front());
    ASSERT_EQ(first["faces"].size(), 3u);
    // Image 0 leads to face 0 and that to person 0. The person's own "faces" would lead back to
    // face 0, but that name was already followed from the image, so the expansion ends there.
    EXPECT_EQ(first["faces"][0]["person"]["name"], "Guest 0");
    EXPECT_EQ(ReplyBudget::shared().in_use(), 0u);
}

// A reply that trickles holds of the budget only what it sent, so other replies are read
// meanwhile; once past its first seconds below the floor rate, it is ended as a stall.
TEST(JsonApiReading, ATricklingReplyHoldsOnlyWhatItSentAndEndsAsAStall) {
    FakeCloud fake;
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "declared");
        FakeReply trickle = FakeReply::json(200, std::string(512, ' '));
        // 15 MiB lies below the 16 MiB limit, so the reply is not refused at its head. A reader
        // that set aside the declared length at once would show up in `held` as 15 MiB.
        trickle.huge_length = std::uint64_t{15} << 20;
        trickle.chunked = chunked;
        trickle.trickle_every = std::chrono::milliseconds(100);
        fake.on("GET", "/trickle", trickle);
        fake.on("GET", "/quick", FakeReply::json(200, R"({"data":null})"));
        auto client = http::Client::build({}).value();
        const auto started = std::chrono::steady_clock::now();
        // Stays empty if the reading has not ended when the context stops running, which is
        // checked before the text is looked at.
        std::optional<std::string> trickled;
        std::vector<std::uint64_t> held;
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                http::Request request;
                request.url =
                    boost::urls::url(boost::urls::parse_uri(fake.base_url() + "/trickle").value());
                auto reply = co_await client.execute(std::move(request));
                auto read = co_await read_acknowledgement(std::move(*reply));
                trickled = read.ok() ? "read" : read.error().display();
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (int n = 0; n < 3; ++n) {
                    asio::steady_timer pause(co_await asio::this_coro::executor,
                                             std::chrono::seconds(1));
                    co_await pause.async_wait(asio::use_awaitable);
                    // Sampled before the quick request is sent, so the figure is what the
                    // trickling reply holds by itself.
                    held.push_back(ReplyBudget::shared().in_use());
                    http::Request request;
                    request.url = boost::urls::url(
                        boost::urls::parse_uri(fake.base_url() + "/quick").value());
                    auto reply = co_await client.execute(std::move(request));
                    auto read = co_await read_acknowledgement(std::move(*reply));
                    EXPECT_TRUE(read.ok());
                }
            },
            asio::detached);
        // Returns as soon as both coroutines are done, so `took` measures the time to the stall;
        // the 40 s only keep a reading that does not end from blocking the test.
        io.run_for(std::chrono::seconds(40));
        ASSERT_TRUE(trickled.has_value());
        EXPECT_TRUE(trickled->starts_with("API request timed out: reply stalled")) << *trickled;
        const auto took = std::chrono::steady_clock::now() - started;
        // Both sides matter: ending before the grace time would punish a reply that is merely slow
        // to start, and ending long after it would mean the floor rate is not enforced.
        EXPECT_GE(took, kStallGrace);
        EXPECT_LT(took, kStallGrace + std::chrono::seconds(10));
        ASSERT_EQ(held.size(), 3u);
        for (const auto bytes : held) EXPECT_LT(bytes, std::uint64_t{1} << 20);
    }
}

}  // namespace
}  // namespace tavo::cloud::jsonapi
