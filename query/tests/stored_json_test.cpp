/*
 * Pins the JSON text in which pre-edit styles and provenance records are stored, and which texts
 * the readers take back. The writing tests compare literal strings, so member order, spacing and
 * the treatment of absent values are all fixed by them. The reading tests walk tables of inputs
 * and print the input on a mismatch. Some inputs and expected texts come from the writers
 * themselves, so those rows rely on the literal comparisons.
 */
#include "query/stored_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavo::query {
namespace {

using ::testing::HasSubstr;

const char* kStyle = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const char* kModel = "a0000000-0000-4000-8000-00000000000b";

// Both ids must be well-formed UUID text, since the parse results are dereferenced without a
// check. A null `model` leaves model_id empty.
data::PreEditStyle stored_style(const char* id, const char* model = nullptr) {
    data::PreEditStyle s{*base::Uuid::parse(id), std::nullopt};
    if (model != nullptr) s.model_id = *base::Uuid::parse(model);
    return s;
}

TEST(StoredStyle, IsCompactWithStyleIdFirst) {
    // An absent model is written as an explicit null; provenance, by contrast, leaves absent
    // members out.
    EXPECT_EQ(style_to_stored(stored_style(kStyle)),
              R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","model_id":null})");
    EXPECT_EQ(style_to_stored(stored_style(kStyle, kModel)),
              R"({"style_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
              R"("model_id":"a0000000-0000-4000-8000-00000000000b"})");
    EXPECT_EQ(styles_to_stored({}), "[]");
    EXPECT_EQ(styles_to_stored({stored_style(kStyle), stored_style(kModel)}),
              "[" + style_to_stored(stored_style(kStyle)) + "," +
                  style_to_stored(stored_style(kModel)) + "]");
}

// Besides the written form, the reader takes the members in either order, a left-out model_id,
// unknown members, outer whitespace, an array of style then model, and a UUID in upper case
// without hyphens. In the format strings `{{` and `}}` yield single braces.
TEST(StoredStyle, ReadsEveryAcceptedShape) {
    const struct {
        std::string text;
        data::PreEditStyle want;
    } cases[] = {
        {style_to_stored(stored_style(kStyle, kModel)), stored_style(kStyle, kModel)},
        {style_to_stored(stored_style(kStyle)), stored_style(kStyle)},
        {fmt::format(R"({{"model_id":"{}","style_id":"{}"}})", kModel, kStyle),
         stored_style(kStyle, kModel)},
        {fmt::format(R"({{"style_id":"{}"}})", kStyle), stored_style(kStyle)},
        {fmt::format(R"(  {{"style_id":"{}","other":[1,{{"x":1,"y":2}}]}} )", kStyle),
         stored_style(kStyle)},
        {fmt::format(R"(["{}","{}"])", kStyle, kModel), stored_style(kStyle, kModel)},
        {fmt::format(R"(["{}",null])", kStyle), stored_style(kStyle)},
        {fmt::format(R"({{"style_id":"{}"}})", "67E5504410B1426F9247BB680E5FE0C8"),
         stored_style(kStyle)},
    };
    for (const auto& c : cases) {
        auto s = style_from_stored(c.text);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a good result.
        ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().chain();
        EXPECT_EQ(*s, c.want) << c.text;
    }
}

// A repeated member is refused even when both values are equal or null. The column in the
// end-of-input errors is the number of characters read: `{"style_id":` holds 12, the empty text 0.
TEST(StoredStyle, RefusesOtherShapes) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {fmt::format(R"({{"model_id":"{}"}})", kModel), "missing field `style_id`"},
        {fmt::format(R"({{"style_id":"{0}","style_id":"{0}"}})", kStyle),
         "duplicate field `style_id`"},
        {fmt::format(R"({{"style_id":"{}","model_id":null,"model_id":null}})", kStyle),
         "duplicate field `model_id`"},
        {fmt::format(R"({{"style_id":"{}"}} x)", kStyle), "trailing characters"},
        {fmt::format(R"({{"style_id":"{}"}}{{}})", kStyle), "trailing characters"},
        {R"({"style_id":"not-a-uuid"})", "invalid UUID `not-a-uuid`"},
        {R"({"style_id":5})", "invalid type: integer `5`, expected a UUID string"},
        {fmt::format(R"(["{}"])", kStyle),
         "invalid length 1, expected struct PreEditStyle with 2 elements"},
        {"null", "invalid type: null, expected struct PreEditStyle"},
        // A repeat is refused in any object of the column, not only among its fields.
        {fmt::format(R"({{"style_id":"{}","other":[1,{{"x":1,"x":2}}]}})", kStyle),
         "duplicate field `x`"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"style_id\":", "EOF while parsing a value at line 1 column 12"},
    };
    for (const auto& c : cases) {
        auto s = style_from_stored(c.text);
        ASSERT_FALSE(s.ok()) << c.text;
        EXPECT_THAT(s.error().message(), HasSubstr(c.error)) << c.text;
    }
}

