// One photo's register, conditional PUT and confirm against a fake cloud service and a
// fake object store on 127.0.0.1: the requests on the wire, the retry table, the marking
// of the photo, and that no signed address reaches a log record or an error text.
#include "engine/scan/project/cloud/upload_protocol.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/stop.hpp"
#include "base/log.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/run_sync.hpp"
#include "query/tests/test_db.hpp"

namespace tavo::engine::scan::project::cloud::upload_protocol_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using query::testing::lit;
using query::testing::TestDb;
using ::tavo::cloud::testing::FakeCloud;
using ::tavo::cloud::testing::FakeReply;
using ::tavo::cloud::testing::run_sync;
using ::tavo::cloud::testing::SeenRequest;
using Level = base::log::Level;

// The query of the signed addresses in these tests. Log records and error texts are searched for
// it, so it must not occur in them for another reason.
constexpr const char* kSecret = "X-Sig=s3cr3t";
const base::Uuid kPhoto = base::Uuid::parse("00000001-0000-4000-8000-000000000007").value();
// The project's id at the service, used in the request paths. The photo's row belongs to local
// project 1, which has a different id.
const base::Uuid kCloudProject = base::Uuid::parse("0000000c-0000-4000-8000-000000000001").value();

// Checks where a query ends and what is kept around it, as error texts quote addresses inside
// other text.
TEST(RedactQuery, EveryQueryIsReplacedUpToItsEnd) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A query runs from its "?" to white space, a quote or a closing bracket, and those are kept.
    // A second "?" belongs to the same query, so "a?b?c d" gives one replacement. A bare "?" at
    // the end is replaced too. Signatures quoted without a "?" end at the "&" or "<" that follows
    // them.
    const Case cases[] = {
        {"?a=b c", "?<redacted> c"},
        {"PUT https://s.test/k?X-Sig=1&e=2", "PUT https://s.test/k?<redacted>"},
        {"\"https://a/b?x=1\" and 'https://c/d?y=2'",
         "\"https://a/b?<redacted>\" and 'https://c/d?<redacted>'"},
        {"(url https://a/b?x=1) end", "(url https://a/b?<redacted>) end"},
        {"first?a=1\nsecond?b=2", "first?<redacted>\nsecond?<redacted>"},
        {"a?b?c d", "a?<redacted> d"},
        {"no query here", "no query here"},
        {"ends with ?", "ends with ?<redacted>"},
        {"", ""},
        // A store's error text quoting the signature with no "?" before it.
        {"<CanonicalQueryString>X-Amz-Signature=ab12cd&amp;x=1</CanonicalQueryString>",
         "<CanonicalQueryString>X-Amz-Signature=<redacted>&amp;x=1</CanonicalQueryString>"},
        {"<SignatureProvided>ab12cd</SignatureProvided>",
         "<SignatureProvided><redacted></SignatureProvided>"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_query(c.in), c.out) << c.in;
}

TEST(Registration, CaptureTimeIsUtcWithItsFractionAndLeftOutWhenUnknown) {
    PreparedPreview preview;
    preview.asset_id = kPhoto;
    preview.file_name = "IMG_1.JPG";
    // Nine bytes of any content: the registration reports the length of the JPEG, checked as 9
    // below.
    preview.jpeg.assign(9, 0);
    // The text names no time zone and comes out with +00:00, unshifted. The fraction keeps its
    // three digits, and a time without one is written without one.
    preview.capture_time = base::parse_timestamp("2024-05-01 10:20:30.120").value();
    auto r = registration_for(preview);
    EXPECT_EQ(r.capture_time, "2024-05-01T10:20:30.120+00:00");
    EXPECT_EQ(r.exif_json, "{}");
    EXPECT_EQ(r.size_bytes, 9u);
    preview.capture_time = base::parse_timestamp("2024-05-01 10:20:30").value();
    EXPECT_EQ(registration_for(preview).capture_time, "2024-05-01T10:20:30+00:00");
    preview.capture_time.reset();
    // An unknown time must be absent and not an empty text, so that the request can leave the
    // attribute out.
    EXPECT_FALSE(registration_for(preview).capture_time);
}

