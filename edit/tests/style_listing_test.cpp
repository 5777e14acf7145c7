// The style list: each style's status and version fields from its sharelinks and the
// models on disk, the asset-location check, and the bound on concurrent cloud requests,
// against the loopback fake cloud.

#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "edit/style/listing.hpp"
#include "edit/tests/style_cloud_fixture.hpp"
#include "edit/tests/style_test_support.hpp"

namespace tavo::edit::style {
namespace {

namespace fs = std::filesystem;
using cloud::testing::FakeCloud;
using cloud::testing::FakeReply;
using style_testing::SharelinkFixture;

// Each call makes new ids, so presets in one test get separate fake-cloud paths and one style's
// replies cannot answer for another's.
Preset preset() {
    Preset p;
    p.id = base::Uuid::new_v4();
    p.version_id = base::Uuid::new_v4();
    p.name = "style";
    return p;
}

// `inserted` is added to the fixture's own insertion time, so only the differences between links
// matter: 10 and 20 mean the second is the newer. Corrections and cluster score are set only
// together with an image count; without one they keep the fixture's defaults.
SharelinkFixture link(std::string status, std::int64_t inserted,
                      std::optional<std::uint64_t> images = std::nullopt) {
    SharelinkFixture l;
    l.status = std::move(status);
    l.inserted_at += inserted;
    if (images) {
        l.images = images;
        l.corrections = 2;
        l.cluster_score = 0.5;
    }
    return l;
}

class StyleListing : public ::testing::Test {
  protected:
    // Sets the sharelink reply for one preset. A delay holds the reply back, which keeps requests
    // open long enough to overlap.
    void sharelinks(const Preset& p, const std::vector<SharelinkFixture>& links,
                    std::chrono::milliseconds delay = {}) {
        auto reply = FakeReply::json(200, style_testing::sharelinks_document(links));
        reply.delay = delay;
        fake_.on("GET", style_testing::sharelinks_path(p.id), reply);
    }
    void locations(const Preset& p, std::size_t count) {
        fake_.on("GET", style_testing::asset_locations_path(p.id),
                 FakeReply::json(200, style_testing::asset_locations_document(count)));
    }
    // Runs the coroutine on ioc_ to its end and hands back the raw result, so tests of failures
    // can look at the error.
    base::Result<StyleInfo> one(const Preset& p) {
        return style_testing::run_sync(ioc_, assemble_style_info(p, cloud_, dir_.path()));
    }
    // A failure is recorded without ending the test, and a default StyleInfo is returned in place
    // of reading a value that is not there.
    StyleInfo ok(const Preset& p) {
        auto r = one(p);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
        return r.ok() ? *r : StyleInfo{};
    }
    // The text is no real package. A file at the path for this style and version is enough for the
    // listing to prefer that version for editing.
    void put_model(const Preset& p, const SharelinkFixture& l) {
        const auto path = user_style_model_path(dir_.path(), p.id, l.id);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "model";
    }
    // Counts requests whose target equals the path exactly; a result of 0 proves that a request
    // was never made.
    std::size_t requests_to(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : fake_.requests()) n += r.target == path ? 1 : 0;
        return n;
    }

