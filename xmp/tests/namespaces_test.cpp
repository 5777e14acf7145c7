/*
 * Checks how XMP namespace prefixes are registered with the toolkit, first for the whole table and
 * then for single entries. The toolkit's registry is shared by the whole process, so what one test
 * registers is visible to those after it. The clash tests therefore use URIs of their own, and the
 * start-up test runs in a child process. Errors are compared by their text, because it carries the
 * URI, the prefix asked for and the prefix found.
 */
#include "xmp/namespaces.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.hpp"
#include "xmp/packet.hpp"
#include "xmp/toolkit.hpp"
#include "xmp/toolkit_internal.hpp"

namespace tavo::xmp {
namespace {

// The toolkit returns a prefix with its colon, "xmp:" for "xmp", so callers compare with the colon
// added. A URI that isn't registered gives an empty string.
std::string prefix_of(const char* uri) {
    detail::ToolkitString prefix;
    if (!xmp_namespace_prefix(uri, prefix.get())) return "";
    return prefix.str();
}

TEST(Namespaces, TableHoldsTheNineNamespacesInOrder) {
    std::vector<std::string> prefixes;
    for (const auto& ns : supported_namespaces()) prefixes.push_back(ns.prefix);
    EXPECT_THAT(prefixes, ::testing::ElementsAre("xmp", "exif", "aux", "tiff", "crs", "crss", "rdf",
                                                 "tavo_core", "photomechanic"));
}

TEST(Namespaces, RegisteringTwiceSucceedsAndPacketsUseThePrefixes) {
    ASSERT_TRUE(register_supported_namespaces().ok());
    ASSERT_TRUE(register_supported_namespaces().ok());
    for (const auto& ns : supported_namespaces())
        EXPECT_EQ(prefix_of(ns.uri.c_str()), ns.prefix + ":");

    XmpPacket packet;
    ASSERT_TRUE(packet.set_text(ns::tavo_core, "ImageId", "abc").ok());
    auto text = packet.to_string();
    ASSERT_TRUE(text.ok());
    EXPECT_THAT(*text, ::testing::HasSubstr("tavo_core:ImageId=\"abc\""));
}

TEST(Namespaces, PrefixClashFailsAndStopsTheWalk) {
    ensure_toolkit();
    // The middle row clashes because its URI already holds the prefix tavo_core. The rows around
    // it are new, which shows how far the walk got.
    const std::vector<SupportedNamespace> table = {
        {"http://example.com/ns/clash-first/", "clashfirst"},
        {ns::tavo_core, "other"},
        {"http://example.com/ns/clash-third/", "clashthird"},
    };
    auto result = register_namespaces(table);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              "Failed to register XMP namespace 'http://ns.tavoraw.com/tavo_core/1.0/' as "
              "'other', registered prefix: 'tavo_core:'");
    // The first row stays registered after the failure, as nothing is rolled back. The third has
    // no prefix because the walk ended at the second.
    EXPECT_EQ(prefix_of("http://example.com/ns/clash-first/"), "clashfirst:");
    EXPECT_EQ(prefix_of("http://example.com/ns/clash-third/"), "");
}

TEST(Namespaces, PrefixTakenByAnotherUriFails) {
    ensure_toolkit();
    auto result = register_namespace({"http://example.com/ns/wants-crs/", "crs"});
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().message(),
                ::testing::StartsWith("Failed to register XMP namespace "
                                      "'http://example.com/ns/wants-crs/' as 'crs', registered "
                                      "prefix: '"));
    // The message names the prefix the URI really got. Its exact form is left open; it just can't
    // be the "crs:" that was asked for.
    EXPECT_THAT(result.error().message(), ::testing::Not(::testing::EndsWith("'crs:'")));
}

TEST(Namespaces, ToolkitErrorIsWrappedInTheContext) {
    ensure_toolkit();
    auto result = register_namespace({"", ""});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Failed to register XMP namespace '' as ''");
    // The toolkit's own error is kept as the cause, apart from the message that names the entry.
    ASSERT_NE(result.error().cause(), nullptr);
    EXPECT_THAT(result.error().cause()->message(), ::testing::StartsWith("XMP Toolkit error"));
}

// The start-up form must report and log a clash but never fail. It runs in a fresh
// process, where the Photo Mechanic URI can be taken before the engine registers it.
TEST(Namespaces, StartupFailureIsReportedAndLoggedOnly) {
    // This style runs the test binary again for the child instead of only forking, so
    // registrations made by earlier tests are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child can hand back its verdict only as an exit code: 0 needs exactly one report, the
    // full error chain as its text, and the same text in the log at error level.
    EXPECT_EXIT(
        {
            detail::init_core();
            detail::ToolkitString registered;
            xmp_register_namespace(ns::photomechanic, "pm", registered.get());
            base::log::ScopedCapture capture;
            std::vector<std::string> reported;
            register_xmp_namespaces_at_startup(
                [&](const base::Error& e) { reported.push_back(e.chain()); });
            const std::string expected =
                "Failed to register XMP namespaces: Failed to register XMP namespace "
                "'http://ns.camerabits.com/photomechanic/1.0/' as 'photomechanic', registered "
                "prefix: 'pm:'";
            bool ok = reported.size() == 1 && reported[0] == expected &&
                      capture->contains(base::log::Level::Error, expected);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavo::xmp