// Runs uploads with a real session against two local servers: `cloud` answers the registration and
// the confirmation, `store` takes the PUT. Tests script the answers, run an upload, then look at
// the requests, the log, the photo's status and the kept registration.
class UploadProtocol : public ::testing::Test {
  protected:
    void SetUp() override {
        db.project(1, ", project_type", ", 1");
        // Status 6 lacks bit 16, the one a confirmed upload adds. A photo still at 6 was therefore
        // not marked.
        db.exec(
            fmt::format("INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, 6, "
                        "'/p/IMG_1.JPG')",
                        kPhoto.to_simple(), lit(1)));
        store.act_as_object_store();
        // The session has a token, so the absence of an authorization header on the PUT really
        // says something.
        auth.set({"tok", "1", "user"});
        const std::string base = cloud.base_url();
        auto session = ::tavo::cloud::Session::create(
            boost::urls::url(boost::urls::parse_uri(base).value()), auth, std::nullopt);
        ASSERT_TRUE(session.ok()) << session.error().chain();
        api = std::make_shared<const ::tavo::cloud::Session>(std::move(*session));
        // Short pauses keep the failing cases quick. The one second for a PUT is also quoted in
        // the error text the retry table expects.
        timings.retry_delay = 10ms;
        timings.making_retry_floor = 1ms;
        timings.put_limit = 1s;
        // Answers that nobody scripted otherwise: a registration with an address, a plain confirm.
        cloud.on("POST", images_path(), FakeReply::json(200, registered({"k1"})));
        cloud.on("POST", images_path() + "uploaded", FakeReply::empty(200));
    }

    static std::string images_path() {
        return fmt::format("/api/cloud-projects/{}/images/", kCloudProject.to_hyphenated());
    }
    // The address the service would hand out: the store, the key, and the secret as its query.
    std::string address(const std::string& key) const {
        return fmt::format("{}/store/{}?{}", store.base_url(), key, kSecret);
    }
    // A registration reply naming the photo with the address of `keys[0]`, or none.
    std::string registered(std::vector<std::string> keys) const {
        // Without a key the attribute is missing altogether, which is the reply the upload must
        // refuse as having no address.
        Json attributes = Json::object();
        if (!keys.empty()) attributes["upload-url"] = address(keys[0]);
        return Json{{"data", Json::array({{{"type", "images"},
                                           {"id", kPhoto.to_hyphenated()},
                                           {"attributes", attributes}}})}}
            .dump();
    }
    static PreparedPreview preview() {
        PreparedPreview p;
        p.asset_id = kPhoto;
        p.file_name = "IMG_1.JPG";
        p.capture_time = base::parse_timestamp("2024-05-01 10:20:30.120").value();
        p.exif = Json{{"Make", "Canon"}, {"FNumber", Json::array({28, 10})}};
        // Eleven bytes: two, the seven letters of "preview", and two more. The 11 comes back as
        // size-bytes, content-length, the upload's result and part of an error text.
        p.jpeg = {0xFF, 0xD8, 'p', 'r', 'e', 'v', 'i', 'e', 'w', 0xFF, 0xD9};
        return p;
    }
    // Runs the upload to its end on the calling thread, without a stop token. The preview is built
    // anew each time, since an upload takes it over.
    base::Result<std::uint64_t> upload() {
        return run_sync(upload_image(preview(), api, kCloudProject, db.pool(), timings));
    }

    std::vector<SeenRequest> seen(const FakeCloud& server, const std::string& method,
                                  const std::string& path) const {
        std::vector<SeenRequest> out;
        for (auto& r : server.requests()) {
            // The query is cut off before comparing, so `path` must be given without one. The rest
            // must match in full.
            const auto target = r.target.substr(0, r.target.find('?'));
            if (r.method == method && target == path) out.push_back(r);
        }
        return out;
    }
    // The confirmation's path starts with the same text, but a full match keeps it out of this
    // count.
    std::size_t registers() const { return seen(cloud, "POST", images_path()).size(); }
    std::size_t confirms() const { return seen(cloud, "POST", images_path() + "uploaded").size(); }
    // Counts PUTs to any key, so a second address after a new registration is included.
    std::size_t puts() const {
        std::size_t n = 0;
        for (auto& r : store.requests()) n += r.method == "PUT" ? 1 : 0;
        return n;
    }
    std::size_t records(Level level, const std::string& message) const {
        std::size_t n = 0;
        // Level and text must both match exactly. Tests that count more than once empty the
        // capture in between or count on from earlier records.
        for (const auto& r : capture.sink().records())
            n += r.level == level && r.message == message;
        return n;
    }
    std::int64_t status() {
        return db.integer(
            fmt::format("SELECT status FROM assets WHERE id = x'{}'", kPhoto.to_simple()));
    }
    // No signed address with its query in any record or in the error.
    void expect_no_secret(const std::string& error_text = "") const {
        // Looks at the error text, then at the message and the field values of the records
        // captured since the capture was last cleared.
        EXPECT_EQ(error_text.find(kSecret), std::string::npos) << error_text;
        for (const auto& r : capture.sink().records()) {
            EXPECT_EQ(r.message.find(kSecret), std::string::npos) << r.message;
            for (const auto& [name, value] : r.fields)
                EXPECT_EQ(value.find(kSecret), std::string::npos) << name << "=" << value;
        }
    }