    FakeCloud fake_;
    boost::asio::io_context ioc_;
    base::testing::TempDir dir_{"style-listing"};
    // Built from fake_, so it has to stay declared after it: members are initialised in
    // declaration order.
    std::shared_ptr<const cloud::CloudApi> cloud_ = style_testing::client_of(fake_);
};

TEST_F(StyleListing, WithoutSharelinksTheAssetLocationsDecide) {
    const auto bare = preset();
    const auto uploaded = preset();
    sharelinks(bare, {});
    sharelinks(uploaded, {});
    locations(bare, 0);
    locations(uploaded, 1);
    const auto a = ok(bare);
    const auto b = ok(uploaded);
    EXPECT_EQ(a.status, StyleStatus::Incomplete);
    EXPECT_EQ(b.status, StyleStatus::Preprocessing);
    // With no sharelinks there is no version to take values from, so both styles leave these
    // fields empty and differ only in status.
    for (const auto& s : {a, b}) {
        EXPECT_EQ(s.active_sharelink_count, 0u);
        EXPECT_FALSE(s.model_sharelink_id || s.editable_sharelink_id || s.image_count ||
                     s.correction_count || s.cluster_score || s.updated_at);
    }
    // Compares only the Preset part, which must come through the assembly unchanged.
    EXPECT_EQ(static_cast<const Preset&>(b), uploaded);
    // The caller's credential goes with every request.
    for (const auto& r : fake_.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok");

    // A failed asset-location request fails the style, with its own context.
    const auto broken = preset();
    sharelinks(broken, {});
    fake_.on("GET", style_testing::asset_locations_path(broken.id), FakeReply::empty(503));
    auto failed = one(broken);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Failed to fetch asset locations");
}

TEST_F(StyleListing, StatusAndVersionsFromTheSharelinks) {
    const auto only_failed = preset();
    // No version here is usable, so the newest failure is the answer. This differs from an empty
    // list, where the asset locations are asked.
    sharelinks(only_failed, {link("failed", 10), link("failed", 20)});
    EXPECT_EQ(ok(only_failed).status, StyleStatus::Failed);

    const auto training = preset();
    const auto done = link("active", 10, 40);
    // The failed link at 30 is passed over and the one at 20 gives Training, while the model,
    // counts and update time come from the active link at 10. Status and version fields can thus
    // come from different sharelinks.
    sharelinks(training, {done, link("training", 20), link("failed", 30)});
    const auto t = ok(training);
    EXPECT_EQ(t.status, StyleStatus::Training);
    EXPECT_EQ(t.model_sharelink_id, done.id);
    EXPECT_EQ(t.editable_sharelink_id, done.id);
    EXPECT_EQ(t.image_count, 40u);
    EXPECT_EQ(t.correction_count, 2u);
    EXPECT_EQ(t.cluster_score, 0.5);
    EXPECT_EQ(t.updated_at, done.updated());
    EXPECT_EQ(t.active_sharelink_count, 1u);
    // A style with sharelinks never asks for its asset locations.
    EXPECT_EQ(requests_to(style_testing::asset_locations_path(training.id)), 0u);

    // Two complete versions: the downloaded older one is the one to edit with.
    const auto two = preset();
    // The image counts 1 and 2 mark which version supplied the fields.
    const auto older = link("active", 10, 1);
    const auto newer = link("active", 20, 2);
    sharelinks(two, {older, newer});
    const auto neither = ok(two);
    EXPECT_EQ(neither.model_sharelink_id, newer.id);
    EXPECT_EQ(neither.editable_sharelink_id, newer.id);
    EXPECT_EQ(neither.status, StyleStatus::Complete);
    EXPECT_EQ(neither.active_sharelink_count, 2u);
    // Only the disk changes between the two calls. The model to use stays the newer one, but the
    // editable version moves to the older, and the image count of 1 shows that the counts follow
    // the editable version.
    put_model(two, older);
    const auto downloaded = ok(two);
    EXPECT_EQ(downloaded.model_sharelink_id, newer.id);
    EXPECT_EQ(downloaded.editable_sharelink_id, older.id);
    EXPECT_EQ(downloaded.image_count, 1u);
}

TEST_F(StyleListing, TheNewestSharelinkGivesTheStatus) {
    struct Case {
        std::vector<std::string> statuses;  // inserted one second apart, oldest first
        StyleStatus status;
    };
    const std::vector<Case> cases{
        {{"preparing"}, StyleStatus::Uploading},
        {{"sharelink_process_training"}, StyleStatus::Training},
        {{"active", "something new"}, StyleStatus::Unknown},
        // A failed newest version does not hide an older one that is still good.
        {{"active", "failed"}, StyleStatus::Complete},
        {{"training", "failed", "failed"}, StyleStatus::Training},
    };
    for (const auto& c : cases) {
        std::vector<SharelinkFixture> links;
        // The index is the offset in seconds. For training, failed, failed the links sit at 0, 1
        // and 2; both failures are skipped and the link at 0 gives Training.
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            links.push_back(link(c.statuses[i], static_cast<std::int64_t>(i)));
        }
        const auto p = preset();
        sharelinks(p, links);
        EXPECT_EQ(ok(p).status, c.status) << ::testing::PrintToString(c.statuses);
    }

    // Equal times: the later one in the list is the model to use.
    auto first = link("active", 7);
    auto second = link("active", 7);
    std::vector<cloud::SharelinkInfo> infos(2);
    infos[0].id = first.id;
    infos[1].id = second.id;
    // Status and time are made the same for both entries, so position in the list is all that can
    // break the tie.
    for (auto& i : infos) {
        i.status = cloud::SharelinkServerStatus::Active;
        i.created_at = first.inserted();
    }
    // Called directly, with no cloud or disk. Without a requested id the summary still picks a
    // model, but leaves the editable version and its update time empty: that choice belongs to the
    // caller.
    const auto info = summarize_style_versions(preset(), infos, std::nullopt);
    EXPECT_EQ(info.model_sharelink_id, second.id);
    EXPECT_FALSE(info.editable_sharelink_id.has_value());
    EXPECT_FALSE(info.updated_at.has_value());
    // A requested id that is not listed gives no editable version.
    EXPECT_FALSE(summarize_style_versions(preset(), infos, base::Uuid::new_v4())
                     .editable_sharelink_id.has_value());
}

TEST_F(StyleListing, AtMostTenStylesAtOnceAndOneFailureFailsTheList) {
    std::vector<Preset> styles;
    // Twelve is two more than the limit. The 150 ms delay keeps the first ten requests open
    // together, so the connection count below shows how many ran at once.
    for (int i = 0; i < 12; ++i) {
        styles.push_back(preset());
        sharelinks(styles.back(), {link("active", i)}, std::chrono::milliseconds(150));
    }
    auto listed = style_testing::run_sync(ioc_, collect_style_infos(styles, cloud_, dir_.path()));
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    ASSERT_EQ(listed->size(), 12u);
    std::set<base::Uuid> ids;
    // Twelve distinct ids among twelve entries mean that no style is lost or listed twice; the
    // order is not checked.
    for (const auto& s : *listed) ids.insert(s.id);
    EXPECT_EQ(ids.size(), 12u);
    // Ten requests at once, each on its own connection; the last two reuse two of them.
    EXPECT_EQ(fake_.connection_count(), 10u);

    // Overrides the reply of one style while the other eleven still answer well, so the failure of
    // the whole list can come only from this one.
    fake_.on("GET", style_testing::sharelinks_path(styles[5].id), FakeReply::empty(502));
    auto failed = style_testing::run_sync(ioc_, collect_style_infos(styles, cloud_, dir_.path()));
    ASSERT_FALSE(failed.ok());
    // Searches the error chain by type, so the cloud error must still be found beneath context
    // added on the way up.
    EXPECT_NE(failed.error().find_kind<cloud::CloudApiError>(), nullptr) << failed.error().chain();
}

}  // namespace
}  // namespace tavo::edit::style
