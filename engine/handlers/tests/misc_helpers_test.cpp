/*
 * Calls the route helpers directly, with no server, and turns their results into replies through
 * reply_of, so that status, headers and body are checked as a client would get them. Sign-in data
 * goes from a JSON:API document through auth_meta into a credential store, and get_token reads it
 * back from there. The disk tests work on lists made by hand, which sort_disks orders and
 * select_disk_for_path searches. The feature and capability tests check what is stored against the
 * names that are answered.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "engine/handlers/misc_helpers.hpp"
#include "engine/http/handlers.hpp"

namespace tavo::engine::handlers::misc {
namespace {

using http::Json;

// An empty uuid leaves volume_uuid unset, so a disk without an id differs from one whose id is an
// empty text.
os::DriveInfo disk(std::optional<std::string> mount, std::string uuid = {}) {
    os::DriveInfo d;
    d.mount_path = std::move(mount);
    if (!uuid.empty()) d.volume_uuid = uuid;
    return d;
}

std::vector<std::string> mounts(const std::vector<os::DriveInfo>& disks) {
    std::vector<std::string> out;
    for (const auto& d : disks) out.push_back(d.mount_path.value_or("<none>"));
    return out;
}

// Takes the result by value because making the reply consumes it. A caller that still needs the
// result must read it first.
http::Reply reply_of(http::RouteResult r) { return http::reply_jsonapi_result(std::move(r)); }

TEST(SupportedFileExtensions, BodyIsTheThreeListsExactly) {
    const auto reply = reply_of(supported_file_extensions());
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/vnd.api+json");
    EXPECT_EQ(reply.body,
              R"({"raw":["CR2","CRW","CR3","NEF","NRW","RAF","DNG","RAW","RWL","ARW","RW2",)"
              R"("ORF","PEF","FFF","3FR"],"jpeg":["JPEG","JPG"],"sidecar":["XMP"]})");
}

TEST(Auth, StoredFromMetaAndReadBackWithSnakeCaseUserId) {
    cloud::AuthStore store;
    // An empty store is not an error: the reply keeps its meta object with no token key in it.
    EXPECT_EQ(reply_of(get_token(store)).body, R"({"meta":{}})");

    http::JsonApiDocument doc;
    // The key other is dropped on the way in, and userId is read back as user_id.
    doc.meta = Json::parse(R"({"token":"t0k","version":"2","userId":"u-1","other":1})");
    const auto stored = reply_of(auth_meta(store, doc));
    EXPECT_EQ(stored.status, 200u);
    EXPECT_TRUE(stored.body.empty());

    const auto read = reply_of(get_token(store));
    EXPECT_EQ(read.header("content-type"), "application/vnd.api+json");
    const auto body = Json::parse(read.body);
    EXPECT_EQ(body["meta"]["token"],
              Json::parse(R"({"token":"t0k","version":"2","user_id":"u-1"})"));
    EXPECT_FALSE(body.contains("data"));
}

TEST(Auth, MetaErrorsInOrderAndNothingStored) {
    struct Case {
        std::optional<std::string> meta;
        std::string message;
    };
    // The fields are checked in the order token, version, userId, and the first problem found is
    // the one reported. A null counts as present but not a string, so it gives "was not a string"
    // and not "missing".
    const std::vector<Case> cases = {
        {std::nullopt, "missing meta field"},
        {R"({"version":"1","userId":"u"})", "missing token string"},
        {R"({"token":1,"version":"1","userId":"u"})", "token was not a string"},
        {R"({"token":"t","userId":"u"})", "missing version string"},
        {R"({"token":"t","version":null,"userId":"u"})", "version was not a string"},
        {R"({"token":"t","version":"1"})", "missing userId string"},
        {R"({"token":"t","version":"1","userId":false})", "userId was not a string"},
    };
    for (const auto& c : cases) {
        cloud::AuthStore store;
        http::JsonApiDocument doc;
        if (c.meta) doc.meta = Json::parse(*c.meta);
        auto r = auth_meta(store, doc);
        ASSERT_FALSE(r.ok()) << c.message;
        // The inner error is read before the next line moves the result away.
        EXPECT_EQ(r.error().error().message(), c.message);
        EXPECT_EQ(reply_of(std::move(r)).status, 400u) << c.message;
        // The second case onwards has some valid fields, and even those must not reach the store.
        EXPECT_FALSE(store.get().has_value());
    }
}

// Notes what the credential store holds at the moment the crash-report user is set.
class StoreAtSetUser final : public base::log::Sink {
  public:
    // The store is taken by value, yet this copy sees what is stored later through the test's own
    // object: copies share one state, and the test below depends on that.
    explicit StoreAtSetUser(cloud::AuthStore store) : store_(std::move(store)) {}
    void write(const base::log::Record& record) override {
        if (record.message.starts_with("CrashHandler::set_user")) {
            // A sink can be called from whichever thread logs, so the list is guarded here and
            // copied out under the same lock in seen().
            std::lock_guard lock(mu_);
            seen_.push_back(store_.get() ? store_.get()->user_id : "<empty>");
        }
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

  private:
    cloud::AuthStore store_;
    std::mutex mu_;
    std::vector<std::string> seen_;
};

TEST(Auth, CrashReportUserIsSetBeforeTheCredentialsAreStored) {
    cloud::AuthStore store;
    base::log::ScopedCapture capture(base::log::Level::Debug);
    auto sink = std::make_shared<StoreAtSetUser>(store);
    base::log::add_sink(sink);
    for (const char* user : {"u-1", "u-2"}) {
        http::JsonApiDocument doc;
        doc.meta = Json{{"token", "t"}, {"version", "1"}, {"userId", user}};
        EXPECT_EQ(reply_of(auth_meta(store, doc)).status, 200u);
    }
    // The sink is removed before the results are read, so that no later log line, from this test
    // or another, reaches it.
    base::log::remove_sink(sink);
    // Each time the user is named, the store still holds the previous sign-in.
    EXPECT_EQ(sink->seen(), (std::vector<std::string>{"<empty>", "u-1"}));
    EXPECT_EQ(store.get()->user_id, "u-2");
}

TEST(Disks, SortedByMountPointDescendingWithoutMountPointLast) {
    // The order is by text, descending, which puts a longer mount point before the one it begins
    // with: "/Volumes/A B", then "/Volumes/A", then "/".
    std::vector<os::DriveInfo> disks = {disk("/"), disk(std::nullopt), disk("/Volumes/A B"),
                                        disk("/Volumes/A"), disk("/Volumes/Card/DCIM")};
    sort_disks(disks);
    EXPECT_EQ(mounts(disks), (std::vector<std::string>{"/Volumes/Card/DCIM", "/Volumes/A B",
                                                       "/Volumes/A", "/", "<none>"}));
}

TEST(Disks, DeepestMountPointHoldingThePath) {
    const std::vector<os::DriveInfo> disks = {disk("/", "root"), disk("/Volumes/CARD", "card"),
                                              disk(std::nullopt, "none")};
    struct Case {
        std::string path;
        std::string uuid;  // empty: none
    };
    // Matching goes by whole path components: /Volumes/CARD2/x begins with the text /Volumes/CARD
    // but is not under it, so the root disk is chosen. A relative or empty path matches nothing,
    // not even the root. The disk without a mount point has the uuid "none", which would show up
    // here if it were ever picked.
    for (const auto& c : std::vector<Case>{{"/Volumes/CARD/DCIM/100", "card"},
                                           {"/Volumes/CARD2/x", "root"},
                                           {"/Volumes/CARD", "card"},
                                           {"DCIM", ""},
                                           {"", ""}}) {
        auto found = select_disk_for_path(disks, c.path);
        EXPECT_EQ(found ? found->volume_uuid.value_or("") : "", c.uuid) << c.path;
    }
}

TEST(Features, StoredAndAnsweredWithWrittenNames) {
    feature_flags::Features store;
    // The name sent and the name answered differ, but both stand for AiPresets, under which the
    // value 2 is stored.
    auto reply = reply_of(features(store, Json::parse(R"({"features":{"velnora_ai_presets":2}})")));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"features":{"tavo_core_ai_presets":2}})");
    EXPECT_EQ(store.snapshot().at(feature_flags::Feature(feature_flags::KnownFeature::AiPresets)),
              2u);

    // A negative number is refused with 400, and the one entry from before is still there.
    auto bad = reply_of(features(store, Json::parse(R"({"features":{"distill":-1}})")));
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(store.snapshot().size(), 1u);  // unchanged
}

TEST(Capabilities, ListedInByteOrderOfTheirNames) {
    capabilities::Capabilities caps(capabilities::PlatformInfo{});
    caps.update({});
    const auto body = Json::parse(reply_of(capabilities(caps)).body);
    std::vector<std::string> names;
    for (const auto& r : body["data"]) {
        EXPECT_EQ(r["type"], "capability");
        names.push_back(r["id"]);
    }
    // An empty list counts as sorted, so the order check means something only once there are
    // names.
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Capabilities that are not available are listed too, so the count is that of the whole
    // registry.
    EXPECT_EQ(names.size(), capabilities::capability_registry().size());
}

}  // namespace
}  // namespace tavo::engine::handlers::misc
