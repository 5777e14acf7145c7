/*
 * Covers the messages of ResourceError and the JSON forms of PreEditStyle, which pairs a style id
 * with an optional model id. Request values come in through from_json and styles_from_json, which
 * take the attribute name so that a refusal can name it. Stored text has its own pair of readers
 * and writers and must survive a round trip unchanged. The served form leaves out a missing model,
 * while the stored form writes it as null.
 */
#include "data/pre_edit_style.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/resource_error.hpp"
#include "test_support.hpp"

namespace tavo::data {
namespace {

using nlohmann::json;
using testing::uuid;

TEST(ResourceErrorTest, Messages) {
    const std::pair<ResourceError, const char*> table[] = {
        {ResourceError::no_resource(), "JSON:API document doesn't have a valid resource"},
        {ResourceError::invalid_id(), "Failed to parse id as UUID"},
        {ResourceError::invalid_type("asset"), "Resource has invalid type, should be \"asset\""},
        {ResourceError::missing_relationship("asset"), "Resource is missing 'asset' relationship"},
        {ResourceError::invalid_relationship("asset"),
         "Resource 'asset' relationship is not valid"},
        {ResourceError::missing_attribute("path"), "Resource has no 'path' attribute"},
        {ResourceError::invalid_attribute("path"), "'path' attribute is not a valid value"},
    };
    // The message must be the same before and after conversion to the general error type, since
    // callers may report either one.
    for (const auto& [error, message] : table) {
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(error.to_error().message(), message);
    }
    // Handlers chain the failure under their own message.
    EXPECT_EQ(ResourceError::invalid_type("project")
                  .to_error()
                  .context("Failed to parse project "
                           "resource")
                  .chain(),
              "Failed to parse project resource: Resource has invalid type, should be "
              "\"project\"");
}

TEST(PreEditStyleTest, ServedAndStoredForms) {
    const PreEditStyle bare{uuid(testing::kIdA), std::nullopt};
    // The served form sorts its keys, so model_id comes first once it is present. The stored form
    // keeps style_id first in both cases.
    EXPECT_EQ(bare.to_json().dump(), R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
    EXPECT_EQ(bare.to_stored_text(),
              R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","model_id":null})");

    const PreEditStyle full{uuid(testing::kIdA), uuid(testing::kIdB)};
    EXPECT_EQ(full.to_json().dump(), R"({"model_id":"11111111-2222-4333-8444-555555555555",)"
                                     R"("style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
    EXPECT_EQ(full.to_stored_text(), R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                                     R"("model_id":"11111111-2222-4333-8444-555555555555"})");

    for (const auto& style : {bare, full}) {
        auto back = PreEditStyle::from_stored_text(style.to_stored_text());
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, style);
    }
    // Both entries share the same style id and both must come back, in this order. Reading stored
    // lists therefore does not drop repeats, unlike styles_from_json.
    const std::vector<PreEditStyle> list{full, bare};
    EXPECT_EQ(styles_to_stored_text({}), "[]");
    EXPECT_EQ(*styles_from_stored_text(styles_to_stored_text(list)), list);
    EXPECT_TRUE(styles_from_stored_text("[]")->empty());
    // Broken JSON, an entry without style_id and a bare null each give an error instead of an
    // empty result.
    EXPECT_FALSE(styles_from_stored_text("{").ok());
    EXPECT_FALSE(styles_from_stored_text(R"([{"model_id":null}])").ok());
    EXPECT_FALSE(PreEditStyle::from_stored_text("null").ok());
}

TEST(PreEditStyleTest, ReadsStyleObjects) {
    struct Case {
        const char* value;
        bool ok;
        bool has_model;
    };
    // A null model_id counts as absent, but one of the wrong type or with unreadable text refuses
    // the whole style instead of dropping the model. Unknown members are ignored. An id given as a
    // plain string is refused, because the style must be an object.
    for (const Case& c : {
             Case{R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", true, false},
             Case{R"({"style_id":"67e5504410b1426f9247bb680e5fe0c8","model_id":null})", true,
                  false},
             Case{R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","other":[1]})", true,
                  false},
             Case{R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                  R"("model_id":"urn:uuid:11111111-2222-4333-8444-555555555555"})",
                  true, true},
             Case{R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","model_id":7})", false,
                  false},
             Case{R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","model_id":"x"})", false,
                  false},
             Case{R"({"style_id":"nope"})", false, false},
             Case{R"({"style_id":null})", false, false},
             Case{R"({"model_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", false, false},
             Case{R"("67e55044-10b1-426f-9247-bb680e5fe0c8")", false, false},
             Case{R"([])", false, false},
         }) {
        auto style = PreEditStyle::from_json(json::parse(c.value), "primary_style");
        // ASSERT leaves the test on a mismatch, so the branches below never read a value from a
        // failed result or an error from a good one.
        ASSERT_EQ(style.ok(), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(style->style_id, uuid(testing::kIdA));
            EXPECT_EQ(style->model_id.has_value(), c.has_model);
        } else {
            // The error names the attribute passed in, not the inner style_id or model_id that
            // caused it.
            EXPECT_EQ(style.error(), ResourceError::invalid_attribute("primary_style"));
        }
    }
}

TEST(PreEditStyleTest, StyleListsKeepTheFirstOfEachStyle) {
    // The third entry repeats the first id without hyphens, so repeats are found by parsed id and
    // not by text. The first entry wins whole: the later model_id is dropped and not merged in,
    // leaving two styles in their original order.
    const auto styles = styles_from_json(json::parse(R"([
        {"style_id": "67e55044-10b1-426f-9247-bb680e5fe0c8"},
        {"style_id": "11111111-2222-4333-8444-555555555555"},
        {"style_id": "67e5504410b1426f9247bb680e5fe0c8",
         "model_id": "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}
    ])"),
                                         "warm_styles");
    ASSERT_TRUE(styles.ok());
    ASSERT_EQ(styles->size(), 2u);
    EXPECT_EQ((*styles)[0], (PreEditStyle{uuid(testing::kIdA), std::nullopt}));
    EXPECT_EQ((*styles)[1].style_id, uuid(testing::kIdB));

    // One bad entry refuses the entire list, and the error names the list attribute without the
    // position of the entry.
    for (const char* bad : {R"({})", R"([{"style_id":"x"}])", R"([1])", R"("a")"}) {
        auto r = styles_from_json(json::parse(bad), "warm_styles");
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), ResourceError::invalid_attribute("warm_styles"));
    }
}

}  // namespace
}  // namespace tavo::data
