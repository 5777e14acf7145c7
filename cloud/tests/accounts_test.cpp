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

base::Uuid id(int n) {
    return base::Uuid::parse(fmt::format("a1b2c3d4-0000-4000-8000-{:012x}", n)).value();
}
std::string hyph(int n) { return id(n).to_hyphenated(); }

std::string resources(const std::string& type, const std::vector<std::string>& attributes_by_id) {
    std::string data;
    for (std::size_t i = 0; i < attributes_by_id.size(); ++i) {
        data += fmt::format(R"({}{{"type":"{}","id":"{}","attributes":{}}})", i ? "," : "", type,
                            hyph(static_cast<int>(100 + i)), attributes_by_id[i]);
    }
    return R"({"data":[)" + data + "]}";
}

class AccountsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auth_.set({"tok", "1", "user"});
        api_ = std::make_shared<const Session>(
            Session::create(url(fake_.base_url()), auth_, std::nullopt).value());
    }
    void TearDown() override { AccountProductsCache::instance().set_clock(nullptr); }

    std::size_t count(const std::string& method, const std::string& target) const {
        std::size_t n = 0;
        for (const auto& r : fake_.requests()) n += r.method == method && r.target == target;
        return n;
    }

    FakeCloud fake_;
    AuthStore auth_;
    std::shared_ptr<const CloudApi> api_;
};

TEST_F(AccountsTest, Account) {
    fake_.on("GET", "/api/accounts",
             {FakeReply::json(200, resources("accounts", {"{}", "{}"})),
              FakeReply::json(200, R"({"data":[]})"), FakeReply::json(200, R"({"data":null})"),
              FakeReply::json(401, R"({"errors":[{"status":"401"}]})")});
    EXPECT_EQ(run_sync(api_->get_account()).value().id, id(100));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(run_sync(api_->get_account()).error().message(),
                  "get_account response did not contain any accounts");
    }
    auto denied = run_sync(api_->get_account());
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().message(), "Invalid response body for get_account");
    EXPECT_EQ(denied.error().find_kind<CloudApiError>()->status(), 401);
}

TEST_F(AccountsTest, ProductsAndTheProductCache) {
    auto clock_now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    AccountProductsCache::instance().set_clock([clock_now] { return *clock_now; });
    const std::string path = "/api/accounts/" + hyph(1) + "/relationships/products";
    fake_.on(
        "GET", path,
        FakeReply::json(200, resources("products", {R"({"name":"Select"})", R"({"name":"SAVE"})",
                                                    R"({"name":"save"})"})));
    auto map = run_sync(api_->get_account_products(id(1))).value();
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("select"), id(100));
    EXPECT_EQ(map.at("save"), id(102));  // the later one wins

    EXPECT_EQ(run_sync(api_->get_account_product_id(id(1), ProductKind::Save)).value(), id(102));
    *clock_now += std::chrono::minutes(59);
    EXPECT_EQ(run_sync(api_->get_account_product_id(id(1), ProductKind::Select)).value(), id(100));
    EXPECT_EQ(count("GET", path), 2u);  // the listing above, then one fetch for the cache
    *clock_now += std::chrono::minutes(2);
    EXPECT_TRUE(run_sync(api_->get_account_product_id(id(1), ProductKind::Select)).ok());
    EXPECT_EQ(count("GET", path), 3u);

    // Another base URL is another entry.
    FakeCloud other;
    other.on("GET", path, FakeReply::json(200, resources("products", {R"({"name":"select"})"})));
    auto elsewhere = Session::create(url(other.base_url()), auth_, std::nullopt).value();
    EXPECT_TRUE(run_sync(elsewhere.get_account_product_id(id(1), ProductKind::Select)).ok());
    EXPECT_EQ(other.request_count(), 1u);
    // That account has no save product: the error, and the next call asks again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(
            run_sync(elsewhere.get_account_product_id(id(1), ProductKind::Save)).error().message(),
            "Account " + hyph(1) + " has no save product");
    }
    EXPECT_EQ(other.request_count(), 3u);

    // A failed fetch leaves the stale entry alone, and the stale entry answers nothing.
    *clock_now += std::chrono::hours(2);
    fake_.on("GET", path, FakeReply::json(500, ""));
    EXPECT_FALSE(run_sync(api_->get_account_product_id(id(1), ProductKind::Save)).ok());
    fake_.on("GET", path, FakeReply::json(200, resources("products", {R"({"name":"save"})"})));
    EXPECT_EQ(run_sync(api_->get_account_product_id(id(1), ProductKind::Save)).value(), id(100));

    // A product without its name fails the whole list.
    fake_.on("GET", "/api/accounts/" + hyph(2) + "/relationships/products",
             FakeReply::json(200, resources("products", {R"({"name":"save"})", "{}"})));
    EXPECT_EQ(run_sync(api_->get_account_products(id(2))).error().message(),
              "Invalid response body: JSON parsing error: missing field `name`");
}

