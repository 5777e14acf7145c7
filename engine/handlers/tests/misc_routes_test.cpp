// The miscellaneous route group, driven with real requests over loopback through the
// HTTP layer's filters, rejection handling and replies.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "engine/handlers/misc_routes.hpp"
#include "engine/http/layers.hpp"
#include "engine/http/tests/test_client.hpp"
#include "engine/sse/events.hpp"
#include "os/tests/fake_disks.hpp"

namespace tavo::engine::handlers::misc_routes_test {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using http::testing::Client;
using http::testing::Response;
using nlohmann::json;

using os::testing::FakeDisks;

constexpr const char* kJsonApi = "application/vnd.api+json";
constexpr const char* kAsset = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kStyle = "11111111-2222-4333-8444-555555555555";
// Written without hyphens to show that this form is accepted as well. The test compares it with
// to_simple(), and the asset id with to_hyphenated().
constexpr const char* kModel = "aaaaaaaabbbb4ccc8dddeeeeeeeeeeee";

os::MountEntry mount(const char* point) {
    os::MountEntry m;
    m.mount_point = point;
    return m;
}

// The pre-render the routes call, recording what it was asked.
struct FakePrerender {
    // Guards calls, which a pool thread fills and the test reads. The tests change mode only
    // between requests, when no pre-render is running.
    std::mutex mu;
    std::vector<std::pair<base::Uuid, std::vector<data::PreEditStyle>>> calls;
    // Count answers with the number of styles, Fail returns an error and Throw raises an
    // exception, which are the outcomes the route has to tell apart.
    enum class Mode { Count, Fail, Throw } mode = Mode::Count;
};

// Serves the routes with a fake disk table and a fake pre-render, while the stores, the notifier
// and the pool are real. Tests change the fakes through the members and read the stores directly,
// beside what the replies say.
class MiscRoutesTest : public ::testing::Test {
  protected:
    MiscRoutesTest()
        : notifier_(sse::SseNotifier::create(shutdown_.token())),
          blocking_(std::make_shared<base::BlockingPool>("test-blocking", 4)),
          capabilities_(std::make_shared<capabilities::Capabilities>(
              capabilities::PlatformInfo{12, 0, 8},
              capabilities::PlatformRequirements::MetByBuild)),
          disks_(std::make_shared<FakeDisks>()),
          prerender_(std::make_shared<FakePrerender>()),
          server_(http::wrap_route_tree(misc_routes(services()),
                                        http::build_cors_config({"tavo://app"}))) {
        // The server is already running at this point, but no request has been sent, so the rest
        // of the setup can still be done. The empty update leaves the capabilities as not
        // downloaded, which a test below expects.
        capabilities_->update({});
        disks_->table = std::vector<os::MountEntry>{mount("/"), mount("/Volumes/CARD")};
        // The two volumes differ on purpose. The root has a name and a UUID. The card has neither,
        // only a media name, so its id is empty and its name comes from elsewhere.
        disks_->descriptions["/"] =
            disk({{"DAVolumePath", std::string("file:///")},
                  {"DAVolumeName", std::string("System")},
                  {"DAVolumeUUID", os::UuidBytes{0x0a, 0x1b, 0x2c, 0x3d, 0, 0, 0x40, 0, 0x80, 0, 0,
                                                 0, 0, 0, 0, 1}}});
        disks_->descriptions["/Volumes/CARD"] =
            disk({{"DAVolumePath", std::string("file:///Volumes/CARD")},
                  {"DAMediaName", std::string("EOS_DIGITAL")},
                  {"DADeviceVendor", std::string("Apple")},
                  {"DADeviceModel", std::string("SD Card Reader")}});
    }