    // Mutable because the const helpers read the records through it. Being the first member, it is
    // in place before the servers and the database are built.
    mutable base::log::ScopedCapture capture{Level::Trace};
    TestDb db;
    FakeCloud cloud;
    FakeCloud store;
    ::tavo::cloud::AuthStore auth;
    std::shared_ptr<const ::tavo::cloud::CloudApi> api;
    // Passed along with each upload, so a test can change a value before it starts one.
    CloudTimings timings;
};

// The plain way through: one registration, one PUT, one confirmation, then the mark on the photo.
TEST_F(UploadProtocol, RegistersPutsConfirmsAndMarksThePhoto) {
    auto r = upload();
    ASSERT_TRUE(r.ok()) << r.error().chain();
    // The result is the number of bytes sent, 11.
    EXPECT_EQ(*r, preview().jpeg.size());

    const auto reg = seen(cloud, "POST", images_path());
    ASSERT_EQ(reg.size(), 1u);
    // Compared as parsed JSON, so the order of the keys does not matter.
    EXPECT_EQ(Json::parse(reg[0].body),
              Json::parse(fmt::format(
                  R"({{"data":[{{"type":"images","id":"{}","attributes":{{"file-name":"IMG_1.JPG",)"
                  R"("capture-time":"2024-05-01T10:20:30.120+00:00",)"
                  R"("exif":{{"FNumber":[28,10],"Make":"Canon"}},"size-bytes":11}}}}]}})",
                  kPhoto.to_hyphenated())));

    const auto put = store.requests();
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].method, "PUT");
    // The query must arrive as the service gave it, because a changed one would no longer match
    // its signature.
    EXPECT_EQ(put[0].target, fmt::format("/store/k1?{}", kSecret));
    EXPECT_EQ(put[0].header("content-type"), "image/jpeg");
    EXPECT_EQ(put[0].header("content-length"), "11");
    // Asks the store to take the object only if there is none under this key. One that is there
    // already gives a 412, which the upload counts as done.
    EXPECT_EQ(put[0].header("if-none-match"), "*");
    // The signed address is what lets the upload in. The token belongs to the service and must not
    // be sent to the store.
    EXPECT_FALSE(put[0].has_header("authorization"));
    const auto jpeg = preview().jpeg;
    EXPECT_EQ(put[0].body, std::string(jpeg.begin(), jpeg.end()));

    const auto confirm = seen(cloud, "POST", images_path() + "uploaded");
    ASSERT_EQ(confirm.size(), 1u);
    // The confirmation names the photo by its id and sends empty attributes.
    EXPECT_EQ(
        Json::parse(confirm[0].body),
        Json::parse(fmt::format(R"({{"data":[{{"type":"images","id":"{}","attributes":{{}}}}]}})",
                                kPhoto.to_hyphenated())));

    EXPECT_EQ(status(), 6 | 16);  // the stored bits stay, CLOUD_UPLOADED is added
    EXPECT_EQ(records(Level::Info, "Registered image"), 1u);
    EXPECT_EQ(records(Level::Info, "Preview PUT finished"), 1u);
    EXPECT_EQ(records(Level::Info, "Confirmed uploads"), 1u);
    EXPECT_EQ(records(Level::Debug, "Marked assets as CLOUD_UPLOADED"), 1u);
    for (const auto& rec : capture.sink().records()) {
        if (rec.message != "Preview PUT finished") continue;
        // Read by position, so the order of the record's fields matters to this test, not just
        // their names.
        EXPECT_EQ(rec.fields[1], (std::pair<std::string, std::string>{"outcome", "Stored"}));
        EXPECT_EQ(rec.fields[2], (std::pair<std::string, std::string>{"bytes", "11"}));
    }
    expect_no_secret();
}