TEST_F(AccountsTest, User) {
    fake_.on(
        "GET", "/api/user",
        {FakeReply::json(200, R"({"data":{"type":"users","id":"u-1","attributes":{}}})"),
         FakeReply::json(200,
                         R"({"data":{"type":"users","id":"u-1","attributes":{"preferences":{}}}})"),
         FakeReply::json(
             200,
             R"({"data":{"type":"users","id":"u-1","attributes":{"preferences":{"opt-in-image-data-collection":true}}}})"),
         FakeReply::json(200, R"({"data":null})"), FakeReply::json(200, ""),
         FakeReply::json(401, "no token")});
    auto plain = run_sync(api_->get_user()).value();
    EXPECT_EQ(plain.id, "u-1");
    EXPECT_FALSE(plain.preferences.has_value());
    auto empty = run_sync(api_->get_user()).value();
    ASSERT_TRUE(empty.preferences.has_value());
    EXPECT_FALSE(empty.preferences->opt_in_image_data_collection.has_value());
    EXPECT_EQ(run_sync(api_->get_user()).value().preferences->opt_in_image_data_collection, true);
    EXPECT_EQ(run_sync(api_->get_user()).error().message(),
              "Invalid response body: Document had no data");
    EXPECT_EQ(run_sync(api_->get_user()).error().message(),
              "Invalid response body: Empty response body");
    EXPECT_EQ(run_sync(api_->get_user()).error().find_kind<CloudApiError>()->status(), 401);
    EXPECT_EQ(read_user(Json::parse(R"({"id":5})")).error().message(),
              "invalid type: integer `5`, expected a string");
}