    ~MiscRoutesTest() override {
        // The stop must come before the wait below: an open event stream ends only on this signal,
        // and without it the loop would run its full 5 seconds, 500 rounds of 10 ms.
        shutdown_.request_stop();
        // Open event streams end with the stop signal; they finish before the server stops,
        // or their suspended handlers would outlive it.
        for (int i = 0; i < 500 && notifier_->sender().receiver_count() > 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // A blocking job's last step (waking its handler on the server's context) can still
        // run after the reply was read: the server's context goes only once it is over.
        EXPECT_TRUE(blocking_->wait_idle_for(20s));
    }

    static os::RawDisk disk(
        std::initializer_list<std::pair<const std::string, os::DescriptionValue>> values) {
        os::RawDisk r;
        r.values = values;
        return r;
    }

    // Called while server_ is being initialised, so the members it reads must be declared before
    // server_. The credential and flag stores are copied, but the copies share their state with
    // auth_ and flags_, which lets tests look at those members to see what a route stored.
    MiscRouteServices services() {
        MiscRouteServices s;
        s.notifier = notifier_;
        s.auth_store = auth_;
        s.feature_flags = flags_;
        s.capabilities = capabilities_;
        // Captures the fixture itself, which holds because server_ is destroyed before the other
        // members. Only the eye model can change its status; the others stay NotLoaded.
        s.scan_model_status = [this](capabilities::ScanModelKind kind) {
            return kind == capabilities::ScanModelKind::Dinov3Eye && eye_loading_.load()
                       ? sse::ScanModelLoadStatus::Loading
                       : sse::ScanModelLoadStatus::NotLoaded;
        };
        // Holds its own reference to the fake, so a job still on the pool never reaches into the
        // fixture.
        s.prerender =
            [fake = prerender_](
                const base::Uuid& asset,
                const std::vector<data::PreEditStyle>& styles) -> base::Result<std::uint64_t> {
            std::lock_guard lock(fake->mu);
            // The call is noted before the mode is looked at, so calls that fail or throw are
            // counted as well.
            fake->calls.emplace_back(asset, styles);
            switch (fake->mode) {
                case FakePrerender::Mode::Fail:
                    return base::Error("Failed to get DB connection for preset pre-render");
                case FakePrerender::Mode::Throw:
                    // Thrown and not returned, to check that an exception on a pool thread also
                    // ends as a reply.
                    throw std::runtime_error("render queue gone");
                default:
                    return static_cast<std::uint64_t>(styles.size());
            }
        };
        s.blocking = blocking_;
        s.disks = disks_;
        return s;
    }

    // Opens a connection for each request, so one that the server closes after a refusal does not
    // affect the next.
    Response send(std::string_view method, std::string_view target,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string_view body = {}) {
        Client client(server_.port());
        return client.request(method, target, std::move(headers), body);
    }

    Response post_json(std::string_view target, std::string_view body,
                       const char* content_type = "application/json") {
        return send("POST", target, {{"content-type", content_type}}, body);
    }

    static json body_json(const Response& r) { return json::parse(r.body); }

    // Declared first because the notifier takes its token from here when it is created.
    base::StopSource shutdown_;
    std::shared_ptr<sse::SseNotifier> notifier_;
    std::shared_ptr<base::BlockingPool> blocking_;
    cloud::AuthStore auth_;
    // Starts with one flag already on, so that the replacement test can see it disappear.
    feature_flags::FeatureFlags flags_{
        std::vector<feature_flags::FeatureFlag>{feature_flags::FeatureFlag::parse("eyeModelV2")}};
    std::shared_ptr<capabilities::Capabilities> capabilities_;
    std::shared_ptr<FakeDisks> disks_;
    std::shared_ptr<FakePrerender> prerender_;
    // Atomic because the test sets it while the server's thread may read it.
    std::atomic<bool> eye_loading_{false};
    // Must stay the last member. It is then built when all its services exist, and is the first to
    // be destroyed, before anything its handlers use.
    http::testing::TestServer server_;
};

TEST_F(MiscRoutesTest, RoutesMatchWholePathsAndMethods) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
    };
    // A path that no route has gives 404, while a known path with the wrong method gives 405.
    // Letter case counts, and a trailing slash makes a different path.
    for (const auto& c : std::vector<Case>{
             {"GET", "/events/extra", 404},
             {"GET", "/auth", 404},
             {"GET", "/Auth/token", 404},
             {"POST", "/auth/token", 405},
             {"GET", "/auth/meta", 405},
             {"POST", "/capabilities", 405},
             {"GET", "/scan_models/", 404},
             {"GET", "/supported-file-extensions", 200},
             {"GET", "/capabilities", 200},
         }) {
        EXPECT_EQ(send(c.method, c.target).status, c.status) << c.method << " " << c.target;
    }
}

