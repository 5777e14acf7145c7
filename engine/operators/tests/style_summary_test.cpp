// The operator's short form of a style: the model id rule and what is carried across.

#include <gtest/gtest.h>

#include "engine/operators/edit/style_summary.hpp"

namespace tavo::engine::operators {
namespace {

using tavo::edit::style::StyleAuthor;
using tavo::edit::style::StyleInfo;

// The checks apply in order: a bundled style has no model id, a user's style takes its editable
// sharelink's id or none, and any other author gives the version id. The first row has an author
// and a sharelink as well, and still gets none because it is bundled.
TEST(StyleSummary, TheModelIdFollowsTheKindOfStyle) {
    const auto version = base::Uuid::new_v4();
    const auto sharelink = base::Uuid::new_v4();
    struct Case {
        const char* name;
        bool bundled;
        StyleAuthor author;
        std::optional<base::Uuid> editable;
        std::optional<base::Uuid> model_id;
    };
    // The "authored style" row has a sharelink too, yet expects the version id, so a sharelink
    // counts only for a user's own style.
    const std::vector<Case> cases{
        {"bundled, authored, with a sharelink", true, StyleAuthor::tavo_core(), sharelink,
         std::nullopt},
        {"user style without a sharelink", false, StyleAuthor::user(), std::nullopt, std::nullopt},
        {"user style with a sharelink", false, StyleAuthor::user(), sharelink, sharelink},
        {"authored style", false, StyleAuthor::named("Ana"), sharelink, version},
        {"the maker's style", false, StyleAuthor::tavo_core(), std::nullopt, version},
    };
    for (const auto& c : cases) {
        StyleInfo record;
        record.version_id = version;
        record.bundled = c.bundled;
        record.author = c.author;
        record.editable_sharelink_id = c.editable;
        const auto summary = edit::convert_style_summary(record);
        EXPECT_EQ(summary.model_id, c.model_id) << c.name;
        // A user's own style comes out with no author at all, so an empty author in the summary
        // stands for the user.
        EXPECT_EQ(summary.author.has_value(), c.author.kind != StyleAuthor::Kind::User) << c.name;
        // The conversion leaves this field empty whether or not the style has a model id, so its
        // value has to come from elsewhere.
        EXPECT_FALSE(summary.model_downloaded.has_value()) << c.name;
    }
}

TEST(StyleSummary, ValuesAndThePresetInfoAreCarriedAcross) {
    StyleInfo record;
    record.id = base::Uuid::new_v4();
    record.created_at = base::from_unix_seconds(1'700'000'000);
    record.name = "Warm";
    record.links = {"https://a.example"};
    record.description = "soft";
    record.author = StyleAuthor::named("Ana");
    record.status = tavo::edit::style::StyleStatus::Training;
    // The three counts differ from one another, and the two times lie 100 seconds apart, so a
    // field copied from its neighbour would fail a check below.
    record.image_count = 40;
    record.correction_count = 2;
    record.active_sharelink_count = 1;
    record.cluster_score = 0.5;
    record.locked = true;
    record.allow_corrections = true;
    record.immutable = true;
    record.purchased = true;
    record.updated_at = base::from_unix_seconds(1'700'000'100);
    const auto bare = edit::convert_style_summary(record);
    EXPECT_EQ(bare.id, record.id);
    EXPECT_EQ(bare.name, "Warm");
    EXPECT_EQ(bare.links, record.links);
    EXPECT_EQ(bare.description, "soft");
    EXPECT_EQ(bare.author, StyleAuthor::named("Ana"));
    EXPECT_EQ(bare.status, tavo::edit::style::StyleStatus::Training);
    EXPECT_EQ(bare.image_count, 40u);
    EXPECT_EQ(bare.correction_count, 2u);
    EXPECT_EQ(bare.active_sharelink_count, 1u);
    EXPECT_EQ(bare.cluster_score, 0.5);
    EXPECT_TRUE(bare.locked && bare.allow_corrections && bare.immutable);
    EXPECT_EQ(bare.purchased, true);
    EXPECT_EQ(bare.updated_at, record.updated_at);
    EXPECT_EQ(bare.created_at, record.created_at);
    // Both preset fields come from project_info, which this record does not have yet.
    EXPECT_FALSE(bare.preset_type || bare.purchased_preset_slug);

    // The preset type is set while the slug is not, which shows that the two are carried across
    // independently and that a missing slug stays empty.
    record.project_info = tavo::edit::style::PresetProjectInfo{tavo::edit::style::PresetType::Bw,
                                                               std::nullopt, std::string("id-1")};
    const auto no_slug = edit::convert_style_summary(record);
    EXPECT_EQ(no_slug.preset_type, tavo::edit::style::PresetType::Bw);
    EXPECT_FALSE(no_slug.purchased_preset_slug.has_value());
    record.project_info->purchased_preset_slug = "warm-pack";
    EXPECT_EQ(edit::convert_style_summary(record).purchased_preset_slug, "warm-pack");

    EXPECT_TRUE(edit::convert_style_summaries({}).empty());
    // A default-built record converts as well, and the result keeps the order of the input, with
    // "Warm" first.
    const auto two = edit::convert_style_summaries({record, StyleInfo{}});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].name, "Warm");
}

}  // namespace
}  // namespace tavo::engine::operators