TEST_F(UploadProtocol, WithoutCaptureTimeTheRegistrationLeavesItOutAndA4xxFailsAtOnce) {
    // A 422 says the request itself is refused, so asking again would not help. The 503 and 429 of
    // the later tests are repeated.
    cloud.on("POST", images_path(),
             FakeReply::json(422, R"({"errors":[{"detail":"capture-time"}]})"));
    auto p = preview();
    p.capture_time.reset();
    // Without a name the outer error falls back to the photo's id, and the inner one says that
    // there is no name.
    p.file_name.clear();
    auto r = run_sync(upload_image(std::move(p), api, kCloudProject, db.pool(), timings));
    ASSERT_FALSE(r.ok());
    // A photo without a file name is named by its id.
    EXPECT_EQ(r.error().message(), "uploading " + kPhoto.to_hyphenated());
    // Errors come in two layers: the outer names the photo, the cause names the step that failed.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(),
              fmt::format("registering image {} (no file name)", kPhoto.to_hyphenated()));
    ASSERT_EQ(registers(), 1u);
    // The key itself must be missing; a null value would fail this check.
    EXPECT_FALSE(
        Json::parse(seen(cloud, "POST", images_path())[0].body)["data"][0]["attributes"].contains(
            "capture-time"));
    EXPECT_EQ(records(Level::Warn, "Register failed; retrying"), 0u);
    EXPECT_EQ(puts(), 0u);
    // The photo is marked after a confirmation, and this upload did not get that far.
    EXPECT_EQ(status(), 6);
}