TEST_F(MiscRoutesTest, SignInCredentialsAreStoredAndReadBack) {
    auto empty = send("GET", "/auth/token");
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.header("content-type"), kJsonApi);
    EXPECT_EQ(empty.body, R"({"meta":{}})");

    // The null data member and the extra key are both accepted and have no effect on what is
    // stored.
    const std::string body =
        R"({"meta":{"token":"tok-1","version":"v2","userId":"user-7","extra":1},"data":null})";
    // Only the exact JSON:API media type is accepted.
    EXPECT_EQ(post_json("/auth/meta", body).status, 400u);
    // Even a parameter such as charset makes the type a different one. The refusals here are 400,
    // where the feature flag route answers a wrong type with 415.
    EXPECT_EQ(post_json("/auth/meta", body, "application/vnd.api+json; charset=utf-8").status,
              400u);
    EXPECT_EQ(send("POST", "/auth/meta", {}, body).status, 400u);  // no content type
    EXPECT_FALSE(auth_.get().has_value());

    auto stored = post_json("/auth/meta", body, kJsonApi);
    EXPECT_EQ(stored.status, 200u);
    EXPECT_EQ(stored.body, "");
    auto token = send("GET", "/auth/token");
    // The credentials sit one level deeper than they were sent, under meta.token, and userId has
    // become user_id.
    EXPECT_EQ(
        body_json(token),
        json::parse(R"({"meta":{"token":{"token":"tok-1","version":"v2","user_id":"user-7"}}})"));

    // Bad metadata is the client's error; the stored credentials stay.
    struct Bad {
        const char* meta;
        const char* message;
    };
    // These bodies go out with the right content type, so that the metadata and not the header is
    // what gets refused.
    for (const auto& b : std::vector<Bad>{
             {R"({"data":null})", "missing meta field"},
             {R"({"meta":{"version":"v","userId":"u"}})", "missing token string"},
             {R"({"meta":{"token":5,"version":"v","userId":"u"}})", "token was not a string"},
             {R"({"meta":{"token":"t","userId":"u"}})", "missing version string"},
             {R"({"meta":{"token":"t","version":"v"}})", "missing userId string"},
             {R"({"meta":{"token":"t","version":"v","userId":null}})", "userId was not a string"},
         }) {
        auto r = post_json("/auth/meta", b.meta, kJsonApi);
        EXPECT_EQ(r.status, 400u) << b.meta;
        EXPECT_NE(r.body.find(b.message), std::string::npos) << r.body;
    }
    EXPECT_EQ(auth_.get()->token, "tok-1");

    // Empty texts sign the user out: no credentials are left to send.
    EXPECT_EQ(post_json("/auth/meta", R"({"meta":{"token":"","version":"","userId":""}})", kJsonApi)
                  .status,
              200u);
    EXPECT_FALSE(auth_.get().has_value());
}

TEST_F(MiscRoutesTest, SupportedFileExtensions) {
    auto r = send("GET", "/supported-file-extensions");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), kJsonApi);
    EXPECT_EQ(r.body,
              R"({"raw":["CR2","CRW","CR3","NEF","NRW","RAF","DNG","RAW","RWL","ARW","RW2",)"
              R"("ORF","PEF","FFF","3FR"],"jpeg":["JPEG","JPG"],"sidecar":["XMP"]})");
}

