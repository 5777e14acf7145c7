// The style list: each style's status and version fields from its sharelinks and the
// models on disk, the asset-location check, and the bound on concurrent cloud requests.

#include <atomic>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/tests/temp_dir.hpp"
#include "edit/style/listing.hpp"
#include "edit/tests/style_test_support.hpp"

namespace tavo::edit::style {
namespace {

namespace fs = std::filesystem;

class FakeCloud final : public StyleCloudApi {
  public:
    std::map<base::Uuid, std::vector<ProjectSharelink>> sharelinks;
    std::map<base::Uuid, std::vector<base::Uuid>> locations;
    std::optional<base::Uuid> failing;
    std::chrono::milliseconds latency{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};

    boost::asio::awaitable<base::Result<std::vector<ProjectSharelink>>> list_project_sharelinks(
        base::Uuid style_id) override {
        const int now = ++in_flight;
        int seen = most_in_flight.load();
        while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
        }
        if (latency.count() > 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, latency);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        --in_flight;
        if (failing == style_id) co_return base::Error("HTTP 502 listing sharelinks");
        co_return sharelinks[style_id];
    }
    boost::asio::awaitable<base::Result<std::vector<base::Uuid>>> list_project_asset_locations(
        base::Uuid style_id) override {
        co_return locations[style_id];
    }
    boost::asio::awaitable<base::Result<void>> delete_project_sharelink(base::Uuid,
                                                                        base::Uuid) override {
        co_return base::ok();
    }
    boost::asio::awaitable<base::Result<std::vector<Preset>>> list_presets() override {
        co_return std::vector<Preset>{};
    }
    boost::asio::awaitable<base::Result<void>> delete_select_project(base::Uuid) override {
        co_return base::ok();
    }
};

ProjectSharelink link(SharelinkStatus status, std::optional<std::int64_t> inserted,
                      std::optional<std::uint64_t> images = std::nullopt) {
    ProjectSharelink l;
    l.id = base::Uuid::new_v4();
    l.status = status;
    if (inserted) l.inserted_at = base::Timestamp(std::chrono::seconds(*inserted));
    l.updated_at = base::Timestamp(std::chrono::seconds(inserted.value_or(0) + 5));
    if (images) l.statistics = SharelinkStatistics{images, 2, 0.5};
    return l;
}

Preset preset() {
    Preset p;
    p.id = base::Uuid::new_v4();
    p.version_id = base::Uuid::new_v4();
    p.name = "style";
    return p;
}

class StyleListing : public ::testing::Test {
  protected:
    StyleInfo one(const Preset& p) {
        auto r = style_testing::run_sync(ioc_, assemble_style_info(p, cloud_, dir_.path()));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
        return r.ok() ? *r : StyleInfo{};
    }
    void put_model(const Preset& p, const ProjectSharelink& l) {
        const auto path = user_style_model_path(dir_.path(), p.id, l.id);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "model";
    }

    boost::asio::io_context ioc_;
    test_support::TempDir dir_{"style-listing"};
    std::shared_ptr<FakeCloud> cloud_ = std::make_shared<FakeCloud>();
};

TEST_F(StyleListing, WithoutSharelinksTheAssetLocationsDecide) {
    const auto bare = preset();
    const auto uploaded = preset();
    cloud_->locations[uploaded.id] = {base::Uuid::new_v4()};
    const auto a = one(bare);
    const auto b = one(uploaded);
    EXPECT_EQ(a.status, StyleStatus::Incomplete);
    EXPECT_EQ(b.status, StyleStatus::Preprocessing);
    for (const auto& s : {a, b}) {
        EXPECT_EQ(s.active_sharelink_count, 0u);
        EXPECT_FALSE(s.model_sharelink_id || s.editable_sharelink_id || s.image_count ||
                     s.correction_count || s.cluster_score || s.updated_at);
    }
    EXPECT_EQ(static_cast<const Preset&>(b), uploaded);
}

TEST_F(StyleListing, StatusAndVersionsFromTheSharelinks) {
    const auto only_failed = preset();
    cloud_->sharelinks[only_failed.id] = {link(SharelinkStatus::Failed, 10),
                                          link(SharelinkStatus::Failed, 20)};
    EXPECT_EQ(one(only_failed).status, StyleStatus::Failed);

    const auto training = preset();
    const auto done = link(SharelinkStatus::Complete, 10, 40);
    cloud_->sharelinks[training.id] = {done, link(SharelinkStatus::Training, 20),
                                       link(SharelinkStatus::Failed, 30)};
    const auto t = one(training);
    EXPECT_EQ(t.status, StyleStatus::Training);
    EXPECT_EQ(t.model_sharelink_id, done.id);
    EXPECT_EQ(t.editable_sharelink_id, done.id);
    EXPECT_EQ(t.image_count, 40u);
    EXPECT_EQ(t.correction_count, 2u);
    EXPECT_EQ(t.updated_at, done.updated_at);
    EXPECT_EQ(t.active_sharelink_count, 1u);

    // Two complete versions: the downloaded older one is the one to edit with.
    const auto two = preset();
    const auto older = link(SharelinkStatus::Complete, 10, 1);
    const auto newer = link(SharelinkStatus::Complete, 20, 2);
    cloud_->sharelinks[two.id] = {older, newer};
    const auto neither = one(two);
    EXPECT_EQ(neither.model_sharelink_id, newer.id);
    EXPECT_EQ(neither.editable_sharelink_id, newer.id);
    EXPECT_EQ(neither.status, StyleStatus::Complete);
    EXPECT_EQ(neither.active_sharelink_count, 2u);
    put_model(two, older);
    const auto downloaded = one(two);
    EXPECT_EQ(downloaded.model_sharelink_id, newer.id);
    EXPECT_EQ(downloaded.editable_sharelink_id, older.id);
    EXPECT_EQ(downloaded.image_count, 1u);
}

TEST_F(StyleListing, AtMostTenStylesAtOnceAndOneFailureFailsTheList) {
    cloud_->latency = std::chrono::milliseconds(20);
    std::vector<Preset> styles;
    for (int i = 0; i < 12; ++i) styles.push_back(preset());
    auto listed = style_testing::run_sync(ioc_, collect_style_infos(styles, cloud_, dir_.path()));
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    EXPECT_EQ(listed->size(), 12u);
    EXPECT_EQ(cloud_->most_in_flight.load(), 10);

    cloud_->failing = styles[5].id;
    auto failed = style_testing::run_sync(ioc_, collect_style_infos(styles, cloud_, dir_.path()));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain(), "HTTP 502 listing sharelinks");
}

}  // namespace
}  // namespace tavo::edit::style