// The retry table: each row scripts the service and the store, then counts the requests
// and warnings and reads the outcome.
TEST_F(UploadProtocol, RetryTable) {
    // An empty list of replies leaves the default in place: a store that takes the object, or a
    // confirmation with 200. When a list is used up, its last reply goes on answering, so a single
    // 503 serves six registrations.
    struct Row {
        std::string name;
        std::vector<FakeReply> register_replies;
        std::vector<FakeReply> put_replies;  // for /store/k1; k2 is a plain store
        std::vector<FakeReply> confirm_replies;
        std::string error;  // empty: uploaded
        std::size_t registers, puts, confirms;
        // The three steps count warnings differently. Six failed registrations give five, because
        // the last one ends the tries without a warning, while three failed PUTs or confirmations
        // give three.
        std::size_t register_warnings, put_warnings, confirm_warnings;
    };
    // Two keys, so a second registration can lead to an address for which no failure is scripted.
    const auto ok_reg = FakeReply::json(200, registered({"k1"}));
    const auto fresh_reg = FakeReply::json(200, registered({"k2"}));
    const auto id = kPhoto.to_hyphenated();
    // A store that takes the upload and never answers.
    auto stall = FakeReply::empty(200);
    // Far beyond the one second a PUT may take, so the upload's own limit ends each try and not
    // the answer.
    stall.delay = 60s;
    // Not every failure is a retry. A 403 on the PUT leads to one new registration without a
    // warning: with k2 as the fresh address the second PUT is stored, with k1 again it meets the
    // same 403 and the upload gives up. A confirmation that answers 200 but lists the photo as
    // missing has failed, and is not repeated.
    const std::vector<Row> rows = {
        {"register 503, 503, 200",
         {FakeReply::json(503, "{}"), FakeReply::json(503, "{}"), ok_reg},
         {},
         {},
         "",
         3,
         1,
         1,
         2,
         0,
         0},
        // A 503 shows the service did not take it: five more tries, each logged.
        {"register 503 every time",
         {FakeReply::json(503, "{}")},
         {},
         {},
         fmt::format("registering image {} still failing after 6 attempts", id),
         6,
         0,
         0,
         5,
         0,
         0},
        {"register without an address",
         {FakeReply::json(200, registered({}))},
         {},
         {},
         fmt::format("registration returned no upload URL for image {}", id),
         1,
         0,
         0,
         0,
         0,
         0},
        {"PUT 412 counts as uploaded", {ok_reg}, {FakeReply::empty(412)}, {}, "", 1, 1, 1, 0, 0, 0},
        {"PUT 403 once re-registers",
         {ok_reg, fresh_reg},
         {FakeReply::empty(403)},
         {},
         "",
         2,
         2,
         1,
         0,
         0,
         0},
        {"PUT 403 twice",
         {ok_reg, ok_reg},
         {FakeReply::empty(403)},
         {},
         fmt::format("preview upload for image {} still rejected after re-registering for a fresh "
                     "presigned URL",
                     id),
         2,
         2,
         0,
         0,
         0,
         0},
        {"PUT 500 then stored",
         {ok_reg},
         {FakeReply::text(500, "busy"), FakeReply::empty(201)},
         {},
         "",
         1,
         2,
         1,
         0,
         1,
         0},
        {"three stalled PUTs",
         {ok_reg},
         {stall},
         {},
         "preview PUT still failing after 3 attempts: preview PUT of 11 bytes did not complete "
         "within 1s; treating as a dropped connection",
         1,
         3,
         0,
         0,
         3,
         0},
        {"confirm with a missing object",
         {ok_reg},
         {},
         {FakeReply::json(200, fmt::format(R"({{"meta":{{"missing-object-ids":["{}"]}}}})", id))},
         fmt::format("upload confirm rejected image ids the service refused to enqueue "
                     "(unregistered, or no object found in S3): [{}]",
                     id),
         1,
         1,
         1,
         0,
         0,
         0},
        {"confirm 404",
         {ok_reg},
         {},
         {FakeReply::json(404, R"({"errors":[{"status":"404"}]})")},
         fmt::format("confirming upload of [{}]", id),
         1,
         1,
         1,
         0,
         0,
         0},
        {"confirm 500 three times",
         {ok_reg},
         {},
         {FakeReply::text(500, "oops")},
         "upload confirm still failing after 3 attempts",
         1,
         1,
         3,
         0,
         0,
         3},
        {"confirm 500 then 200",
         {ok_reg},
         {},
         {FakeReply::text(500, "oops"), FakeReply::empty(200)},
         "",
         1,
         1,
         2,
         0,
         0,
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A database and servers of its own for each row, so counts start at zero and an address
        // kept by a failed row cannot be picked up by the next.
        TestDb fresh_db;
        fresh_db.project(1, ", project_type", ", 1");
        fresh_db.exec(fmt::format(
            "INSERT INTO assets (id, project_id, status, path) VALUES (x'{}', {}, 6, '/p/a')",
            kPhoto.to_simple(), lit(1)));
        FakeCloud fresh_cloud;
        FakeCloud fresh_store;
        fresh_store.act_as_object_store();
        // The rows were written before these servers existed and name the fixture's store. Left as
        // they are, the PUTs would go there and the row's own store would count none.
        const auto reg_reply = [&](const FakeReply& r) {
            // The rows' addresses point at this row's store.
            FakeReply copy = r;
            const auto old_base = store.base_url();
            for (auto at = copy.body.find(old_base); at != std::string::npos;
                 at = copy.body.find(old_base))
                copy.body.replace(at, old_base.size(), fresh_store.base_url());
            return copy;
        };
        std::vector<FakeReply> regs;
        for (const auto& r : row.register_replies) regs.push_back(reg_reply(r));
        fresh_cloud.on("POST", images_path(), regs);
        fresh_cloud.on("POST", images_path() + "uploaded",
                       row.confirm_replies.empty() ? std::vector<FakeReply>{FakeReply::empty(200)}
                                                   : row.confirm_replies);
        if (!row.put_replies.empty()) fresh_store.on("PUT", "/store/k1", row.put_replies);
        const std::string base = fresh_cloud.base_url();
        auto session = ::tavo::cloud::Session::create(
            boost::urls::url(boost::urls::parse_uri(base).value()), auth, std::nullopt);
        ASSERT_TRUE(session.ok());
        std::shared_ptr<const ::tavo::cloud::CloudApi> row_api =
            std::make_shared<const ::tavo::cloud::Session>(std::move(*session));
        // The capture is shared by the rows, so it is emptied for the warnings to be counted per
        // row.
        capture.sink().clear();

        auto r =
            run_sync(upload_image(preview(), row_api, kCloudProject, fresh_db.pool(), timings));
        const auto fresh_status = fresh_db.integer(
            fmt::format("SELECT status FROM assets WHERE id = x'{}'", kPhoto.to_simple()));
        // An empty error text means the upload must succeed. Status 22 then shows the mark, and 6
        // shows that a failed row left the photo alone.
        if (row.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().chain();
            EXPECT_EQ(fresh_status, 6 | 16);
        } else {
            ASSERT_FALSE(r.ok());
            // The error names the photo, then says what went wrong with it.
            EXPECT_EQ(r.error().message(), "uploading " + preview().file_name);
            ASSERT_NE(r.error().cause(), nullptr);
            // The full text is compared, so changing the wording of an error means changing its
            // row.
            EXPECT_EQ(r.error().cause()->message(), row.error);
            EXPECT_EQ(fresh_status, 6);
            expect_no_secret(r.error().chain());
        }
        EXPECT_EQ(seen(fresh_cloud, "POST", images_path()).size(), row.registers);
        std::size_t put_count = 0;
        for (auto& q : fresh_store.requests()) put_count += q.method == "PUT" ? 1 : 0;
        EXPECT_EQ(put_count, row.puts);
        EXPECT_EQ(seen(fresh_cloud, "POST", images_path() + "uploaded").size(), row.confirms);
        // Warnings are checked besides the requests, since a repeated request is not always a
        // retry: the new registration after a 403 adds none.
        EXPECT_EQ(records(Level::Warn, "Register failed; retrying"), row.register_warnings);
        EXPECT_EQ(records(Level::Warn, "Preview PUT failed; retrying"), row.put_warnings);
        EXPECT_EQ(records(Level::Warn, "Upload confirm failed; retrying"), row.confirm_warnings);
        expect_no_secret();
    }
}

// An upload cut after its registration (here by a refused confirmation; a stop or a kill
// leaves the same rows) goes on with the address the registration gave: the photo is never
// registered twice, and its address is forgotten once the upload is confirmed. An address
// kept from before that the store refuses is replaced by one registration.
TEST_F(UploadProtocol, AnUploadCutAfterItsRegistrationGoesOnWithTheKeptAddress) {
    // Rows of addresses kept between uploads. One appears with a registration and goes with a
    // confirmation.
    const auto kept = [&] { return db.integer("SELECT COUNT(*) FROM cloud_image_registrations"); };
    // The first confirmation gets a 404, which is not retried, so the first upload ends there. The
    // 200 is left for the second upload.
    cloud.on("POST", images_path() + "uploaded",
             {FakeReply::json(404, R"({"errors":[{"status":"404"}]})"), FakeReply::empty(200)});
    ASSERT_FALSE(upload().ok());
    EXPECT_EQ(registers(), 1u);
    // The address must outlast the failed upload, or the next one would have to register again.
    EXPECT_EQ(kept(), 1);
    EXPECT_EQ(status(), 6);

    auto resumed = upload();
    ASSERT_TRUE(resumed.ok()) << resumed.error().chain();
    // Still the one registration from the first upload, as the second took its address from the
    // database.
    EXPECT_EQ(registers(), 1u);
    EXPECT_EQ(puts(), 2u);  // the second finds the preview there already
    // The same address as before, query included, so it was kept whole.
    EXPECT_EQ(store.requests().back().target, fmt::format("/store/k1?{}", kSecret));
    EXPECT_EQ(confirms(), 2u);
    EXPECT_EQ(status(), 6 | 16);
    EXPECT_EQ(kept(), 0);
    EXPECT_EQ(records(Level::Info, "Resuming the upload of an image registered before"), 1u);

    // An address the store no longer takes: one registration for a fresh one.
    db.exec(fmt::format("UPDATE assets SET status = 6 WHERE id = x'{}'", kPhoto.to_simple()));
    // Written by hand, as if an earlier upload had left it behind with an address that has since
    // run out.
    db.exec(fmt::format(
        "INSERT INTO cloud_image_registrations (asset_id, cloud_project_id, upload_url) VALUES "
        "(x'{}', x'{}', '{}/store/expired?{}')",
        kPhoto.to_simple(), kCloudProject.to_simple(), store.base_url(), kSecret));
    store.on("PUT", "/store/expired", FakeReply::empty(403));
    cloud.on("POST", images_path(), FakeReply::json(200, registered({"k3"})));
    auto refreshed = upload();
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().chain();
    // One from the first upload and one to replace the refused address.
    EXPECT_EQ(registers(), 2u);
    EXPECT_EQ(store.requests().back().target, fmt::format("/store/k3?{}", kSecret));
    EXPECT_EQ(status(), 6 | 16);
    // The confirmation also removes the row when the address was replaced on the way.
    EXPECT_EQ(kept(), 0);
    expect_no_secret();
}

// The scan cancelled while the service still holds the confirmation's answer: the answer
// that comes afterwards is recorded all the same, so the photo is marked uploaded and the
// next scan neither registers nor confirms it again.
TEST_F(UploadProtocol, AConfirmationAnsweredAfterTheScanWasCancelledIsRecorded) {
    namespace asio = boost::asio;
    // Holds back the confirmation's answer alone, so the registration and the PUT go through as
    // usual.
    cloud.hold("POST", 0, images_path() + "uploaded");
    base::StopSource stop;
    // Set on the thread that runs the coroutine and read on the test's thread, hence atomic.
    std::atomic<bool> ended = false;
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            (void)co_await (upload_image(preview(), api, kCloudProject, db.pool(), timings) ||
                            base::async_wait(stop.token()));
            ended = true;
        },
        asio::detached);
    // The coroutine needs its own thread, as the test's thread has to wait for the held request,
    // stop the scan and release the answer meanwhile.
    std::thread runner([&] { ioc.run(); });
    // Waits until the confirmation is on its way. Stopping earlier would test a different moment.
    const bool held = cloud.await_held();
    stop.request_stop();
    // Waits up to 30 seconds, 3000 times 10 ms, for the upload to end while its answer is still
    // held. That shows the scan does not have to wait for the service.
    for (int i = 0; i < 3000 && !ended; ++i) std::this_thread::sleep_for(10ms);
    const bool cancelled = ended;
    // Released before the join, so the outstanding confirmation can finish and the thread come to
    // its end.
    cloud.release_held();
    runner.join();
    // The checks that can leave the test early come after the join, because destroying a thread
    // that was not joined ends the program.
    ASSERT_TRUE(held);
    EXPECT_TRUE(cancelled) << "the upload did not end with its scan";
    EXPECT_EQ(confirms(), 1u);
    // The mark was written by the part that went on after the upload had ended. The join has
    // waited for it.
    EXPECT_EQ(status(), 6 | 16);
}