TEST_F(MiscRoutesTest, DiskInformation) {
    base::log::ScopedCapture capture(Level::Info);
    auto all = send("GET", "/disk_info");
    ASSERT_EQ(all.status, 200u) << all.body;
    EXPECT_EQ(all.header("content-type"), kJsonApi);
    const auto disks = body_json(all)["data"];
    // An ASSERT, since the checks below index both disks.
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0]["type"], "media_info");
    EXPECT_NE(disks[0]["id"], "");
    // A disk's id is its volume UUID. The card has none, and its id is then an empty string and
    // not left out.
    EXPECT_EQ(disks[0]["id"], disks[0]["attributes"]["volume_uuid"]);
    EXPECT_EQ(disks[0]["attributes"]["name"], "System");
    // The root file system answers the space query; the card's folder does not exist here.
    EXPECT_TRUE(disks[0]["attributes"].contains("total_space"));
    EXPECT_TRUE(disks[0]["attributes"].contains("available_space"));
    EXPECT_EQ(disks[1]["id"], "");
    EXPECT_EQ(disks[1]["attributes"]["name"], "EOS_DIGITAL");  // the mount name stands in
    EXPECT_EQ(disks[1]["attributes"]["drive_type"], "DigitalCard");
    EXPECT_FALSE(disks[1]["attributes"].contains("total_space"));
    EXPECT_TRUE(capture->contains(Level::Info, "Fetching fisk info for all attached disks"));

    struct Case {
        const char* target;
        unsigned status;
        const char* mount_point;  // of the one disk answered; for a 400, a text of the reply
    };
    // With a path the reply holds one disk, the deepest mount that contains it. CARD2 is not under
    // CARD and NOWHERE is not mounted, so both fall back to the root. Percent escapes are decoded
    // before the path is checked, which is how %00 and %FF are caught. The last case, with the key
    // given twice, checks no text.
    for (const auto& c : std::vector<Case>{
             {"/disk_info?_path=/Volumes/CARD/DCIM/100", 200, "/Volumes/CARD"},
             {"/disk_info?_path=/Volumes/CARD", 200, "/Volumes/CARD"},
             {"/disk_info?_path=/Volumes/CARD2/x", 200, "/"},
             {"/disk_info?_path=%2FVolumes%2FCARD%2FDCIM&other=1", 200, "/Volumes/CARD"},
             {"/disk_info?_path=/Volumes/NOWHERE/x", 200, "/"},
             // Only a path as it stands is looked up; the refusal names the key and why.
             {"/disk_info?_path=DCIM", 400, "`_path` is not an absolute path"},
             {"/disk_info?_path=", 400, "`_path` is empty"},
             {"/disk_info?_path=/Volumes/CARD/../..", 400, "`_path` has a \".\" or \"..\""},
             {"/disk_info?_path=/Volumes/CARD%00x", 400, "`_path` contains a control"},
             {"/disk_info?_path=%FF", 400, "`_path` is not valid UTF-8"},
             {"/disk_info?_path=/a&_path=/b", 400, nullptr},
         }) {
        auto r = send("GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
        // The third field is read by status: for a 400 it is searched for in the reply, for a 200
        // it is compared with the mount point of the one disk.
        if (c.status == 400 && c.mount_point) {
            EXPECT_NE(r.body.find(c.mount_point), std::string::npos) << c.target << ": " << r.body;
        } else if (c.mount_point && r.status == 200) {
            const auto data = body_json(r)["data"];
            ASSERT_EQ(data.size(), 1u) << c.target;
            EXPECT_EQ(data[0]["attributes"]["mount_point"], c.mount_point) << c.target;
        } else if (c.status == 404) {
            EXPECT_NE(r.body.find("unable to find disk matching path"), std::string::npos);
        }
    }
    EXPECT_TRUE(capture->contains(Level::Info, "Fetching disk info for path /Volumes/CARD2/x"));

    // No platform session and no volumes both answer an empty list.
    disks_->table.reset();
    EXPECT_EQ(body_json(send("GET", "/disk_info")), json::parse(R"({"data":[]})"));
    disks_->table = std::vector<os::MountEntry>{};
    EXPECT_EQ(body_json(send("GET", "/disk_info")), json::parse(R"({"data":[]})"));
}

