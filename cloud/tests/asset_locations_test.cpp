/*
 * Drives the asset-location calls of a Session against a scripted fake HTTP service, then feeds
 * literal JSON to the record readers. Replies are scripted by method and path, run_sync runs a
 * coroutine call to its end, and what was sent is read back from the fake's last request. A list
 * of replies is handed out in call order, so adding or moving a call changes which reply the later
 * ones get. Bodies are compared as text where their layout matters and as parsed JSON elsewhere.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "cloud/session.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "cloud/tests/run_sync.hpp"

namespace tavo::cloud {
namespace {

using Json = nlohmann::json;
using testing::FakeCloud;
using testing::FakeReply;
using testing::run_sync;

boost::urls::url url(std::string_view text) {
    return boost::urls::url(boost::urls::parse_uri(text).value());
}
// The number fills the last twelve digits in hex, so id(40) ends in 000000000028. A negative
// number would put a minus sign among the digits and the parse would yield no value.
base::Uuid id(int n) {
    return base::Uuid::parse(fmt::format("b1b2c3d4-0000-4000-8000-{:012x}", n)).value();
}
std::string hyph(int n) { return id(n).to_hyphenated(); }

class AssetLocationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        api_ = std::make_shared<const Session>(
            Session::create(url(fake_.base_url()), AuthStore{}, std::nullopt).value());
    }
    // Declared before api_, so it is destroyed after it: the fixture lets go of the session while
    // the server still stands.
    FakeCloud fake_;
    std::shared_ptr<const CloudApi> api_;
};

TEST_F(AssetLocationsTest, RequestsAsTheServiceExpectsThem) {
    const std::string project =
        "/api/select/projects/" + hyph(1) + "/relationships/asset_locations";
    const std::string location = "/api/save/asset_locations/" + hyph(2);
    fake_.on("PATCH", project, FakeReply::empty(204));
    fake_.on("PATCH", location + "/relationships/assets", FakeReply::empty(200));
    fake_.on("DELETE", location + "/relationships/assets", FakeReply::empty(200));
    // The first delete below takes the 204, the second one the 404.
    fake_.on("DELETE", location,
             {FakeReply::empty(204), FakeReply::json(404, R"({"errors":[{"status":"404"}]})")});

    ASSERT_TRUE(run_sync(api_->update_project_asset_locations(id(1), {id(3), id(4)})).ok());
    // This compares text, so member order counts; doubled braces are fmt's escape for single ones.
    // The locations sit in a `relationships` member beside `data`, while the one inside `data` is
    // null.
    EXPECT_EQ(
        fake_.last()->body,
        fmt::format(
            R"({{"data":{{"attributes":{{}},"id":"{}","relationships":null,"type":"projects"}},)"
            R"("relationships":{{"asset_locations":{{"data":[{{"id":"{}","type":"asset_locations"}},)"
            R"({{"id":"{}","type":"asset_locations"}}]}}}}}})",
            hyph(1), hyph(3), hyph(4)));
    EXPECT_EQ(fake_.last()->target, project);
    // Clearing the list still sends an empty array, which the service could tell apart from null
    // or an absent member.
    ASSERT_TRUE(run_sync(api_->update_project_asset_locations(id(1), {})).ok());
    EXPECT_EQ(Json::parse(fake_.last()->body)["relationships"]["asset_locations"]["data"],
              Json::array());

    // The last value is JSON text. It must reach the body as a nested object, not as a quoted
    // string.
    std::vector<Asset> assets{{id(5), "image/x-adobe-dng", "a.dng", "h1", R"({"k":[{"x":1}]})"},
                              {id(6), "image/jpeg", "b.jpg", "h2", "{}"}};
    ASSERT_TRUE(run_sync(api_->add_asset_location_assets(id(2), assets)).ok());
    // The script above names the path alone, so the fake finds a reply whatever query the call
    // adds; the query is checked here.
    EXPECT_EQ(fake_.last()->target, location + "/relationships/assets?time=latest");
    EXPECT_EQ(
        fake_.last()->body,
        fmt::format(
            R"({{"data":[{{"type":"assets","id":"{0}","attributes":{{"mimetype":"image/x-adobe-dng",)"
            R"("name":"a.dng","hash":"h1","meta":{{"k":[{{"x":1}}]}},"id":"{0}"}}}},)"
            R"({{"type":"assets","id":"{1}","attributes":{{"mimetype":"image/jpeg","name":"b.jpg",)"
            R"("hash":"h2","meta":{{}},"id":"{1}"}}}}]}})",
            hyph(5), hyph(6)));
    ASSERT_TRUE(run_sync(api_->remove_asset_location_assets(id(2), assets)).ok());
    EXPECT_EQ(fake_.last()->method, "DELETE");
    EXPECT_EQ(fake_.last()->target, location + "/relationships/assets?time=latest");
    const Json removed = Json::parse(fake_.last()->body);
    // Removal sends the assets too, but without the copy of the id that adding puts inside the
    // attributes.
    for (const auto& r : removed["data"]) {
        EXPECT_FALSE(r["attributes"].contains("id"));
    }

    EXPECT_TRUE(run_sync(api_->delete_asset_location(id(2))).ok());
    EXPECT_EQ(fake_.last()->target, location);
    EXPECT_EQ(
        run_sync(api_->delete_asset_location(id(2))).error().find_kind<CloudApiError>()->status(),
        404);
}

TEST_F(AssetLocationsTest, CreationAndListings) {
    const std::string save = "/api/save/" + hyph(9);
    fake_.on("POST", save + "/relationships/asset_locations",
             FakeReply::json(
                 201, fmt::format(
                          R"({{"data":{{"type":"asset_locations","id":"{}","attributes":{{}}}}}})",
                          hyph(40))));
    // The result is the id from the reply. The request carries a different one, so 40 can't be an
    // echo of what was sent.
    EXPECT_EQ(
        run_sync(api_->create_save_asset_location(id(9), id(7), "Edit Upload Project")).value(),
        id(40));
    const Json sent = Json::parse(fake_.last()->body);
    EXPECT_EQ(sent["data"]["type"], "asset_locations");
    EXPECT_NE(sent["data"]["id"], hyph(40));
    EXPECT_EQ(sent["data"]["attributes"],
              Json::parse(
                  R"({"path":"Edit Upload Project","should_observe":true,"should_recurse":true})"));
    EXPECT_EQ(sent["data"]["relationships"],
              Json::parse(fmt::format(R"({{"source":{{"data":{{"type":"sources","id":"{}"}}}}}})",
                                      hyph(7))));
    // The source is named in the relationship and listed again here with empty attributes.
    EXPECT_EQ(
        sent["included"],
        Json::parse(fmt::format(R"([{{"type":"sources","id":"{}","attributes":{{}}}}])", hyph(7))));

    // In the second reply one of two assets lacks its hash, and that fails the whole list instead
    // of dropping the entry.
    fake_.on(
        "GET", save + "/relationships/assets",
        {FakeReply::json(200, R"({"data":[]})"),
         FakeReply::json(
             200,
             fmt::format(
                 R"({{"data":[{{"type":"assets","id":"{}","attributes":{{"mimetype":"m","name":"n","hash":"h"}}}},)"
                 R"({{"type":"assets","id":"{}","attributes":{{"mimetype":"m","name":"n"}}}}]}})",
                 hyph(1), hyph(2)))});
    EXPECT_TRUE(run_sync(api_->get_save_assets(id(9), id(8))).value().empty());
    EXPECT_EQ(fake_.last()->target, save + "/relationships/assets?time=latest&space=" + hyph(8));
    EXPECT_EQ(fake_.last()->header_count("accept"), 1u);
    EXPECT_EQ(run_sync(api_->get_save_assets(id(9), id(8))).error().message(),
              "Invalid response body: JSON parsing error: missing field `hash`");

    const std::string project =
        "/api/select/projects/" + hyph(1) + "/relationships/asset_locations";
    // An object without `data` is an empty list, a body of no bytes is an error, and a lone object
    // instead of an array is a list of one.
    fake_.on(
        "GET", project,
        {FakeReply::json(200, "{}"), FakeReply::json(200, ""),
         FakeReply::json(
             200,
             fmt::format(
                 R"({{"data":{{"type":"asset_locations","id":"{}","attributes":)"
                 R"({{"path":"/p","inserted-at":"2025-03-01T10:00:00Z","updated-at":"2025-03-01T11:00:00+01:00"}}}}}})",
                 hyph(3)))});
    EXPECT_TRUE(run_sync(api_->get_project_asset_locations(id(1))).value().empty());
    EXPECT_EQ(run_sync(api_->get_project_asset_locations(id(1))).error().message(),
              "Invalid response body: Empty response body");
    auto one = run_sync(api_->get_project_asset_locations(id(1))).value();
    ASSERT_EQ(one.size(), 1u);
    // 11:00 at +01:00 is 10:00 UTC, so the two are equal as instants though written differently.
    // It also shows that `inserted-at` fills created_at.
    EXPECT_EQ(one[0].created_at, one[0].updated_at);
}

TEST(AssetRecords, DecodingRules) {
    const std::string aid = R"("id":"b1b2c3d4-0000-4000-8000-000000000001")";
    EXPECT_EQ(read_asset(Json::parse("{" + aid + R"(,"mimetype":"m","name":"n","hash":"h"})"))
                  .value()
                  .meta_json,
              "{}");
    // An absent `meta` becomes an empty object, but a null one is refused.
    EXPECT_FALSE(
        read_asset(Json::parse("{" + aid + R"(,"mimetype":"m","name":"n","hash":"h","meta":null})"))
            .ok());
    // Only the id is given here; the other fields fall back to an empty path, false and the nil
    // UUID.
    auto location = read_asset_location(Json::parse("{" + aid + "}")).value();
    EXPECT_EQ(location.path, "");
    EXPECT_FALSE(location.should_observe);
    EXPECT_EQ(location.source.id, base::Uuid::nil());
    // Null doesn't count as absent: the default source applies only when the member isn't there.
    EXPECT_EQ(read_asset_location(Json::parse("{" + aid + R"(,"source":null})")).error().message(),
              "invalid type: null, expected struct SourceRef");
    EXPECT_EQ(
        read_asset_location(
            Json::parse("{" + aid +
                        R"(,"source":{"id":"b1b2c3d4-0000-4000-8000-000000000002","name":"x"}})"))
            .value()
            .source.id.to_hyphenated(),
        "b1b2c3d4-0000-4000-8000-000000000002");
    // `created-at` and `inserted-at` are two spellings of one field, so giving both is a duplicate
    // even when the values agree.
    const std::string both =
        "{" + aid +
        R"(,"path":"p","created-at":"2025-03-01T10:00:00Z","inserted-at":"2025-03-01T10:00:00Z","updated-at":"2025-03-01T10:00:00Z"})";
    EXPECT_EQ(read_asset_location_info(Json::parse(both)).error().message(),
              "duplicate field `created-at`");
}

}  // namespace
}  // namespace tavo::cloud