TEST(StoredStyle, NestingIsLimitedTo128Levels) {
    // The brackets sit under a member that is otherwise ignored, so the limit is shown to hold for
    // skipped values too.
    auto nested = [](int depth) {
        return fmt::format(R"({{"style_id":"{}","x":{}{}}})", kStyle, std::string(depth, '['),
                           std::string(depth, ']'));
    };
    // The object itself is one level.
    EXPECT_TRUE(style_from_stored(nested(127)).ok());
    // 128 arrays and the object around them make 129 levels, one over the limit; the 127 arrays
    // above made exactly 128.
    auto deep = style_from_stored(nested(128));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message(), "JSON nested too deep: more than 128 levels");
}

TEST(StoredStyles, ReadListsInEitherElementForm) {
    auto empty = styles_from_stored("[]");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    const auto list = styles_to_stored({stored_style(kStyle, kModel), stored_style(kModel)});
    auto back = styles_from_stored(list);
    ASSERT_TRUE(back.ok());
    // The outer parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*back, (std::vector{stored_style(kStyle, kModel), stored_style(kModel)}));

    auto mixed =
        styles_from_stored(fmt::format(R"([["{}",null],{{"style_id":"{}"}}])", kStyle, kModel));
    ASSERT_TRUE(mixed.ok());
    EXPECT_EQ(*mixed, (std::vector{stored_style(kStyle), stored_style(kModel)}));

    // A lone style object is not taken as a list of one, and an element that is no style fails the
    // read instead of being skipped.
    EXPECT_FALSE(styles_from_stored(style_to_stored(stored_style(kStyle))).ok());
    EXPECT_FALSE(styles_from_stored("[1]").ok());
}

TEST(StoredProvenance, WritesSourceThenThePresentMembers) {
    data::Provenance p{"ml_upload", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(provenance_to_stored(p), R"({"source":"ml_upload"})");
    p.generated_at = "2024-05-01T10:00:00Z";
    p.user_id = "u-1";
    EXPECT_EQ(provenance_to_stored(p),
              R"({"source":"ml_upload","generated_at":"2024-05-01T10:00:00Z","user_id":"u-1"})");
}

// A source may be a plain string or an object whose one key is the source and whose value is null.
// The array form fills all five positions, with null for an absent member.
TEST(StoredProvenance, ReadsSourcesAndOptionalMembers) {
    const struct {
        const char* text;
        data::Provenance want;
    } cases[] = {
        {R"({"source":"ml_upload"})", {"ml_upload", {}, {}, {}, {}}},
        {R"({"source":"desktop_export"})", {"desktop_export", {}, {}, {}, {}}},
        {R"({"source":{"ml_upload":null}})", {"ml_upload", {}, {}, {}, {}}},
        {R"({"user_id":"u","source":"ml_upload","select_version":null,"extra":1})",
         {"ml_upload", {}, {}, {}, "u"}},
        {R"(["ml_upload","2024","7.1","8.0",null])", {"ml_upload", "2024", "7.1", "8.0", {}}},
    };
    for (const auto& c : cases) {
        auto p = provenance_from_stored(c.text);
        ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().chain();
        EXPECT_EQ(*p, c.want) << c.text;
        // What is read is written back the same way.
        auto again = provenance_from_stored(provenance_to_stored(*p));
        ASSERT_TRUE(again.ok());
        // Records are compared, not texts: `{"ml_upload":null}` is read as ml_upload and written
        // back as a plain string.
        EXPECT_EQ(*again, *p);
    }
}

TEST(StoredProvenance, RefusesOtherShapes) {
    // Four bad sources share this message: a number, a null, a non-null value under a known key,
    // and an unknown key.
    const std::string untagged = "data did not match any variant of untagged enum ProvenanceSource";
    const struct {
        const char* text;
        std::string error;
    } cases[] = {
        {R"({"source":5})", untagged},
        {R"({"source":null})", untagged},
        {R"({"source":{"ml_upload":1}})", untagged},
        {R"({"source":{"other":null}})", untagged},
        {R"({"generated_at":"x"})", "missing field `source`"},
        {R"({"source":"a","source":"b"})", "duplicate field `source`"},
        {R"({"source":"a","user_id":7})", "invalid type: integer `7`, expected a string"},
        {R"({"source":"a"},)", "trailing characters at line 1 column 15"},
        {R"(["ml_upload"])", "invalid length 1, expected struct Provenance with 5 elements"},
    };
    for (const auto& c : cases) {
        auto p = provenance_from_stored(c.text);
        ASSERT_FALSE(p.ok()) << c.text;
        // Whole messages are compared here, position included: `{"source":"a"}` is 14 characters
        // long, so the comma after it is column 15.
        EXPECT_EQ(p.error().message(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace tavo::query