// The scan stopped while the service or the store still holds an answer, the stop reaching
// the upload before any cancellation does (as when the project is deleted and the answer
// arrives first): the answer that comes afterwards begins no further call, above all no
// confirmation, which would outlive the scan. The kept address lets the next scan finish
// the photo without registering it again.
TEST_F(UploadProtocol, AnAnswerArrivingAfterTheStopBeginsNoFurtherCall) {
    namespace asio = boost::asio;
    const auto kept = [&] { return db.integer("SELECT COUNT(*) FROM cloud_image_registrations"); };
    // Which answer is held, how many PUTs may have been sent by the end, and the words of the
    // error that name the step not begun.
    struct Case {
        std::string held;  // "registration" or "PUT"
        std::size_t puts;
        std::string error;
    };
    // With the registration held, the stop is noticed before the PUT, so none is sent. With the
    // PUT held, that one has gone out and the confirmation is what must not follow.
    for (const auto& c : std::vector<Case>{
             {"registration", 0, "before its PUT"},
             {"PUT", 1, "before its confirmation"},
         }) {
        SCOPED_TRACE(c.held);
        FakeCloud& holder = c.held == "PUT" ? store : cloud;
        if (c.held == "PUT") {
            store.hold("PUT", puts());
        } else {
            cloud.hold("POST", 0, images_path());
        }
        // The servers serve both cases, so requests are counted from here on. Confirmations need
        // no such start, as neither case may send one.
        const std::size_t puts_before = puts();
        const std::size_t registers_before = registers();
        base::StopSource stop;
        // Stays empty if the coroutine does not get to its end, which is then told apart from an
        // upload that failed.
        std::optional<base::Result<std::uint64_t>> result;
        asio::io_context ioc;
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                // The token goes into the upload, and nothing else here would cancel it.
                result = co_await upload_image(preview(), api, kCloudProject, db.pool(), timings,
                                               stop.token());
            },
            asio::detached);
        std::thread runner([&] { ioc.run(); });
        const bool held = holder.await_held();
        // The order is the point of the test: the stop comes first and the answer after it, so the
        // upload has a good answer in hand when it must give up.
        stop.request_stop();
        holder.release_held();
        runner.join();
        ASSERT_TRUE(held);
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->ok());
        EXPECT_NE(result->error().chain().find(c.error), std::string::npos)
            << result->error().chain();
        EXPECT_EQ(registers() - registers_before, 1u);
        EXPECT_EQ(puts() - puts_before, c.puts);
        EXPECT_EQ(confirms(), 0u);
        EXPECT_EQ(status(), 6);
        // The registration was answered in both cases, so its address is kept even though the
        // upload ended with an error.
        EXPECT_EQ(kept(), 1);
        // Without this the second case would resume with the kept address, and its count of one
        // registration would not hold.
        db.exec("DELETE FROM cloud_image_registrations");
    }
    // Not stopped, the next scan's upload registers the photo and goes through.
    auto sent = upload();
    ASSERT_TRUE(sent.ok()) << sent.error().chain();
    EXPECT_EQ(confirms(), 1u);
    EXPECT_EQ(status(), 6 | 16);
}