TEST_F(MiscRoutesTest, FeatureFlagsAreReplacedWhole) {
    using feature_flags::FeatureFlagKind;
    base::log::ScopedCapture capture(Level::Info);
    // An unknown name is skipped with a warning and does not fail the request, and a repeated name
    // counts once: three names sent leave one flag set.
    auto r =
        post_json("/feature_flags", R"({"flags":["shipViaPlugin","noSuchFlag","shipViaPlugin"]})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(flags_.is_enabled(FeatureFlagKind::ShipViaPlugin));
    EXPECT_FALSE(flags_.is_enabled(FeatureFlagKind::EyeModelV2));  // given at start-up, gone now
    EXPECT_EQ(flags_.snapshot().size(), 1u);
    EXPECT_TRUE(capture->contains(Level::Warn, "encountered unknown feature flag"));
    EXPECT_TRUE(capture->contains(Level::Info, R"(set feature flags to: ["shipViaPlugin"])"));

    // In turn: the key is missing, its value is not a list, the text is not JSON, and the key
    // appears twice. A repeated key is refused and not settled by taking the last one.
    for (const char* bad :
         {"{}", R"({"flags":"shipViaPlugin"})", "not json", R"({"flags":[],"flags":[]})"}) {
        EXPECT_EQ(post_json("/feature_flags", bad).status, 400u) << bad;
    }
    EXPECT_EQ(post_json("/feature_flags", R"({"flags":[]})", "text/plain").status, 415u);
    EXPECT_TRUE(flags_.is_enabled(FeatureFlagKind::ShipViaPlugin));  // unchanged by the above

    // An empty list is valid and clears the flags, in contrast to a body without the list, which
    // changes nothing.
    EXPECT_EQ(post_json("/feature_flags", R"({"flags":[]})").status, 200u);
    EXPECT_TRUE(flags_.snapshot().empty());
}

TEST_F(MiscRoutesTest, CapabilitiesAndScanModels) {
    auto caps = send("GET", "/capabilities");
    ASSERT_EQ(caps.status, 200u);
    EXPECT_EQ(caps.header("content-type"), kJsonApi);
    const auto data = body_json(caps)["data"];
    // Comparing with the registry's size shows that capabilities stay in the list when they are
    // not available, with the reason given as a code.
    ASSERT_EQ(data.size(), capabilities::capability_registry().size());
    for (const auto& c : data) {
        EXPECT_EQ(c["type"], "capability");
        EXPECT_EQ(c["attributes"]["available"], false) << c;
        EXPECT_EQ(c["attributes"]["reasons"][0]["code"], "not_downloaded") << c;
    }

    auto models = send("GET", "/scan_models");
    ASSERT_EQ(models.status, 200u);
    // Parsed values are compared, so the order of keys does not matter, but the order of the
    // models does. The check below takes index 1 as dinov3_eye.
    EXPECT_EQ(
        body_json(models),
        json::parse(
            R"({"data":[)"
            R"({"type":"scan_model","id":"convnext_fusion","attributes":{"load_status":"not_loaded"}},)"
            R"({"type":"scan_model","id":"dinov3_eye","attributes":{"load_status":"not_loaded"}},)"
            R"({"type":"scan_model","id":"dinov3_mouth","attributes":{"load_status":"not_loaded"}},)"
            R"({"type":"scan_model","id":"semantic_embedding","attributes":{"load_status":"not_loaded"}},)"
            R"({"type":"scan_model","id":"semantic_tags","attributes":{"load_status":"not_loaded"}}]})"));
    // The status is asked for again on each request, so the change shows without a restart or any
    // notice to the server.
    eye_loading_ = true;
    EXPECT_EQ(body_json(send("GET", "/scan_models"))["data"][1]["attributes"]["load_status"],
              "loading");
}

TEST_F(MiscRoutesTest, PreRenderQueuesOnTheBlockingPool) {
    // Doubled braces are literal ones in a fmt string. A style may come as an object without a
    // model, as an object with one, or as an array in field order, where null means no model. The
    // three entries cover these forms.
    const std::string body = fmt::format(
        R"({{"asset_id":"{}","styles":[{{"style_id":"{}"}},{{"style_id":"{}","model_id":"{}"}},["{}",null]]}})",
        kAsset, kStyle, kStyle, kModel, kStyle);
    auto r = post_json("/pre_edit/prerender", body);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"queued":3})");
    {
        // The job ran on a pool thread, so its record is read under the lock. The block releases
        // it before the next request, whose job needs the same lock.
        std::lock_guard lock(prerender_->mu);
        ASSERT_EQ(prerender_->calls.size(), 1u);
        EXPECT_EQ(prerender_->calls[0].first.to_hyphenated(), kAsset);
        const auto& styles = prerender_->calls[0].second;
        ASSERT_EQ(styles.size(), 3u);
        EXPECT_FALSE(styles[0].model_id.has_value());
        EXPECT_EQ(styles[1].model_id->to_simple(), kModel);
        EXPECT_FALSE(styles[2].model_id.has_value());
    }
    // An empty list of styles is valid and still calls the pre-render, which makes this the second
    // call counted below.
    EXPECT_EQ(
        post_json("/pre_edit/prerender", fmt::format(R"({{"asset_id":"{}","styles":[]}})", kAsset))
            .body,
        R"({"queued":0})");

    // Bodies the filter refuses never reach the pre-render.
    for (const std::string& bad : {
             std::string(R"({"asset_id":"not-a-uuid","styles":[]})"),
             fmt::format(R"({{"styles":[]}})"),
             fmt::format(R"({{"asset_id":"{}","styles":[{{"model_id":null}}]}})", kAsset),
             fmt::format(R"({{"asset_id":"{}","asset_id":"{}","styles":[]}})", kAsset, kAsset),
             fmt::format(R"({{"asset_id":"{}","styles":[{{"style_id":"x"}}]}})", kAsset),
         }) {
        EXPECT_EQ(post_json("/pre_edit/prerender", bad).status, 400u) << bad;
    }
    {
        std::lock_guard lock(prerender_->mu);
        // The two calls are the accepted requests above, with three styles and with none. The five
        // refused bodies added nothing.
        EXPECT_EQ(prerender_->calls.size(), 2u);
    }

    // A returned error and a thrown exception both give 500 but with different texts, so a log or
    // client can tell them apart. The second also shows that the server survives the exception.
    prerender_->mode = FakePrerender::Mode::Fail;
    auto failed =
        post_json("/pre_edit/prerender", fmt::format(R"({{"asset_id":"{}","styles":[]}})", kAsset));
    EXPECT_EQ(failed.status, 500u);
    EXPECT_NE(failed.body.find("preset pre-render failed"), std::string::npos) << failed.body;
    prerender_->mode = FakePrerender::Mode::Throw;
    auto thrown =
        post_json("/pre_edit/prerender", fmt::format(R"({{"asset_id":"{}","styles":[]}})", kAsset));
    EXPECT_EQ(thrown.status, 500u);
    EXPECT_NE(thrown.body.find("preset pre-render task panicked"), std::string::npos)
        << thrown.body;
}

