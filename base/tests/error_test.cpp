/*
 * Checks how an Error chain prints and is searched, and how a Result carries either a value or
 * such a chain. Calling context() puts a new outermost link in front of the earlier error, and the
 * tests read text, status and kinds from that end inward. Two small helpers form a call path, so a
 * failure crosses one propagation step before a test looks at it.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tavo::base {
namespace {

// Zero fails along with the negatives; both returns rely on Result<int> converting implicitly from
// an Error and from an int.
Result<int> parse_positive(int v) {
    if (v <= 0) return Error::format("value {} is not positive", v);
    return v;
}

Result<int> doubled(int v) {
    // On failure this leaves doubled() with the text as the outer link, so -1 never reaches the
    // multiplication, while 21 goes on to give 42.
    TAVO_TRY_CTX(int x, parse_positive(v), "Failed to double");
    return x * 2;
}

TEST(ErrorTest, PrintsTopChainAndLongForms) {
    const Error e =
        Error("disk full").context("Failed to write sidecar").context("Failed to save rating");
    EXPECT_EQ(e.message(), "Failed to save rating");
    EXPECT_EQ(e.chain(), "Failed to save rating: Failed to write sidecar: disk full");
    EXPECT_EQ(
        e.long_form(),
        "Failed to save rating\n\nCaused by:\n    0: Failed to write sidecar\n    1: disk full");
    // A lone cause is printed without an index, unlike the numbered list above.
    EXPECT_EQ(Error("x").context("y").long_form(), "y\n\nCaused by:\n    x");
    EXPECT_EQ(Error("alone").long_form(), "alone");
    EXPECT_EQ(e.root_cause().message(), "disk full");
    EXPECT_EQ(e.messages().size(), 3u);
}

TEST(ErrorTest, StatusComesFromOutermostLinkThatSetsOne) {
    EXPECT_FALSE(Error("a").status().has_value());
    EXPECT_EQ(Error("inner", 404).context("outer").status(), 404);
    EXPECT_EQ(Error("inner", 404).context("outer").with_status(422).status(), 422);
}

struct CodecKind {
    int code = 0;
};
struct DatabaseKind {
    int code = 0;
};

TEST(ErrorTest, AKindIsFoundAlongTheChainByItsTypeAndLeavesTheTextAlone) {
    const Error inner = Error("Truncated JPEG file").with_kind(CodecKind{7});
    // with_kind() marks the link that is outermost at that moment, so 787 sits on "Failed to
    // decode" and "Stage failed" carries no kind.
    const Error outer =
        inner.context("Failed to decode").with_kind(DatabaseKind{787}).context("Stage failed");
    EXPECT_EQ(outer.chain(), "Stage failed: Failed to decode: Truncated JPEG file");

    // Only the link that carries it answers kind(); find_kind() walks from the outside in.
    EXPECT_EQ(outer.kind<CodecKind>(), nullptr);
    // ASSERT rather than EXPECT, since the next line dereferences the pointer.
    ASSERT_NE(outer.find_kind<CodecKind>(), nullptr);
    EXPECT_EQ(outer.find_kind<CodecKind>()->code, 7);
    ASSERT_NE(outer.find_kind<DatabaseKind>(), nullptr);
    EXPECT_EQ(outer.find_kind<DatabaseKind>()->code, 787);
    ASSERT_NE(outer.cause()->kind<DatabaseKind>(), nullptr);
    EXPECT_EQ(outer.cause()->kind<CodecKind>(), nullptr);

    // The outermost link of a type wins; a copy keeps its kinds; a text alone has none.
    const Error twice = Error("a").with_kind(CodecKind{1}).context("b").with_kind(CodecKind{2});
    EXPECT_EQ(twice.find_kind<CodecKind>()->code, 2);
    const Error copy = twice;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.cause()->kind<CodecKind>()->code, 1);
    EXPECT_EQ(Error("Truncated JPEG file").find_kind<CodecKind>(), nullptr);
}

TEST(ErrorTest, TryPropagatesWithContextAndPassesValues) {
    auto good = doubled(21);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 42);
    auto bad = doubled(-1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().chain(), "Failed to double: value -1 is not positive");
}

TEST(ErrorTest, VoidResultAndContext) {
    Result<void> r = Error("boom");
    EXPECT_FALSE(r.ok());
    auto c = std::move(r).context("while testing");
    EXPECT_EQ(c.error().chain(), "while testing: boom");
    EXPECT_TRUE(Result<void>().ok());
    EXPECT_TRUE(Result<void>().context("unused").ok());
}

TEST(ErrorTest, ResultOfStringFromLiteralIsAValue) {
    // An Error can be built from a literal too; here the text has to become the value, not a
    // failure.
    Result<std::string> r = "text";
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "text");
}

}  // namespace
}  // namespace tavo::base