// A busy service (429) is asked again after the pause its Retry-After gives, within the
// usual pause and the limit, and within the same number of tries.
TEST_F(UploadProtocol, ABusyServiceIsAskedAgainAfterItsRetryAfter) {
    // Makes a 429 with the given Retry-After, which HTTP counts in seconds.
    auto busy = [](const char* retry_after) {
        FakeReply reply = FakeReply::json(429, R"({"errors":[{"status":"429"}]})");
        reply.headers.emplace_back("Retry-After", retry_after);
        return reply;
    };
    // A limit three times the retry delay, so a pause cut to the limit can be told from one that
    // was doubled.
    timings.retry_after_limit = 30ms;
    // The first answer asks for far more than the limit, the second for no wait at all.
    cloud.on("POST", images_path(),
             {busy("3600"), busy("0"), FakeReply::json(200, registered({"k1"}))});
    auto sent = upload();
    ASSERT_TRUE(sent.ok()) << sent.error().chain();
    EXPECT_EQ(registers(), 3u);
    // The pauses are read from the log and not measured, so a slow machine cannot upset the
    // result.
    std::vector<std::string> pauses;
    for (const auto& r : capture.sink().records()) {
        if (r.message != "Register failed; retrying") continue;
        for (const auto& [name, value] : r.fields)
            if (name == "pause_ms") pauses.push_back(value);
    }
    // The pause doubles from the retry delay; the service's ask holds within the limit.
    EXPECT_EQ(pauses, (std::vector<std::string>{"30", "20"}));

    // Busy every time: the tries run out as they do for any other failure.
    cloud.on("POST", images_path(), busy("0"));
    const std::size_t before = registers();
    auto refused = upload();
    ASSERT_FALSE(refused.ok());
    // The same six as for a repeated 503: an answer that names its pause does not earn more tries.
    EXPECT_EQ(registers() - before, 6u);
}