TEST_F(MiscRoutesTest, PreRenderBodyLimitIsCheckedBeforeReading) {
    // The 400 is the point here: a body of exactly the limit is read and fails only as JSON, where
    // one byte more would give 413.
    const std::string at_limit(kPrerenderBodyLimit, ' ');
    // 65536 bytes pass the length check (and then fail to decode as a body of spaces).
    EXPECT_EQ(post_json("/pre_edit/prerender", at_limit).status, 400u);

    // 65537 is refused on its header alone: nothing of the body is sent.
    Client client(server_.port());
    // Written by hand so that the header can announce a body that is never sent. If the server
    // waited for the body before checking, no reply would come.
    client.write(
        http::testing::raw_request("POST", "/pre_edit/prerender",
                                   {{"Host", fmt::format("127.0.0.1:{}", server_.port())},
                                    {"content-type", "application/json"},
                                    {"content-length", std::to_string(kPrerenderBodyLimit + 1)}},
                                   ""));
    EXPECT_EQ(client.read_response().status, 413u);

    Client no_length(server_.port());
    // This request has neither a length nor a content type and is answered with 411, so the length
    // is checked before the type.
    no_length.write(
        http::testing::raw_request("POST", "/pre_edit/prerender",
                                   {{"Host", fmt::format("127.0.0.1:{}", server_.port())}}, ""));
    EXPECT_EQ(no_length.read_response().status, 411u);
}

