#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine/handlers/misc_helpers.hpp"
#include "engine/http/handlers.hpp"

namespace tavo::engine::handlers::misc {
namespace {

using http::Json;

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
    EXPECT_EQ(reply_of(get_token(store)).body, R"({"meta":{}})");

    http::JsonApiDocument doc;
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
        EXPECT_EQ(r.error().error().message(), c.message);
        EXPECT_FALSE(store.get().has_value());
    }
}

TEST(Disks, SortedByMountPointDescendingWithoutMountPointLast) {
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
    for (const auto& c : std::vector<Case>{{"/Volumes/CARD/DCIM/100", "card"},
                                           {"/Volumes/CARD2/x", "root"},
                                           {"/Volumes/CARD", "card"},
                                           {"DCIM", ""},
                                           {"", ""}}) {
        auto found = select_disk_for_path(disks, c.path);
        EXPECT_EQ(found ? found->volume_uuid.value_or("") : "", c.uuid) << c.path;
    }
}

class FixedDisks final : public os::DiskDescriber {
  public:
    std::optional<std::vector<os::MountEntry>> mounts() override {
        os::MountEntry root{"/", "ext4", "/dev/sda1", "rw", "8:1", true};
        os::MountEntry card{"/media/card", "vfat", "/dev/sdb1", "rw", "8:17", true};
        return std::vector<os::MountEntry>{root, card};
    }
    std::optional<os::RawDisk> describe(const os::MountEntry& m) override {
        os::RawDisk raw;
        raw.values["DAVolumePath"] = "file://" + m.mount_point;
        if (m.mount_point == "/") raw.values["DAVolumeName"] = std::string("System");
        if (m.mount_point != "/") raw.values["DAMediaName"] = std::string("CARD");
        return raw;
    }
};

TEST(DiskInfo, AllDisksOrTheOneHoldingThePathWithTheirLogLines) {
    FixedDisks describer;
    base::log::ScopedCapture capture;
    auto all = reply_of(disk_info(std::nullopt, describer));
    ASSERT_EQ(all.status, 200u) << all.body;
    const auto all_body = Json::parse(all.body);
    ASSERT_EQ(all_body["data"].size(), 2u);
    EXPECT_EQ(all_body["data"][0]["type"], "media_info");
    EXPECT_EQ(all_body["data"][0]["id"], "");
    EXPECT_EQ(all_body["data"][0]["attributes"]["name"], "System");
    EXPECT_EQ(all_body["data"][1]["attributes"]["name"], "CARD");

    auto one = reply_of(disk_info(std::string("/media/card/DCIM"), describer));
    const auto one_body = Json::parse(one.body);
    ASSERT_EQ(one_body["data"].size(), 1u);
    EXPECT_EQ(one_body["data"][0]["attributes"]["mount_point"], "/media/card");

    auto none = disk_info(std::string("relative/path"), describer);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().error().message(), "unable to find disk matching path");
    EXPECT_TRUE(capture->contains("Fetching fisk info for all attached disks"));
    EXPECT_TRUE(capture->contains("Fetching disk info for path /media/card/DCIM"));
}

TEST(Features, StoredAndAnsweredWithWrittenNames) {
    feature_flags::Features store;
    auto reply = reply_of(features(store, Json::parse(R"({"features":{"velnora_ai_presets":2}})")));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"features":{"tavo_core_ai_presets":2}})");
    EXPECT_EQ(store.snapshot().at(feature_flags::Feature(feature_flags::KnownFeature::AiPresets)),
              2u);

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
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.size(), capabilities::capability_registry().size());
}

}  // namespace
}  // namespace tavo::engine::handlers::misc
