// The JSON:API parameters of a raw query string, and the typed readers of query values.

#include <gtest/gtest.h>

#include "engine/http/filter.hpp"
#include "engine/http/jsonapi_query.hpp"

namespace tavo::engine::http {
namespace {

using Names = std::vector<std::string>;

// The optional tells a missing parameter from an empty one: without include the result is nullopt,
// while a bare include gives a list holding one empty name. Decoding comes before the split, so
// mouth%2Ceyes yields two names just as a literal comma would.
TEST(JsonApiQuery, IncludeIsSplitAtCommasAsWritten) {
    struct Case {
        std::string query;
        std::optional<Names> include;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"sort=-rating", std::nullopt},
        {"include=people", Names{"people"}},
        {"include=eyes,focus", Names{"eyes", "focus"}},
        // No trimming, case kept, empty parts kept.
        {"include=%20faces,People", Names{" faces", "People"}},
        {"include=eyes+faces", Names{"eyes faces"}},
        {"include=", Names{""}},
        {"include", Names{""}},
        {"include=a,,b,", Names{"a", "", "b", ""}},
        {"include=mouth%2Ceyes", Names{"mouth", "eyes"}},
        {"x=1&&include=people&y", Names{"people"}},
    };
    for (const auto& c : cases) {
        auto q = JsonApiQuery::parse(c.query);
        // Stops the test on a failed parse, because the next check reads through q, which then
        // holds an error and no query.
        ASSERT_TRUE(q.ok()) << c.query << ": " << q.error().chain();
        EXPECT_EQ(q->include, c.include) << c.query;
    }
}

TEST(JsonApiQuery, ReadsTheOtherFamilies) {
    // The known families sit beside page[other] and unknown[a], which must be skipped without
    // failing the parse. The minus sign of -rating stays in the sort entry.
    auto q = JsonApiQuery::parse(
        "sort=-rating,filename&fields[asset]=path,rating&page[number]=2&page[size]=50"
        "&filter[color]=red&page[other]=x&unknown[a]=b");
    ASSERT_TRUE(q.ok()) << q.error().chain();
    EXPECT_EQ(q->sort, (Names{"-rating", "filename"}));
    EXPECT_EQ(q->fields.at("asset"), (Names{"path", "rating"}));
    EXPECT_EQ(q->page_number, 2u);
    EXPECT_EQ(q->page_size, 50u);
    EXPECT_EQ(q->filter.at("color"), Names{"red"});
}

TEST(JsonApiQuery, UnreadableTextCountsAsNoParameters) {
    // Several entries put a readable include next to a broken parameter of another family. They
    // show that one bad part discards the whole query: page[number]=abc&include=people must not
    // leave people behind.
    const std::vector<std::string> bad = {
        "include=people&include=faces",  // given twice
        "include=people%",               // cut escape
        "include=people%zz",             // not hex
        "include=%ff",                   // not UTF-8
        "fields[asset=path&include=people",
        "fields[]=path&include=people",
        "page[number]=abc&include=people",
        "page[size]=-1&include=people",
        "page[size]=+50&include=people",  // "+" is a space once form-decoded
        "page[number]=99999999999999999999&include=people",
    };
    for (const auto& text : bad) {
        EXPECT_FALSE(JsonApiQuery::parse(text).ok()) << text;
        EXPECT_FALSE(JsonApiQuery::parse_or_empty(text).include.has_value()) << text;
    }
}

// A raw plus is taken as a sign here and not as a space: +512 and %2B512 both give 512, while
// %20512 is refused. One sign is the limit, so ++5 fails, and 4294967296 is refused rather than
// wrapped to 0.
TEST(QueryParams, UnsignedValuesTakeAPlusAndStayInRange) {
    struct Case {
        std::string query;
        std::optional<std::uint32_t> value;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, true},
        {"n=512", 512u, true},
        {"n=+512", 512u, true},
        {"n=%2B512", 512u, true},
        {"n=4294967295", 4294967295u, true},
        {"n=4294967296", std::nullopt, false},
        {"n=-1", std::nullopt, false},
        {"n=abc", std::nullopt, false},
        {"n=", std::nullopt, false},
        {"n=%20512", std::nullopt, false},
        {"n=++5", std::nullopt, false},
        {"n=%2B%2B5", std::nullopt, false},
        {"n=1&n=2", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto v = QueryParams::parse(c.query).get_u32("n");
        EXPECT_EQ(v.ok(), c.ok) << c.query;
        // An absent n is a success holding nullopt, so it is compared here too; a refused value
        // has nothing to compare.
        if (v.ok()) {
            EXPECT_EQ(*v, c.value) << c.query;
        }
    }
    auto dup = QueryParams::parse("n=1&n=2").get_u32("n");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().message(), "duplicate field `n`");
    EXPECT_EQ(*QueryParams::parse("n=+18446744073709551615").get_u64("n"), 18446744073709551615ull);
}

}  // namespace
}  // namespace tavo::engine::http