TEST_F(MiscRoutesTest, SignInAndFeatureFlagBodiesAreBounded) {
    const std::string host = fmt::format("127.0.0.1:{}", server_.port());
    struct Case {
        const char* target;
        const char* content_type;
    };
    for (const auto& c :
         std::vector<Case>{{"/auth/meta", kJsonApi}, {"/feature_flags", "application/json"}}) {
        // A declared length past the limit is refused before any body byte is sent.
        Client declared(server_.port());
        // The declared length is one byte past the limit, and the answer must arrive although no
        // body follows.
        declared.write(http::testing::raw_request(
            "POST", c.target,
            {{"Host", host},
             {"content-type", c.content_type},
             {"content-length", std::to_string(kSmallDocumentLimit + 1)}},
            ""));
        EXPECT_EQ(declared.read_response().status, 413u) << c.target;

        // A chunked body is cut off once it passes the limit, and the connection closes.
        Client chunked(server_.port());
        // Three chunks of 32768 bytes make 98304, and the test works only while that is more than
        // kSmallDocumentLimit. A chunked request declares no total, so the server can find out
        // only by counting as it reads.
        const std::string chunk(32 * 1024, ' ');
        std::string raw = http::testing::raw_request(
            "POST", c.target,
            {{"Host", host}, {"content-type", c.content_type}, {"transfer-encoding", "chunked"}},
            "");
        // Each chunk is its size in hexadecimal, here 8000, then the data, each ended by CRLF. The
        // zero-size chunk below ends the body properly, so the refusal is due to the length and
        // not to a broken format.
        for (int i = 0; i < 3; ++i) raw += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
        raw += "0\r\n\r\n";
        chunked.write(raw);
        EXPECT_EQ(chunked.read_response().status, 413u) << c.target;
        // The connection cannot be used again, since the unread rest of the body would be taken
        // for the next request.
        EXPECT_TRUE(chunked.read_to_close(5s).second) << c.target;
    }
    EXPECT_FALSE(auth_.get().has_value());
}

TEST_F(MiscRoutesTest, EventStreamCarriesEventsSentAfterSubscribing) {
    sse::notify_drive_mounted(*notifier_, std::nullopt);  // before: never delivered
    Client client(server_.port());
    // An event stream has no end to wait for, so the request is written by hand and the answer is
    // read only up to a given text.
    client.write(http::testing::raw_request(
        "GET", "/events", {{"Host", fmt::format("127.0.0.1:{}", server_.port())}}, ""));
    const auto head = client.read_until("\r\n\r\n", 10s);
    ASSERT_TRUE(head.has_value());
    EXPECT_NE(head->find("content-type: text/event-stream"), std::string::npos) << *head;
    // The headers can arrive before the stream is subscribed, and an event sent in that gap would
    // be lost like the one above. The loop waits up to 5 seconds for the receiver to be counted.
    for (int i = 0; i < 500 && notifier_->sender().receiver_count() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    sse::notify_scan_model_changed(*notifier_, capabilities::ScanModelKind::SemanticTags,
                                   sse::ScanModelLoadStatus::Loaded);
    // The retry field comes after the event's name and data, so reading up to it ensures that both
    // have arrived whole.
    const auto got = client.read_until("retry:1000", 10s);
    ASSERT_TRUE(got.has_value());
    // The earlier event would have come first in the stream, so its absence from the text read so
    // far is enough to show that it was not kept for later subscribers.
    EXPECT_EQ(got->find("drive_mounted"), std::string::npos);
    EXPECT_NE(got->find("event:scan_model_changed\ndata:{\"data\":{\"type\":\"scan_model\","
                        "\"id\":\"semantic_tags\",\"attributes\":{\"load_status\":\"loaded\"}}}"),
              std::string::npos)
        << *got;
}

}  // namespace
}  // namespace tavo::engine::handlers::misc_routes_test
