#include "xmp/tests/xmp_oracle.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/tests/temp_dir.hpp"

namespace tavo::xmp::testing {
namespace {

// exiftool prints texts that look like numbers unquoted; a build's commit id such as
// "8554e325" then reads as a number too large for a double, and the whole reply was lost.
TEST(ExiftoolOracle, ReadsTextsThatLookLikeNumbersBeyondADoubleAsTexts) {
    base::testing::TempDir dir;
    const auto file = dir.path() / "IMG_0001.xmp";
    std::ofstream(file) << R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
                           R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                           R"(<rdf:Description rdf:about="" xmlns:t="http://example.com/t/" )"
                           R"(t:Build="8554e325" t:Below="-2e400" t:Small="1e5" )"
                           R"(t:Name="a 1e999, b"/></rdf:RDF></x:xmpmeta>)";
    const auto tags = exiftool_read(file);
    ASSERT_TRUE(tags.is_object()) << tags;
    EXPECT_EQ(tags["XMP-t:Build"], "8554e325");
    EXPECT_EQ(tags["XMP-t:Below"], "-2e400");
    EXPECT_EQ(tags["XMP-t:Small"], 100000.0);
    EXPECT_EQ(tags["XMP-t:Name"], "a 1e999, b");
}

}  // namespace
}  // namespace tavo::xmp::testing