TEST_F(AccountsTest, SaveSourcesAndDevices) {
    const std::string save = "/api/save/" + hyph(9);
    fake_.on(
        "GET", save + "/relationships/sources",
        {FakeReply::json(200, R"({"data":null})"), FakeReply::json(200, "{}"),
         FakeReply::json(200, ""),
         FakeReply::json(
             200, resources("sources", {R"({"name":"Edit Dummy Source","kind":"internal"})"}))});
    EXPECT_TRUE(run_sync(api_->get_save_sources(id(9))).value().empty());
    EXPECT_TRUE(run_sync(api_->get_save_sources(id(9))).value().empty());
    EXPECT_EQ(run_sync(api_->get_save_sources(id(9))).error().message(),
              "Invalid response body: Empty response body");
    EXPECT_EQ(run_sync(api_->get_save_sources(id(9))).value().front().kind, "internal");

    fake_.on(
        "POST", save + "/relationships/sources",
        FakeReply::json(
            201,
            fmt::format(
                R"({{"data":{{"type":"sources","id":"{}","attributes":{{"total_bytes":5}}}}}})",
                hyph(50))));
    EXPECT_EQ(run_sync(api_->create_save_source(id(9), "Edit Dummy Source", "internal")).value(),
              id(50));
    const Json sent = Json::parse(fake_.last()->body);
    EXPECT_EQ(sent["data"]["type"], "sources");
    const auto sent_id = base::Uuid::parse(sent["data"]["id"].get<std::string>()).value();
    EXPECT_EQ(sent_id.to_hyphenated()[14], '4');  // a version-4 id drawn for the call
    EXPECT_EQ(sent["data"]["attributes"],
              Json::parse(R"({"name":"Edit Dummy Source","kind":"internal","total_bytes":99999,)"
                          R"("available_bytes":99999,"ephemeral":true})"));
    EXPECT_EQ(fake_.last()->header("content-type"), "application/json");

    fake_.on(
        "POST", save + "/relationships/devices",
        FakeReply::json(
            200,
            fmt::format(
                R"({{"data":{{"type":"devices","id":"{}","attributes":{{"name":"d","kind":"dummy","created-at":"x"}}}}}})",
                hyph(51))));
    EXPECT_EQ(run_sync(api_->create_save_device(id(9), "Edit Dummy Device", "dummy")).value(),
              id(51));
    const auto first = Json::parse(fake_.last()->body)["data"]["id"];
    EXPECT_TRUE(run_sync(api_->create_save_device(id(9), "Edit Dummy Device", "dummy")).ok());
    EXPECT_NE(Json::parse(fake_.last()->body)["data"]["id"], first);
    EXPECT_EQ(Json::parse(fake_.last()->body)["data"]["attributes"],
              Json::parse(R"({"name":"Edit Dummy Device","kind":"dummy"})"));

    fake_.on("DELETE", "/api/save/sources/" + hyph(50),
             {FakeReply::empty(204), FakeReply::json(404, R"({"errors":[{"status":"404"}]})")});
    EXPECT_TRUE(run_sync(api_->delete_save_source(id(50))).ok());
    EXPECT_EQ(fake_.last()->header("content-type"), "application/vnd.api+json");
    EXPECT_EQ(
        run_sync(api_->delete_save_source(id(50))).error().find_kind<CloudApiError>()->status(),
        404);

    const std::string devices =
        save + "/relationships/sources/" + hyph(50) + "/relationships/devices";
    fake_.on("PATCH", devices,
             {FakeReply::json(200, "not even JSON"), FakeReply::empty(204),
              FakeReply::text(500, "bad \xFF")});
    EXPECT_TRUE(run_sync(api_->update_save_source_devices(id(9), id(50), {id(51)})).ok());
    EXPECT_EQ(
        fake_.last()->body,
        fmt::format(R"({{"data":[{{"type":"devices","id":"{}","attributes":{{}}}}]}})", hyph(51)));
    EXPECT_EQ(run_sync(api_->update_save_source_devices(id(9), id(50), {})).error().message(),
              "update_save_source_devices returned status 204 No Content: ");
    EXPECT_EQ(fake_.last()->body, R"({"data":[]})");
    EXPECT_EQ(run_sync(api_->update_save_source_devices(id(9), id(50), {})).error().message(),
              "update_save_source_devices returned status 500 Internal Server Error: ");
}

TEST(AccountRecords, SourceDefaultsAndStrictValues) {
    const std::string sid = R"("id":"a1b2c3d4-0000-4000-8000-000000000001")";
    auto source = read_source(Json::parse("{" + sid + "}")).value();
    EXPECT_EQ(source.name, "");
    EXPECT_EQ(source.total_bytes, 0u);
    EXPECT_FALSE(source.ephemeral);
    EXPECT_EQ(read_source(Json::parse("{" + sid + R"(,"total_bytes":5,"available_bytes":6})"))
                  .value()
                  .total_bytes,
              0u);
    for (const char* bad : {R"("total-bytes":-1)", R"("total-bytes":1.5)", R"("total-bytes":null)",
                            R"("ephemeral":"true")"}) {
        EXPECT_FALSE(read_source(Json::parse("{" + sid + "," + bad + "}")).ok()) << bad;
    }
    EXPECT_EQ(lower_product_name("SeLeCt"), "select");
    EXPECT_EQ(lower_product_name("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace tavo::cloud
