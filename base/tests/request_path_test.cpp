/*
 * Checks the gate that text from a request passes to become a RequestPath. check_request_path
 * gives the problem found, or none and the path through its out pointer; parse_request_path turns
 * the same verdict into a value or an error that names the field. The remaining tests build their
 * paths through the parser and compare or climb them by whole components.
 */
#include "base/request_path.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace tavo::base {
namespace {

struct PathCase {
    // A std::string rather than a C string, so a row can hold a NUL byte.
    std::string text;
    // Empty when the path is to be accepted.
    std::optional<PathProblem> problem;
};

TEST(RequestPathTest, ChecksThePathAsItStands) {
    using P = PathProblem;
    // The NUL row passes its length, 17, because the text would otherwise end at the NUL. The
    // split literals stop a hex escape from taking the following "b" as another digit. Where two
    // rules are broken, the row fixes which is reported: "../../etc/passwd" is not absolute first.
    // Dots are refused only as a whole component, so "..a" and "b." pass, and "/" alone may end in
    // a separator.
    const std::vector<PathCase> cases = {
        {"/", std::nullopt},
        {"/photos/Wedding 2026/IMG_0001.CR3", std::nullopt},
        {"/ảnh/Đám cưới.lrcat", std::nullopt},
        {"", P::kEmpty},
        {"photos/a.jpg", P::kNotAbsolute},
        {"Day 1", P::kNotAbsolute},
        {"../../etc/passwd", P::kNotAbsolute},
        {std::string("/photos/a\0b.lrcat", 17), P::kControlChar},
        {"/photos/a\tb", P::kControlChar},
        {"/photos/a\xc2\x85"
         "b",
         P::kControlChar},  // C1 NEL
        {"/photos/\xe2\x80\xae"
         "gpj.exe",
         P::kControlChar},  // U+202E
        {"/photos/a\xe2\x80\xa8"
         "b",
         P::kControlChar},  // U+2028
        {"/photos/\xff\xfe", P::kNotUtf8},
        {"/photos/./a.jpg", P::kDotComponent},
        {"/photos/../etc", P::kDotComponent},
        {"/photos/dst/../..", P::kDotComponent},
        {"/photos//a.jpg", P::kDoubledOrTrailingSeparator},
        {"//photos", P::kDoubledOrTrailingSeparator},
        {"/photos/", P::kDoubledOrTrailingSeparator},
        {"/photos/..a/b.", std::nullopt},
    };
    for (const auto& c : cases) {
        // There is no default constructor, so `out` starts as the root and is overwritten on
        // success.
        RequestPath out = parse_request_path("p", "/").value();
        EXPECT_EQ(check_request_path(c.text, &out), c.problem) << debug_quoted(c.text);
        // An accepted path is stored byte for byte, with nothing normalized.
        if (!c.problem) EXPECT_EQ(out.str(), c.text);
    }
}

TEST(RequestPathTest, RefusalNamesTheFieldAndTheReason) {
    const auto refused = parse_request_path("files[3]", "DSC_0001.DNG");
    ASSERT_FALSE(refused.ok());
    // The field's name appears as the caller gave it, index included, so a client can tell which
    // entry of a list was refused.
    EXPECT_EQ(refused.error().message(), "`files[3]` is not an absolute path");
    EXPECT_EQ(refused.error().status(), 400);

    const auto accepted = parse_request_path("lrcat_path", "/photos/Main.lrcat");
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(accepted->file_name(), "Main.lrcat");
}

TEST(RequestPathTest, WithinComparesWholeComponents) {
    const auto p = [](std::string_view t) { return parse_request_path("p", t).value(); };
    EXPECT_TRUE(p("/photos/a/b").within(p("/photos/a")));
    // A path lies within itself.
    EXPECT_TRUE(p("/photos/a").within(p("/photos/a")));
    EXPECT_TRUE(p("/photos").within(p("/")));
    // "/photos/ab" starts with the text "/photos/a" but is its sibling, which a plain prefix
    // comparison would miss.
    EXPECT_FALSE(p("/photos/ab").within(p("/photos/a")));
    EXPECT_FALSE(p("/photos").within(p("/photos/a")));
}

// Nothing but the check makes one: a form that stores a path it never checked does not compile.
static_assert(!std::is_default_constructible_v<RequestPath>);
// is_constructible counts explicit constructors too, so even a spelled-out RequestPath(text) is
// ruled out.
static_assert(!std::is_constructible_v<RequestPath, std::string>);
static_assert(!std::is_constructible_v<RequestPath, const char*>);
static_assert(!std::is_convertible_v<std::string, RequestPath>);

TEST(RequestPathTest, ParentIsTheHoldingFolderAndPassesTheCheck) {
    const auto p = [](std::string_view t) { return parse_request_path("p", t).value(); };
    for (const auto& [path, parent] :
         std::vector<std::pair<std::string, std::string>>{{"/photos/a/b.CR3", "/photos/a"},
                                                          {"/photos", "/"},
                                                          {"/Fête du 14/IMG 1.jpg", "/Fête du 14"},
                                                          {"/a/b/c", "/a/b"}}) {
        // A path directly under the root gives "/", not an empty text: "/photos" loses its name
        // but keeps the slash.
        const auto got = p(path).parent();
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(got->str(), parent) << path;
        // The out pointer may be null when only the verdict is wanted.
        EXPECT_FALSE(check_request_path(got->str(), nullptr)) << path;
        EXPECT_TRUE(p(path).within(*got)) << path;
    }
    // The root has no parent, so a loop that climbs upwards ends here.
    EXPECT_FALSE(p("/").parent());
}

}  // namespace
}  // namespace tavo::base