// Two ways in which an address could get into an error text: quoted by the upload because it
// cannot be used, and quoted by the store in its answer.
TEST_F(UploadProtocol, ABadAddressAndAnEchoingStoreShowNoQuery) {
    // An address that does not parse, quoted back with its query replaced.
    const std::string bad = fmt::format("http://[bad/k1?{}", kSecret);
    cloud.on(
        "POST", images_path(),
        FakeReply::json(200, Json{{"data", Json::array({{{"type", "images"},
                                                         {"id", kPhoto.to_hyphenated()},
                                                         {"attributes", {{"upload-url", bad}}}}})}}
                                 .dump()));
    auto r = upload();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "uploading " + preview().file_name);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(
        r.error().cause()->message(),
        "preview PUT still failing after 3 attempts: bad presigned URL: http://[bad/k1?<redacted>");
    // The chain ends here, so there is no deeper error that could quote the address in full.
    EXPECT_EQ(r.error().cause()->cause(), nullptr);
    // A bad address goes through the ordinary tries of the PUT, three in number, each with its
    // warning.
    EXPECT_EQ(records(Level::Warn, "Preview PUT failed; retrying"), 3u);
    expect_no_secret(r.error().chain());

    // A store that answers with a long body echoing the address: quoted cut and redacted.
    // The photo is registered afresh: the bad address kept from above is dropped.
    capture.sink().clear();
    db.exec("DELETE FROM cloud_image_registrations");
    cloud.on("POST", images_path(), FakeReply::json(200, registered({"k1"})));
    // The address is near the start, so it is still there after cutting. The 5000 letters behind
    // it make the answer too long to be quoted whole.
    const std::string echo = fmt::format("<Error><Request>{}</Request>{}</Error>", address("k1"),
                                         std::string(5000, 'x'));
    store.on("PUT", "/store/k1", FakeReply::text(500, echo));
    r = upload();
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().cause(), nullptr);
    const std::string& put_failure = r.error().cause()->message();
    // Well below the 5000 letters of the answer, so the text has been cut, with room left for the
    // words around it.
    EXPECT_LT(put_failure.size(), 1400u);
    EXPECT_NE(put_failure.find("500"), std::string::npos);
    // The path stays readable and shows which object was refused; just the query is gone.
    EXPECT_NE(put_failure.find("/store/k1?<redacted>"), std::string::npos);
    expect_no_secret(r.error().chain());
}

}  // namespace
}  // namespace tavo::engine::scan::project::cloud::upload_protocol_test
